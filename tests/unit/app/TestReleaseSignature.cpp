// The release signature check against a known answer made by OpenSSL's command line (see
// tests/data/release-signature/README), and the strict base64 its inputs must pass.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ReleaseSignature.h"
#include "VersionReply.h"

namespace {

std::string ReadData(const std::string& name)
{
    std::ifstream in(std::string(VANTORA_TEST_DATA_DIR) + "/release-signature/" + name,
                     std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

const char* const kStamp = "1700000000";
const char* const kUrl = "http://127.0.0.1:18765/download/vantora-demo-setup";
const char* const kSha256 = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";

std::string Reply(const std::string& signature)
{
    return std::string(R"({"code":0,"data":{"url":")") + kUrl + R"(","size":12345,"sha256":")" +
           kSha256 + R"(","signature":")" + signature + R"("}})";
}

TEST(ReleaseSignature, KnownAnswerFromTheOpenSslCommandLine)
{
    const std::string publicKey = ReadData("public-key.b64");
    const std::string signature = ReadData("signature.b64");
    const std::string message = ReadData("message.bin");
    ASSERT_EQ(publicKey.size(), 44u);
    ASSERT_EQ(signature.size(), 88u);

    // The message is built byte for byte as the command line signed it: no final LF, the hash
    // in lower case although the reply sent it in upper case.
    const VersionReply reply = ParseVersionReply(Reply(signature));
    ASSERT_TRUE(reply.wellFormed);
    ASSERT_TRUE(reply.sha256.has_value());
    EXPECT_EQ(ReleaseMessage(kStamp, reply.url, *reply.size, *reply.sha256), message);

    EXPECT_TRUE(ReleaseSignatureHolds(reply, publicKey, kStamp));
    EXPECT_TRUE(VerifyEd25519(*DecodeBase64Exact(publicKey, 32), message,
                              *DecodeBase64Exact(signature, 64)));

    // Another request's time stamp, one changed byte of the message, one flipped bit of the
    // signature, or the demo key instead of the test key: refused.
    EXPECT_FALSE(ReleaseSignatureHolds(reply, publicKey, "1700000001"));
    EXPECT_FALSE(ReleaseSignatureHolds(reply, publicKey, ""));
    std::string changed = message;
    changed.back() = '9';
    EXPECT_FALSE(VerifyEd25519(*DecodeBase64Exact(publicKey, 32), changed,
                               *DecodeBase64Exact(signature, 64)));
    EXPECT_FALSE(VerifyEd25519(*DecodeBase64Exact(publicKey, 32), message + "\n",
                               *DecodeBase64Exact(signature, 64)));
    std::string flipped = *DecodeBase64Exact(signature, 64);
    flipped[10] = static_cast<char>(flipped[10] ^ 0x01);
    EXPECT_FALSE(VerifyEd25519(*DecodeBase64Exact(publicKey, 32), message, flipped));
    EXPECT_FALSE(
        ReleaseSignatureHolds(reply, "2nqjtYxPg/7Eo6jBXSXS9wVPV2stWdMQxewnlHfGdvA=", kStamp));
}

TEST(ReleaseSignature, RefusesWhatIsNotExactlyItsBase64)
{
    const std::string signature = ReadData("signature.b64");
    struct Row
    {
        const char* name;
        std::string text;
        std::size_t bytes;
        bool accepted;
    };
    const Row rows[] = {
        {"32-byte key", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", 32, true},
        {"64-byte signature", signature, 64, true},
        {"one byte short", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", 32, false},
        {"one byte over", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", 32, false},
        {"63-byte signature", signature.substr(0, 84), 64, false},
        {"padding left out", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", 32, false},
        {"unused bits set", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB=", 32, false},
        {"URL-safe alphabet", "-_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", 32, false},
        {"a space inside", "AAAAAAAAAAAAAAAAAAAAA AAAAAAAAAAAAAAAAAAAAA=", 32, false},
        {"a leading space", " AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", 32, false},
        {"a line break", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n=", 32, false},
        {"not base64", std::string(88, '!'), 64, false},
        {"empty", "", 32, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::optional<std::string> decoded = DecodeBase64Exact(row.text, row.bytes);
        EXPECT_EQ(decoded.has_value(), row.accepted);
        if (decoded) {
            EXPECT_EQ(decoded->size(), row.bytes);
        }
    }
}

}  // namespace
