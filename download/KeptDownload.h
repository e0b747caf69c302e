// A download that did not complete, kept for the next run: the partial file and a small record
// of what it holds, in a private folder of the user's cache. Nothing kept is trusted: a store
// with a folder above it that another user could change is not used at all; a record or file
// that is not the user's own and private, a link, a file with a second link, a record that does
// not parse or contradicts itself or its file, or one older than a week is discarded unread; and
// only a payload with the same SHA-256 and size may go on from it. The SHA-256 of the whole file
// still decides, as for any download, before anything runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ByteRange.h"
#include "download/CInstallerFile.h"

namespace download {

using base::ByteRange;

struct KeptDownload
{
    std::string url;        // the address it came from; a later run may use another
    std::string validator;  // the first answer's strong ETag, else its Last-Modified
    std::uint64_t size = 0;
    std::string sha256;             // 64 lower-case hex digits
    std::vector<ByteRange> ranges;  // in the file: ascending, apart, none empty

    bool operator==(const KeptDownload&) const = default;
};

// The record as text, and back. Parsing is strict: every line in its place, numbers in plain
// decimal, a digest of 64 lower-case hex digits, ranges ascending, apart and within the size;
// anything else is no record.
std::string FormatKeptRecord(const KeptDownload& kept);
std::optional<KeptDownload> ParseKeptRecord(std::string_view text);

// The bytes held by `ranges`.
std::uint64_t KeptBytes(const std::vector<ByteRange>& ranges);
// What a payload of `size` bytes still misses beside `ranges` (ascending, apart), in order.
std::vector<ByteRange> MissingRanges(const std::vector<ByteRange>& ranges, std::uint64_t size);

class KeptDownloadStore
{
public:
    // Records older than this are discarded.
    static constexpr std::int64_t kLongestKeptSeconds = 7 * 24 * 60 * 60;
    // Less than this is not worth keeping.
    static constexpr std::uint64_t kSmallestKept = 1024 * 1024;

    // The store in `folder`; the default is <the user's cache folder>/vantora-online-installer.
    explicit KeptDownloadStore(std::string folder);
    ~KeptDownloadStore();
    KeptDownloadStore(const KeptDownloadStore&) = delete;
    KeptDownloadStore& operator=(const KeptDownloadStore&) = delete;
    static std::optional<std::string> DefaultFolder();

    // Opens the private folder, made where it does not exist, and holds it for this store alone;
    // false when it or a folder above it is not trusted (see platform::OpenPrivateFolder) or
    // another run holds it: nothing is then kept or used, and Refusal() says why. Everything
    // after this goes through the folder's descriptor, never through its path.
    bool Open();
    const std::string& Refusal() const { return m_strRefusal; }

    // The kept download of the payload with `sha256` and `size`, when one is there and holds
    // up. Whatever else is there (another payload's, a broken or foreign record, an old one)
    // is removed.
    std::optional<KeptDownload> Find(std::string_view sha256, std::uint64_t size,
                                     std::int64_t nowSeconds);
    // Writes the record in one step; the partial file is the caller's, PartialFile().
    bool Save(const KeptDownload& kept);
    // Removes the record: the partial file's bytes are no longer vouched for.
    void ForgetRecord();
    // Removes the record and the partial file.
    void Discard();

    // The partial file, relative to the open folder.
    KeptFileAt PartialFile() const { return {m_nFolder, m_strFolder, kPartialName}; }
    // For messages and tests only: the store itself never goes through these paths.
    std::string PartialPath() const { return m_strFolder + "/" + kPartialName; }
    std::string RecordPath() const { return m_strFolder + "/" + kRecordName; }

private:
    static constexpr const char* kPartialName = "payload.part";
    static constexpr const char* kRecordName = "payload.state";

    // What Find returns, before anything is removed.
    std::optional<KeptDownload> Usable(std::string_view sha256, std::uint64_t size,
                                       std::int64_t nowSeconds) const;

    std::string m_strFolder;
    std::string m_strRefusal;
    int m_nFolder = -1;  // open and locked once Open succeeded
};

}  // namespace download
