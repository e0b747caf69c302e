// One HTTP answer's head, read line by line as libcurl hands the lines over. A new status line
// (after an interim 1xx, or a proxy's own answer) starts the head again, so what is left at the
// end is the last answer's, the server's own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace download {

struct ResponseHead
{
    enum class Line
    {
        Status,  // a status line: the head starts again
        Field,   // a header field, kept when it is one of those below
        End,     // the blank line that ends a final (2xx and above) head
        Other,   // the blank line after an interim head, or anything else
    };

    long status = 0;
    bool complete = false;  // the blank line after a final status was seen
    std::optional<std::uint64_t> contentLength;
    std::optional<std::string> contentRange;
    std::string etag, lastModified, retryAfter, acceptRanges;

    // Takes one line, with or without its CR LF.
    Line Feed(std::string_view line);

    // What If-Range may carry to ask for the same bytes again: a strong ETag, else the
    // Last-Modified date; nothing beside a weak ETag, as the server may change the bytes within
    // the same second.
    std::string Validator() const;
    // Whether this answer may be a part of the file that `validator` named: it names no validator
    // of its own, or that one. A weak ETag never matches: bytes under it may differ.
    bool SameFileAs(std::string_view validator) const;
    // A 206 with a Content-Range, or a 200 with "Accept-Ranges: bytes".
    bool OffersRanges() const;
};

}  // namespace download
