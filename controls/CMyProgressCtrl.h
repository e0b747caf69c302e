// The download progress bar: the standard range/position model drawn from two pictures.
#pragma once

#include <QWidget>

#include "controls/ProgressWorkerGate.h"

class CMyProgressCtrl : public QWidget
{
    Q_OBJECT
public:
    explicit CMyProgressCtrl(int id, QWidget* parent = nullptr);
    ~CMyProgressCtrl() override;

    // The position always lies inside the range, as with the standard control: SetRange pulls
    // it in, SetPos clamps.
    void SetRange(int lower, int upper);          // PBM_SETRANGE
    void GetRange(int& lower, int& upper) const;  // PBM_GETRANGE
    int GetPos() const;                           // PBM_GETPOS
    int SetPos(int pos);                          // PBM_SETPOS, returns the previous position
    void SetImages(unsigned barImageId, unsigned backImageId, const char* imageType);

    // Width of the bar for the current range and position in a client `width` pixels wide;
    // 0 for an empty range (upper <= lower).
    int FilledWidth(int width) const;

    // PBM_SETPOS from another thread: applied on the GUI thread while the caller waits.
    // Returns false at once, without waiting, once the bar is being destroyed (or when
    // CancelPendingCalls was called), so a worker never blocks on a window that is gone.
    // Called on the GUI thread itself it applies the position directly.
    bool SetPosFromWorker(int pos);
    // Wakes every waiting worker (they return false) and refuses later calls. The owner calls
    // it before it waits for the worker to end, so neither side waits for the other.
    void CancelPendingCalls() { m_gate.Close(); }
    // How many workers wait in SetPosFromWorker right now (diagnostics, tests).
    int WaitingWorkers() const { return m_gate.Waiting(); }

    // A handle a worker may keep and use after the bar is gone (see ProgressWorkerGate.h).
    using WorkerLink = ProgressWorkerLink;
    WorkerLink GetWorkerLink() const { return m_gate.Link(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    // The bar takes its presses, like every control that takes mouse input: a press on it
    // does not drag the window.
    void mousePressEvent(QMouseEvent* event) override;

private:
    int m_nLower = 0, m_nUpper = 100, m_nPos = 0;
    unsigned m_nBarImageId = 0, m_nBackImageId = 0;
    char m_szImageType[260] = {};
    ProgressWorkerGate m_gate{this, [this](int pos) { SetPos(pos); }};
};
