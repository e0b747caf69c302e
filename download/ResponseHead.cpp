/*
 * Reads header lines into a ResponseHead and judges from them what a resumed or split request may
 * rely on. Feed sorts each line, keeps a few fields and resets everything at each status line.
 * Validator, SameFileAs and OffersRanges only read the fields that Feed kept.
 */
#include "download/ResponseHead.h"

#include <cerrno>
#include <cstdlib>

#include "base/Text.h"

namespace download {

namespace {

std::string_view Trimmed(std::string_view text)
{
    // Example: "  abc \r\n" gives "abc"; a line of blanks alone gives an empty view.
    const auto begin = text.find_first_not_of(" \t");
    const auto end = text.find_last_not_of(" \t\r\n");
    return begin == std::string_view::npos ? std::string_view()
                                           : text.substr(begin, end - begin + 1);
}

}  // namespace

ResponseHead::Line ResponseHead::Feed(std::string_view line)
{
    if (base::StartsWithNoCase(line, "HTTP/")) {
        *this = ResponseHead();
        const auto space = line.find(' ');
        if (space != std::string_view::npos)
            status = std::atol(std::string(line.substr(space + 1)).c_str());
        return Line::Status;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        const std::string value(Trimmed(line.substr(colon + 1)));
        // The name keeps its colon, and the size check in `is` makes the match exact and
        // case-insensitive: "ETag:" matches, "etagx:" and "etag :" do not.
        const std::string_view name = line.substr(0, colon + 1);
        const auto is = [&name](std::string_view field) {
            return name.size() == field.size() && base::StartsWithNoCase(name, field);
        };
        if (is("content-length:")) {
            char* end = nullptr;
            errno = 0;
            const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
            // Only a value made of digits alone, with no sign and no overflow, is taken. strtoull
            // would accept "-1" by wrapping it.
            if (!value.empty() && value[0] != '-' && *end == '\0' && errno == 0)
                contentLength = n;
        } else if (is("content-range:")) {
            contentRange = value;
        } else if (is("etag:")) {
            etag = value;
        } else if (is("last-modified:")) {
            lastModified = value;
        } else if (is("retry-after:")) {
            retryAfter = value;
        } else if (is("accept-ranges:")) {
            acceptRanges = value;
        }
        return Line::Field;
    }
    // A blank line ends the head once, and only after a final status. The blank line after a 100
    // Continue is Other.
    if (Trimmed(line).empty() && status >= 200 && !complete) {
        complete = true;
        return Line::End;
    }
    return Line::Other;
}

std::string ResponseHead::Validator() const
{
    if (etag.empty())
        return lastModified;
    // A weak ETag gives no validator, even when Last-Modified is present.
    return base::StartsWithNoCase(etag, "W/") ? std::string() : etag;
}

bool ResponseHead::SameFileAs(std::string_view validator) const
{
    if (base::StartsWithNoCase(etag, "W/"))
        return false;
    const std::string own = Validator();
    // An answer that names no validator of its own is taken as the same file.
    return own.empty() || own == validator;
}

bool ResponseHead::OffersRanges() const
{
    if (status == 206)
        return contentRange.has_value();
    if (status == 200) {
        const std::string_view value = acceptRanges;
        // The size check makes this an exact match: "Bytes" passes, but "none" or "bytes, other"
        // do not.
        return value.size() == 5 && base::StartsWithNoCase(value, "bytes");
    }
    return false;
}

}  // namespace download
