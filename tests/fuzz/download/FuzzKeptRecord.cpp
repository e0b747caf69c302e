// Arbitrary bytes as a kept record found in the cache: no crash, and a record that parses keeps
// the promises the resume relies on (ranges ascending, apart, none empty, within the size; a
// lower-case digest) and is the record's one spelling: it formats back to the same text, which
// parses to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "download/KeptDownload.h"
#include "tests/fuzz/FuzzRequire.h"

using namespace download;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto kept = ParseKeptRecord(text);
    if (!kept)
        return 0;
    std::uint64_t previousEnd = 0;
    for (const ByteRange& range : kept->ranges) {
        Require(range.first < range.end && range.end <= kept->size && range.first >= previousEnd);
        previousEnd = range.end;
    }
    Require(kept->sha256.size() == 64 && !kept->validator.empty());
    for (char c : kept->sha256)
        Require((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    const std::string formatted = FormatKeptRecord(*kept);
    Require(formatted == text);
    const auto again = ParseKeptRecord(formatted);
    Require(again && *again == *kept);
    return 0;
}
