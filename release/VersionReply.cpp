#include "release/VersionReply.h"

#include <json/json.h>

#include <memory>
#include <utility>

#include "base/Text.h"

namespace {

// The replies are flat ({"code":..,"data":{"url":..}}); anything nested deeper is not ours.
constexpr int kNestingLimit = 8;
constexpr std::uint64_t kMaxPayloadSize = std::uint64_t{1} << 53;

}  // namespace

namespace release {

std::optional<std::uint32_t> ReadReplyCode(const Json::Value& code)
{
    if (code.isNull())
        return 0;
    if (code.isBool())
        return code.asBool() ? 1 : 0;
    if (code.isUInt())
        return code.asUInt();
    if (code.isDouble()) {
        const double value = code.asDouble();
        if (value >= 0.0 && value < 4294967296.0)
            return static_cast<std::uint32_t>(value);
    }
    return std::nullopt;
}

VersionReply ParseVersionReply(const std::string& reply)
{
    VersionReply result;
    Json::Value root;
    try {
        Json::CharReaderBuilder builder;
        builder["allowComments"] = true;
        builder["strictRoot"] = false;
        builder["stackLimit"] = kNestingLimit;
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        // On failure the reader keeps what it had read so far; that is used as it is.
        if (!reader->parse(reply.data(), reply.data() + reply.size(), &root, &errors))
            result.wellFormed = false;
    } catch (const std::exception&) {
        // Nesting beyond the limit ends up here.
        result.wellFormed = false;
        root = Json::Value();
    }

    if (!root.isNull() && !root.isObject()) {
        result.wellFormed = false;
        return result;
    }
    const std::optional<std::uint32_t> code = ReadReplyCode(root.get("code", Json::Value()));
    if (!code) {
        result.wellFormed = false;
        return result;
    }
    result.code = *code;

    const Json::Value data = root.get("data", Json::Value());
    if (data.isNull())
        return result;
    if (!data.isObject()) {
        result.wellFormed = false;
        return result;
    }
    const Json::Value url = data.get("url", Json::Value());
    if (!url.isNull()) {
        if (!url.isString() || base::HasControlCharacter(url.asString())) {
            result.wellFormed = false;
            return result;
        }
        result.payload.url = url.asString();
    }

    // The payload's expected length and digest; absent members are simply not checked later,
    // but a member that is present, even as null, must have its shape.
    if (data.isMember("size")) {
        result.payload.size = ReadPayloadSize(data["size"]);
        if (!result.payload.size) {
            result.wellFormed = false;
            return result;
        }
    }
    if (data.isMember("sha256")) {
        result.payload.sha256 = ReadPayloadSha256(data["sha256"]);
        if (!result.payload.sha256) {
            result.wellFormed = false;
            return result;
        }
    }

    // Other addresses of the same bytes, and the digests of its pieces. Pieces are proven one by
    // one, but the whole-file size and digest still decide, so pieces come only with both.
    if (data.isMember("mirrors")) {
        result.payload.mirrors = ReadPayloadMirrors(data["mirrors"]);
        if (!result.payload.mirrors) {
            result.wellFormed = false;
            return result;
        }
    }
    if (data.isMember("pieces")) {
        if (result.payload.size && result.payload.sha256)
            result.payload.pieces = ReadPayloadPieces(data["pieces"], *result.payload.size);
        if (!result.payload.pieces) {
            result.wellFormed = false;
            return result;
        }
    }

    // Whatever its shape, a signature only matters to a build with a release key, which
    // refuses anything but a valid one; without a key it is ignored.
    const Json::Value signature = data.get("signature", Json::Value());
    if (signature.isString())
        result.signature = signature.asString();
    return result;
}

std::optional<std::uint64_t> ReadPayloadSize(const Json::Value& size)
{
    // Only an integer as written: 5.0 or 5e0 are fractions to JsonCpp and are refused.
    if (size.type() != Json::intValue && size.type() != Json::uintValue)
        return std::nullopt;
    if (size.type() == Json::intValue && size.asInt64() < 0)
        return std::nullopt;
    const std::uint64_t value = size.asUInt64();
    if (value > kMaxPayloadSize)
        return std::nullopt;
    return value;
}

std::optional<std::string> ReadPayloadSha256(const Json::Value& sha256)
{
    if (!sha256.isString())
        return std::nullopt;
    std::string text = sha256.asString();
    if (text.size() != 64)
        return std::nullopt;
    for (char& c : text) {
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c - 'A' + 'a');
        else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return std::nullopt;
    }
    return text;
}

bool IsAbsoluteHttpAddress(std::string_view address)
{
    if (base::HasControlCharacter(address))
        return false;
    std::string_view rest;
    if (base::StartsWithNoCase(address, "http://"))
        rest = address.substr(7);
    else if (base::StartsWithNoCase(address, "https://"))
        rest = address.substr(8);
    else
        return false;
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find_first_of(" \\") != std::string_view::npos)
        return false;
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        // An IPv6 literal holds colons of its own.
        const auto close = authority.find(']');
        if (close == std::string_view::npos || close == 1)
            return false;
        host = authority.substr(0, close + 1);
        port = authority.substr(close + 1);
        if (!port.empty() && port.front() != ':')
            return false;
    } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon);
    }
    if (host.empty())
        return false;
    if (!port.empty()) {
        port.remove_prefix(1);
        if (port.empty() || port.size() > 5 ||
            port.find_first_not_of("0123456789") != std::string_view::npos)
            return false;
        const unsigned long number = std::stoul(std::string(port));
        if (number == 0 || number > 65535)
            return false;
    }
    return true;
}

std::optional<std::vector<std::string>> ReadPayloadMirrors(const Json::Value& mirrors)
{
    if (!mirrors.isArray() || mirrors.size() > kMaxMirrors)
        return std::nullopt;
    std::vector<std::string> addresses;
    addresses.reserve(mirrors.size());
    for (const Json::Value& mirror : mirrors) {
        if (!mirror.isString() || !IsAbsoluteHttpAddress(mirror.asString()))
            return std::nullopt;
        addresses.push_back(mirror.asString());
    }
    return addresses;
}

std::optional<download::Pieces> ReadPayloadPieces(const Json::Value& pieces, std::uint64_t size)
{
    if (!pieces.isObject())
        return std::nullopt;
    const std::optional<std::uint64_t> length =
        ReadPayloadSize(pieces.get("length", Json::Value()));
    if (!length || *length < kMinPieceLength || *length > kMaxPieceLength ||
        (*length & (*length - 1)) != 0)
        return std::nullopt;
    const Json::Value& digests = pieces["sha256"];  // null when absent
    // Checked before any digest is read, so a huge size with a short list costs nothing.
    const std::uint64_t count = size / *length + (size % *length != 0 ? 1 : 0);
    if (!digests.isArray() || digests.size() != count)
        return std::nullopt;
    download::Pieces result;
    result.length = *length;
    result.sha256.reserve(digests.size());
    for (const Json::Value& digest : digests) {
        std::optional<std::string> text = ReadPayloadSha256(digest);
        if (!text)
            return std::nullopt;
        result.sha256.push_back(std::move(*text));
    }
    return result;
}

}  // namespace release
