// Arbitrary bytes as the header lines libcurl hands over, one per LF: no crash, and the head
// keeps the shape the transfer relies on. Only the last answer counts (a status line leaves
// nothing of the answer before it), a head ends once and only after a final status, and the
// validator is a strong ETag or, with no ETag at all, the date.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "download/ResponseHead.h"
#include "tests/fuzz/FuzzRequire.h"

using namespace download;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    ResponseHead head;
    bool ended = false;
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        const std::size_t length = newline == std::string_view::npos ? text.size() : newline + 1;
        const ResponseHead::Line line = head.Feed(text.substr(0, length));
        text.remove_prefix(length);
        switch (line) {
            case ResponseHead::Line::Status:
                Require(!head.complete && !head.contentLength && !head.contentRange &&
                        head.etag.empty() && head.lastModified.empty() && head.retryAfter.empty() &&
                        head.acceptRanges.empty());
                ended = false;
                break;
            case ResponseHead::Line::End:
                Require(!ended && head.status >= 200 && head.complete);
                ended = true;
                break;
            case ResponseHead::Line::Field:
            case ResponseHead::Line::Other:
                Require(head.complete == ended);
                break;
        }
    }
    const std::string validator = head.Validator();
    if (!validator.empty()) {
        const bool weak = head.etag.size() >= 2 && (head.etag[0] == 'W' || head.etag[0] == 'w') &&
                          head.etag[1] == '/';
        Require(head.etag.empty() ? validator == head.lastModified
                                  : !weak && validator == head.etag);
    }
    if (head.OffersRanges())
        Require(head.status == 206 ? head.contentRange.has_value() : head.status == 200);
    return 0;
}
