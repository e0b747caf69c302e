#include "CHttpFileObject.h"

#include <sys/statvfs.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>

#include "CInstallerFile.h"
#include "CMyProgressCtrl.h"
#include "DownloadPolicy.h"
#include "OverlappedSha256.h"
#include "PlainMessageBox.h"
#include "ThreadHandOff.h"

namespace {

constexpr long kBufferSize = 512 * 1024;  // large reads: the download keeps pace with curl(1)
// A transfer that moves less than one byte per second for a minute has stalled.
constexpr long kStallBytesPerSecond = 1;
constexpr long kStallSeconds = 60;
// A server that takes the connection and never finishes the handshake must not hold an attempt
// for libcurl's default five minutes.
constexpr std::chrono::milliseconds kConnectTimeout = std::chrono::seconds(30);

bool StartsWithNoCase(const std::string& text, const char* prefix)
{
    const std::size_t n = std::strlen(prefix);
    return text.size() >= n && strncasecmp(text.data(), prefix, n) == 0;
}

std::string Trimmed(std::string text)
{
    const auto begin = text.find_first_not_of(" \t");
    const auto end = text.find_last_not_of(" \t\r\n");
    return begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
}

std::optional<std::uint64_t> FileSystemFreeSpace(const std::string& folder)
{
    struct statvfs info
    {
    };
    if (statvfs(folder.c_str(), &info) != 0)
        return std::nullopt;  // unknown: the write itself will tell
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

}  // namespace

// Between the worker, the owner's thread and the failure box on the GUI thread.
struct CHttpFileObject::Shared
{
    std::mutex mutex;
    std::condition_variable condition;  // wakes a retry wait or a wait for the box
    bool abandoned = false;
    bool boxClosed = false;
    QObject* window = nullptr;            // the outcome's receiver; cleared by Abandon
    CMyProgressCtrl* progress = nullptr;  // the box's owner; cleared by Abandon
    QPointer<QMessageBox> box;            // GUI thread only: the open failure box
};

// One request and what its answer said.
struct CHttpFileObject::Attempt
{
    bool ranged = false;  // sent "Range: bytes=<offset>-" with If-Range
    std::uint64_t offset = 0;
    long status = 0;
    bool headersDone = false;
    bool writing = false;  // the body belongs in the file
    std::optional<std::uint64_t> contentLength;
    std::optional<std::string> contentRange;
    std::string etag, lastModified, retryAfter;
    std::optional<AttemptEnd> end;  // decided by a callback, which then stopped the transfer
    std::string cause;
    char error[CURL_ERROR_SIZE] = {};
};

// Takes the worker's thread messages on the worker thread.
class CHttpFileObject::Receiver : public QObject
{
public:
    explicit Receiver(CHttpFileObject* owner) : m_pOwner(owner) {}

    bool event(QEvent* event) override
    {
        if (const auto* message = CWindowMessage::From(event)) {
            if (message->m_nMessage == WM_DOWNLOAD_START)
                m_pOwner->OnDownloadStart(message->m_wParam, message->m_lParam);
            return true;
        }
        return QObject::event(event);
    }

private:
    CHttpFileObject* m_pOwner;
};

CHttpFileObject::CHttpFileObject()
    : m_pReceiver(new Receiver(this)), m_pShared(std::make_shared<Shared>())
{
    m_pReceiver->moveToThread(this);
}

CHttpFileObject::~CHttpFileObject()
{
    HandOffAcquire(this);
    delete m_pReceiver;  // only left when the thread never ran
    EndCurl();
}

CHttpFileObject* CHttpFileObject::BeginThread()
{
    auto* worker = new CHttpFileObject;
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();
    if (!worker->isRunning()) {
        delete worker;
        return nullptr;
    }
    return worker;
}

void CHttpFileObject::run()
{
    exec();
    delete m_pReceiver;
    m_pReceiver = nullptr;
    HandOffRelease(this);  // the object is deleted on the owner's thread once this ends
}

bool CHttpFileObject::Init(std::string url)
{
    m_strUrl = std::move(url);
    m_nCurlCode = curl_global_init(CURL_GLOBAL_ALL);
    if (m_nCurlCode != CURLE_OK) {
        curl_global_cleanup();
        return false;
    }
    m_bGlobalInit = true;
    m_pCurl.reset(curl_easy_init());
    if (!m_pCurl) {
        EndCurl();
        return false;
    }
    m_nCurlCode = curl_easy_setopt(m_pCurl.get(), CURLOPT_WRITEFUNCTION, &WriteCallback);
    return m_nCurlCode == CURLE_OK;
}

void CHttpFileObject::StartDownload(std::string filePath)
{
    CURL* curl = m_pCurl.get();
    m_nCurlCode = curl_easy_setopt(curl, CURLOPT_URL, m_strUrl.c_str());
    m_strFilePath = std::move(filePath);
    m_pFile = std::make_unique<CInstallerFile>(m_strFilePath);
    m_nCurlCode = curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    m_bHasProgress = m_hProgressWnd != nullptr;
    if (m_hProgressWnd)
        m_progressLink = m_hProgressWnd->GetWorkerLink();
    {
        std::lock_guard lock(m_pShared->mutex);
        m_pShared->progress = m_hProgressWnd;
        m_pShared->window = m_hProgressWnd ? m_hProgressWnd->parentWidget() : nullptr;
    }
    CWindowMessage::Post(m_pReceiver, WM_DOWNLOAD_START);
}

void CHttpFileObject::Abandon(int waitMs)
{
    m_bAbort = true;
    // A worker waiting in a progress call returns at once.
    CMyProgressCtrl* progress = m_hProgressWnd;
    if (progress)
        progress->CancelPendingCalls();
    m_hProgressWnd = nullptr;
    {
        std::lock_guard lock(m_pShared->mutex);
        m_pShared->abandoned = true;
        m_pShared->progress = nullptr;
        m_pShared->window = nullptr;
    }
    m_pShared->condition.notify_all();
    // A failure box still open goes with the window; its nested loop then unwinds.
    if (QMessageBox* box = m_pShared->box.data())
        box->done(QMessageBox::Ok);
    quit();  // a worker that never got its start message just ends its loop
    wait(QDeadlineTimer(waitMs));
}

void CHttpFileObject::OnDownloadStart(WPARAM, LPARAM)
{
    const bool ok = DoDownload();
    if (ok)
        PostOutcome(WM_DOWNLOAD_FINISHED, 0);
    else
        PostOutcome(WM_INSTALLER_ERROR, 5);
    m_pFile.reset();
    exit(0);
}

bool CHttpFileObject::DoDownload()
{
    CURL* curl = m_pCurl.get();
    if (!curl || m_bAbort || !m_pFile) {
        EndCurl();
        if (!m_bAbort)
            ReportFailure("the transfer could not be set up", 0);
        return false;
    }
    if (!m_pFile->Open()) {
        EndCurl();
        ReportFailure("cannot create the file in " + m_pFile->Folder(), 0);
        return false;
    }

    const auto run = [&](auto&& step) {
        if (m_nCurlCode == CURLE_OK)
            m_nCurlCode = step();
    };
    m_nCurlCode = CURLE_OK;
    run([&] { return curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L); });
    run([&] { return curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https"); });
    run([&] { return curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"); });
    run([&] { return curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kBufferSize); });
    run([&] { return curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kStallBytesPerSecond); });
    run([&] { return curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kStallSeconds); });
    run([&] {
        const auto timeout =
            m_tuning.connectTimeout.count() > 0 ? m_tuning.connectTimeout : kConnectTimeout;
        return curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                                static_cast<long>(timeout.count()));
    });
    // Behind a proxy the tunnel's own "200 Connection established" is not the server's answer.
    run([&] { return curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L); });
    run([&] { return curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &HeaderCallback); });
    run([&] { return curl_easy_setopt(curl, CURLOPT_HEADERDATA, this); });
    run([&] { return curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L); });
    run([&] { return curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &ProgressCallback); });
    run([&] { return curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this); });
    if (m_strExpectedSha256) {
        m_pDigest = std::make_unique<OverlappedSha256>();
        if (!m_pDigest->Reset())
            m_nCurlCode = CURLE_OUT_OF_MEMORY;
    }

    std::string cause;
    bool ok = false;
    bool abandoned = false;
    int made = 0;
    if (m_nCurlCode != CURLE_OK) {
        cause = curl_easy_strerror(static_cast<CURLcode>(m_nCurlCode));
    } else if (const auto free = m_tuning.freeSpace ? m_tuning.freeSpace(m_pFile->Folder())
                                                    : FileSystemFreeSpace(m_pFile->Folder());
               m_nExpectedSize && free && *free < *m_nExpectedSize) {
        cause = "not enough free space in " + m_pFile->Folder() + ": " + std::to_string(*free) +
                " bytes free, " + std::to_string(*m_nExpectedSize) + " needed";
    } else {
        const int attempts = std::max(1, m_tuning.attempts);
        std::mt19937 random(std::random_device{}());
        std::uniform_real_distribution<double> spread(-1.0, 1.0);
        int waits = 0;
        for (;;) {
            ++made;
            Attempt attempt;
            AttemptEnd end = RunAttempt(attempt);
            cause = attempt.cause;
            if (end == AttemptEnd::Complete) {
                if (DigestMatches()) {
                    ok = m_pFile->Commit();
                    if (!ok)
                        cause = "cannot move the file to " + m_strFilePath;
                    break;
                }
                end = AttemptEnd::Mismatch;
                cause = "SHA-256 mismatch, expected " + *m_strExpectedSha256;
            }
            if (end == AttemptEnd::Abandoned || m_bAbort) {
                abandoned = true;
                break;
            }
            if (end == AttemptEnd::Final || made >= attempts)
                break;
            if (end == AttemptEnd::Mismatch) {
                if (m_bFreshUsed)
                    break;
                m_bFreshUsed = true;
                m_strValidator.clear();  // what the server sent before is not to be trusted
                m_nFirstLength = 0;
            } else if (end == AttemptEnd::RestartOnce) {
                m_bRestartUsed = true;
            } else {
                const double jitter = m_tuning.jitter ? m_tuning.jitter() : spread(random);
                const auto planned =
                    RetryWait(++waits, jitter, ParseRetryAfter(attempt.retryAfter));
                if (!WaitBeforeRetry(m_tuning.wait ? m_tuning.wait(planned) : planned)) {
                    abandoned = true;
                    break;
                }
                continue;  // resumes where it can
            }
            if (!StartOver()) {
                cause = "cannot write " + m_pFile->Folder();
                break;
            }
        }
    }
    if (!ok)
        m_pFile->Discard();
    EndCurl();
    if (!ok && !abandoned && !m_bAbort)
        ReportFailure(cause, made);
    return ok;
}

CHttpFileObject::AttemptEnd CHttpFileObject::RunAttempt(Attempt& attempt)
{
    CURL* curl = m_pCurl.get();
    // A resume needs a validator and the first answer's length; without them start again.
    attempt.ranged = m_nOffset > 0 && !m_strValidator.empty() && m_nFirstLength > 0 &&
                     m_nOffset < m_nFirstLength;
    if (!attempt.ranged && m_nOffset > 0 && !StartOver()) {
        attempt.cause = "cannot write " + m_pFile->Folder();
        return AttemptEnd::Final;
    }
    attempt.offset = m_nOffset;

    struct SlistCleanup
    {
        void operator()(curl_slist* list) const { curl_slist_free_all(list); }
    };
    std::unique_ptr<curl_slist, SlistCleanup> headers;
    const std::string range = std::to_string(m_nOffset) + "-";
    if (attempt.ranged) {
        headers.reset(curl_slist_append(nullptr, ("If-Range: " + m_strValidator).c_str()));
        curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
    } else {
        curl_easy_setopt(curl, CURLOPT_RANGE, nullptr);
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, attempt.error);

    m_pAttempt = &attempt;
    const CURLcode code = curl_easy_perform(curl);
    m_pAttempt = nullptr;
    m_nCurlCode = code;
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);

    if (m_bAbort)
        return AttemptEnd::Abandoned;
    if (attempt.end)
        return *attempt.end;
    // A proxy that refuses the tunnel (407, 403) says so once; asking again changes nothing.
    long connectStatus = 0;
    curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connectStatus);
    if (connectStatus >= 400 && connectStatus < 500) {
        attempt.cause = "the proxy refused the tunnel with HTTP " + std::to_string(connectStatus);
        return AttemptEnd::Final;
    }
    if (code != CURLE_OK) {
        attempt.cause = attempt.error[0] ? attempt.error : curl_easy_strerror(code);
        return ClassifyCurlCode(code) == FailureKind::Transient ? AttemptEnd::Transient
                                                                : AttemptEnd::Final;
    }
    // Nothing counts as downloaded unless the transfer's own final answer is the one that was
    // judged and written, and is a 200 or a 206.
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (!attempt.writing || (status != 200 && status != 206) || status != attempt.status) {
        attempt.cause = "HTTP " + std::to_string(status);
        return ClassifyHttpStatus(status) == FailureKind::Transient ? AttemptEnd::Transient
                                                                    : AttemptEnd::Final;
    }
    // A body without a length that ends early looks complete to libcurl; the size, or the
    // length the first answer announced, knows better.
    if (const auto bound = LengthBound(); bound && m_nOffset < *bound) {
        attempt.cause = "the transfer ended after " + std::to_string(m_nOffset) + " of " +
                        std::to_string(*bound) + " bytes";
        return AttemptEnd::Transient;
    }
    return AttemptEnd::Complete;
}

std::size_t CHttpFileObject::HeaderCallback(char* data, std::size_t size, std::size_t count,
                                            void* userdata)
{
    auto* self = static_cast<CHttpFileObject*>(userdata);
    Attempt* attempt = self->m_pAttempt;
    const std::size_t bytes = size * count;
    if (!attempt || self->m_bAbort)
        return 0;
    const std::string line(data, bytes);
    if (StartsWithNoCase(line, "HTTP/")) {
        // A new answer (after an interim 1xx): only the last one is the server's, so the head
        // is judged again from its status line.
        const auto space = line.find(' ');
        const long status = space == std::string::npos ? 0 : std::atol(line.c_str() + space + 1);
        attempt->status = status;
        attempt->headersDone = false;
        attempt->writing = false;
        attempt->contentLength.reset();
        attempt->contentRange.reset();
        attempt->etag.clear();
        attempt->lastModified.clear();
        attempt->retryAfter.clear();
        return bytes;
    }
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
        const std::string value = Trimmed(line.substr(colon + 1));
        if (StartsWithNoCase(line, "content-length:")) {
            char* end = nullptr;
            errno = 0;
            const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
            if (!value.empty() && *end == '\0' && errno == 0)
                attempt->contentLength = n;
        } else if (StartsWithNoCase(line, "content-range:")) {
            attempt->contentRange = value;
        } else if (StartsWithNoCase(line, "etag:")) {
            attempt->etag = value;
        } else if (StartsWithNoCase(line, "last-modified:")) {
            attempt->lastModified = value;
        } else if (StartsWithNoCase(line, "retry-after:")) {
            attempt->retryAfter = value;
        }
        return bytes;
    }
    if (Trimmed(line).empty() && attempt->status >= 200 && !attempt->headersDone) {
        attempt->headersDone = true;
        if (!self->OnHeadersEnd(*attempt))
            return 0;  // libcurl ends the transfer; attempt->end says why
    }
    return bytes;
}

// Decides, before any byte of the body, whether it goes into the file.
bool CHttpFileObject::OnHeadersEnd(Attempt& attempt)
{
    if (attempt.ranged && ClassifyHttpStatus(attempt.status) != FailureKind::Transient) {
        switch (DecideResume(attempt.status, attempt.contentRange, attempt.contentLength,
                             attempt.offset, m_nFirstLength, m_bRestartUsed)) {
            case ResumeAction::Append:
                attempt.writing = true;
                return true;
            case ResumeAction::Restart:
                if (!StartOver()) {
                    attempt.end = AttemptEnd::Final;
                    attempt.cause = "cannot write " + m_pFile->Folder();
                    return false;
                }
                break;  // a full answer: judged below like a first one
            case ResumeAction::RestartOnce:
                attempt.end = AttemptEnd::RestartOnce;
                attempt.cause = "HTTP " + std::to_string(attempt.status) +
                                " does not continue the file at byte " +
                                std::to_string(attempt.offset);
                return false;
            case ResumeAction::Fail:
                attempt.end = AttemptEnd::Final;
                attempt.cause = "HTTP " + std::to_string(attempt.status) +
                                " does not continue the file at byte " +
                                std::to_string(attempt.offset);
                return false;
        }
    }
    if (attempt.status != 200)
        return true;  // not for the file: judged by its status once it is over
    if (m_nExpectedSize && attempt.contentLength && *attempt.contentLength != *m_nExpectedSize) {
        attempt.end = AttemptEnd::Mismatch;
        attempt.cause = "Content-Length " + std::to_string(*attempt.contentLength) +
                        " differs from the expected size " + std::to_string(*m_nExpectedSize);
        return false;
    }
    // The first full answer: what a later Range request must continue. Without a length of its
    // own it is as long as the version reply said.
    m_nFirstLength = attempt.contentLength.value_or(m_nExpectedSize.value_or(0));
    // A strong ETag, else the date; but beside a weak ETag the date is no validator for
    // If-Range (the server may change the bytes within the same second), so no resume.
    const bool hasEtag = !attempt.etag.empty();
    const bool strongEtag = hasEtag && !StartsWithNoCase(attempt.etag, "W/");
    m_strValidator = strongEtag ? attempt.etag : hasEtag ? std::string() : attempt.lastModified;
    attempt.writing = true;
    return true;
}

std::optional<std::uint64_t> CHttpFileObject::LengthBound() const
{
    if (m_nExpectedSize)
        return m_nExpectedSize;
    if (m_nFirstLength > 0)
        return m_nFirstLength;
    return std::nullopt;
}

bool CHttpFileObject::StartOver()
{
    m_nOffset = 0;
    if (m_pDigest && !m_pDigest->Reset())
        return false;
    return m_pFile->Truncate();
}

bool CHttpFileObject::WaitBeforeRetry(std::chrono::milliseconds wait)
{
    std::unique_lock lock(m_pShared->mutex);
    m_pShared->condition.wait_for(lock, wait, [this] { return m_pShared->abandoned; });
    return !m_pShared->abandoned;
}

bool CHttpFileObject::DigestMatches()
{
    if (!m_strExpectedSha256)
        return true;
    // The digest is spent; a fresh attempt starts it again (StartOver).
    return m_pDigest && m_pDigest->Finish() == m_strExpectedSha256;
}

std::size_t CHttpFileObject::WriteCallback(char* data, std::size_t size, std::size_t count,
                                           void* userdata)
{
    auto* self = static_cast<CHttpFileObject*>(userdata);
    Attempt* attempt = self->m_pAttempt;
    const std::size_t bytes = size * count;
    if (self->m_bAbort || !attempt)
        return 0;  // libcurl ends the transfer with a write error
    if (!attempt->writing)
        return bytes;  // an error page: read and dropped
    if (const auto bound = self->LengthBound(); bound && self->m_nOffset + bytes > *bound) {
        attempt->end = AttemptEnd::Mismatch;
        attempt->cause = (self->m_nExpectedSize ? "more bytes than the expected size "
                                                : "more bytes than the first answer's length ") +
                         std::to_string(*bound);
        return 0;
    }
    self->m_nReceived += bytes;
    if (!self->m_pFile->Write(data, bytes)) {
        attempt->end = AttemptEnd::Final;
        attempt->cause =
            "cannot write the file in " + self->m_pFile->Folder() + ": " + std::strerror(errno);
        return 0;
    }
    if (self->m_pDigest)
        self->m_pDigest->Update(data, bytes);
    self->m_nOffset += bytes;
    return bytes;
}

int CHttpFileObject::ProgressCallback(void* userdata, curl_off_t, curl_off_t, curl_off_t,
                                      curl_off_t)
{
    auto* self = static_cast<CHttpFileObject*>(userdata);
    if (self->m_bAbort)
        return 1;
    self->ShowProgress();
    if (self->m_bAbort)
        return 1;  // the window is going away
    // Every byte of a known size is in while the server holds the connection open without
    // having said how long the body is: the digest decides, not the stall rule a minute later.
    if (Attempt* attempt = self->m_pAttempt; attempt && attempt->writing && !attempt->end &&
                                             self->m_nExpectedSize &&
                                             self->m_nOffset == *self->m_nExpectedSize) {
        attempt->end = AttemptEnd::Complete;
        return 1;
    }
    return 0;
}

void CHttpFileObject::ShowProgress()
{
    // Overall bytes against the whole payload; without a known size there is no percentage
    // and the bar stays where it is.
    const std::uint64_t total = m_nExpectedSize ? *m_nExpectedSize : m_nFirstLength;
    if (total == 0)
        return;
    const double percent = static_cast<double>(m_nOffset) / static_cast<double>(total) * 100.0;
    const int pos = std::clamp(static_cast<int>(percent), 0, 100);
    if (pos == m_nLastPos || !m_bHasProgress)
        return;
    m_nLastPos = pos;
    if (!m_progressLink.SetPos(pos))
        m_bAbort = true;
}

std::string CHttpFileObject::Host() const
{
    std::string host = "(none)";
    if (CURLU* url = curl_url()) {
        char* part = nullptr;
        if (curl_url_set(url, CURLUPART_URL, m_strUrl.c_str(), 0) == CURLUE_OK &&
            curl_url_get(url, CURLUPART_HOST, &part, 0) == CURLUE_OK && part)
            host = part;
        curl_free(part);
        curl_url_cleanup(url);
    }
    return host;
}

void CHttpFileObject::ReportFailure(const std::string& cause, int attempts)
{
    // One line for the user's details and for the log: cause, host, bytes, attempts.
    const std::string line = "download failed: " + cause + "; host: " + Host() +
                             "; bytes received: " + std::to_string(m_nReceived) +
                             "; attempts: " + std::to_string(attempts);
    std::fprintf(stderr, "%s\n", line.c_str());
    ShowFailureBox(line);
}

void CHttpFileObject::ShowFailureBox(const std::string& detail)
{
    const std::shared_ptr<Shared> shared = m_pShared;
    std::unique_lock lock(shared->mutex);
    if (shared->abandoned)
        return;
    shared->boxClosed = false;
    QObject* context = shared->window ? shared->window : QCoreApplication::instance();
    if (!context)
        return;
    // The box runs on the GUI thread and may outlive this worker (the window can end while it
    // is open): it holds the shared state, never the worker.
    const QString text = QString::fromStdString(detail);
    InvokeQueued(context, [shared, text] {
        QWidget* owner = nullptr;
        {
            std::lock_guard guard(shared->mutex);
            if (shared->abandoned) {
                shared->boxClosed = true;
                shared->condition.notify_all();
                return;
            }
            owner = shared->progress;
        }
        // The window may end while the box is open and take the box with it.
        QPointer<QMessageBox> box =
            NewPlainMessageBox(QString::fromUtf8("网络中断！"), QMessageBox::Ok, owner);
        box->setDetailedText(text);
        shared->box = box;
        box->exec();
        delete box.data();
        {
            std::lock_guard guard(shared->mutex);
            shared->boxClosed = true;
        }
        shared->condition.notify_all();
    });
    shared->condition.wait(lock, [&shared] { return shared->boxClosed || shared->abandoned; });
}

void CHttpFileObject::PostOutcome(unsigned message, WPARAM wParam)
{
    std::lock_guard lock(m_pShared->mutex);
    if (!m_pShared->abandoned && !m_bAbort && m_pShared->window)
        CWindowMessage::Post(m_pShared->window, message, wParam);
}

void CHttpFileObject::EndCurl()
{
    m_pCurl.reset();
    if (m_bGlobalInit) {
        m_bGlobalInit = false;
        curl_global_cleanup();
    }
}
