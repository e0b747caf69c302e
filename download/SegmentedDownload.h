// The segmented engine: one download over several ranged requests at once, on one thread. The
// range plan says which connection fetches which bytes, each answer is written only when it is
// exactly the range asked for (a 206 with the same total and validator), the digest follows the
// contiguous prefix, and the keeper writes down the ranges held. It fetches the whole file after
// a first answer that allows a split, or the bytes an earlier run left out; or, for a caching
// proxy, the whole file as one plain GET kept to its end unless a split proves faster. Part of
// the engine behind download::Run; it borrows the download's context.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "download/DownloadContext.h"
#include "download/KeptDownload.h"
#include "download/RangePlan.h"
#include "download/RangedTransfer.h"

namespace download {

class SegmentedDownload
{
public:
    enum class End
    {
        Complete,   // the file is at the target path
        Failed,     // `cause` in the result says why
        Abandoned,  // cancelled
        Single,     // no range worked (or the kept GET was refused): one plain request
        Fresh,      // a wrong digest, or the file changed on the server: start again at 0
    };

    // The whole file of `size` bytes, after a first answer that allows a split and named
    // `validator`.
    SegmentedDownload(DownloadContext& context, std::uint64_t size, std::string validator);
    // The bytes an earlier run left out, asked for with the validator it kept.
    SegmentedDownload(DownloadContext& context, const KeptDownload& kept);
    // The whole file of `size` bytes for a caching proxy: the first request is a plain GET, kept
    // running to its end unless one more connection beside it proves the split worth it.
    struct KeepWhole
    {
    };
    SegmentedDownload(DownloadContext& context, std::uint64_t size, KeepWhole);
    ~SegmentedDownload();

    // Sets the result's cause and counts; the outcome is the caller's, from the end.
    End Run();
    // After Run: some range was refused with a final status (a 404, a 403, a 416), not by a 200
    // that ignored it.
    bool RefusedByStatus() const { return m_bRefusedByStatus; }

    // Where one connection stands. Changed only by SetState; Start, OnHead, OnBody, Finish and
    // Fail decide the transitions:
    //   Idle, Waiting --Start--> Running (they stay when there is no work or no handle)
    //   Running --OnHead--> Accepted, Refused, Changed (a 408, 429 or 5xx is read for its
    //     status only: it stays Running)
    //   Accepted --OnBody--> RangeDone, WriteFailed
    //   once the transfer is over, Finish: RangeDone, and Accepted with its range complete -->
    //     Idle (new work); a failure another request may heal --> Waiting, or Closed out of
    //     attempts; anything else --> Closed (Refused; Changed, WriteFailed and the failures
    //     that end the whole download; a cancel). StopAll, at the end: --> Closed.
    // So a connection has a request out (`running`) exactly from Running to its Finish.
    enum class ConnectionState
    {
        Idle,         // no request; takes the next one when the loop comes by
        Waiting,      // no request before `notBefore`, after a failure another one may heal
        Running,      // a request is out and no answer has been taken for the file yet
        Accepted,     // a 206 for exactly the range asked: its body goes into the file
        RangeDone,    // its range is complete (perhaps shortened by a take-over)
        Refused,      // an answer not worth asking again on this connection
        Changed,      // a 200 with another validator: the ranges belong to another file
        WriteFailed,  // the file refused bytes: the download fails
        Closed,       // not opened again
    };

private:
    SegmentedDownload(DownloadContext& context, RangePlan plan, std::string validator);

    struct Connection : RangedTransfer::Sink
    {
        Connection(SegmentedDownload& owner, int index)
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

        SegmentedDownload& owner;
        int index;
        RangedTransfer transfer;
        ConnectionState state = ConnectionState::Idle;
        CURL* running = nullptr;             // its handle in the multi handle, while it runs
        std::optional<std::uint64_t> range;  // the plan's range it fetches (by its begin)
        std::uint64_t first = 0, last = 0;   // what the running request asked for
        bool plain = false;          // the running request is the plain GET of the whole file
        std::uint64_t received = 0;  // body bytes over every request, for the rates
        int failures = 0;            // failures since the last one that followed 1 MiB of bytes
        std::uint64_t sinceFailure = 0;
        std::chrono::steady_clock::time_point notBefore{};  // Waiting: the next request's time
    };

    // The plain GET kept for a caching proxy, on the first connection, and the choice between
    // keeping it and splitting.
    struct Whole
    {
        // Spelled out: an implicit one would not yet count as usable for the optional below,
        // while the class around it is still being defined (clang).
        Whole() {}

        enum class Phase
        {
            Alone,  // the GET alone, its rate being taken
            Probe,  // one more connection beside it, the two rates together being taken
            Kept,   // the GET runs to its end; no other connection starts
            Split,  // every connection works; the GET ends where its range does
        };
        Phase phase = Phase::Alone;
        std::uint64_t at = 0;  // the answer's next byte
        double aloneRate = 0;  // bytes per second
        // Kept on the rates: when they are taken again, and the wait after that (it doubles),
        // as a slow link may show what more connections do only after its first seconds.
        std::optional<std::chrono::steady_clock::time_point> again;
        int waits = 0;
        // When the current phase's watch began, and the bytes in at times since its middle.
        std::optional<std::chrono::steady_clock::time_point> since;
        std::vector<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> samples;
    };

    struct MultiCleanup
    {
        void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
    };

    // The one place a connection's state changes.
    static void SetState(Connection& connection, ConnectionState state);
    // A request is out on the connection: from Start until Finish.
    static bool InFlight(ConnectionState state);

    bool Start(Connection& connection);
    // Ends the connection's request now (a range it no longer needs, or the end of the download).
    void Close(Connection& connection, ConnectionState after, const std::string& why);
    // Whether the kept GET still decides: no other connection works beside it but the probe.
    bool WholeKept() const { return m_whole && m_whole->phase != Whole::Phase::Split; }
    // The choice, made: every connection works, or the GET alone runs to its end.
    void Split(const std::string& why);
    void Keep(const std::string& why);
    // Takes the rates and makes the choice, as the windows pass.
    void Watch(std::chrono::steady_clock::time_point now);
    // The kept GET's body: each byte goes where no other connection has it, the rest is read
    // and dropped, so that the answer runs to its end.
    bool OnWholeBody(Connection& connection, const char* data, std::size_t size);
    void Finish(Connection& connection, CURLcode code);
    void Fail(Connection& connection, const std::string& cause, const std::string& retryAfter,
              bool keepRange);
    RangedTransfer::Verdict OnHead(Connection& connection, const ResponseHead& head);
    bool OnBody(Connection& connection, const char* data, std::size_t size);
    // Every connection that may start at `now` does; `nextStart` is when the next one waiting
    // may, or `now` for one that keeps its range without a request. Returns how many run.
    int StartIdle(std::chrono::steady_clock::time_point now,
                  std::optional<std::chrono::steady_clock::time_point>& nextStart);
    // Runs the transfers a step and finishes those that are over; how many still run.
    int Perform();
    void StopAll();

    DownloadContext& m_context;
    CInstallerFile& m_file;  // the context's
    RangePlan m_plan;
    std::string m_strValidator;
    std::unique_ptr<CURLM, MultiCleanup> m_pMulti;
    std::vector<std::unique_ptr<Connection>> m_connections;
    std::mt19937 m_random;
    bool m_bChanged = false;
    std::optional<std::string> m_finalCause;  // a failure that ends the whole download
    bool m_bWriteFailed = false;              // that failure is the file's, not the server's
    bool m_bRefusedByStatus = false;
    std::optional<Whole> m_whole;
    bool m_bWholeRefused = false;  // the kept GET got no answer for the file: one plain request
};

}  // namespace download
