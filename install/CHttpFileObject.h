// The download worker: a thread with its own event loop that fetches the full installer over
// HTTP, streams it into a private file beside the installer path, moves the bar while it runs,
// and posts the outcome to the window that owns the bar. Transient failures are retried a
// bounded number of times, resuming with a Range request where the server allows it; a size and
// a SHA-256 from the version reply are checked before the file takes the installer's name. It
// deletes itself once its thread has ended.
#pragma once

#include <curl/curl.h>

#include <QThread>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "CWindowMessage.h"
#include "ProgressWorkerGate.h"

#ifndef VANTORA_DOWNLOAD_ATTEMPTS
#define VANTORA_DOWNLOAD_ATTEMPTS 6
#endif

class CInstallerFile;
class CMyProgressCtrl;
class OverlappedSha256;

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
    struct Tuning
    {
        int attempts = VANTORA_DOWNLOAD_ATTEMPTS;
        std::function<double()> jitter;  // in [-1, 1]; empty: random
        // The wait actually kept for a planned one; empty: the planned wait itself.
        std::function<std::chrono::milliseconds(std::chrono::milliseconds)> wait;
        // Bytes free for the file in `folder`; empty: the file system's answer.
        std::function<std::optional<std::uint64_t>(const std::string& folder)> freeSpace;
        // How long a connection, its proxy tunnel and its TLS handshake may take; 0: 30 s.
        std::chrono::milliseconds connectTimeout{0};
    };
    Tuning m_tuning;

protected:
    void run() override;
    void OnDownloadStart(WPARAM wParam, LPARAM lParam);
    bool DoDownload();
    static int ProgressCallback(void* userdata, curl_off_t total, curl_off_t now,
                                curl_off_t uploadTotal, curl_off_t uploadNow);

private:
    class Receiver;
    struct Shared;
    struct Attempt;
    struct CurlCleanup
    {
        void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
    };
    enum class AttemptEnd
    {
        Complete,     // every byte is in the file
        Transient,    // worth another attempt after a wait
        RestartOnce,  // the resumed answer did not fit: one fresh request at once
        Mismatch,     // wrong length or digest: one fresh request at once
        Final,        // the download has failed
        Abandoned,    // the window went away
    };

    CHttpFileObject();
    ~CHttpFileObject() override;

    static std::size_t WriteCallback(char* data, std::size_t size, std::size_t count,
                                     void* userdata);
    static std::size_t HeaderCallback(char* data, std::size_t size, std::size_t count,
                                      void* userdata);
    AttemptEnd RunAttempt(Attempt& attempt);
    bool OnHeadersEnd(Attempt& attempt);
    // What no answer may run past: the expected size, else the first full answer's length.
    std::optional<std::uint64_t> LengthBound() const;
    // Sends the bar a new percentage; a bar that is gone aborts the download.
    void ShowProgress();
    bool StartOver();
    bool WaitBeforeRetry(std::chrono::milliseconds wait);
    bool DigestMatches();
    std::string Host() const;
    void ReportFailure(const std::string& cause, int attempts);
    void ShowFailureBox(const std::string& detail);
    void PostOutcome(unsigned message, WPARAM wParam);
    void EndCurl();

    std::unique_ptr<CURL, CurlCleanup> m_pCurl;
    std::string m_strUrl;
    std::string m_strFilePath;
    int m_nCurlCode = 0;
    bool m_bGlobalInit = false;
    int m_nLastPos = -1;  // the last percentage sent to the bar
    std::unique_ptr<CInstallerFile> m_pFile;
    Receiver* m_pReceiver = nullptr;  // lives in the worker thread; deleted when its loop ends
    // The worker reaches the bar only through this link: once the bar is gone or its calls
    // are cancelled, a call returns false at once instead of touching the widget.
    ProgressWorkerLink m_progressLink;
    bool m_bHasProgress = false;

    // The download's state on the worker thread.
    // The SHA-256 of the file's bytes, hashed beside the transfer; only with an expected digest.
    std::unique_ptr<OverlappedSha256> m_pDigest;
    std::uint64_t m_nOffset = 0;       // bytes in the file
    std::uint64_t m_nReceived = 0;     // body bytes received over every attempt
    std::uint64_t m_nFirstLength = 0;  // the length the first full answer announced; 0: none
    std::string m_strValidator;        // its strong ETag, else its Last-Modified
    bool m_bRestartUsed = false;       // the one fresh request after an unfit resumed answer
    bool m_bFreshUsed = false;         // the one fresh request after a wrong length or digest
    Attempt* m_pAttempt = nullptr;     // the attempt the callbacks serve

    // What the worker shares with the owner's thread and with the failure box it asks the GUI
    // thread to show. Held by shared_ptr, so a box still open when the worker is gone touches
    // only this, never the worker.
    std::shared_ptr<Shared> m_pShared;
    std::atomic<bool> m_bAbort{false};
};
