// The single-connection engine: one download over one connection, one request at a time, with
// the attempts, the waits between them, the resume rules (Range with If-Range) and the checks of
// the size and the SHA-256. It also makes the first request of a whole file, and gives the body
// over to the segmented engine when that first answer allows several connections. Part of the
// engine behind download::Run; it borrows the download's context.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "download/DownloadContext.h"
#include "download/RangedTransfer.h"

namespace download {

class SingleConnection : public RangedTransfer::Sink
{
public:
    // What the first full answer showed when it allows a split: it was stopped before its body.
    struct Split
    {
        std::uint64_t size = 0;
        std::string validator;
    };

    // `maySplit`: a first full answer that allows several connections ends this download at its
    // head. `freshUsed`: the one fresh request after a wrong length or digest is spent.
    SingleConnection(DownloadContext& context, bool maySplit, bool freshUsed);
    ~SingleConnection() override;

    // Always from byte 0, whatever an earlier engine left in the file. Sets the result's cause,
    // counts and outcome (Complete, Abandoned, or left Failed).
    void Run();
    // After Run: what the first answer offered when it ended the download at its head.
    const std::optional<Split>& SplitFound() const { return m_split; }
    // After Run: whether the one fresh request after a wrong length or digest is spent.
    bool FreshUsed() const { return m_bFreshUsed; }

private:
    enum class AttemptEnd
    {
        Complete,     // every byte is in the file
        Transient,    // worth another attempt after a wait
        RestartOnce,  // the resumed answer did not fit: one fresh request at once
        Mismatch,     // wrong length or digest: one fresh request at once
        Final,        // the download has failed
        Abandoned,    // cancelled
        Split,        // the first full answer allows several connections
    };

    // One request and what became of it.
    struct Attempt
    {
        bool ranged = false;  // sent "Range: bytes=<offset>-" with If-Range
        std::uint64_t offset = 0;
        std::optional<AttemptEnd> end;  // decided by a callback, which then stopped the transfer
        std::string cause;
        std::string retryAfter;
        bool local = false;  // the cause is this machine's (the disk, the file), not the server's
        std::string answer;  // the answer's line in the run log
    };

    AttemptEnd RunAttempt(Attempt& attempt);
    RangedTransfer::Verdict OnHead(const ResponseHead& head) override;
    bool OnBody(const char* data, std::size_t size) override;
    bool OnProgress() override;
    // What no answer may run past: the expected size, else the first full answer's length.
    std::optional<std::uint64_t> LengthBound() const;
    bool StartOver();
    // The server failed for good: the bytes of the file so far, for another address.
    void HoldPrefix();
    bool DigestMatches();
    bool Cancelled() const { return m_context.cancel.IsCancelled(); }

    DownloadContext& m_context;
    const Payload& m_payload;  // the context's request's
    CInstallerFile& m_file;    // the context's
    RangedTransfer m_transfer;
    std::uint64_t m_nOffset = 0;       // bytes in the file
    std::uint64_t m_nFirstLength = 0;  // the length the first full answer announced; 0: none
    std::string m_strValidator;        // its strong ETag, else its Last-Modified
    bool m_bRestartUsed = false;       // the one fresh request after an unfit resumed answer
    bool m_bMaySplit = false;
    bool m_bFreshUsed = false;      // the one fresh request after a wrong length or digest
    Attempt* m_pAttempt = nullptr;  // the attempt the callbacks serve
    std::optional<Split> m_split;
};

}  // namespace download
