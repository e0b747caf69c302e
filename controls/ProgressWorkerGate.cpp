#include "controls/ProgressWorkerGate.h"

#include <QObject>
#include <QThread>
#include <condition_variable>
#include <mutex>

#include "common/ThreadHandOff.h"

// Shared by the gate and every link. `target` and `apply` are usable while `open` is true; all
// three change only under `mutex`, so a worker holding the mutex may post to the target.
struct ProgressWorkerLink::State
{
    std::mutex mutex;
    std::condition_variable applied;
    bool open = true;
    QObject* target = nullptr;
    std::function<void(int)> apply;
    int waiting = 0;
};

ProgressWorkerGate::ProgressWorkerGate(QObject* target, std::function<void(int)> apply)
    : m_state(std::make_shared<ProgressWorkerLink::State>())
{
    m_state->target = target;
    m_state->apply = std::move(apply);
}

ProgressWorkerGate::~ProgressWorkerGate()
{
    Close();
}

void ProgressWorkerGate::Close()
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->open = false;
        m_state->target = nullptr;
    }
    m_state->applied.notify_all();
}

int ProgressWorkerGate::Waiting() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->waiting;
}

bool ProgressWorkerLink::SetPos(int pos) const
{
    if (!m_state)
        return false;
    const std::shared_ptr<State> state = m_state;
    std::unique_lock lock(state->mutex);
    if (!state->open)
        return false;
    QObject* target = state->target;
    if (QThread::currentThread() == target->thread()) {
        const std::function<void(int)> apply = state->apply;
        lock.unlock();
        apply(pos);
        return true;
    }
    // The call is done when the target's thread has applied it; the flag lives with the call
    // so a call posted to a target that is then destroyed leaves nothing dangling.
    auto done = std::make_shared<bool>(false);
    InvokeQueued(target, [state, done, pos] {
        std::function<void(int)> apply;
        {
            std::lock_guard guard(state->mutex);
            if (state->open)
                apply = state->apply;
        }
        if (apply)
            apply(pos);
        {
            std::lock_guard guard(state->mutex);
            *done = true;
        }
        state->applied.notify_all();
    });
    ++state->waiting;
    state->applied.wait(lock, [&] { return *done || !state->open; });
    --state->waiting;
    return *done;
}
