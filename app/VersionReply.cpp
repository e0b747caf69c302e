#include "app/VersionReply.h"

#include <json/json.h>

#include <memory>

#include "base/Text.h"

namespace {

// The replies are flat ({"code":..,"data":{"url":..}}); anything nested deeper is not ours.
constexpr int kNestingLimit = 8;
constexpr std::uint64_t kMaxPayloadSize = std::uint64_t{1} << 53;

}  // namespace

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
        result.url = url.asString();
    }

    // The payload's expected length and digest; absent members are simply not checked later,
    // but a member that is present, even as null, must have its shape.
    if (data.isMember("size")) {
        result.size = ReadPayloadSize(data["size"]);
        if (!result.size) {
            result.wellFormed = false;
            return result;
        }
    }
    if (data.isMember("sha256")) {
        result.sha256 = ReadPayloadSha256(data["sha256"]);
        if (!result.sha256) {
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
