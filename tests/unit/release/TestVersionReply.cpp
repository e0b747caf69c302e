/*
 * Pins down, table by table, how ReadReplyCode and ParseVersionReply turn the JSON text of a
 * version reply into a VersionReply: whether it is well formed, its code, the payload's address,
 * size, digest, mirrors and pieces, and the signature. Each test lists rows of input and expected
 * fields, then parses every row under SCOPED_TRACE so a failure names its row. The reply builders
 * wrap a row's members in a fixed "data" object beside a known address, so a row changes one
 * member at a time. A fault anywhere makes the whole reply ill formed, though some fields read
 * before the fault stay filled.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <optional>
#include <string>
#include <vector>

#include "release/VersionReply.h"

using namespace release;

namespace {

using namespace std::string_literals;

TEST(ReadReplyCode, ReadsTheDescribedKindsAndRefusesTheRest)
{
    struct Row
    {
        const char* json;
        // nullopt means the value must be refused; a number is the code it must read as.
        std::optional<std::uint32_t> expected;
    };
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
        // Every row's text is valid JSON, so any refusal comes from ReadReplyCode and not from
        // parsing.
        std::istringstream in(row.json);
        in >> value;
        EXPECT_EQ(ReadReplyCode(value), row.expected);
    }
}

TEST(ParseVersionReply, SeparatesUsableRepliesFromBrokenOnes)
{
    struct Row
    {
        const char* name;
        std::string reply;
        // For a refused reply, code and url hold whatever the parser left, which is zero and empty
        // except in the truncated row.
        bool wellFormed;
        std::uint32_t code;
        std::string url;
    };
    // Fifty nested arrays: valid JSON, yet refused both as the root and inside "data", where
    // unknown members are otherwise ignored.
    const std::string deep = std::string(50, '[') + std::string(50, ']');
    // Comments in the JSON are accepted. Missing or null members read as code 0 and an empty url.
    // NUL, newline, DEL or a C1 control in the address refuses the whole reply, while UTF-8 bytes
    // above that range pass unchanged. A truncated reply is ill formed but keeps the code 1009 it
    // read before the cut.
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
        // The url is compared byte for byte, so no normalisation or re-encoding of the address is
        // allowed.
        EXPECT_EQ(reply.payload.url, row.url);
    }
}

// An absent size or digest leaves nullopt and is fine, but a present null is refused. The size
// must be a plain non-negative integer no larger than 2^53 (9007199254740992). 2^53 + 1, fractions
// including 5.0, exponent form, text and booleans are refused. The digest must be exactly 64 hex
// digits and is stored in lower case.
TEST(ParseVersionReply, ReadsThePayloadSizeAndDigest)
{
    const std::string hexLower(64, 'a');
    // 22 characters plus 42 more make the 64 digits, in both cases; mixedLower is the form the
    // parser must hand back.
    const std::string mixed = "0123456789ABCDEFabcdef" + std::string(42, 'F');
    std::string mixedLower = mixed;
    for (char& c : mixedLower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    struct Row
    {
        const char* name;
        std::string data;  // the members of "data" besides "url"
        bool wellFormed;
        // nullopt means the member was absent or refused.
        std::optional<std::uint64_t> size;
        std::optional<std::string> sha256;
    };
    // The last row shows that a size read before a bad digest stays in the payload, even though
    // the reply is refused.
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
        // The row's members follow the address after a comma only when there are any, so the empty
        // row yields a "data" object holding the address alone.
        const std::string reply = R"({"code":0,"data":{"url":"http://h/a.exe")" +
                                  (row.data.empty() ? "" : "," + row.data) + "}}";
        const VersionReply parsed = ParseVersionReply(reply);
        EXPECT_EQ(parsed.wellFormed, row.wellFormed);
        // Checked on refused rows as well: an address read before a bad size or digest is kept.
        EXPECT_EQ(parsed.payload.url, "http://h/a.exe");
        EXPECT_EQ(parsed.payload.size, row.size);
        EXPECT_EQ(parsed.payload.sha256, row.sha256);
    }
}

}  // namespace

// The signature string is kept as sent, with no base64 check. A signature of another JSON type
// gives nullopt and leaves the reply well formed.
TEST(ParseVersionReply, KeepsTheSignatureAsSent)
{
    // Only a build with a release key looks at the signature, and it refuses anything but a
    // valid one; so a signature of another type is simply no signature here.
    EXPECT_EQ(ParseVersionReply(R"({"code":0,"data":{"signature":"not base64!"}})").signature,
              "not base64!");
    const VersionReply number = ParseVersionReply(R"({"code":0,"data":{"signature":5}})");
    EXPECT_TRUE(number.wellFormed);
    EXPECT_EQ(number.signature, std::nullopt);
}

namespace {

// A reply naming `data` beside an address, for the rows below.
VersionReply ReplyWith(const std::string& data)
{
    return ParseVersionReply(R"({"code":0,"data":{"url":"http://h/a.exe")" +
                             (data.empty() ? "" : "," + data) + "}}");
}

// A mirror must be an absolute http or https address. The scheme is matched without regard to
// case. The host must be non-empty and may be a bracketed IPv6 literal, with optional user info.
// An optional port must be all digits in 1 to 65535. A relative path, another scheme, a missing
// host, an empty or bad port, a space, a leading space or a control character refuses the whole
// reply.
TEST(ParseVersionReply, TakesOnlyAbsoluteWebAddressesAsMirrors)
{
    struct Row
    {
        std::string address;  // as written inside the JSON string
        bool accepted;
    };
    const Row rows[] = {
        {"http://h/a.exe", true},
        {"https://cdn.example/x/a.exe?sig=1&t=2", true},
        {"HTTPS://Cdn.Example/a.exe", true},
        {"hTtP://h", true},
        {"http://h:8080/a.exe", true},
        {"http://user:pw@h:65535/a.exe", true},
        {"http://[::1]:8080/a.exe", true},
        {"http://127.0.0.1:18765/mirror/1/a.exe", true},
        {"http://h/a\u00e9.exe", true},  // non-ASCII above the C1 range
        {"/download/a.exe", false},
        {"h/a.exe", false},
        {"ftp://h/a.exe", false},
        {"file:///etc/passwd", false},
        {"httpx://h/a.exe", false},
        {"http:/h/a.exe", false},
        {"http://", false},
        {"http:///a.exe", false},
        {"http://?q", false},
        {"http://user@/a.exe", false},
        {"http://:8080/a.exe", false},
        {"http://h:/a.exe", false},
        {"http://h:0/a.exe", false},
        {"http://h:65536/a.exe", false},
        {"http://h:80a/a.exe", false},
        {"http://[::1/a.exe", false},
        {"http://[]/a.exe", false},
        {"http://[::1]x/a.exe", false},
        {"http://h h/a.exe", false},
        {" http://h/a.exe", false},
        {"", false},
        {R"(http://h/a.exe\u0000.txt)", false},
        {R"(http://h/a\n.exe)", false},
        {R"(http://h/a\t.exe)", false},
        {R"(http://h/a\u007f.exe)", false},
        {R"(http://h/a\u0085.exe)", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.address);
        // Each address sits second behind a known good mirror, so any refusal can come only from
        // the row's address.
        const VersionReply reply =
            ReplyWith(R"("mirrors":["http://m/a.exe",")" + row.address + R"("])");
        EXPECT_EQ(reply.wellFormed, row.accepted);
        if (row.accepted) {
            // On acceptance both mirrors must survive, the known one first.
            ASSERT_TRUE(reply.payload.mirrors.has_value());
            ASSERT_EQ(reply.payload.mirrors->size(), 2u);
            EXPECT_EQ((*reply.payload.mirrors)[0], "http://m/a.exe");
        }
    }
}

// Mirrors are an array of at most 16 strings, kept in order with duplicates; an empty array counts
// as present. Pieces need an integer length that is a power of two from 262144 to 67108864, as the
// rows bound it, and an array of digests. The count must equal the size divided by the length,
// rounded up. Pieces also need the top-level size and digest. Any fault in either member refuses
// the reply.
TEST(ParseVersionReply, ReadsMirrorsAndPiecesOrRefusesTheirShape)
{
    // Two distinct valid digests.
    const std::string a(64, 'a'), b(64, 'b');
    const std::string mixed = "0123456789ABCDEF" + std::string(48, 'C');
    const std::string mixedLower = "0123456789abcdef" + std::string(48, 'c');
    // Joins items into a JSON array of strings without escaping, so items must hold no quote or
    // backslash.
    auto quoted = [](const std::vector<std::string>& items) {
        std::string list;
        for (const std::string& item : items)
            list += (list.empty() ? "\"" : ",\"") + item + "\"";
        return "[" + list + "]";
    };
    // 600000 bytes in pieces of 256 KiB: three of them, the last one short.
    const std::string checks = R"("size":600000,"sha256":")" + a + R"(",)";
    // Three digests, the middle one in mixed case so the lowered copy can be checked.
    const std::string three = quoted({a, mixed, b});
    std::vector<std::string> sixteen, seventeen;
    // sixteen receives m0 to m15 and seventeen receives m16; the insert below then puts the
    // sixteen in front, giving m0 to m16.
    for (int i = 0; i < 17; ++i)
        (i < 16 ? sixteen : seventeen).push_back("http://m" + std::to_string(i) + "/a.exe");
    seventeen.insert(seventeen.begin(), sixteen.begin(), sixteen.end());
    using Mirrors = std::optional<std::vector<std::string>>;
    using download::Pieces;
    struct Row
    {
        const char* name;
        std::string data;  // the members of "data" besides "url"
        bool wellFormed;
        Mirrors mirrors;
        std::optional<Pieces> pieces;
    };
    // A 524288-byte size splits into exactly two pieces and a size of 0 into none, so the counts
    // off by one either way are refused.
    const Row rows[] = {
        {"neither", checks.substr(0, checks.size() - 1), true, std::nullopt, std::nullopt},
        {"an empty list of mirrors is present", R"("mirrors":[])", true,
         Mirrors{std::vector<std::string>{}}, std::nullopt},
        {"mirrors kept in order with their duplicates",
         R"("mirrors":["http://m2/a.exe","http://h/a.exe","http://m1/a.exe","http://m2/a.exe"])",
         true, Mirrors{{"http://m2/a.exe", "http://h/a.exe", "http://m1/a.exe", "http://m2/a.exe"}},
         std::nullopt},
        {"sixteen mirrors", R"("mirrors":)" + quoted(sixteen), true, sixteen, std::nullopt},
        {"seventeen mirrors", R"("mirrors":)" + quoted(seventeen), false, std::nullopt,
         std::nullopt},
        {"null mirrors", R"("mirrors":null)", false, std::nullopt, std::nullopt},
        {"one mirror as a string", R"("mirrors":"http://m/a.exe")", false, std::nullopt,
         std::nullopt},
        {"mirrors as an object", R"("mirrors":{"1":"http://m/a.exe"})", false, std::nullopt,
         std::nullopt},
        {"a mirror as a number", R"("mirrors":["http://m/a.exe",5])", false, std::nullopt,
         std::nullopt},
        {"a mirror as an object", R"("mirrors":[{"url":"http://m/a.exe"}])", false, std::nullopt,
         std::nullopt},
        {"a nested list of mirrors", R"("mirrors":[["http://m/a.exe"]])", false, std::nullopt,
         std::nullopt},
        {"three pieces, digests lowered",
         checks + R"("pieces":{"length":262144,"sha256":)" + three + "}", true, std::nullopt,
         Pieces{262144, {a, mixedLower, b}}},
        {"other members of pieces ignored",
         checks + R"("pieces":{"length":262144,"sha256":)" + three + R"(,"kind":"x"})", true,
         std::nullopt, Pieces{262144, {a, mixedLower, b}}},
        {"mirrors and pieces",
         checks + R"("mirrors":["http://m/a.exe"],"pieces":{"sha256":)" + three +
             R"(,"length":262144})",
         true, Mirrors{{"http://m/a.exe"}}, Pieces{262144, {a, mixedLower, b}}},
        {"one piece of 64 MiB",
         checks + R"("pieces":{"length":67108864,"sha256":)" + quoted({a}) + "}", true,
         std::nullopt, Pieces{67108864, {a}}},
        {"a size that is a whole number of pieces",
         R"("size":524288,"sha256":")" + a + R"(","pieces":{"length":262144,"sha256":)" +
             quoted({a, b}) + "}",
         true, std::nullopt, Pieces{262144, {a, b}}},
        {"no bytes, no pieces",
         R"("size":0,"sha256":")" + a + R"(","pieces":{"length":262144,"sha256":[]})", true,
         std::nullopt, Pieces{262144, {}}},
        {"one piece too few",
         checks + R"("pieces":{"length":262144,"sha256":)" + quoted({a, b}) + "}", false,
         std::nullopt, std::nullopt},
        {"one piece too many",
         checks + R"("pieces":{"length":262144,"sha256":)" + quoted({a, b, a, b}) + "}", false,
         std::nullopt, std::nullopt},
        {"a whole number of pieces and one more",
         R"("size":524288,"sha256":")" + a + R"(","pieces":{"length":262144,"sha256":)" +
             quoted({a, b, a}) + "}",
         false, std::nullopt, std::nullopt},
        {"128 KiB pieces",
         checks + R"("pieces":{"length":131072,"sha256":)" + quoted({a, b, a, b, a}) + "}", false,
         std::nullopt, std::nullopt},
        {"128 MiB pieces", checks + R"("pieces":{"length":134217728,"sha256":)" + quoted({a}) + "}",
         false, std::nullopt, std::nullopt},
        {"a length that is no power of two",
         checks + R"("pieces":{"length":393216,"sha256":)" + quoted({a, b}) + "}", false,
         std::nullopt, std::nullopt},
        {"a length of one byte more",
         checks + R"("pieces":{"length":262145,"sha256":)" + three + "}", false, std::nullopt,
         std::nullopt},
        {"a length as text", checks + R"("pieces":{"length":"262144","sha256":)" + three + "}",
         false, std::nullopt, std::nullopt},
        {"a length as a fraction",
         checks + R"("pieces":{"length":262144.0,"sha256":)" + three + "}", false, std::nullopt,
         std::nullopt},
        {"a negative length", checks + R"("pieces":{"length":-262144,"sha256":)" + three + "}",
         false, std::nullopt, std::nullopt},
        {"no length", checks + R"("pieces":{"sha256":)" + three + "}", false, std::nullopt,
         std::nullopt},
        {"no digests", checks + R"("pieces":{"length":262144})", false, std::nullopt, std::nullopt},
        {"digests as one string",
         checks + R"("pieces":{"length":262144,"sha256":")" + a + a + a + R"("})", false,
         std::nullopt, std::nullopt},
        {"a digest of 63 digits",
         checks + R"("pieces":{"length":262144,"sha256":)" + quoted({a, b, a.substr(1)}) + "}",
         false, std::nullopt, std::nullopt},
        {"a digest that is no hex",
         checks + R"("pieces":{"length":262144,"sha256":)" + quoted({a, b, "g" + a.substr(1)}) +
             "}",
         false, std::nullopt, std::nullopt},
        {"a digest as a number", checks + R"("pieces":{"length":262144,"sha256":[1,2,3]})", false,
         std::nullopt, std::nullopt},
        {"null pieces", checks + R"("pieces":null)", false, std::nullopt, std::nullopt},
        {"pieces as a list", checks + R"("pieces":[262144,)" + three + "]", false, std::nullopt,
         std::nullopt},
        {"pieces without a size",
         R"("sha256":")" + a + R"(","pieces":{"length":262144,"sha256":)" + three + "}", false,
         std::nullopt, std::nullopt},
        {"pieces without a digest",
         R"("size":600000,"pieces":{"length":262144,"sha256":)" + three + "}", false, std::nullopt,
         std::nullopt},
        {"good mirrors, bad pieces",
         checks + R"("mirrors":["http://m/a.exe"],"pieces":{"length":262144,"sha256":[]})", false,
         std::nullopt, std::nullopt},
        {"good pieces, bad mirrors",
         checks + R"("mirrors":["m/a.exe"],"pieces":{"length":262144,"sha256":)" + three + "}",
         false, std::nullopt, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const VersionReply reply = ReplyWith(row.data);
        EXPECT_EQ(reply.wellFormed, row.wellFormed);
        if (!row.wellFormed)
            continue;  // what was read before the fault is not handed on
        EXPECT_EQ(reply.payload.url, "http://h/a.exe");
        EXPECT_EQ(reply.payload.mirrors, row.mirrors);
        // Pieces must match in length and in every lowered digest, in order.
        EXPECT_EQ(reply.payload.pieces, row.pieces);
    }
}

}  // namespace
