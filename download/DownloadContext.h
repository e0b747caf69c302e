// What the engines of one download share: the request, where its progress and its result go, the
// cancel signal, the file the bytes go into with the keeper that may keep it for a later run, the
// digest of the file's bytes and the free-space check. One per download (made by download::Run);
// the engines that run one after another (the segmented one, the single connection) borrow it in
// turn, so whatever one of them leaves in the file, the keeper or the result, the next one finds.
// It also holds the payload's addresses and which one the engines ask: one at a time, the next
// only when the current one has failed for good.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "download/CInstallerFile.h"
#include "download/Download.h"
#include "download/DownloadKeeper.h"
#include "download/InOrderDigest.h"
#include "download/KeptDownload.h"
#include "download/RangedTransfer.h"

namespace download {

class DownloadContext
{
public:
    // Borrows the request, the sink, the signal and the result for the download's length; the
    // keeper looks at once for what an earlier run left of the payload.
    DownloadContext(const Request& request, ProgressSink& progress, CancelToken& cancel,
                    Result& result);
    ~DownloadContext();
    DownloadContext(const DownloadContext&) = delete;
    DownloadContext& operator=(const DownloadContext&) = delete;

    // Opens the file the bytes go into: the kept one when the keeper is active and it opens
    // (a kept file shorter than its record, or longer than the payload past repair, is then not
    // gone on from), else a private file beside the target. False, with the result's cause, when
    // no file can be made. Before any engine runs.
    bool OpenFile();

    const Request& request;
    ProgressSink& progress;
    CancelToken& cancel;
    Result& result;  // the engines write their cause, counts and outcome here
    DownloadKeeper keeper;

    // After OpenFile succeeded.
    CInstallerFile& File() { return *m_file; }

    // Why `missing` more bytes cannot be written, when free space says so: in the file's folder,
    // and, when a kept file leaves the cache for another file system at the end, all `size`
    // bytes in the target's folder too.
    std::optional<std::string> LackOfSpace(std::uint64_t missing, std::uint64_t size) const;

    // With an expected SHA-256, a new digest of the file's bytes from byte 0, which Digest()
    // returns until StopDigest; false when OpenSSL refuses. Without one, true and no digest.
    bool StartDigest();
    InOrderDigest* Digest() const { return m_pDigest.get(); }
    // The engine that started the digest is done with it.
    void StopDigest() { m_pDigest.reset(); }

    // What the download has to say beside its result: to the tuning's note, else standard error.
    void Note(const std::string& line) const;
    // A line for the run log, when the tuning has one.
    void Log(const std::string& line) const;

    // Why the file's write failed, in words; a full disk says so, with the space left.
    std::string WriteFailure() const;

    // The address the engines ask now: the payload's url first, then each mirror in turn.
    const std::string& Address() const { return m_addresses[m_nAddress]; }
    // Moves to the next address, which the result's host then names; false when every one has
    // been tried.
    bool NextAddress();
    bool HasNextAddress() const { return m_nAddress + 1 < m_addresses.size(); }

    // What the file holds from the addresses tried so far that another may go on from: the
    // ranges written under one validator. Set by an engine that fails for its server's sake,
    // dropped whenever the file starts again from byte 0.
    const std::optional<KeptDownload>& Held() const { return m_held; }
    void Hold(std::string validator, std::uint64_t size, std::vector<ByteRange> ranges);
    void DropHeld() { m_held.reset(); }

    // The download failed for a reason no other server would change (the disk, the file,
    // memory), with `cause`: it does not move on to the next address.
    void FailLocally(std::string cause);
    bool FailedLocally() const { return m_bFailedLocally; }

private:
    std::vector<std::string> m_addresses;
    std::size_t m_nAddress = 0;
    std::optional<KeptDownload> m_held;
    bool m_bFailedLocally = false;
    std::optional<CInstallerFile> m_file;
    std::unique_ptr<InOrderDigest> m_pDigest;  // reads the file: goes before it
};

// A request's answer for the run log: the status and the connection it went over, then libcurl's
// error, or `ending` when given ("HTTP 206 over a new connection to 127.0.0.1:8080", "no answer
// from 127.0.0.1:8080; Couldn't connect to server (libcurl code 7)").
std::string AnswerText(const RangedTransfer::Outcome& outcome, const std::string& ending = {});

// The url's host, "(none)" when it has none.
std::string HostOf(const std::string& url);

}  // namespace download
