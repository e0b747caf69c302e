// The download worker: a thread with its own event loop that runs the download engine for the
// full installer, moves the bar while it runs, and posts the outcome to the window that owns the
// bar. The engine (download/) does the transfer, the retries, the checks and the private file;
// this class turns its progress into percentages and its result into the failure box and the
// messages. It deletes itself once its thread has ended.
#pragma once

#include <QThread>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/CWindowMessage.h"
#include "controls/ProgressWorkerGate.h"
#include "download/Download.h"

class CMyProgressCtrl;

class CHttpFileObject : public QThread
{
    Q_OBJECT
public:
    // Creates a worker and starts its thread, which then waits for its start message.
    // nullptr when the thread cannot be started.
    static CHttpFileObject* BeginThread();

    // Owner's thread: prepares the transfer of `url`; false when libcurl cannot be set up.
    bool Init(std::string url);
    // Owner's thread: hands the transfer, with the installer path, to the worker thread.
    void StartDownload(std::string filePath);

    // Owner's thread, when the window goes away: the transfer or a retry wait stops at once,
    // an open failure box closes, nothing more is shown or posted, no file is left, and the
    // thread ends. Waits for that at most `waitMs` milliseconds. Safe in every state, also
    // after the outcome was posted.
    void Abandon(int waitMs);

    // The progress bar: receives the percentages, owns the failure box, and its parent window
    // receives the outcome. Set by the owner before StartDownload.
    CMyProgressCtrl* m_hProgressWnd = nullptr;

    // What the version reply promised about the payload; an unset member is not checked.
    // Set by the owner before StartDownload.
    std::optional<std::uint64_t> m_nExpectedSize;
    std::optional<std::string> m_strExpectedSha256;  // 64 hex digits, lower case

    // The retry budget and the world's answers, replaceable before StartDownload (tests shorten
    // the waits and fake the free space). Called on the worker thread.
    using Tuning = download::Tuning;
    Tuning m_tuning;

    // Where a download that does not complete is kept for the next run: the user's cache
    // folder by default; empty keeps nothing. Set by the owner before StartDownload.
    std::string m_strKeptFolder;

protected:
    void run() override;
    void OnDownloadStart(WPARAM wParam, LPARAM lParam);
    bool DoDownload();

private:
    class Receiver;
    class BarProgress;
    struct Shared;

    CHttpFileObject();
    ~CHttpFileObject() override;

    void ShowFailureBox(const std::string& detail);
    void PostOutcome(unsigned message, WPARAM wParam);

    std::unique_ptr<download::Library> m_pLibrary;
    std::string m_strUrl;
    std::string m_strFilePath;
    Receiver* m_pReceiver = nullptr;  // lives in the worker thread; deleted when its loop ends
    // The worker reaches the bar only through this link: once the bar is gone or its calls
    // are cancelled, a call returns false at once instead of touching the widget.
    ProgressWorkerLink m_progressLink;
    bool m_bHasProgress = false;

    // What the worker shares with the owner's thread and with the failure box it asks the GUI
    // thread to show. Held by shared_ptr, so a box still open when the worker is gone touches
    // only this, never the worker.
    std::shared_ptr<Shared> m_pShared;
};
