// The download engine: fetches one file over HTTP into a private file beside its target path,
// over several ranged requests at once where the server allows it, retries what a network may
// heal, resumes with Range and If-Range, checks a known size and SHA-256, and gives the file the
// target's name only when they match. No Qt: the caller turns progress and the result into
// whatever its user sees.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/CancelToken.h"
#include "download/Library.h"
#include "download/Payload.h"

namespace download {

using base::CancelToken;

// The retry budget and the world's answers, replaceable by the caller (a product's own budget)
// and by tests (shorter waits, fake free space). Called on the thread that runs the download.
struct Tuning
{
    // Attempts before a download over one connection fails, at least 1 (1: no retry); a
    // connection of a segmented download is closed, and with pieces a mirror dropped, after as
    // many failures in a row. Without pieces each of the payload's addresses, tried in turn, has
    // this budget of its own. Default 6.
    int attempts = 6;
    // Connections for one file, 1 to 8, over all its mirrors together; with 1 no range is ever
    // split. Default 4.
    int connections = 4;
    std::function<double()> jitter;  // in [-1, 1]; empty: random
    // The wait actually kept for a planned one; empty: the planned wait itself.
    std::function<std::chrono::milliseconds(std::chrono::milliseconds)> wait;
    // Bytes free for the file in `folder`; empty: the file system's answer.
    std::function<std::optional<std::uint64_t>(const std::string& folder)> freeSpace;
    // How long a connection, its proxy tunnel and its TLS handshake may take; 0: 30 s.
    std::chrono::milliseconds connectTimeout{0};
    // How often a kept download writes down the ranges it holds; 0: every 2 s.
    std::chrono::milliseconds keepEvery{0};
    // How long a transfer may move less than 1 KiB/s before it counts as stalled; 0: 60 s.
    std::chrono::milliseconds stallTime{0};
    // A proxy that may cache sees the requests (plain http through a proxy): the file's first
    // request is one plain GET, kept running to its end so that the proxy keeps the whole
    // answer for the next machine. More connections join only when one more, tried beside it,
    // makes the two at least half as fast again as the GET alone (a server that limits each
    // connection, a long lossy link); the proxy then keeps nothing, as without this. A GET kept
    // on the rates is weighed again after 4, 8, 16, 32 and 64 windows.
    bool keepWhole = false;
    // How long the GET alone, and then with the one more connection, is watched for that
    // choice (the rate is taken over the second half of each); 0: 500 ms.
    std::chrono::milliseconds probeWindow{0};
    // Told what the download has to say beside its result (why nothing is kept, say); empty:
    // standard error.
    std::function<void(const std::string&)> note;
    // Told, for a run log, each request with its answer and connection, and the free-space
    // figures, one line each; empty: nowhere.
    std::function<void(const std::string&)> log;
};

struct Request
{
    Payload payload;
    std::string targetPath;
    // The private folder where a download that does not complete is kept, and where a later
    // one of the same payload goes on from it; empty: nothing is kept. Used only with both an
    // expected size and SHA-256.
    std::string keptFolder;
    Tuning tuning;
};

// What one address of a payload with pieces gave: the bytes written from it, the verified pieces
// with bytes of it, and why it was dropped, when it was.
struct MirrorReport
{
    std::string url;
    std::uint64_t bytes = 0;
    std::vector<std::size_t> pieces;
    std::string dropped;  // empty: it was never dropped
};

struct Result
{
    enum class Outcome
    {
        Complete,   // the file is at the target path
        Failed,     // nothing is left; `cause` says why
        Abandoned,  // cancelled; nothing is left
    };
    Outcome outcome = Outcome::Failed;
    std::string cause;
    // The host of the address asked last (the one that failed last, when the download failed);
    // "(none)" when it has none.
    std::string host;
    std::uint64_t bytesReceived = 0;
    int attempts = 0;        // requests made, over every connection and address
    int connections = 1;     // connections that carried a request for the file's bytes, at most
    int addresses = 1;       // the payload's addresses: its url and its other mirrors
    int addressesTried = 1;  // those the download has asked, in order
    // With pieces, one for each address, in the payload's order; empty otherwise.
    std::vector<MirrorReport> mirrors;

    // "download failed: <cause>; host: <host>; bytes received: <n>; attempts: <k>;
    // connections: <c>"; with several addresses "; addresses: <t> of <a> tried" follows, or
    // "; addresses: every one of <a> tried" when the download asked them all.
    std::string FailureLine() const;
};

// Told how far the download is; `total` is 0 while the size is unknown. Returns false to stop
// the download as if it were cancelled.
class ProgressSink
{
public:
    virtual ~ProgressSink() = default;
    virtual bool Progress(std::uint64_t done, std::uint64_t total) = 0;
};

// Runs the download to its end on the calling thread. `cancel` ends it at the next step of a
// transfer or a wait. libcurl must be set up already (see Library).
Result Run(const Request& request, ProgressSink& progress, CancelToken& cancel);

}  // namespace download
