// The one stop signal of a download: set once from any thread; every transfer callback and every
// wait of the download looks at it, so a cancel ends the download at its next step.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace base {

class CancelToken
{
public:
    void Cancel()
    {
        {
            std::lock_guard lock(m_mutex);
            m_bCancelled = true;
        }
        m_condition.notify_all();
    }
    bool IsCancelled() const { return m_bCancelled.load(); }
    // Waits `wait`; false when cancelled before or during it.
    bool WaitFor(std::chrono::milliseconds wait)
    {
        std::unique_lock lock(m_mutex);
        return !m_condition.wait_for(lock, wait, [this] { return m_bCancelled.load(); });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::atomic<bool> m_bCancelled{false};
};

}  // namespace base
