#include "install/CHttpFileObject.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "common/PlainMessageBox.h"
#include "common/ThreadHandOff.h"
#include "controls/CMyProgressCtrl.h"
#include "platform/Platform.h"
#include "platform/ProxyResolver.h"
#include "platform/RunLog.h"
#include "service/ProxySource.h"

// Between the worker, the owner's thread and the failure box on the GUI thread.
struct CHttpFileObject::Shared
{
    // The download's one stop signal: set by Abandon, or by the worker when the bar is gone.
    base::CancelToken cancel;
    std::mutex mutex;
    std::condition_variable condition;  // wakes a wait for the box
    bool boxClosed = false;
    QObject* window = nullptr;            // the outcome's receiver; cleared by Abandon
    CMyProgressCtrl* progress = nullptr;  // the box's owner; cleared by Abandon
    QPointer<QMessageBox> box;            // GUI thread only: the open failure box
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

// The engine's progress as the bar's percentage: one blocking call per new percentage, none
// while the size is unknown. A bar that is gone stops the download.
class CHttpFileObject::BarProgress : public download::ProgressSink
{
public:
    explicit BarProgress(CHttpFileObject& owner) : m_owner(owner) {}

    bool Progress(std::uint64_t done, std::uint64_t total) override
    {
        if (total == 0 || !m_owner.m_bHasProgress)
            return true;
        const double percent = static_cast<double>(done) / static_cast<double>(total) * 100.0;
        const int pos = std::clamp(static_cast<int>(percent), 0, 100);
        if (pos == m_nLastPos)
            return true;
        m_nLastPos = pos;
        return m_owner.m_progressLink.SetPos(pos);
    }

private:
    CHttpFileObject& m_owner;
    int m_nLastPos = -1;  // the last percentage sent to the bar
};

CHttpFileObject::CHttpFileObject()
    : m_strKeptFolder(DefaultKeptFolder().value_or("")),
      m_pReceiver(new Receiver(this)),
      m_pShared(std::make_shared<Shared>())
{
    // The product's budget, from the build's configuration.
    m_tuning.attempts = VANTORA_DOWNLOAD_ATTEMPTS;
    m_tuning.connections = VANTORA_DOWNLOAD_CONNECTIONS;
    m_pReceiver->moveToThread(this);
}

std::optional<std::string> CHttpFileObject::DefaultKeptFolder()
{
    const auto cache = platform::UserCacheFolder();
    if (!cache)
        return std::nullopt;
    return *cache + "/vantora-online-installer";
}

CHttpFileObject::~CHttpFileObject()
{
    HandOffAcquire(this);
    delete m_pReceiver;  // only left when the thread never ran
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

bool CHttpFileObject::Init(download::Payload payload)
{
    m_payload = std::move(payload);
    return download::Library::Ready();
}

void CHttpFileObject::StartDownload(std::string filePath)
{
    m_strFilePath = std::move(filePath);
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
    // A transfer or a retry wait ends at its next step.
    m_pShared->cancel.Cancel();
    // A worker waiting in a progress call returns at once.
    CMyProgressCtrl* progress = m_hProgressWnd;
    if (progress)
        progress->CancelPendingCalls();
    m_hProgressWnd = nullptr;
    {
        std::lock_guard lock(m_pShared->mutex);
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
    exit(0);
}

bool CHttpFileObject::DoDownload()
{
    download::Result result;
    if (!download::Library::Ready()) {
        result.cause = "the transfer could not be set up";
        result.host = "(none)";
    } else {
        download::Request request;
        request.payload = m_payload;
        request.targetPath = m_strFilePath;
        request.keptFolder = m_strKeptFolder;
        request.tuning = m_tuning;
        // The engine's requests, answers and free-space figures go to the run log.
        if (!request.tuning.log)
            request.tuning.log = [](const std::string& line) {
                platform::RunLog::Note("download", line);
            };
        std::string addresses;
        for (const std::string& address : m_payload.Addresses())
            addresses += (addresses.empty() ? "" : ", ") + address;
        platform::RunLog::Note(
            "download",
            "from " + addresses +
                (m_payload.size ? "; size " + std::to_string(*m_payload.size) : "") +
                (m_payload.sha256 ? "; sha256 " + *m_payload.sha256 : "") + "; to " +
                m_strFilePath + "; connections " + std::to_string(m_tuning.connections) +
                ", attempts " + std::to_string(m_tuning.attempts) +
                "; certificates: " + platform::SystemCertificates().source + "; proxy: " +
                ProxySource(m_payload.url,
                            platform::ProxyResolver::Instance().Resolve(m_payload.url)));
        BarProgress progress(*this);
        result = download::Run(request, progress, m_pShared->cancel);
    }
    if (result.outcome == download::Result::Outcome::Complete) {
        platform::RunLog::Note("download",
                               "complete: " + std::to_string(result.bytesReceived) +
                                   " bytes received; attempts: " + std::to_string(result.attempts) +
                                   "; connections: " + std::to_string(result.connections));
        return true;
    }
    if (result.outcome == download::Result::Outcome::Failed && !m_pShared->cancel.IsCancelled()) {
        // One line for standard error, the user's details and the log; the details name the
        // log, for whoever has no terminal to read standard error in.
        const std::string line = result.FailureLine();
        const std::string log = platform::RunLog::ProcessPath();
        platform::RunLog::Note("download", line);
        std::fprintf(stderr, "%s; run log: %s\n", line.c_str(), log.empty() ? "none" : log.c_str());
        ShowFailureBox(log.empty() ? line : line + "\nrun log: " + log);
        return false;
    }
    platform::RunLog::Note("download", "abandoned");
    return false;
}

void CHttpFileObject::ShowFailureBox(const std::string& detail)
{
    const std::shared_ptr<Shared> shared = m_pShared;
    std::unique_lock lock(shared->mutex);
    if (shared->cancel.IsCancelled())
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
            if (shared->cancel.IsCancelled()) {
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
    shared->condition.wait(lock,
                           [&shared] { return shared->boxClosed || shared->cancel.IsCancelled(); });
}

void CHttpFileObject::PostOutcome(unsigned message, WPARAM wParam)
{
    std::lock_guard lock(m_pShared->mutex);
    if (!m_pShared->cancel.IsCancelled() && m_pShared->window)
        CWindowMessage::Post(m_pShared->window, message, wParam);
}
