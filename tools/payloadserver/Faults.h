// One payload served under named fault behaviours: the ways a download server answers, breaks
// off, lies about ranges or refuses, as a resuming, segmented download meets them. Each behaviour
// is one handler for GETs of the payload; the ranged ones share one implementation of Range,
// If-Range, the validators and the cuts. Attach them to any cpp-httplib server.
#pragma once

#include <httplib.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/CancelToken.h"
#include "tools/payloadserver/Payload.h"

namespace payloadserver {

enum class Fault
{
    Ok,            // the payload with its length; Range honoured, no validators
    Empty,         // 200 with an empty body
    NotFound,      // 404 with a page
    ServerError,   // 500 with a page
    Redirect,      // 302 to Settings::redirectTo
    NoLength,      // chunked, no length
    DropHalf,      // the full length announced, closed at half
    Paced,         // the first 2 MiB in 4 KiB blocks, 5 ms apart
    Slow,          // the payload in 100 slices, 50 ms apart
    Endless,       // 64 MiB announced, 16 KiB every 10 ms: longer than any test waits
    Flaky,         // validators, Range under a matching If-Range, each answer cut after dropEvery
    NoRange,       // no validators, Range ignored, the full length announced, cut at half
    FlakyNoRange,  // as NoRange, but with validators that invite a Range
    Unavailable,   // the first two GETs: 503 "Retry-After: 1"; then as Flaky, uncut
    UnavailableLong,    // 503 "Retry-After: 30" always
    LastModified,       // only a Last-Modified; the first answer cut at half
    WeakEtag,           // only a weak ETag; the first answer cut at half
    RangeTo200,         // a strong ETag, Range ignored; the first answer cut at half
    BadRange,           // a strong ETag; a Range gets a 206 of the whole file from byte 0
    NoLengthResume,     // the first answer without length closed at half; then ranges honoured
    WeakDate,           // a weak ETag beside a Last-Modified; the first answer cut at half
    Hold,               // the whole payload without a length, then the connection held silent
    RunOver,            // the second answer: a right Content-Range, a body 1000 bytes too long
    Short,              // the second answer: a right Content-Range, a body of 11 bytes
    Ranges,             // "Accept-Ranges: bytes", validators, every Range honoured
    Refuse,             // ranges offered, none honoured
    FirstRange,         // ranges offered, only the first GET with a Range honoured
    CutRanges,          // as Ranges, each answer cut after dropEvery
    Busy2,              // as Ranges, a third answer at once gets 503 "Retry-After: 1"
    SlowFirst,          // as Ranges, the Range from byte 0 ten times slower
    BusyAll,            // ranges offered, every GET with a Range gets 503 without Retry-After
    Changed,            // as Ranges; after the first answer another version under another ETag
    Outage,             // as Ranges until outageAfter bytes went out over all answers, then down
    Huge,               // ranges offered on 2^50 bytes, of which 4096 come
    Trickle,            // the payload announced, 10 bytes every 100 ms
    Weak206,            // ranges offered; a ranged answer is a 206 of another version, weak ETag
    Truncated,          // no length, no chunks, closed at half
    Shifted206Chunked,  // ranges offered; a Range gets a 206 whose Content-Range starts up to
                        // kShift bytes late, never past half the range (right end and total),
                        // chunked, those bytes
};

// The name of each behaviour (a route's first path segment), and back.
std::string_view NameOf(Fault fault);
std::optional<Fault> FaultNamed(std::string_view name);
const std::vector<Fault>& AllFaults();

// The page of a 404.
extern const char* const kNotFoundPage;

struct Settings
{
    std::string etag = "\"v1\"";         // the strong validator
    std::string changedEtag = "\"v2\"";  // the other version's, for Changed
    std::string lastModified;            // empty: none sent
    std::string redirectTo = "/ok/Setup.run";
    std::size_t pieceBytes = 64 * 1024;  // most bytes handed to a connection at once
    std::uint64_t dropEvery = 1024 * 1024;
    std::uint64_t outageAfter = 0;  // Outage: bytes over all answers before it goes down
    std::optional<int> retryAfter;  // "Retry-After" on every payload answer (seconds)
    std::uint64_t rateLimit = 0;    // ranged answers: bytes per second each; 0: none
    int maxConnections = 0;         // ranged answers at once; beyond: 503; 0: any
    int paceMs = 0;                 // answers that offer ranges: wait before each piece
    // Where a ranged answer began and how many bytes went out; nothing when empty.
    std::function<void(const std::string&)> log;
};

class FaultyPayload
{
public:
    FaultyPayload(std::shared_ptr<const Payload> payload, Settings settings);
    FaultyPayload(const FaultyPayload&) = delete;
    FaultyPayload& operator=(const FaultyPayload&) = delete;

    // Answers one GET of the payload as `fault` behaves.
    void Serve(Fault fault, const httplib::Request& request, httplib::Response& response);

    // Wakes every waiting answer and ends them; safe from any thread.
    void Stop();

    const Payload& Bytes() const { return *m_pPayload; }
    const Settings& Setup() const { return m_settings; }
    // Payload bytes handed to the connections of the ranged answers.
    std::uint64_t Served();
    // Starts every behaviour's count of GETs (and the bytes served) again.
    void ClearCounts();
    // The Outage behaviour's ETag and limit (0: none; `hold`: connections stay open without
    // sending instead of closing); its count of bytes starts again, and answers in flight end.
    void SetOutage(std::string etag, std::uint64_t outageAfter, bool hold);

    static constexpr std::uint64_t kShift = 4096;
    static constexpr std::uint64_t kPacedBytes = 2 * 1024 * 1024;

private:
    struct Answer
    {
        bool acceptRanges = false;
        std::string etag;          // sent when not empty
        std::string lastModified;  // sent when not empty
        bool honourRanges = true;
        std::uint64_t dropEvery = 0;  // each answer closes after so many bytes; 0: never
        std::uint64_t cutAt = 0;      // the answer closes at this payload offset; 0: never
        int paceMs = 0;               // wait before each piece
        bool outage = false;          // bytes count against the shared outage
        bool changed = false;         // the other version's bytes
    };
    struct Counts
    {
        int hits = 0;    // GETs so far
        int ranged = 0;  // GETs with a Range so far
        int active = 0;  // ranged answers being sent
    };
    struct OutageState
    {
        std::string etag;
        std::uint64_t after = 0;
        bool hold = false;
        std::uint64_t sent = 0;
        int generation = 0;
    };

    void ServeRanged(Fault fault, const httplib::Request& request, httplib::Response& response,
                     Answer answer);
    // A 206 for the rest of the payload from its half, whose body is `body`, without a length.
    void ServeLyingRange(httplib::Response& response, std::string body);
    // The payload's first `end` bytes without a length: the body ends where the server closes.
    void ServeWithoutLength(httplib::Response& response, std::uint64_t end);
    void ServeShifted(const httplib::Request& request, httplib::Response& response);
    void Busy(const httplib::Request& request, httplib::Response& response, int retryAfter,
              const char* text);
    // Waits up to `ms`; false when stopping.
    bool WaitUnlessStopping(int ms);
    bool Stopping();
    Answer Offered(bool honour) const;

    std::shared_ptr<const Payload> m_pPayload;
    Settings m_settings;

    std::mutex m_mutex;
    std::array<Counts, static_cast<std::size_t>(Fault::Shifted206Chunked) + 1> m_counts{};
    std::uint64_t m_nServed = 0;
    OutageState m_outage;

    base::CancelToken m_stop;
};

// The payload with its length and Range honoured, read `pieceBytes` at a time: a plain file
// server's answer.
void ServeWhole(std::shared_ptr<const Payload> payload, const httplib::Request& request,
                httplib::Response& response, std::size_t pieceBytes);

}  // namespace payloadserver
