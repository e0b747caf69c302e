// The answers that serve the payload's bytes: whole, ranged with validators and faults, with a
// Content-Range that lies, without a length, and shifted.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

#include "tools/payloadserver/Answers.h"
#include "tools/payloadserver/Faults.h"

namespace payloadserver {

// With no parsed ranges left, the library answers with the whole content and status 200. The
// const_cast is needed because handlers receive the request as const.
void IgnoreRange(const httplib::Request& request)
{
    const_cast<httplib::Request&>(request).ranges.clear();
}

// Each thread reuses one buffer for every piece it reads, so each piece must go to the sink before
// that thread reads the next one.
std::string& Scratch()
{
    thread_local std::string buffer;
    return buffer;
}

std::string Decimal(std::uint64_t n)
{
    return std::to_string(n);
}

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
    // The range is cleared so that the library does not try to slice the empty 416 body.
    IgnoreRange(request);
    response.status = 416;
    response.set_header("Content-Range", "bytes */" + Decimal(size));
    response.set_content("", "text/plain");
    return true;
}

// The length is known up front, and the library asks for bytes by offset. Each call reads at most
// pieceBytes. The lambda holds its own payload pointer, so the payload outlives the response.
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

void FaultyPayload::ServeRanged(Fault fault, const httplib::Request& request,
                                httplib::Response& response, Answer answer)
{
    if (answer.acceptRanges)
        response.set_header("Accept-Ranges", "bytes");
    if (!answer.etag.empty())
        response.set_header("ETag", answer.etag);
    if (!answer.lastModified.empty())
        response.set_header("Last-Modified", answer.lastModified);
    // If-Range must equal the ETag or Last-Modified text exactly; otherwise the range is dropped
    // and the whole payload goes out with 200, as for a stale validator.
    if (!answer.honourRanges) {
        IgnoreRange(request);
    } else if (request.has_header("If-Range")) {
        const std::string condition = request.get_header_value("If-Range");
        if (condition != answer.etag && condition != answer.lastModified)
            IgnoreRange(request);
    }
    if (RefusedRange(request, response, m_pPayload->Size()))
        return;
    // Counted per fault under m_mutex. The outage generation is recorded so that a later SetOutage
    // can end this answer.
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
    // exchange makes release take effect once, although it runs from two places: on the last
    // piece, and from the deleter below.
    const auto release = [this, fault, held] {
        if (held->exchange(false)) {
            std::lock_guard lock(m_mutex);
            --m_counts[static_cast<std::size_t>(fault)].active;
        }
    };
    // A null shared_ptr with a deleter still calls the deleter when its last copy dies. Its copy
    // inside the provider lambda therefore releases the count when the library drops the provider,
    // however the answer ends.
    std::shared_ptr<void> active(nullptr, [release](void*) { release(); });
    auto sent = std::make_shared<std::uint64_t>(0);
    const auto start = std::chrono::steady_clock::now();
    response.set_content_provider(
        m_pPayload->Size(), kOctets,
        [this, answer = std::move(answer), sent, active, release, start, generation](
            std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            std::size_t piece = std::min(length, m_settings.pieceBytes);
            // Pieces shrink to rate/20 bytes, but never below 1024. At 1,000,000 B/s, pieces are
            // 50,000 bytes, about 20 a second. At 100,000 B/s, the piece after 50,000 sent bytes
            // is due 500 ms after start.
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
            // Always returns false. The "complete" call below ignores that result.
            auto report = [&](const char* how) {
                if (m_settings.log)
                    m_settings.log("answer from byte " + Decimal(from) + " " + how + " after " +
                                   Decimal(*sent) + " bytes");
                return false;  // closes the connection mid-body
            };
            // cutAt is a payload offset. With cutAt 4096 at offset 4000, a 65536-byte piece
            // shrinks to 96, and the next call cuts.
            if (answer.cutAt > 0) {
                if (offset >= answer.cutAt)
                    return report("cut");
                piece =
                    static_cast<std::size_t>(std::min<std::uint64_t>(piece, answer.cutAt - offset));
            }
            // dropEvery counts this answer's own bytes, whatever offset it began at.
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
                // after == 0 means no limit. Otherwise each piece is trimmed to the shared budget
                // left: with after 1000 and 900 sent, a 4096-byte piece shrinks to 100.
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
                // Once the budget is spent, a holding outage polls every 10 ms for a new
                // generation or more budget, while a plain one cuts the answer.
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
            // length is what this answer still has to send, so piece == length marks its last
            // piece.
            if (read && piece == length)
                release();
            // On a failed read or write, the piece's share of the outage budget is given back,
            // provided the same outage is still in force.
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

// Sends status 206 with a header claiming the second half: with size 1000, "bytes 500-999/1000".
// The body is whatever was passed in. No Content-Length is given, so the body ends when the
// provider calls done.
void FaultyPayload::ServeLyingRange(httplib::Response& response, std::string body)
{
    const std::uint64_t size = m_pPayload->Size();
    response.status = 206;
    response.set_header("ETag", m_settings.etag);
    response.set_header("Content-Range", "bytes " + Decimal(size / 2) + "-" + Decimal(size - 1) +
                                             "/" + Decimal(size));
    auto shared = std::make_shared<std::string>(std::move(body));
    // offset counts body bytes already sent, at most 64 KiB per call.
    response.set_content_provider(kOctets, [shared](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= shared->size()) {
            sink.done();
            return true;
        }
        return sink.write(shared->data() + offset,
                          std::min<std::size_t>(64 * 1024, shared->size() - offset));
    });
}

// Streams payload bytes 0 to end-1 with no Content-Length. offset here counts from the payload's
// first byte.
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

// The answer starts later than the range asked for, and its Content-Range reports the later start.
// A suffix range takes the last `to` bytes: with size 1000, "bytes=-100" gives 900..999.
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
    // Chunked, so no length is promised. offset counts bytes already sent and is added to shifted
    // to find the payload position.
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
