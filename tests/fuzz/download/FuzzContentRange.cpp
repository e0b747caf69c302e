// Arbitrary text as a Content-Range value: no crash, and whatever parses is a satisfied range
// within its total that reads back the same from its plain form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "download/DownloadPolicy.h"

using namespace download;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto range =
        ParseContentRange(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!range)
        return 0;
    if (range->first > range->last || range->last >= range->total)
        std::abort();
    const auto again =
        ParseContentRange("bytes " + std::to_string(range->first) + "-" +
                          std::to_string(range->last) + "/" + std::to_string(range->total));
    if (!again || again->first != range->first || again->last != range->last ||
        again->total != range->total)
        std::abort();
    return 0;
}
