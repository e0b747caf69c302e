// The engine for a payload cut into pieces with a hash each: the pieces are fetched from every
// mirror at once over the download's connections, on one thread and one multi handle, and each
// is proven by its hash as its bytes arrive. A piece whose hash is wrong is fetched again from
// another mirror; a mirror that alone served a wrong piece, or that fails for good, gets no more
// work; the faster mirrors get more of it, and at the tail an idle connection takes over what a
// slower one would finish later. Pieces an earlier run kept are hashed again and only the
// missing or wrong ones are fetched. The whole file's SHA-256 still decides before the file is
// given its name. Part of the engine behind download::Run; it borrows the download's context.
#pragma once

#include <curl/curl.h>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "download/DownloadContext.h"
#include "download/PiecePlan.h"
#include "download/RangedTransfer.h"

namespace download {

class PieceDownload
{
public:
    enum class End
    {
        Complete,   // the file is at the target path
        Failed,     // `cause` in the result says why
        Abandoned,  // cancelled
        Whole,      // the first address answers ranges only with the whole file: no piece can
                    // be asked for, the download goes on as one plain request from byte 0
    };

    // The context's payload has pieces, a size and a SHA-256.
    explicit PieceDownload(DownloadContext& context);
    ~PieceDownload();
    PieceDownload(const PieceDownload&) = delete;
    PieceDownload& operator=(const PieceDownload&) = delete;

    // Sets the result's cause, counts and mirror reports; the outcome is the caller's.
    End Run();

    // Where one connection stands. Changed only by SetState:
    //   Idle --Start--> Running (stays Idle when the plan has no work for it now)
    //   Running --OnHead--> Accepted, Refused, NoRanges, Changed (a 408, 429 or 5xx is read
    //     for its status only: it stays Running)
    //   Accepted --OnBody--> RunDone (its run is in), Cut (the plan took its piece away: a
    //     hand-over, a wrong piece, its mirror dropped), WriteFailed
    //   Running, Accepted --Cut (by the engine, between steps)--> Idle
    //   once the transfer is over, Finish --> Idle, or Closed after a write failure or a cancel.
    // So a connection has a request out (`running`) exactly from Running to its Finish or cut.
    enum class ConnectionState
    {
        Idle,         // no request; asks the plan for work when the loop comes by
        Running,      // a request is out and no answer has been taken yet
        Accepted,     // a 206 for exactly the bytes asked: its body goes into the pieces
        RunDone,      // the pieces of its run are in
        Refused,      // an answer that shows the mirror unfit (another size, a 4xx, ...)
        NoRanges,     // a 200 to a range: the mirror does not serve ranges
        Changed,      // a 200 under another validator: the mirror's file changed
        Cut,          // its request was ended by the plan's decision
        WriteFailed,  // the file refused bytes: the download fails
        Closed,       // not opened again
    };

private:
    struct Connection : RangedTransfer::Sink
    {
        Connection(PieceDownload& owner, int index)
            : owner(owner), index(index), transfer(owner.m_context.cancel)
        {
        }
        RangedTransfer::Verdict OnHead(const ResponseHead& head) override
        {
            return owner.OnHead(*this, head);
        }
        bool OnBody(const char* data, std::size_t size) override
        {
            return owner.OnBody(*this, data, size);
        }
        bool OnProgress() override { return !owner.m_context.cancel.IsCancelled(); }

        PieceDownload& owner;
        int index;
        RangedTransfer transfer;
        ConnectionState state = ConnectionState::Idle;
        CURL* running = nullptr;            // its handle in the multi handle, while it runs
        int mirror = -1;                    // the address its handle is set up for
        std::uint64_t first = 0, last = 0;  // what the running request asked for
        std::string why;                    // what its answer showed of the mirror
    };

    struct MultiCleanup
    {
        void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
    };
    struct DigestCleanup
    {
        void operator()(EVP_MD_CTX* digest) const { EVP_MD_CTX_free(digest); }
    };
    using Sha256 = std::array<unsigned char, 32>;

    static void SetState(Connection& connection, ConnectionState state);

    // Seconds since the engine started: the plan's clock.
    double Now() const;
    // Hashes again the pieces an earlier run kept whole; the right ones count as in.
    bool ProveKept();
    bool Start(Connection& connection, double now);
    void Finish(Connection& connection, CURLcode code);
    // The requests the plan ended are taken out of the multi handle; how many were running.
    int CutRequests();
    // When the mirror failed last may be asked again, the wait hooks applied.
    double RetryAt(int mirror, const std::string& retryAfter, double now);
    RangedTransfer::Verdict OnHead(Connection& connection, const ResponseHead& head);
    bool OnBody(Connection& connection, const char* data, std::size_t size);
    // Idle connections take work, at most every so often unless something changed; how many
    // run.
    int StartIdle(double now, bool changed);
    // Runs the transfers a step; how many ended, finished or cut.
    int Perform();
    void StopAll();
    void Report();
    // "host:port" of a mirror, for causes.
    std::string NameOf(int mirror) const;
    // Why no mirror can give piece `piece`: every dropped mirror and its reason.
    std::string Unreachable(std::size_t piece) const;

    DownloadContext& m_context;
    CInstallerFile& m_file;  // the context's
    std::vector<std::string> m_addresses;
    std::vector<std::string> m_validators;  // each mirror's, from its first answer
    std::vector<Sha256> m_expected;         // each piece's
    PiecePlan m_plan;
    // The hash of each piece with bytes in but not proven yet: it has seen exactly those
    // bytes, so whichever connection goes on with the piece goes on with it.
    std::vector<std::unique_ptr<EVP_MD_CTX, DigestCleanup>> m_hashes;
    std::unique_ptr<CURLM, MultiCleanup> m_pMulti;
    std::vector<std::unique_ptr<Connection>> m_connections;
    std::mt19937 m_random;
    std::chrono::steady_clock::time_point m_start;
    double m_lastAssign = -1;
    std::optional<std::string> m_finalCause;  // a failure that ends the whole download
};

}  // namespace download
