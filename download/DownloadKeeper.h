// What one download keeps for a later run while it goes on: it finds what an earlier run left of
// the same payload, writes down now and then which bytes the file holds, and at the end keeps
// them, or clears them away once the download is complete. Only a download whose size and
// SHA-256 are known is kept, since only the digest of the whole file can vouch for kept bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "download/KeptDownload.h"
#include "download/Payload.h"

namespace download {

class DownloadKeeper
{
public:
    // Inactive without a folder, a size or a SHA-256, and when the store is not private or
    // another run holds it; an inactive keeper keeps nothing and finds nothing.
    DownloadKeeper(const std::string& folder, const Payload& payload,
                   std::chrono::milliseconds every);

    bool Active() const { return m_bActive; }
    // Why a download that could be kept is not: the store is not trusted or is in use; empty
    // otherwise.
    const std::string& Refusal() const { return m_strRefusal; }
    // Where the bytes go while the download runs.
    KeptFileAt PartialFile() const { return m_store.PartialFile(); }
    // What an earlier run left of this payload, when it left anything worth going on from.
    const std::optional<KeptDownload>& Found() const { return m_found; }

    // The file holds `ranges` of the answers that `validator` names. Written down when the last
    // time is at least `every` ago; otherwise remembered for the end.
    void Note(const std::string& validator, std::vector<ByteRange> ranges);
    // The same for a file that holds its first `end` bytes.
    void NotePrefix(const std::string& validator, std::uint64_t end);
    // The file starts again from byte 0, or its bytes cannot be vouched for: nothing written
    // down or found before may be gone on from.
    void Restarted();
    // The download is over. Complete: nothing is kept. Otherwise what the file holds is kept
    // when it is at least 1 MiB with a validator to go on with, else cleared away.
    void Finish(bool complete);
    // The keeper stops keeping (the kept file could not be used); what is there is cleared.
    void Drop();

private:
    // The validator of what was just noted; writes it all down when it is time.
    void Noted(const std::string& validator);
    bool Save();

    KeptDownloadStore m_store;
    bool m_bActive = false;
    std::string m_strRefusal;
    std::optional<KeptDownload> m_found;
    KeptDownload m_noted;  // url, size and SHA-256 set once; validator and ranges as noted
    std::chrono::milliseconds m_every;
    std::chrono::steady_clock::time_point m_lastSave{};
};

}  // namespace download
