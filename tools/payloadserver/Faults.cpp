/*
 * Maps each Fault to its route name and answers one GET of the payload under that fault. Serve
 * first counts the GET for its behaviour under the mutex and may refuse it with a 503. A switch
 * then does one of two things. Some behaviours answer at once, with a fixed page or a content
 * provider that reads the payload piece by piece into the thread's scratch buffer and gives up
 * once Stop was called. The others fill an Answer with validators, range handling and cuts, and
 * hand it to ServeRanged.
 */
#include "tools/payloadserver/Faults.h"

#include "tools/payloadserver/Answers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

namespace payloadserver {

namespace {

// Pairs a behaviour with its route name; kNames holds one entry per behaviour.
struct Named
{
    Fault fault;
    std::string_view name;
};

// Both lookups scan this table from the top and return the first match, so a repeated fault or
// name would hide the later entry. AllFaults lists behaviours in this order.
constexpr Named kNames[] = {
    {Fault::Ok, "ok"},
    {Fault::Empty, "empty"},
    {Fault::NotFound, "404"},
    {Fault::ServerError, "500"},
    {Fault::Redirect, "302"},
    {Fault::NoLength, "nolength"},
    {Fault::DropHalf, "drophalf"},
    {Fault::Paced, "paced"},
    {Fault::Slow, "slow"},
    {Fault::Endless, "endless"},
    {Fault::Flaky, "flaky"},
    {Fault::NoRange, "norange"},
    {Fault::FlakyNoRange, "flakynorange"},
    {Fault::Unavailable, "503twice"},
    {Fault::UnavailableLong, "503long"},
    {Fault::LastModified, "lastmod"},
    {Fault::WeakEtag, "weaketag"},
    {Fault::RangeTo200, "rangeto200"},
    {Fault::BadRange, "badrange"},
    {Fault::NoLengthResume, "nolengthresume"},
    {Fault::WeakDate, "weakdate"},
    {Fault::Hold, "hold"},
    {Fault::RunOver, "runover"},
    {Fault::Short, "short"},
    {Fault::Ranges, "ranges"},
    {Fault::Refuse, "refuse"},
    {Fault::FirstRange, "firstrange"},
    {Fault::CutRanges, "cutranges"},
    {Fault::Busy2, "busy2"},
    {Fault::SlowFirst, "slowfirst"},
    {Fault::BusyAll, "busyall"},
    {Fault::Changed, "changed"},
    {Fault::Outage, "kept"},
    {Fault::Huge, "huge"},
    {Fault::Trickle, "trickle"},
    {Fault::Weak206, "weak206"},
    {Fault::Truncated, "truncated"},
    {Fault::Shifted206Chunked, "shifted206chunked"},
};

}  // namespace

const char* const kNotFoundPage =
    "<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head>"
    "<body><h1>Not Found</h1><p>The requested URL was not found on this "
    "server.</p></body></html>\n";

// Linear scan; a fault missing from the table yields an empty view rather than a failure.
std::string_view NameOf(Fault fault)
{
    for (const Named& named : kNames)
        if (named.fault == fault)
            return named.name;
    return {};
}

// Exact, case-sensitive comparison: "503twice" yields Unavailable, while "503" or "OK" yield
// nullopt.
std::optional<Fault> FaultNamed(std::string_view name)
{
    for (const Named& named : kNames)
        if (named.name == name)
            return named.fault;
    return std::nullopt;
}

const std::vector<Fault>& AllFaults()
{
    // Built once, on the first call, in table order; later calls return the same vector.
    static const std::vector<Fault> all = [] {
        std::vector<Fault> faults;
        for (const Named& named : kNames)
            faults.push_back(named.fault);
        return faults;
    }();
    return all;
}

// The outage starts from the settings' ETag and limit, with nothing sent, no hold and generation
// 0.
FaultyPayload::FaultyPayload(std::shared_ptr<const Payload> payload, Settings settings)
    : m_pPayload(std::move(payload)), m_settings(std::move(settings))
{
    m_outage.etag = m_settings.etag;
    m_outage.after = m_settings.outageAfter;
}

void FaultyPayload::Stop()
{
    // Providers that poll Stopping or WaitUnlessStopping return false at their next piece, which
    // ends their connection.
    m_stop.Cancel();
}

bool FaultyPayload::Stopping()
{
    return m_stop.IsCancelled();
}

bool FaultyPayload::WaitUnlessStopping(int ms)
{
    // The cancel token's wait serves as the pacing sleep, so Stop cuts short a provider that is
    // mid-delay instead of letting it sleep out its time.
    return m_stop.WaitFor(std::chrono::milliseconds(ms));
}

std::uint64_t FaultyPayload::Served()
{
    // Read under the mutex because answers on many server threads update the count.
    std::lock_guard lock(m_mutex);
    return m_nServed;
}

void FaultyPayload::ClearCounts()
{
    std::lock_guard lock(m_mutex);
    // Only hits and ranged are reset; each active count is left alone because it counts answers
    // still being sent.
    for (Counts& counts : m_counts) {
        counts.hits = 0;
        counts.ranged = 0;
    }
    m_nServed = 0;
}

void FaultyPayload::SetOutage(std::string etag, std::uint64_t outageAfter, bool hold)
{
    std::lock_guard lock(m_mutex);
    // Replaces the whole state: the new ETag and limit, sent back to 0, and a generation one past
    // the previous, so answers can tell the outage was reset.
    m_outage = OutageState{std::move(etag), outageAfter, hold, 0, m_outage.generation + 1};
}

void FaultyPayload::Busy(const httplib::Request& request, httplib::Response& response,
                         int retryAfter, const char* text)
{
    // A negative retryAfter leaves out Retry-After; BusyAll passes -1.
    IgnoreRange(request);  // the library would cut the text to the Range: a 416
    response.status = 503;
    if (retryAfter >= 0)
        response.set_header("Retry-After", std::to_string(retryAfter));
    response.set_content(text, "text/plain");
}

// The starting Answer for behaviours that offer ranges: Accept-Ranges, the configured ETag,
// Last-Modified and pace. `honour` alone decides whether a Range is obeyed.
FaultyPayload::Answer FaultyPayload::Offered(bool honour) const
{
    Answer answer;
    answer.acceptRanges = true;
    answer.etag = m_settings.etag;
    answer.lastModified = m_settings.lastModified;
    answer.honourRanges = honour;
    answer.paceMs = m_settings.paceMs;
    return answer;
}

void FaultyPayload::Serve(Fault fault, const httplib::Request& request, httplib::Response& response)
{
    // Only whether a Range header is present, not whether it parses.
    const bool ranged = request.has_header("Range");
    int hit = 0;
    bool firstRanged = false;
    bool busy = false;
    {
        // The counts are per behaviour, indexed by the enum value. `hit` includes this GET, so the
        // first GET after ClearCounts sees 1. `firstRanged` holds only for the first GET with a
        // Range: in FirstRange, the first ranged GET is honoured and every later one is not.
        std::lock_guard lock(m_mutex);
        Counts& counts = m_counts[static_cast<std::size_t>(fault)];
        hit = ++counts.hits;
        if (ranged)
            firstRanged = ++counts.ranged == 1;
        // Busy2 always caps at 2 whatever the settings say. A limit of 0 means no cap.
        const int limit = fault == Fault::Busy2 ? 2 : m_settings.maxConnections;
        busy = limit > 0 && counts.active >= limit;
    }
    // A GET refused here has still been counted in hits.
    if (busy)
        return Busy(request, response, 1, "too many connections\n");
    // Unavailable: hits 1 and 2 get the 503; from hit 3 on, the case below serves an uncut answer
    // with validators.
    if (fault == Fault::Unavailable && hit <= 2)
        return Busy(request, response, 1, "busy, try again\n");
    // Tells a retrying client how long to wait after this answer.
    if (m_settings.retryAfter)
        response.set_header("Retry-After", std::to_string(*m_settings.retryAfter));

    // The providers run after Serve returns, so each captures this shared_ptr copy to keep the
    // payload alive while it streams.
    const std::shared_ptr<const Payload> payload = m_pPayload;
    const std::uint64_t size = payload->Size();
    const std::uint64_t half = size / 2;
    const std::string& etag = m_settings.etag;
    const std::string& date = m_settings.lastModified;
    // Half on a behaviour's first GET and 0 (never cut) afterwards. For a 1000-byte payload, the
    // first answer stops at offset 500 and later ones run to the end.
    const std::uint64_t firstCut = hit == 1 ? half : 0;
    const std::size_t piece = m_settings.pieceBytes;
    Answer answer;
    switch (fault) {
        case Fault::Ok:
            // A Range lying wholly beyond the payload gets a 416 here, before any provider is set.
            if (RefusedRange(request, response, size))
                return;
            // The library calls this provider with the next offset and the bytes still owed. Each
            // call hands over at most `piece` bytes, and returning false ends the response.
            response.set_content_provider(
                size, kOctets,
                [this, payload, piece](std::size_t offset, std::size_t length,
                                       httplib::DataSink& sink) {
                    if (Stopping())
                        return false;
                    std::string& buffer = Scratch();
                    if (!payload->Read(offset, std::min(length, piece), buffer))
                        return false;
                    return sink.write(buffer.data(), buffer.size());
                });
            return;
        case Fault::Empty:
            response.set_content("", kOctets);
            return;
        case Fault::NotFound:
            response.status = 404;
            response.set_content(kNotFoundPage, "text/html");
            return;
        case Fault::ServerError:
            response.status = 500;
            response.set_content("<html>broken</html>", "text/html");
            return;
        case Fault::Redirect:
            // The target comes from Settings::redirectTo.
            response.set_redirect(m_settings.redirectTo, 302);
            return;
        case Fault::NoLength:
            // Chunked: offset counts the bytes sent so far, and sink.done() at the payload's end
            // writes the final chunk.
            response.set_chunked_content_provider(
                kOctets, [this, payload, piece](std::size_t offset, httplib::DataSink& sink) {
                    if (Stopping())
                        return false;
                    if (offset >= payload->Size()) {
                        sink.done();
                        return true;
                    }
                    std::string& buffer = Scratch();
                    const auto n = static_cast<std::size_t>(
                        std::min<std::uint64_t>(payload->Size() - offset, piece));
                    if (!payload->Read(offset, n, buffer))
                        return false;
                    return sink.write(buffer.data(), buffer.size());
                });
            return;
        // The fallthroughs build on each other. FlakyNoRange adds validators, NoRange also drops
        // the Range, and DropHalf announces the full size but stops at half.
        case Fault::FlakyNoRange:
            // Validators invite a Range request, which is then ignored: every answer is a 200.
            response.set_header("ETag", etag);
            if (!date.empty())
                response.set_header("Last-Modified", date);
            [[fallthrough]];
        case Fault::NoRange:
            IgnoreRange(request);
            [[fallthrough]];
        case Fault::DropHalf:
            if (RefusedRange(request, response, size))
                return;
            // The full length announced; false from the provider closes the connection there.
            response.set_content_provider(
                size, kOctets,
                [this, payload, half, piece](std::size_t offset, std::size_t length,
                                             httplib::DataSink& sink) {
                    // For a 1000-byte payload, half is 500. Reads take the least of 500 minus
                    // offset, length and piece, and a call at offset 500 or beyond closes the
                    // connection, even when a Range began past half.
                    if (Stopping() || offset >= half)
                        return false;
                    std::string& buffer = Scratch();
                    const auto n = static_cast<std::size_t>(
                        std::min<std::uint64_t>({half - offset, length, piece}));
                    if (!payload->Read(offset, n, buffer))
                        return false;
                    return sink.write(buffer.data(), buffer.size());
                });
            return;
        case Fault::Paced:
            // The announced length and the 416 check both use the payload clipped to kPacedBytes.
            if (RefusedRange(request, response, std::min(size, kPacedBytes)))
                return;
            response.set_content_provider(
                std::min(size, kPacedBytes), kOctets,
                [this, payload](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    // Every 4096-byte block, the first one included, waits 5 ms first.
                    if (!WaitUnlessStopping(5))
                        return false;
                    std::string& buffer = Scratch();
                    if (!payload->Read(offset, std::min<std::size_t>(length, 4096), buffer))
                        return false;
                    return sink.write(buffer.data(), buffer.size());
                });
            return;
        case Fault::Slow: {
            if (RefusedRange(request, response, size))
                return;
            // Rounds up: a 1050-byte payload gives 11-byte slices, and a payload of 0 bytes still
            // gives 1.
            const std::uint64_t slice = std::max<std::uint64_t>(1, (size + 99) / 100);
            response.set_content_provider(
                size, kOctets,
                [this, payload, slice](std::size_t offset, std::size_t length,
                                       httplib::DataSink& sink) {
                    // The first slice goes out at once; each later one waits 50 ms.
                    if (offset > 0 && !WaitUnlessStopping(50))
                        return false;
                    std::string& buffer = Scratch();
                    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(slice, length));
                    if (!payload->Read(offset, n, buffer))
                        return false;
                    return sink.write(buffer.data(), buffer.size());
                });
            return;
        }
        case Fault::Endless:
            // The body is filler 'e' bytes, not the payload, and no Range check is made.
            response.set_content_provider(
                64u * 1024 * 1024, kOctets,
                [this](std::size_t, std::size_t length, httplib::DataSink& sink) {
                    if (!WaitUnlessStopping(10))
                        return false;
                    const std::string block(std::min<std::size_t>(length, 16 * 1024), 'e');
                    return sink.write(block.data(), block.size());
                });
            return;
        // The Answer starts with ranges honoured and nothing offered, so Flaky adds validators and
        // the per-answer drop.
        case Fault::Flaky:
            answer.etag = etag;
            answer.lastModified = date;
            answer.dropEvery = m_settings.dropEvery;
            break;
        case Fault::Unavailable:
            answer.etag = etag;
            answer.lastModified = date;
            break;
        case Fault::UnavailableLong:
            return Busy(request, response, 30, "busy, try again\n");
        case Fault::LastModified:
            answer.lastModified = date;
            // Together with firstCut, only the first answer of this behaviour is cut short.
            answer.cutAt = firstCut;
            break;
        case Fault::WeakEtag:
            answer.etag = "W/\"v1\"";
            answer.cutAt = firstCut;
            break;
        case Fault::RangeTo200:
            answer.etag = etag;
            answer.honourRanges = false;
            answer.cutAt = firstCut;
            break;
        case Fault::BadRange:
            // Any Range gets the whole payload as a 206 with Content-Range 0 to size-1, whatever
            // span was asked for.
            if (ranged) {
                IgnoreRange(request);
                std::string whole;
                payload->Read(0, size, whole);
                response.status = 206;
                response.set_header("ETag", etag);
                response.set_header("Content-Range",
                                    "bytes 0-" + Decimal(size - 1) + "/" + Decimal(size));
                response.set_content(whole, kOctets);
                return;
            }
            answer.etag = etag;
            answer.cutAt = firstCut;
            break;
        case Fault::NoLengthResume:
            // The first GET gets half the payload with no length and no range handling. Later GETs
            // go through ServeRanged with the strong ETag.
            if (hit == 1) {
                IgnoreRange(request);
                response.set_header("ETag", etag);
                return ServeWithoutLength(response, half);
            }
            answer.etag = etag;
            break;
        case Fault::WeakDate:
            answer.etag = "W/\"v1\"";
            answer.lastModified = date;
            answer.cutAt = firstCut;
            break;
        case Fault::Hold:
            IgnoreRange(request);
            // No announced length. Past the payload's end, each call only waits 20 ms and returns
            // true, so the connection stays open without sending until Stop.
            response.set_content_provider(
                kOctets, [this, payload, piece](std::size_t offset, httplib::DataSink& sink) {
                    if (offset >= payload->Size())
                        return WaitUnlessStopping(20);
                    std::string& buffer = Scratch();
                    const auto n = static_cast<std::size_t>(
                        std::min<std::uint64_t>(piece, payload->Size() - offset));
                    if (!payload->Read(offset, n, buffer))
                        return false;
                    return sink.write(buffer.data(), buffer.size());
                });
            return;
        case Fault::RunOver:
        case Fault::Short:
            // The first GET is cut at half, and GETs after the second are served in full by
            // ServeRanged. For a 1000-byte payload, the second answer's body is 11 bytes from
            // offset 500 for Short, or 500 bytes plus 1000 'x' for RunOver.
            if (hit == 2) {
                IgnoreRange(request);
                std::string body;
                payload->Read(
                    half,
                    fault == Fault::Short ? std::min<std::uint64_t>(11, size - half) : size - half,
                    body);
                if (fault == Fault::RunOver)
                    body += std::string(1000, 'x');
                return ServeLyingRange(response, std::move(body));
            }
            answer.etag = etag;
            answer.cutAt = firstCut;
            break;
        case Fault::Ranges:
        case Fault::Outage:
            // The Outage ETag is read under the mutex because SetOutage may replace it from
            // another thread. Pacing is dropped so the outage limit is reached quickly.
            answer = Offered(true);
            answer.outage = fault == Fault::Outage;
            if (answer.outage) {
                std::lock_guard lock(m_mutex);
                answer.etag = m_outage.etag;
                answer.paceMs = 0;
            }
            break;
        case Fault::Refuse:
            answer = Offered(false);
            break;
        case Fault::FirstRange:
            // A GET without a Range is honoured too.
            answer = Offered(!ranged || firstRanged);
            break;
        case Fault::CutRanges:
            answer = Offered(true);
            answer.dropEvery = m_settings.dropEvery;
            break;
        case Fault::Busy2:
            answer = Offered(true);
            break;
        case Fault::SlowFirst:
            answer = Offered(true);
            // Matches only a Range header that starts with "bytes=0-". The pace is multiplied by
            // ten, with 1 ms as the floor: paceMs 0 becomes 10 ms and paceMs 3 becomes 30 ms.
            if (request.get_header_value("Range").rfind("bytes=0-", 0) == 0)
                answer.paceMs = std::max(1, answer.paceMs) * 10;
            break;
        case Fault::BusyAll:
            if (ranged)
                return Busy(request, response, -1, "busy, try again\n");
            answer = Offered(true);
            break;
        case Fault::Changed:
            answer = Offered(true);
            // From the second GET on, the answer carries changedEtag and is marked as the other
            // version.
            if (hit > 1) {
                answer.etag = m_settings.changedEtag;
                answer.changed = true;
            }
            break;
        case Fault::Huge:
            IgnoreRange(request);
            response.set_header("Accept-Ranges", "bytes");
            response.set_header("ETag", etag);
            // Announces 2^50 bytes. The first call sends up to 4096 bytes from offset 0, and any
            // call at a later offset returns false, which closes the connection.
            response.set_content_provider(
                std::size_t{1} << 50, kOctets,
                [payload](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    std::string& buffer = Scratch();
                    if (offset > 0 ||
                        !payload->Read(0, std::min<std::uint64_t>(4096, payload->Size()), buffer))
                        return false;
                    return sink.write(buffer.data(), buffer.size());
                });
            return;
        case Fault::Trickle:
            IgnoreRange(request);
            response.set_content_provider(
                size, kOctets,
                [this, payload](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    // 10 bytes per 100 ms reach offset 3000 after 300 pieces.
                    if (offset >= 3000)
                        return false;  // about 30 s: longer than any right answer takes
                    if (!WaitUnlessStopping(100))
                        return false;
                    std::string& buffer = Scratch();
                    if (!payload->Read(offset, std::min<std::size_t>(10, length), buffer))
                        return false;
                    return sink.write(buffer.data(), buffer.size());
                });
            return;
        case Fault::Weak206:
            // An unranged GET is served in full, with ranges offered but not honoured.
            if (!ranged) {
                answer = Offered(false);
                break;
            }
            if (RefusedRange(request, response, size))
                return;
            // The If-Range is not checked, as a cache that weakened the tag might not.
            response.set_header("ETag", "W/" + etag);
            // Sent as a 206 of the requested span under a weak form of the configured ETag.
            response.set_content_provider(
                size, kOctets,
                [payload, piece](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    std::string& buffer = Scratch();
                    if (!payload->Read(offset, std::min(length, piece), buffer, true))
                        return false;
                    return sink.write(buffer.data(), buffer.size());
                });
            return;
        case Fault::Truncated:
            // No length and no chunks: the end of the body is the end of the connection.
            IgnoreRange(request);
            // Sends the first half of the payload with no announced length.
            return ServeWithoutLength(response, half);
        case Fault::Shifted206Chunked:
            // An unranged GET is served as Ranges would serve it; only a ranged GET is shifted.
            if (!ranged) {
                answer = Offered(true);
                break;
            }
            return ServeShifted(request, response);
    }
    // Only cases that break reach this point, each with its Answer filled in; every other case has
    // already answered and returned.
    ServeRanged(fault, request, response, std::move(answer));
}

}  // namespace payloadserver
