/*
 * Checks, one table of rows at a time, how ReadReplyCode reads a single JSON value as a reply code
 * and how ParseVersionReply turns a whole reply text into a VersionReply. Each row is fed through
 * the function under test and its fields are compared, with SCOPED_TRACE naming the row that
 * fails. The cases pin down what counts as well formed: the code, the "data" object and its "url",
 * "size", "sha256" and "signature" members, parse limits, and control characters in the address.
 * They also pin down which fields a refused reply still carries.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include "app/VersionReply.h"

namespace {

using namespace std::string_literals;

// ReadReplyCode gets an already parsed Json::Value, so only the value's kind and range are under
// test here, not the text parsing.
TEST(ReadReplyCode, ReadsTheDescribedKindsAndRefusesTheRest)
{
    struct Row
    {
        const char* json;
        std::optional<std::uint32_t> expected;
    };
    // Null reads as 0 and booleans as 1 and 0. A fraction truncates, as with 1009.7 giving 1009.
    // The top of the range is 4294967295, and even 4294967295.5 truncates into it, while
    // 4294967296 is refused. Any negative number is refused, -0.5 included, although truncation
    // would give 0. Text, arrays and objects are refused.
    const Row rows[] = {
        {"null", 0u},
        {"0", 0u},
        {"1009", 1009u},
        {"1009.7", 1009u},
        {"1009.0", 1009u},
        {"0.5", 0u},
        {"true", 1u},
        {"false", 0u},
        {"4294967295", 4294967295u},
        {"4294967295.5", 4294967295u},
        {"4294967296", std::nullopt},
        {"-1", std::nullopt},
        {"-0.5", std::nullopt},
        {"1e300", std::nullopt},
        {"\"1009\"", std::nullopt},
        {"[1009]", std::nullopt},
        {"{}", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.json);
        Json::Value value;
        // Every row is valid JSON text, so the stream operator leaves the whole row in value.
        std::istringstream in(row.json);
        in >> value;
        EXPECT_EQ(ReadReplyCode(value), row.expected);
    }
}

// wellFormed decides whether a reply can be used; code and url are compared as well, because some
// refused replies still carry what was read before the failure.
TEST(ParseVersionReply, SeparatesUsableRepliesFromBrokenOnes)
{
    struct Row
    {
        const char* name;
        std::string reply;
        bool wellFormed;
        std::uint32_t code;
        std::string url;
    };
    // The text is fifty nested arrays; the rows below expect the reply to be refused both when
    // this is the root and when it sits inside "data".
    const std::string deep = std::string(50, '[') + std::string(50, ']');
    // Refused replies mostly come back with code 0 and an empty url. The exception is the
    // truncated reply, which keeps the code 1009 it read before the text ran out. Comments in the
    // JSON are accepted, members other than code and data are ignored, and a null root, data or
    // url reads as absent. Any control character in the address refuses the whole reply: NUL,
    // newline, DEL, or the C1 character U+0085. UTF-8 bytes pass through unchanged.
    const Row rows[] = {
        {"empty reply", "", false, 0, ""},
        {"not JSON", "<html>502 Bad Gateway</html>", false, 0, ""},
        {"clock refused", R"({"code":1009})", true, 1009, ""},
        {"fraction counts as its integer", R"({"code":1009.7})", true, 1009, ""},
        {"address", R"({"code":0,"data":{"url":"http://h/x/inst.exe"}})", true, 0,
         "http://h/x/inst.exe"},
        {"comments allowed", "// current\n{\"code\":200 /* ok */, \"data\":{\"url\":\"u\"}}", true,
         200, "u"},
        {"no data", R"({"code":200})", true, 200, ""},
        {"empty object", "{}", true, 0, ""},
        {"empty data", R"({"data":{}})", true, 0, ""},
        {"null data and url", R"({"data":null})", true, 0, ""},
        {"null url", R"({"data":{"url":null}})", true, 0, ""},
        {"other members ignored", R"({"msg":"ok","data":{"url":"a","size":3},"x":[1,2]})", true, 0,
         "a"},
        {"null root", "null", true, 0, ""},
        {"UTF-8 address kept byte for byte",
         "{\"data\":{\"url\":\"http://h/\xe5\xae\x89\xe8\xa3\x85.exe\"}}", true, 0,
         "http://h/\xe5\xae\x89\xe8\xa3\x85.exe"},
        {"negative code", R"({"code":-1,"data":{"url":"a"}})", false, 0, ""},
        {"textual code", R"({"code":"1009"})", false, 0, ""},
        {"data is text", R"({"data":"http://h/a.exe"})", false, 0, ""},
        {"data is an array", R"({"data":["http://h/a.exe"]})", false, 0, ""},
        {"url is a number", R"({"data":{"url":5}})", false, 0, ""},
        {"url is an object", R"({"data":{"url":{}}})", false, 0, ""},
        {"root is an array", "[1,2]", false, 0, ""},
        {"root is a number", "1009", false, 0, ""},
        {"deep nesting", deep, false, 0, ""},
        {"deep nesting inside data", R"({"data":{"url":"a","x":)" + deep + "}}", false, 0, ""},
        {"NUL in the address", R"({"data":{"url":"http://h/a.exe\u0000.txt"}})", false, 0, ""},
        {"newline in the address", R"({"data":{"url":"http://h/a\n.exe"}})", false, 0, ""},
        {"DEL in the address", R"({"data":{"url":"http://h/a\u007f.exe"}})", false, 0, ""},
        {"C1 control in the address", R"({"data":{"url":"http://h/a\u0085.exe"}})", false, 0, ""},
        {"truncated reply keeps what was read", R"({"code":1009,"data":)", false, 1009, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const VersionReply reply = ParseVersionReply(row.reply);
        EXPECT_EQ(reply.wellFormed, row.wellFormed);
        EXPECT_EQ(reply.code, row.code);
        EXPECT_EQ(reply.url, row.url);
    }
}

// Covers the optional "size" and "sha256" members of "data". Each row keeps the same url so that
// only these two members vary.
TEST(ParseVersionReply, ReadsThePayloadSizeAndDigest)
{
    const std::string hexLower(64, 'a');
    // Twenty-two digits and letters plus forty-two 'F' make exactly 64 hex digits of mixed case.
    const std::string mixed = "0123456789ABCDEFabcdef" + std::string(42, 'F');
    // Builds the lowered copy the parser is expected to return for the mixed-case digest.
    std::string mixedLower = mixed;
    for (char& c : mixedLower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    struct Row
    {
        const char* name;
        std::string data;  // the members of "data" besides "url"
        bool wellFormed;
        std::optional<std::uint64_t> size;
        std::optional<std::string> sha256;
    };
    // A null member counts as present but invalid, so it refuses the reply, unlike an absent
    // member. The size must be a plain non-negative JSON integer no greater than 2^53 =
    // 9007199254740992. So 2^53 + 1, 5.0 and 5e3 are all refused. The digest must be exactly 64
    // hex digits and comes back in lower case. In the last row the size that was read stays set
    // even though the bad digest refuses the reply.
    const Row rows[] = {
        {"both absent: nothing to check", "", true, std::nullopt, std::nullopt},
        {"null size is present, and not a size", R"("size":null)", false, std::nullopt,
         std::nullopt},
        {"null digest is present, and not a digest", R"("sha256":null)", false, std::nullopt,
         std::nullopt},
        {"size 0", R"("size":0)", true, 0u, std::nullopt},
        {"size 2^53", R"("size":9007199254740992)", true, 9007199254740992u, std::nullopt},
        {"size 2^53 + 1", R"("size":9007199254740993)", false, std::nullopt, std::nullopt},
        {"size 2^64 - 1", R"("size":18446744073709551615)", false, std::nullopt, std::nullopt},
        {"negative size", R"("size":-1)", false, std::nullopt, std::nullopt},
        {"fractional size", R"("size":1.5)", false, std::nullopt, std::nullopt},
        {"integral fraction", R"("size":5.0)", false, std::nullopt, std::nullopt},
        {"exponent form", R"("size":5e3)", false, std::nullopt, std::nullopt},
        {"textual size", R"("size":"5")", false, std::nullopt, std::nullopt},
        {"boolean size", R"("size":true)", false, std::nullopt, std::nullopt},
        {"digest in lower case", R"("sha256":")" + hexLower + R"(")", true, std::nullopt, hexLower},
        {"digest in mixed case is lowered", R"("sha256":")" + mixed + R"(")", true, std::nullopt,
         mixedLower},
        {"digest of 63 digits", R"("sha256":")" + hexLower.substr(1) + R"(")", false, std::nullopt,
         std::nullopt},
        {"digest of 65 digits", R"("sha256":")" + hexLower + R"(a")", false, std::nullopt,
         std::nullopt},
        {"digest with a non-hex letter", R"("sha256":"g)" + hexLower.substr(1) + R"(")", false,
         std::nullopt, std::nullopt},
        {"digest with a space", R"("sha256":" )" + hexLower.substr(1) + R"(")", false, std::nullopt,
         std::nullopt},
        {"digest as a number", R"("sha256":12)", false, std::nullopt, std::nullopt},
        {"both present", R"("size":42,"sha256":")" + hexLower + R"(")", true, 42u, hexLower},
        {"good size, bad digest", R"("size":42,"sha256":"x")", false, 42u, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The comma is added only when the row has members, so the "both absent" row produces a
        // "data" object holding just the url.
        const std::string reply = R"({"code":0,"data":{"url":"http://h/a.exe")" +
                                  (row.data.empty() ? "" : "," + row.data) + "}}";
        const VersionReply parsed = ParseVersionReply(reply);
        EXPECT_EQ(parsed.wellFormed, row.wellFormed);
        EXPECT_EQ(parsed.url, "http://h/a.exe");
        EXPECT_EQ(parsed.size, row.size);
        EXPECT_EQ(parsed.sha256, row.sha256);
    }
}

}  // namespace

TEST(ParseVersionReply, KeepsTheSignatureAsSent)
{
    // Only a build with a release key looks at the signature, and it refuses anything but a
    // valid one; so a signature of another type is simply no signature here.
    EXPECT_EQ(ParseVersionReply(R"({"code":0,"data":{"signature":"not base64!"}})").signature,
              "not base64!");
    // A signature that is a number leaves no signature but still a well-formed reply. A non-number
    // size or digest, by contrast, refuses the reply.
    const VersionReply number = ParseVersionReply(R"({"code":0,"data":{"signature":5}})");
    EXPECT_TRUE(number.wellFormed);
    EXPECT_EQ(number.signature, std::nullopt);
}
