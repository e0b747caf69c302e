// A download's progress sink that keeps every report, for checks on the bar's course; it can
// refuse to go on, or cancel the download as closing the window does, once enough is in.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/CancelToken.h"
#include "download/Download.h"

class ProgressLog : public download::ProgressSink
{
public:
    ProgressLog() = default;
    explicit ProgressLog(base::CancelToken& cancel) : m_pCancel(&cancel) {}

    bool Progress(std::uint64_t done, std::uint64_t total) override
    {
        reports.emplace_back(done, total);
        if (m_pCancel && cancelAt && done >= cancelAt)
            m_pCancel->Cancel();
        return !stopAt || done < stopAt;
    }

    // Whether no report showed fewer bytes than the one before.
    bool NeverWentBack() const
    {
        return std::is_sorted(reports.begin(), reports.end(),
                              [](const auto& a, const auto& b) { return a.first < b.first; });
    }

    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    std::uint64_t stopAt = 0;    // refuses from this many bytes on; 0: never
    std::uint64_t cancelAt = 0;  // cancels once this many bytes are in; 0: never

private:
    base::CancelToken* m_pCancel = nullptr;
};
