// The segmented engine's whole answer for a caching proxy: the plain GET kept running to its end,
// the rates that decide between keeping it and splitting, and its body, which writes the bytes no
// other connection holds and reads past the rest.
#include <algorithm>
#include <vector>

#include "download/SegmentedDownload.h"

namespace download {

using State = SegmentedDownload::ConnectionState;

void SegmentedDownload::Split(const std::string& why)
{
    m_whole->phase = Whole::Phase::Split;
    m_context.Log("the download splits: " + why);
}

// The other connections end and give their ranges back; the kept GET fills them as it comes by.
void SegmentedDownload::Keep(const std::string& why)
{
    m_whole->phase = Whole::Phase::Kept;
    for (auto& connection : m_connections) {
        if (connection->index == 0)
            continue;
        if (connection->running)
            Close(*connection, State::Idle, "its bytes come with the whole answer");
        if (connection->range)
            m_plan.Release(*connection->range);
        connection->range.reset();
        SetState(*connection, State::Idle);
    }
    m_context.Log("one answer runs whole for the proxy to keep: " + why);
}

void SegmentedDownload::Watch(std::chrono::steady_clock::time_point now)
{
    if (!m_whole)
        return;
    Whole& whole = *m_whole;
    if (whole.phase == Whole::Phase::Kept && whole.again && now >= *whole.again) {
        whole.again.reset();
        whole.since.reset();
        whole.samples.clear();
        whole.phase = Whole::Phase::Alone;
    }
    if (whole.phase != Whole::Phase::Alone && whole.phase != Whole::Phase::Probe)
        return;
    const Connection& first = *m_connections.front();
    if (first.state != State::Accepted || m_connections.size() < 2)
        return;
    const Connection& probe = *m_connections[1];
    const bool probing = whole.phase == Whole::Phase::Probe;
    if (probing && (probe.state == State::Waiting || probe.state == State::Closed)) {
        Keep("the connection beside it failed");
        return;
    }
    const std::chrono::milliseconds window = m_context.request.tuning.probeWindow.count() > 0
                                                 ? m_context.request.tuning.probeWindow
                                                 : std::chrono::milliseconds(500);
    const std::uint64_t bytes = first.received + probe.received;
    // The rate is taken over the second half of the window, past the connections' first round
    // trips and the start of their congestion windows, as the median of four slices: one stall
    // of the disk or the machine, or the burst after it, does not decide.
    if (!whole.since) {
        whole.since = now;
        return;
    }
    if (now - *whole.since < window / 2)
        return;
    if (!whole.samples.empty() && now - whole.samples.back().first < window / 8)
        return;
    whole.samples.emplace_back(now, bytes);
    if (whole.samples.size() < 5)
        return;
    std::vector<double> rates;
    for (std::size_t k = 1; k < whole.samples.size(); ++k) {
        const double seconds =
            std::chrono::duration<double>(whole.samples[k].first - whole.samples[k - 1].first)
                .count();
        rates.push_back(static_cast<double>(whole.samples[k].second - whole.samples[k - 1].second) /
                        std::max(seconds, 1e-3));
    }
    std::sort(rates.begin(), rates.end());
    const double rate = (rates[1] + rates[2]) / 2;
    whole.since.reset();
    whole.samples.clear();
    const auto mbps = [](double r) { return std::to_string(r / 1e6).substr(0, 5) + " MB/s"; };
    if (!probing) {
        whole.aloneRate = rate;
        // A GET that ends soon alone would gain less from a split than trying one costs.
        const std::uint64_t left = first.range ? m_plan.At(*first.range).Left() : 0;
        const double secondsLeft = static_cast<double>(left) / std::max(rate, 1.0);
        if (left / 2 < RangePlan::kMinTakeOver ||
            secondsLeft < 4 * std::chrono::duration<double>(window).count()) {
            Keep(mbps(rate) + " alone, with " + std::to_string(left) + " bytes left");
            return;
        }
        whole.phase = Whole::Phase::Probe;
        m_context.Log("the whole answer alone: " + mbps(rate) + "; one more connection is tried");
        return;
    }
    const std::string figures =
        mbps(rate) + " with one more connection against " + mbps(whole.aloneRate) + " alone";
    if (rate >= 1.5 * whole.aloneRate) {
        Split(figures);
        return;
    }
    Keep(figures);
    whole.again = now + window * 4 * (1 << std::min(whole.waits++, 4));
}

bool SegmentedDownload::OnWholeBody(Connection& connection, const char* data, std::size_t size)
{
    Whole& whole = *m_whole;
    m_context.result.bytesReceived += size;
    while (size > 0 && whole.at < m_plan.Size()) {
        const RangePlan::Range& range = m_plan.Containing(whole.at);
        if (whole.at < range.Next()) {
            const std::size_t skip =
                static_cast<std::size_t>(std::min<std::uint64_t>(size, range.Next() - whole.at));
            whole.at += skip;
            data += skip;
            size -= skip;
            continue;
        }
        if (range.owner != connection.index) {
            // Another connection's range (the probe's), or one given back: the answer brings
            // those bytes anyway, so it takes them over; the other stops at its next bytes.
            if (range.owner >= 0 && whole.phase == Whole::Phase::Probe) {
                whole.phase = Whole::Phase::Kept;  // the probe ends on its own; see OnBody
                m_context.Log(
                    "one answer runs whole for the proxy to keep: it reached the bytes "
                    "of the connection beside it");
            }
            m_plan.Claim(range.begin, connection.index);
            connection.range = range.begin;
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, range.Left()));
        if (!m_file.WriteAt(whole.at, data, n)) {
            SetState(connection, State::WriteFailed);
            return false;
        }
        m_plan.Advance(range.begin, n);
        connection.sinceFailure += n;
        whole.at += n;
        data += n;
        size -= n;
    }
    return true;
}

}  // namespace download
