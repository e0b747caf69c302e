/*
 * Checks a signed form request. ParseForm turns an urlencoded body into a key-to-value map sorted
 * by key. Check then tests that map in a fixed order: its app_key against the key given at
 * construction, its sign against an HMAC-SHA1 over the method, the path and every other parameter,
 * and its time_stamp against the caller's clock. The first test that fails sets the verdict.
 * ExpectedSignature builds the signed text with two encoders: EncodeValueForSigning for each
 * value, and EncodeForSigning for the path and the joined parameter string. CodeOf and MessageOf
 * map a verdict to a reply's code and text.
 */
#include "tools/devservice/RequestVerifier.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace {

// Uppercase digits, so an escape always reads like "%2F" and never "%2f"; the signed text must
// match byte for byte.
const char kHex[] = "0123456789ABCDEF";

bool IsAsciiAlnum(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// High nibble first: byte 0x2F becomes "%2F", byte 0xE9 becomes "%E9".
void AppendEscape(std::string& out, unsigned char byte)
{
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Turns "%" plus two hex digits of either case into that byte, so "a%20b" gives "a b". "%zz" and a
// "%4" at the very end are copied as they are.
std::string PercentDecode(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // HexValue runs again on the next line rather than keeping its result; both digits are
        // known valid by then.
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
            HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];  // a stray "%" stays as it is; "+" is not a space here
        }
    }
    return out;
}

// The client's UTF-8 decoder: each sequence becomes one 16-bit unit, continuation bytes are not
// checked, and a sequence cut short by the end empties the whole result.
std::u16string DecodeUnits(const std::string& utf8)
{
    std::u16string units;
    std::size_t i = 0;
    while (i < utf8.size()) {
        const unsigned char lead = static_cast<unsigned char>(utf8[i]);
        std::size_t length = 1;
        std::uint32_t value = lead;
        // The lead byte sets the sequence length and the payload bits it carries. Bytes below
        // 0xC0, continuation bytes included, stay single units with their own value.
        if (lead >= 0xFC) {
            length = 6, value = lead & 0x01;
        } else if (lead >= 0xF8) {
            length = 5, value = lead & 0x03;
        } else if (lead >= 0xF0) {
            length = 4, value = lead & 0x07;
        } else if (lead >= 0xE0) {
            length = 3, value = lead & 0x0F;
        } else if (lead >= 0xC0) {
            length = 2, value = lead & 0x1F;
        }
        // For example "ab\xC3" returns an empty string, not "ab".
        if (i + length > utf8.size())
            return {};
        for (std::size_t k = 1; k < length; ++k)
            value = (value << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        // Only the low 16 bits are kept, so a four-byte sequence whose value passes 0xFFFF loses
        // its upper bits here.
        units += static_cast<char16_t>(value & 0xFFFF);
        i += length;
    }
    return units;
}

}  // namespace

RequestVerifier::RequestVerifier(std::string appKey, std::string appSecret)
    : m_strAppKey(std::move(appKey)), m_strAppSecret(std::move(appSecret))
{
}

// Splits on "&". A token with no "=" after its first character is dropped. Keys are taken raw and
// only values are percent-decoded. A repeated key keeps its last value. For example "a=1&&b=x%21"
// gives a -> "1" and b -> "x!".
std::map<std::string, std::string> RequestVerifier::ParseForm(const std::string& body)
{
    std::map<std::string, std::string> params;
    std::size_t pos = 0;
    while (pos < body.size()) {
        std::size_t end = body.find('&', pos);
        if (end == std::string::npos)
            end = body.size();
        const std::string token = body.substr(pos, end - pos);
        // The search starts at index 1, so no key is empty: "=v" is dropped, while "a=" gives a ->
        // "".
        const std::size_t eq = token.size() > 1 ? token.find('=', 1) : std::string::npos;
        if (eq != std::string::npos)
            params[token.substr(0, eq)] = PercentDecode(token.substr(eq + 1));
        pos = end + 1;
    }
    return params;
}

// Keeps only ASCII letters, digits, ".", "_" and "-". Every other byte is escaped, including "~"
// and each byte of a multi-byte character, so "/v1/ping" becomes "%2Fv1%2Fping".
std::string RequestVerifier::EncodeForSigning(const std::string& bytes)
{
    std::string out;
    for (unsigned char c : bytes) {
        if (IsAsciiAlnum(c) || c == '.' || c == '_' || c == '-')
            out += static_cast<char>(c);
        else
            AppendEscape(out, c);
    }
    return out;
}

// Keeps a different set from EncodeForSigning: letters, digits and "!*()" stay, while ".", "_" and
// "-" are escaped. So "a-b" gives "a%2Db", and "é" (C3 A9, one unit 0xE9) gives "%C3%A9".
std::string RequestVerifier::EncodeValueForSigning(const std::string& utf8)
{
    std::string out;
    for (char16_t unit : DecodeUnits(utf8)) {
        if (unit < 0x80) {
            const unsigned char c = static_cast<unsigned char>(unit);
            if (IsAsciiAlnum(c) || c == '!' || c == '*' || c == '(' || c == ')')
                out += static_cast<char>(c);
            else
                AppendEscape(out, c);
        } else if (unit < 0x800) {
            // One escape per byte of the unit's own UTF-8 form (a surrogate unit alone takes
            // three bytes, as the client encodes it).
            AppendEscape(out, static_cast<unsigned char>(0xC0 | (unit >> 6)));
            AppendEscape(out, static_cast<unsigned char>(0x80 | (unit & 0x3F)));
        } else {
            AppendEscape(out, static_cast<unsigned char>(0xE0 | (unit >> 12)));
            AppendEscape(out, static_cast<unsigned char>(0x80 | ((unit >> 6) & 0x3F)));
            AppendEscape(out, static_cast<unsigned char>(0x80 | (unit & 0x3F)));
        }
    }
    return out;
}

// params comes by value, so erasing "sign" leaves the caller's map alone. The map walks keys in
// byte order. Each value is escaped once, and the joined string is escaped again. For example, {a:
// "x y", b: "1"} joins to "a=x%20y&b=1" and signs as "POST&<path>&a%3Dx%2520y%26b%3D1". Only ASCII
// letters of the method are uppercased.
std::string RequestVerifier::ExpectedSignature(const std::string& method,
                                               const std::string& apiPath,
                                               std::map<std::string, std::string> params) const
{
    params.erase("sign");
    std::string joined;
    for (const auto& [key, value] : params) {
        if (!joined.empty())
            joined += '&';
        joined += key + "=" + EncodeValueForSigning(value);
    }
    std::string upperMethod = method;
    for (char& c : upperMethod)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    const std::string toSign =
        upperMethod + "&" + EncodeForSigning(apiPath) + "&" + EncodeForSigning(joined);

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    // SHA-1 yields 20 bytes, which EVP_EncodeBlock turns into 28 base64 characters, the last one
    // "=".
    HMAC(EVP_sha1(), m_strAppSecret.data(), static_cast<int>(m_strAppSecret.size()),
         reinterpret_cast<const unsigned char*>(toSign.data()), toSign.size(), digest,
         &digestLength);
    // Room for the base64 of the largest digest plus the NUL that EVP_EncodeBlock writes; the
    // returned length leaves the NUL out.
    unsigned char base64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    const int base64Length = EVP_EncodeBlock(base64, digest, static_cast<int>(digestLength));
    return std::string(reinterpret_cast<const char*>(base64),
                       static_cast<std::size_t>(base64Length));
}

// With no "sign" parameter the check fails at once. The length test comes first because
// CRYPTO_memcmp compares a fixed count of bytes, and its time does not depend on where the strings
// differ.
bool RequestVerifier::SignatureHolds(const std::string& method, const std::string& apiPath,
                                     const std::map<std::string, std::string>& params) const
{
    const auto sign = params.find("sign");
    if (sign == params.end())
        return false;
    const std::string expected = ExpectedSignature(method, apiPath, params);
    return sign->second.size() == expected.size() &&
           CRYPTO_memcmp(sign->second.data(), expected.data(), expected.size()) == 0;
}

// The tests run in this order and the first failure decides. A request with both a foreign app_key
// and a wrong sign is reported as UnknownAppKey.
RequestVerifier::Verdict RequestVerifier::Check(const std::string& method,
                                                const std::string& apiPath,
                                                const std::map<std::string, std::string>& params,
                                                std::int64_t now) const
{
    const auto appKey = params.find("app_key");
    if (appKey == params.end() || appKey->second != m_strAppKey)
        return Verdict::UnknownAppKey;
    if (!SignatureHolds(method, apiPath, params))
        return Verdict::BadSignature;

    const auto stamp = params.find("time_stamp");
    if (stamp == params.end() || stamp->second.empty())
        return Verdict::ClockRefused;
    // errno is cleared so that an ERANGE from strtoll is the only error seen here. Trailing text
    // such as "12x" is refused, while a leading "+" or spaces pass strtoll.
    errno = 0;
    char* end = nullptr;
    const long long seconds = std::strtoll(stamp->second.c_str(), &end, 10);
    if (errno != 0 || *end != '\0')
        return Verdict::ClockRefused;
    // Both directions count. A skew equal to kMaxClockSkewSeconds still passes, and one more
    // second either way is refused.
    const std::int64_t skew = now - static_cast<std::int64_t>(seconds);
    if (skew > kMaxClockSkewSeconds || skew < -kMaxClockSkewSeconds)
        return Verdict::ClockRefused;
    return Verdict::Accepted;
}

// A value outside the four enumerators falls through the switch to the bad-signature code.
int RequestVerifier::CodeOf(Verdict verdict)
{
    switch (verdict) {
        case Verdict::Accepted:
            return kCodeOk;
        case Verdict::UnknownAppKey:
            return kCodeUnknownAppKey;
        case Verdict::BadSignature:
            return kCodeBadSignature;
        case Verdict::ClockRefused:
            return kCodeClockRefused;
    }
    return kCodeBadSignature;
}

const char* RequestVerifier::MessageOf(Verdict verdict)
{
    switch (verdict) {
        case Verdict::Accepted:
            return "ok";
        case Verdict::UnknownAppKey:
            return "unknown app_key";
        case Verdict::BadSignature:
            return "signature does not match";
        case Verdict::ClockRefused:
            return "time_stamp is more than 300 s away from the server clock";
    }
    return "";
}
