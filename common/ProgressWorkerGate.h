// The gate through which a worker thread moves a widget's position (the download worker and the
// progress bar): a call is applied on the widget's thread while the caller waits, and returns
// false at once when the gate is closed, so a worker never blocks on a widget that is gone and
// the widget's owner never waits for a worker that waits for it.
#pragma once

#include <functional>
#include <memory>

class QObject;

// A handle a worker may keep after the widget is gone: it shares the gate, not the widget, so
// a late call finds the gate closed and returns false.
class ProgressWorkerLink
{
public:
    ProgressWorkerLink() = default;
    bool SetPos(int pos) const;  // applied on the widget's thread; false when empty or closed

private:
    friend class ProgressWorkerGate;
    struct State;
    explicit ProgressWorkerLink(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    std::shared_ptr<State> m_state;
};

class ProgressWorkerGate
{
public:
    // `apply` runs on `target`'s thread while the gate is open.
    ProgressWorkerGate(QObject* target, std::function<void(int)> apply);
    ~ProgressWorkerGate();  // closes the gate
    ProgressWorkerGate(const ProgressWorkerGate&) = delete;
    ProgressWorkerGate& operator=(const ProgressWorkerGate&) = delete;

    // Wakes every waiting worker (they return false) and refuses later calls. The owner calls
    // it before it waits for the worker to end, so neither side waits for the other.
    void Close();
    int Waiting() const;  // workers waiting in SetPos right now (diagnostics, tests)

    ProgressWorkerLink Link() const { return ProgressWorkerLink(m_state); }

private:
    std::shared_ptr<ProgressWorkerLink::State> m_state;
};
