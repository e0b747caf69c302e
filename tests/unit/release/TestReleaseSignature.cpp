// The release signature check against a known answer made by OpenSSL's command line (see
// tests/data/release-signature/README), the strict base64 its inputs must pass, and the nonces
// that bind a reply to its request.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "release/ReleaseSignature.h"
#include "release/VersionReply.h"

using namespace release;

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
const char* const kNonce = "c3a9e1f0475b28d6a4e07f1b93d2568c";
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
    ASSERT_TRUE(reply.payload.sha256.has_value());
    EXPECT_EQ(ReleaseMessage(kStamp, kNonce, reply.payload), message);
    // A release without its size or its digest has no message, so no signature can hold for it.
    for (const bool withSize : {false, true}) {
        VersionReply partial = reply;
        if (withSize)
            partial.payload.sha256.reset();
        else
            partial.payload.size.reset();
        EXPECT_EQ(ReleaseMessage(kStamp, kNonce, partial.payload), std::nullopt) << withSize;
        EXPECT_FALSE(ReleaseSignatureHolds(partial, ReadData("public-key.b64"), kStamp, kNonce))
            << withSize;
    }

    EXPECT_TRUE(ReleaseSignatureHolds(reply, publicKey, kStamp, kNonce));
    EXPECT_TRUE(VerifyEd25519(*DecodeBase64Exact(publicKey, 32), message,
                              *DecodeBase64Exact(signature, 64)));

    // The reply checked for another request: its time stamp or its nonce differs, or is missing.
    struct Request
    {
        const char* name;
        const char* stamp;
        const char* nonce;
    };
    const Request others[] = {
        {"the next second", "1700000001", kNonce},
        {"no time stamp", "", kNonce},
        {"another nonce", kStamp, "c3a9e1f0475b28d6a4e07f1b93d2568d"},
        {"the nonce in upper case", kStamp, "C3A9E1F0475B28D6A4E07F1B93D2568C"},
        {"no nonce", kStamp, ""},
        {"time stamp and nonce swapped", kNonce, kStamp},
    };
    for (const Request& other : others) {
        SCOPED_TRACE(other.name);
        EXPECT_FALSE(ReleaseSignatureHolds(reply, publicKey, other.stamp, other.nonce));
    }

    // One changed byte of the message, one flipped bit of the signature, or the demo key
    // instead of the test key: refused.
    std::string changed = message;
    changed.back() = '9';
    EXPECT_FALSE(VerifyEd25519(*DecodeBase64Exact(publicKey, 32), changed,
                               *DecodeBase64Exact(signature, 64)));
    EXPECT_FALSE(VerifyEd25519(*DecodeBase64Exact(publicKey, 32), message + "\n",
                               *DecodeBase64Exact(signature, 64)));
    std::string flipped = *DecodeBase64Exact(signature, 64);
    flipped[10] = static_cast<char>(flipped[10] ^ 0x01);
    EXPECT_FALSE(VerifyEd25519(*DecodeBase64Exact(publicKey, 32), message, flipped));
    EXPECT_FALSE(ReleaseSignatureHolds(
        reply, "2nqjtYxPg/7Eo6jBXSXS9wVPV2stWdMQxewnlHfGdvA=", kStamp, kNonce));
}

TEST(ReleaseSignature, RefusesAReplySignedOverTheMessageWithoutANonce)
{
    const std::string publicKey = ReadData("public-key.b64");
    const std::string signature = ReadData("signature-v1.b64");
    // A good signature by the right key over the same release and time stamp...
    ASSERT_TRUE(VerifyEd25519(*DecodeBase64Exact(publicKey, 32), ReadData("message-v1.bin"),
                              *DecodeBase64Exact(signature, 64)));
    // ...yet over the earlier message, which names no nonce.
    const VersionReply reply = ParseVersionReply(Reply(signature));
    EXPECT_FALSE(ReleaseSignatureHolds(reply, publicKey, kStamp, kNonce));
    EXPECT_FALSE(ReleaseSignatureHolds(reply, publicKey, kStamp, ""));
}

// The release as the v3 vectors of make-v3.sh name it: the digests of its three pieces, and the
// reply's members besides "url", "sha256" and "signature".
std::vector<std::string> PieceDigests()
{
    std::istringstream in(ReadData("pieces-v3.txt"));
    std::vector<std::string> digests;
    for (std::string line; std::getline(in, line);)
        digests.push_back(line);
    return digests;
}

const char* const kMirror1 = "http://127.0.0.1:18766/mirror/1/vantora-demo-setup";
const char* const kMirror2 = "HTTPS://Mirror.example:8443/v2/vantora-demo-setup";

std::string Quoted(const std::vector<std::string>& items)
{
    std::string list;
    for (const std::string& item : items)
        list += (list.empty() ? "\"" : ",\"") + item + "\"";
    return "[" + list + "]";
}

std::string PiecesMember(std::vector<std::string> digests)
{
    return R"("pieces":{"length":262144,"sha256":)" + Quoted(digests) + "}";
}

// A reply of the release with `members` ("size" and the new ones) and `signature`.
VersionReply V3Reply(const std::string& members, const std::string& signature)
{
    return ParseVersionReply(std::string(R"({"code":0,"data":{"url":")") + kUrl +
                             R"(","sha256":")" + kSha256 + R"(",)" + members + R"(,"signature":")" +
                             signature + R"("}})");
}

TEST(ReleaseSignature, V3KnownAnswersFromTheOpenSslCommandLine)
{
    const std::string publicKey = ReadData("public-key.b64");
    std::vector<std::string> digests = PieceDigests();
    ASSERT_EQ(digests.size(), 3u);
    // Sent in upper case, signed in lower case, as the whole-file digest is.
    std::vector<std::string> sent = digests;
    for (char& c : sent[1])
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Row
    {
        const char* name;  // the vector's files: message-v3-<name>.bin, signature-v3-<name>.b64
        std::string members;
    };
    const Row rows[] = {
        {"mirrors", std::string(R"("size":12345,"mirrors":)") + Quoted({kMirror1, kMirror2, kUrl})},
        {"empty-mirrors", R"("size":12345,"mirrors":[])"},
        {"pieces", R"("size":600000,)" + PiecesMember(sent)},
        {"both", std::string(R"("size":600000,"mirrors":)") +
                     Quoted({kMirror1, kMirror2, kMirror1}) + "," + PiecesMember(sent)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string message = ReadData(std::string("message-v3-") + row.name + ".bin");
        const std::string signature = ReadData(std::string("signature-v3-") + row.name + ".b64");
        ASSERT_FALSE(message.empty());
        ASSERT_EQ(signature.size(), 88u);
        const VersionReply reply = V3Reply(row.members, signature);
        ASSERT_TRUE(reply.wellFormed);
        EXPECT_EQ(ReleaseMessage(kStamp, kNonce, reply.payload), message);
        EXPECT_TRUE(ReleaseSignatureHolds(reply, publicKey, kStamp, kNonce));
        EXPECT_FALSE(
            ReleaseSignatureHolds(reply, publicKey, kStamp, "c3a9e1f0475b28d6a4e07f1b93d2568d"));
        EXPECT_FALSE(ReleaseSignatureHolds(reply, publicKey, "1700000001", kNonce));
    }
}

TEST(ReleaseSignature, RefusesAV3SignatureOverOtherMirrorsOrPiecesAndAV2OneForThem)
{
    const std::string publicKey = ReadData("public-key.b64");
    const std::vector<std::string> digests = PieceDigests();
    ASSERT_EQ(digests.size(), 3u);
    const std::string both = ReadData("signature-v3-both.b64");
    std::vector<std::string> changedPiece = digests;
    changedPiece[2].back() = changedPiece[2].back() == '0' ? '1' : '0';
    struct Row
    {
        const char* name;
        std::string members;
        std::string signature;
    };
    const Row rows[] = {
        {"mirrors in another order",
         std::string(R"("size":600000,"mirrors":)") + Quoted({kMirror2, kMirror1, kMirror1}) + "," +
             PiecesMember(digests),
         both},
        {"the duplicate mirror left out",
         std::string(R"("size":600000,"mirrors":)") + Quoted({kMirror1, kMirror2}) + "," +
             PiecesMember(digests),
         both},
        {"a mirror's host in lower case",
         std::string(R"("size":600000,"mirrors":)") +
             Quoted({kMirror1, "HTTPS://mirror.example:8443/v2/vantora-demo-setup", kMirror1}) +
             "," + PiecesMember(digests),
         both},
        {"the mirrors left out", R"("size":600000,)" + PiecesMember(digests), both},
        {"the pieces left out",
         std::string(R"("size":600000,"mirrors":)") + Quoted({kMirror1, kMirror2, kMirror1}), both},
        {"a piece's digest changed",
         std::string(R"("size":600000,"mirrors":)") + Quoted({kMirror1, kMirror2, kMirror1}) + "," +
             PiecesMember(changedPiece),
         both},
        {"both left out: the v2 message", R"("size":600000)", both},
        // The same release signed over v2 by the right key, sent with mirrors or pieces beside it.
        {"a v2 signature with mirrors",
         std::string(R"("size":12345,"mirrors":)") + Quoted({kMirror1, kMirror2, kUrl}),
         ReadData("signature.b64")},
        {"a v2 signature with an empty list of mirrors", R"("size":12345,"mirrors":[])",
         ReadData("signature.b64")},
        // A v3 signature over no mirrors, sent without the member.
        {"a v3 signature without its empty list", R"("size":12345)",
         ReadData("signature-v3-empty-mirrors.b64")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const VersionReply reply = V3Reply(row.members, row.signature);
        ASSERT_TRUE(reply.wellFormed);
        EXPECT_FALSE(ReleaseSignatureHolds(reply, publicKey, kStamp, kNonce));
    }
    // The v2 signature still holds for the reply without the new members.
    EXPECT_TRUE(ReleaseSignatureHolds(V3Reply(R"("size":12345)", ReadData("signature.b64")),
                                      publicKey, kStamp, kNonce));
}

TEST(ReleaseSignature, NoV3MessageOverAPieceDigestThatIsNotLowerHex)
{
    const std::vector<std::string> digests = PieceDigests();
    ASSERT_EQ(digests.size(), 3u);
    download::Payload payload{kUrl, 600000u, std::string(64, 'a')};
    for (const std::string& bad : {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a'),
                                   std::string(64, 'g'), std::string()}) {
        SCOPED_TRACE(bad);
        payload.pieces = download::Pieces{262144, {digests[0], bad, digests[2]}};
        EXPECT_EQ(PiecesDigest(*payload.pieces), std::nullopt);
        EXPECT_EQ(ReleaseMessage(kStamp, kNonce, payload), std::nullopt);
    }
}

TEST(ReleaseSignature, NoncesAreFreshLowerCaseHex)
{
    // Every digit and every position varies across the nonces, so none is fixed, cut short or
    // taken from too few bits; none repeats.
    constexpr int kCount = 64;
    std::set<std::string> nonces;
    std::set<char> digits;
    std::vector<std::set<char>> positions(32);
    for (int i = 0; i < kCount; ++i) {
        const std::optional<std::string> nonce = NewReleaseNonce();
        ASSERT_TRUE(nonce.has_value());
        ASSERT_EQ(nonce->size(), 32u);
        EXPECT_EQ(nonce->find_first_not_of("0123456789abcdef"), std::string::npos) << *nonce;
        nonces.insert(*nonce);
        for (std::size_t at = 0; at < nonce->size() && at < positions.size(); ++at) {
            digits.insert((*nonce)[at]);
            positions[at].insert((*nonce)[at]);
        }
    }
    EXPECT_EQ(nonces.size(), static_cast<std::size_t>(kCount));
    EXPECT_EQ(digits.size(), 16u);
    for (std::size_t at = 0; at < positions.size(); ++at) {
        EXPECT_GT(positions[at].size(), 1u) << "position " << at;
    }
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
