#include "tools/payloadserver/Faults.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

namespace payloadserver {

namespace {

constexpr const char* kOctets = "application/octet-stream";

struct Named
{
    Fault fault;
    std::string_view name;
};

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

// The library cuts the body to the request's Range after the handler; a request whose If-Range
// no longer matches, or a behaviour that ignores ranges, must get the whole body.
void IgnoreRange(const httplib::Request& request)
{
    const_cast<httplib::Request&>(request).ranges.clear();
}

// One read buffer per serving thread: a piece is written out before the next is read.
std::string& Scratch()
{
    thread_local std::string buffer;
    return buffer;
}

std::string Decimal(std::uint64_t n)
{
    return std::to_string(n);
}

// A Range none of whose parts lies within `size` bytes gets a 416 naming the size: left to the
// library, such a range would be answered as a 206 with a negative length.
bool RefusedRange(const httplib::Request& request, httplib::Response& response, std::uint64_t size)
{
    if (request.ranges.empty())
        return false;
    for (const auto& [first, last] : request.ranges) {
        if (first >= 0 && static_cast<std::uint64_t>(first) < size)
            return false;
        if (first < 0 && last > 0 && size > 0)  // a suffix of `last` bytes
            return false;
    }
    IgnoreRange(request);
    response.status = 416;
    response.set_header("Content-Range", "bytes */" + Decimal(size));
    response.set_content("", "text/plain");
    return true;
}

}  // namespace

const char* const kNotFoundPage =
    "<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head>"
    "<body><h1>Not Found</h1><p>The requested URL was not found on this "
    "server.</p></body></html>\n";

std::string_view NameOf(Fault fault)
{
    for (const Named& named : kNames)
        if (named.fault == fault)
            return named.name;
    return {};
}

std::optional<Fault> FaultNamed(std::string_view name)
{
    for (const Named& named : kNames)
        if (named.name == name)
            return named.fault;
    return std::nullopt;
}

const std::vector<Fault>& AllFaults()
{
    static const std::vector<Fault> all = [] {
        std::vector<Fault> faults;
        for (const Named& named : kNames)
            faults.push_back(named.fault);
        return faults;
    }();
    return all;
}

void ServeWhole(std::shared_ptr<const Payload> payload, const httplib::Request& request,
                httplib::Response& response, std::size_t pieceBytes)
{
    const std::uint64_t size = payload->Size();
    if (RefusedRange(request, response, size))
        return;
    response.set_content_provider(
        size, kOctets,
        [payload, pieceBytes](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            std::string& buffer = Scratch();
            if (!payload->Read(offset, std::min(length, pieceBytes), buffer))
                return false;
            return sink.write(buffer.data(), buffer.size());
        });
}

FaultyPayload::FaultyPayload(std::shared_ptr<const Payload> payload, Settings settings)
    : m_pPayload(std::move(payload)), m_settings(std::move(settings))
{
    m_outage.etag = m_settings.etag;
    m_outage.after = m_settings.outageAfter;
}

void FaultyPayload::Stop()
{
    {
        std::lock_guard lock(m_stopMutex);
        m_bStopping = true;
    }
    m_stopCondition.notify_all();
}

bool FaultyPayload::Stopping()
{
    std::lock_guard lock(m_stopMutex);
    return m_bStopping;
}

bool FaultyPayload::WaitUnlessStopping(int ms)
{
    std::unique_lock lock(m_stopMutex);
    return !m_stopCondition.wait_for(lock, std::chrono::milliseconds(ms),
                                     [this] { return m_bStopping; });
}

std::uint64_t FaultyPayload::Served()
{
    std::lock_guard lock(m_mutex);
    return m_nServed;
}

void FaultyPayload::ClearCounts()
{
    std::lock_guard lock(m_mutex);
    for (Counts& counts : m_counts) {
        counts.hits = 0;
        counts.ranged = 0;
    }
    m_nServed = 0;
}

void FaultyPayload::SetOutage(std::string etag, std::uint64_t outageAfter, bool hold)
{
    std::lock_guard lock(m_mutex);
    m_outage = OutageState{std::move(etag), outageAfter, hold, 0, m_outage.generation + 1};
}

void FaultyPayload::Busy(const httplib::Request& request, httplib::Response& response,
                         int retryAfter, const char* text)
{
    IgnoreRange(request);  // the library would cut the text to the Range: a 416
    response.status = 503;
    if (retryAfter >= 0)
        response.set_header("Retry-After", std::to_string(retryAfter));
    response.set_content(text, "text/plain");
}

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
    const bool ranged = request.has_header("Range");
    int hit = 0;
    bool firstRanged = false;
    bool busy = false;
    {
        std::lock_guard lock(m_mutex);
        Counts& counts = m_counts[static_cast<std::size_t>(fault)];
        hit = ++counts.hits;
        if (ranged)
            firstRanged = ++counts.ranged == 1;
        const int limit = fault == Fault::Busy2 ? 2 : m_settings.maxConnections;
        busy = limit > 0 && counts.active >= limit;
    }
    if (busy)
        return Busy(request, response, 1, "too many connections\n");
    if (fault == Fault::Unavailable && hit <= 2)
        return Busy(request, response, 1, "busy, try again\n");
    // Tells a retrying client how long to wait after this answer.
    if (m_settings.retryAfter)
        response.set_header("Retry-After", std::to_string(*m_settings.retryAfter));

    const std::shared_ptr<const Payload> payload = m_pPayload;
    const std::uint64_t size = payload->Size();
    const std::uint64_t half = size / 2;
    const std::string& etag = m_settings.etag;
    const std::string& date = m_settings.lastModified;
    const std::uint64_t firstCut = hit == 1 ? half : 0;
    const std::size_t piece = m_settings.pieceBytes;
    Answer answer;
    switch (fault) {
        case Fault::Ok:
            if (RefusedRange(request, response, size))
                return;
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
            response.set_redirect(m_settings.redirectTo, 302);
            return;
        case Fault::NoLength:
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
            if (RefusedRange(request, response, std::min(size, kPacedBytes)))
                return;
            response.set_content_provider(
                std::min(size, kPacedBytes), kOctets,
                [this, payload](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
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
            const std::uint64_t slice = std::max<std::uint64_t>(1, (size + 99) / 100);
            response.set_content_provider(
                size, kOctets,
                [this, payload, slice](std::size_t offset, std::size_t length,
                                       httplib::DataSink& sink) {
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
            response.set_content_provider(
                64u * 1024 * 1024, kOctets,
                [this](std::size_t, std::size_t length, httplib::DataSink& sink) {
                    if (!WaitUnlessStopping(10))
                        return false;
                    const std::string block(std::min<std::size_t>(length, 16 * 1024), 'e');
                    return sink.write(block.data(), block.size());
                });
            return;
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
            if (hit > 1) {
                answer.etag = m_settings.changedEtag;
                answer.changed = true;
            }
            break;
        case Fault::Huge:
            IgnoreRange(request);
            response.set_header("Accept-Ranges", "bytes");
            response.set_header("ETag", etag);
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
            if (!ranged) {
                answer = Offered(false);
                break;
            }
            if (RefusedRange(request, response, size))
                return;
            // The If-Range is not checked, as a cache that weakened the tag might not.
            response.set_header("ETag", "W/" + etag);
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
            return ServeWithoutLength(response, half);
        case Fault::Shifted206Chunked:
            if (!ranged) {
                answer = Offered(true);
                break;
            }
            return ServeShifted(request, response);
    }
    ServeRanged(fault, request, response, std::move(answer));
}

void FaultyPayload::ServeRanged(Fault fault, const httplib::Request& request,
                                httplib::Response& response, Answer answer)
{
    if (answer.acceptRanges)
        response.set_header("Accept-Ranges", "bytes");
    if (!answer.etag.empty())
        response.set_header("ETag", answer.etag);
    if (!answer.lastModified.empty())
        response.set_header("Last-Modified", answer.lastModified);
    if (!answer.honourRanges) {
        IgnoreRange(request);
    } else if (request.has_header("If-Range")) {
        const std::string condition = request.get_header_value("If-Range");
        if (condition != answer.etag && condition != answer.lastModified)
            IgnoreRange(request);
    }
    if (RefusedRange(request, response, m_pPayload->Size()))
        return;
    int generation = 0;
    {
        std::lock_guard lock(m_mutex);
        ++m_counts[static_cast<std::size_t>(fault)].active;
        generation = m_outage.generation;
    }
    // The answer counts against the connection limit for as long as it is being sent: until its
    // last piece is handed over (a client holding every byte may ask again at once, before this
    // answer is torn down), or until it ends otherwise.
    auto held = std::make_shared<std::atomic<bool>>(true);
    const auto release = [this, fault, held] {
        if (held->exchange(false)) {
            std::lock_guard lock(m_mutex);
            --m_counts[static_cast<std::size_t>(fault)].active;
        }
    };
    std::shared_ptr<void> active(nullptr, [release](void*) { release(); });
    auto sent = std::make_shared<std::uint64_t>(0);
    const auto start = std::chrono::steady_clock::now();
    response.set_content_provider(
        m_pPayload->Size(), kOctets,
        [this, answer = std::move(answer), sent, active, release, start, generation](
            std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            std::size_t piece = std::min(length, m_settings.pieceBytes);
            if (const std::uint64_t rate = m_settings.rateLimit; rate > 0) {
                // Small pieces, each sent no earlier than the rate allows on this connection.
                piece = static_cast<std::size_t>(
                    std::min<std::uint64_t>(piece, std::max<std::uint64_t>(rate / 20, 1024)));
                const auto due = start + std::chrono::microseconds(*sent * 1000000 / rate);
                const auto early = std::chrono::duration_cast<std::chrono::milliseconds>(
                    due - std::chrono::steady_clock::now());
                if (early.count() > 0 && !WaitUnlessStopping(static_cast<int>(early.count())))
                    return false;
            }
            // Each answer's line names the payload offset it started from and how many bytes
            // went out, so a log shows which bytes a client was given.
            const std::uint64_t from = offset - *sent;
            auto report = [&](const char* how) {
                if (m_settings.log)
                    m_settings.log("answer from byte " + Decimal(from) + " " + how + " after " +
                                   Decimal(*sent) + " bytes");
                return false;  // closes the connection mid-body
            };
            if (answer.cutAt > 0) {
                if (offset >= answer.cutAt)
                    return report("cut");
                piece =
                    static_cast<std::size_t>(std::min<std::uint64_t>(piece, answer.cutAt - offset));
            }
            if (answer.dropEvery > 0) {
                if (*sent >= answer.dropEvery)
                    return report("cut");
                piece = static_cast<std::size_t>(
                    std::min<std::uint64_t>(piece, answer.dropEvery - *sent));
            }
            if (answer.paceMs > 0 && !WaitUnlessStopping(answer.paceMs))
                return false;
            if (Stopping())
                return false;
            // The outage is shared by every answer; the piece is taken from it before it is
            // sent, so answers in flight together never go beyond it.
            for (;;) {
                std::unique_lock lock(m_mutex);
                if (!answer.outage) {
                    m_nServed += piece;
                    break;
                }
                if (m_outage.generation != generation)
                    return false;  // an answer from before SetOutage
                const std::uint64_t after = m_outage.after;
                if (after == 0 || m_outage.sent < after) {
                    if (after > 0)
                        piece = static_cast<std::size_t>(
                            std::min<std::uint64_t>(piece, after - m_outage.sent));
                    m_outage.sent += piece;
                    m_nServed += piece;
                    break;
                }
                if (!m_outage.hold) {
                    lock.unlock();
                    return report("cut");
                }
                lock.unlock();
                if (!WaitUnlessStopping(10))
                    return false;
            }
            std::string& buffer = Scratch();
            const bool read = m_pPayload->Read(offset, piece, buffer, answer.changed);
            if (read && piece == length)
                release();
            if (!read || !sink.write(buffer.data(), buffer.size())) {
                if (answer.outage) {
                    std::lock_guard lock(m_mutex);
                    if (m_outage.generation == generation && m_outage.after > 0)
                        m_outage.sent -= piece;  // it did not go out
                }
                return report("lost");
            }
            *sent += piece;
            if (piece == length)
                report("complete");
            return true;
        });
}

void FaultyPayload::ServeLyingRange(httplib::Response& response, std::string body)
{
    const std::uint64_t size = m_pPayload->Size();
    response.status = 206;
    response.set_header("ETag", m_settings.etag);
    response.set_header("Content-Range", "bytes " + Decimal(size / 2) + "-" + Decimal(size - 1) +
                                             "/" + Decimal(size));
    auto shared = std::make_shared<std::string>(std::move(body));
    response.set_content_provider(kOctets, [shared](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= shared->size()) {
            sink.done();
            return true;
        }
        return sink.write(shared->data() + offset,
                          std::min<std::size_t>(64 * 1024, shared->size() - offset));
    });
}

void FaultyPayload::ServeWithoutLength(httplib::Response& response, std::uint64_t end)
{
    response.set_content_provider(kOctets, [this, payload = m_pPayload, end](
                                               std::size_t offset, httplib::DataSink& sink) {
        if (Stopping())
            return false;
        if (offset >= end) {
            sink.done();
            return true;
        }
        std::string& buffer = Scratch();
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(m_settings.pieceBytes, end - offset));
        if (!payload->Read(offset, n, buffer))
            return false;
        return sink.write(buffer.data(), buffer.size());
    });
}

void FaultyPayload::ServeShifted(const httplib::Request& request, httplib::Response& response)
{
    const std::uint64_t size = m_pPayload->Size();
    std::uint64_t first = 0;
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!request.ranges.empty()) {
        const auto [from, to] = request.ranges.front();
        if (from < 0 && to >= 0) {  // a suffix: the last `to` bytes
            first = size - std::min<std::uint64_t>(size, static_cast<std::uint64_t>(to));
        } else {
            first = static_cast<std::uint64_t>(std::max<ssize_t>(from, 0));
            if (to >= 0)
                last = std::min<std::uint64_t>(last, static_cast<std::uint64_t>(to));
        }
    }
    IgnoreRange(request);
    // Never the whole range, so that the tail a client asks for after a short body is shifted
    // too, down to a single byte answered honestly.
    const std::uint64_t shifted = first + std::min(kShift, (last + 1 - first) / 2);
    response.status = 206;
    response.set_header("Accept-Ranges", "bytes");
    response.set_header("ETag", m_settings.etag);
    response.set_header("Content-Range",
                        "bytes " + Decimal(shifted) + "-" + Decimal(last) + "/" + Decimal(size));
    response.set_chunked_content_provider(
        kOctets, [payload = m_pPayload, shifted, last, piece = m_settings.pieceBytes](
                     std::size_t offset, httplib::DataSink& sink) {
            const std::uint64_t at = shifted + offset;
            if (at > last) {
                sink.done();
                return true;
            }
            std::string& buffer = Scratch();
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, last + 1 - at));
            if (!payload->Read(at, n, buffer))
                return false;
            return sink.write(buffer.data(), buffer.size());
        });
}

}  // namespace payloadserver
