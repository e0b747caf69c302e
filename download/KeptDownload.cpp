/*
 * Keeps an unfinished download between runs as a six-line text record beside a partial file, in a
 * folder reached through one locked descriptor. FormatKeptRecord and ParseKeptRecord convert the
 * record, and strict helpers check every number, field and range. KeptBytes and MissingRanges turn
 * those ranges into what is held and what is still to fetch. KeptDownloadStore must be opened
 * first; until then its methods do nothing or report failure. Find checks the record through
 * Usable and removes both files whenever it does not hold up.
 */
#include "download/KeptDownload.h"

#include <unistd.h>

#include <algorithm>

#include "base/Hex.h"
#include "base/Text.h"
#include "platform/Platform.h"

namespace download {

namespace {

constexpr std::string_view kMagic = "vantora-kept-download-v1";
constexpr std::size_t kLongestRecord = 64 * 1024;
constexpr std::size_t kMostRanges = 1024;

// Plain decimal, no sign, no spaces, within 64 bits.
std::optional<std::uint64_t> ParseNumber(std::string_view text)
{
    // A leading zero is refused so each number has the one spelling std::to_string writes; twenty
    // digits is the longest 64-bit value.
    if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Refuses any digit that would carry value * 10 + digit past UINT64_MAX.
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The value of line `key=value`; no value when the line is another.
std::optional<std::string_view> Field(std::string_view line, std::string_view key)
{
    // The key must be followed directly by '='; a bare key or a longer key with the same start
    // gives no value, while "key=" gives an empty one.
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=')
        return std::nullopt;
    return line.substr(key.size() + 1);
}

// Ranges are half-open, [first, end). Within size 300, "0-100,200-300" gives two ranges.
// "100-100", "0-100,50-150" and "0-400" are each refused.
std::optional<std::vector<ByteRange>> ParseRanges(std::string_view text, std::uint64_t size)
{
    std::vector<ByteRange> ranges;
    std::uint64_t previousEnd = 0;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const std::string_view one = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        if (comma != std::string_view::npos && text.empty())
            return std::nullopt;  // a trailing comma
        const auto dash = one.find('-');
        if (dash == std::string_view::npos)
            return std::nullopt;
        const auto first = ParseNumber(one.substr(0, dash));
        const auto end = ParseNumber(one.substr(dash + 1));
        // Ascending and not overlapping, none empty, none past
        // the size.
        if (!first || !end || *first >= *end || *end > size ||
            (!ranges.empty() && *first < previousEnd) || ranges.size() >= kMostRanges)
            return std::nullopt;
        // Touching ranges such as "0-100,100-200" pass, since only first < previousEnd is refused;
        // at most kMostRanges are accepted.
        ranges.push_back({*first, *end});
        previousEnd = *end;
    }
    return ranges;
}

}  // namespace

// Writes six LF-ended lines in the order ParseKeptRecord expects; with no ranges the last line is
// a bare "ranges=".
std::string FormatKeptRecord(const KeptDownload& kept)
{
    std::string ranges;
    for (const ByteRange& range : kept.ranges)
        ranges += (ranges.empty() ? "" : ",") + std::to_string(range.first) + "-" +
                  std::to_string(range.end);
    return std::string(kMagic) + "\nurl=" + kept.url + "\nvalidator=" + kept.validator +
           "\nsize=" + std::to_string(kept.size) + "\nsha256=" + kept.sha256 +
           "\nranges=" + ranges + "\n";
}

std::optional<KeptDownload> ParseKeptRecord(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto newline = text.find('\n');
        if (newline == std::string_view::npos)
            return std::nullopt;  // cut short: every line ends with LF
        lines.push_back(text.substr(0, newline));
        text.remove_prefix(newline + 1);
    }
    // Exactly the magic line and five fields; a blank or extra trailing line fails the count.
    if (lines.size() != 6 || lines[0] != kMagic)
        return std::nullopt;
    const auto url = Field(lines[1], "url");
    const auto validator = Field(lines[2], "validator");
    const auto size = Field(lines[3], "size");
    const auto sha256 = Field(lines[4], "sha256");
    const auto ranges =
        lines[5] == "ranges=" ? std::optional<std::string_view>("") : Field(lines[5], "ranges");
    // An empty validator, or a control character in url or validator, rejects the whole record; an
    // empty url is accepted.
    if (!url || !validator || !size || !sha256 || !ranges || base::HasControlCharacter(*url) ||
        base::HasControlCharacter(*validator) || validator->empty())
        return std::nullopt;
    KeptDownload kept;
    const auto sizeValue = ParseNumber(*size);
    if (!sizeValue || !base::IsLowerHex(*sha256, 64))
        return std::nullopt;
    // Ranges are checked against this record's own size, so none reaches past the payload.
    auto parsedRanges = ParseRanges(*ranges, *sizeValue);
    if (!parsedRanges)
        return std::nullopt;
    kept.url = std::string(*url);
    kept.validator = std::string(*validator);
    kept.size = *sizeValue;
    kept.sha256 = std::string(*sha256);
    kept.ranges = std::move(*parsedRanges);
    return kept;
}

// Sums end - first: {0,100},{200,300} hold 200 bytes.
std::uint64_t KeptBytes(const std::vector<ByteRange>& ranges)
{
    std::uint64_t bytes = 0;
    for (const ByteRange& range : ranges)
        bytes += range.end - range.first;
    return bytes;
}

// Walks the gaps between ranges: {100,200},{250,300} with size 400 give
// {0,100},{200,250},{300,400}. No ranges gives {0,size}; size 0 gives nothing.
std::vector<ByteRange> MissingRanges(const std::vector<ByteRange>& ranges, std::uint64_t size)
{
    std::vector<ByteRange> missing;
    std::uint64_t at = 0;
    for (const ByteRange& range : ranges) {
        if (range.first > at)
            missing.push_back({at, std::min(range.first, size)});
        at = std::max(at, range.end);
        if (at >= size)
            break;
    }
    if (at < size)
        missing.push_back({at, size});
    return missing;
}

KeptDownloadStore::KeptDownloadStore(std::string folder) : m_strFolder(std::move(folder)) {}

KeptDownloadStore::~KeptDownloadStore()
{
    if (m_nFolder >= 0) {
        // An empty store goes with its last file, while our lock still keeps other runs out;
        // a folder that holds anything stays (rmdir removes only an empty one).
        rmdir(m_strFolder.c_str());
        platform::CloseFile(m_nFolder);
    }
}

bool KeptDownloadStore::Open()
{
    if (m_nFolder >= 0)
        return true;
    const int folder = platform::OpenPrivateFolder(m_strFolder, &m_strRefusal);
    if (folder < 0)
        return false;
    // The descriptor is stored only once locked. The destructor and every method then act only on
    // a folder this store holds.
    if (!platform::LockFolder(folder)) {
        platform::CloseFile(folder);
        m_strRefusal = "another run is using " + m_strFolder;
        return false;
    }
    m_nFolder = folder;
    m_strRefusal.clear();
    return true;
}

std::optional<KeptDownload> KeptDownloadStore::Find(std::string_view sha256, std::uint64_t size,
                                                    std::int64_t nowSeconds)
{
    // Without an open folder nothing is looked up and nothing removed.
    if (m_nFolder < 0)
        return std::nullopt;
    auto kept = Usable(sha256, size, nowSeconds);
    // Record and partial file go together, so neither half outlives the other.
    if (!kept)
        Discard();
    return kept;
}

std::optional<KeptDownload> KeptDownloadStore::Usable(std::string_view sha256, std::uint64_t size,
                                                      std::int64_t nowSeconds) const
{
    const auto record = platform::InspectPrivateFile(m_nFolder, kRecordName);
    const auto partial = platform::InspectPrivateFile(m_nFolder, kPartialName);
    // Both files must be inspectable and the record at most a week old by its modification time,
    // measured against the caller's nowSeconds.
    if (!record || !partial || nowSeconds - record->modifiedSeconds > kLongestKeptSeconds)
        return std::nullopt;
    const auto text = platform::ReadPrivateFile(m_nFolder, kRecordName, kLongestRecord);
    if (!text)
        return std::nullopt;
    auto kept = ParseKeptRecord(*text);
    // Another payload's, or one whose file is shorter than the ranges it claims.
    if (!kept || kept->sha256 != sha256 || kept->size != size ||
        (!kept->ranges.empty() && partial->size < kept->ranges.back().end))
        return std::nullopt;
    return kept;
}

bool KeptDownloadStore::Save(const KeptDownload& kept)
{
    return m_nFolder >= 0 &&
           platform::ReplacePrivateFile(m_nFolder, kRecordName, FormatKeptRecord(kept));
}

void KeptDownloadStore::ForgetRecord()
{
    if (m_nFolder >= 0)
        platform::RemoveEntry(m_nFolder, kRecordName);
}

void KeptDownloadStore::Discard()
{
    if (m_nFolder < 0)
        return;
    platform::RemoveEntry(m_nFolder, kRecordName);
    platform::RemoveEntry(m_nFolder, kPartialName);
}

}  // namespace download
