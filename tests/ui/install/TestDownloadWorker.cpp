// The download worker against a real loopback server, with a real progress bar in a window.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QPointer>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "common/CWindowMessage.h"
#include "controls/CMyProgressCtrl.h"
#include "download/KeptDownload.h"
#include "install/CHttpFileObject.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/MessageSink.h"
#include "tests/support/ModalWatcher.h"
#include "tests/support/Sha256Hex.h"
#include "tests/support/TestFiles.h"

namespace {

// Counts the calls that cross from the worker into the GUI thread to reach the bar.
class CallCounter : public QObject
{
public:
    // Counts MetaCall events that reach the bar since NewWindow last reset it to zero. Read by the
    // test thread only after the worker has ended.
    int calls = 0;

protected:
    // Queued calls posted from another thread arrive as QEvent::MetaCall, so each one the worker
    // sends to the bar is counted here. Returning false lets the event go on to the bar, so the
    // bar still moves.
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::MetaCall)
            ++calls;
        return false;
    }
};

// The waits the worker planned; the test keeps none of them.
struct WaitLog
{
    // Guards `planned`. The wait callback appends on the worker thread, and the test reads the
    // list on the GUI thread.
    std::mutex mutex;
    // One entry per retry wait the worker asked for, in order. The resilience cases compare them
    // against the 1, 2, 4, 8, 16 s schedule.
    std::vector<std::chrono::milliseconds> planned;
};

// Lists every entry, hidden and system ones included, so a leftover partial or dot-named file
// makes an "only Setup.run" or "empty" comparison fail.
QStringList Entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                  QDir::NoDotAndDotDot);
}

// A TCP listener on 127.0.0.1 that takes connections and then resets or closes each one after
// its first bytes (the TLS hello), or holds it without ever answering. Counts the connections.
class RawTcpServer
{
public:
    enum class Mode
    {
        ResetAfterHello,
        CloseAfterHello,
        Silent,
    };

    // The value-initialised address has port 0, so the kernel picks a free port and getsockname
    // reads it back. On any failure the constructor returns early with port 0 and no thread;
    // handshakes checks Port() > 0 before using it.
    explicit RawTcpServer(Mode mode) : m_mode(mode)
    {
        m_nListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(m_nListen, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(m_nListen, 16) != 0 ||
            getsockname(m_nListen, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_nPort = ntohs(address.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    // Setting the flag first lets Serve leave its loop within one 50 ms poll. Joining before
    // closing the held sockets means m_held is no longer touched by the serve thread when it is
    // walked.
    ~RawTcpServer()
    {
        m_bStopping = true;
        if (m_thread.joinable())
            m_thread.join();
        for (int fd : m_held)
            close(fd);
        close(m_nListen);
    }
    int Port() const { return m_nPort; }
    int Connections() const { return m_nConnections; }

private:
    // Runs on its own thread until m_bStopping is set, and handles one connection at a time. The
    // 50 ms poll timeout is what bounds how long the destructor's join can take.
    void Serve()
    {
        while (!m_bStopping) {
            pollfd ready{m_nListen, POLLIN, 0};
            if (poll(&ready, 1, 50) <= 0)
                continue;
            // A failed accept is skipped without being counted, so Connections() reports only
            // sockets actually taken.
            const int fd = accept4(m_nListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            ++m_nConnections;
            // Silent mode keeps the socket open and never reads or closes it. The client sees an
            // accepted connection but gets no reply to its hello, until the destructor closes it.
            if (m_mode == Mode::Silent) {
                m_held.push_back(fd);
                continue;
            }
            pollfd hello{fd, POLLIN, 0};
            char buffer[1024];
            // Waits up to 2 s for the client's first bytes and drains one buffer's worth; the
            // content is ignored, and so is the result of the read.
            if (poll(&hello, 1, 2000) > 0)
                (void)!read(fd, buffer, sizeof buffer);
            if (m_mode == Mode::ResetAfterHello) {
                const linger reset{1, 0};  // close with RST instead of FIN
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            }
            // With the zero linger set above, this close sends a reset. In CloseAfterHello it is
            // an orderly close.
            close(fd);
        }
    }

    Mode m_mode;
    int m_nListen = -1;
    int m_nPort = 0;
    // Atomic because it is incremented on the serve thread and read by the test thread while the
    // server runs.
    std::atomic<int> m_nConnections{0};
    std::atomic<bool> m_bStopping{false};
    // Sockets kept open in Silent mode; closed only in the destructor, after the join.
    std::vector<int> m_held;
    std::thread m_thread;
};

}  // namespace

// Qt Test runs each private slot as a case, with init before and cleanup after each one. The
// `_data` slots supply rows for the slot of the same name.
class TestDownloadWorker : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void outcomes_data();
    void outcomes();
    void resilience_data();
    void resilience();
    void handshakes_data();
    void handshakes();
    void endingDuringARetryWaitIsPrompt();
    void plantedLinkIsReplacedNotFollowed();
    void fileSizeLimitIsAFailure();
    void abandonMidTransferLeavesNothing();
    void abandonBeforeStartEndsTheThread();
    void closedWindowsDownloadGoesOnInTheNextRun();

private:
    // Starts a worker for `url` into `path`, with the payload's expected size and digest and
    // `attempts`, planned waits logged and not kept (unless `realWaits`); returns it watched
    // by a guard.
    QPointer<QObject> Start(const std::string& url, const std::string& path,
                            std::optional<std::uint64_t> size = std::nullopt,
                            std::optional<std::string> sha256 = std::nullopt,
                            int attempts = VANTORA_DOWNLOAD_ATTEMPTS,
                            std::optional<std::uint64_t> freeSpace = std::nullopt,
                            bool realWaits = false, std::chrono::milliseconds connectTimeout = {});
    // Blocks, with events processed, until the worker has deleted itself or 20 s have passed.
    void WaitForEnd(const QPointer<QObject>& guard);
    // A window with its bar, as each run of the installer has.
    void NewWindow();

    // Created once by the first init and kept for every case; only its hit counts are cleared
    // between cases.
    std::unique_ptr<LoopbackServer> m_server;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<MessageSink> m_window;
    CMyProgressCtrl* m_bar = nullptr;
    // A member, so it outlives every bar it is installed on. NewWindow installs it on each new
    // bar.
    CallCounter m_counter;
    std::shared_ptr<WaitLog> m_waits;
    std::string m_keptFolder;  // where Start's worker keeps a download; empty: nowhere
};

// Range 0 to 100 makes GetPos a percentage. Resetting `calls` here means a second window in one
// case counts only its own calls.
void TestDownloadWorker::NewWindow()
{
    m_window = std::make_unique<MessageSink>();
    m_bar = new CMyProgressCtrl(1010, m_window.get());
    m_bar->SetRange(0, 100);
    m_bar->SetPos(0);
    m_counter.calls = 0;
    m_bar->installEventFilter(&m_counter);
}

// Each case gets a fresh temporary folder and a fresh WaitLog. A worker still holding the previous
// log's shared pointer writes into that old log, not into this case's.
void TestDownloadWorker::init()
{
    if (!m_server)
        m_server = std::make_unique<LoopbackServer>();
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    NewWindow();
    m_waits = std::make_shared<WaitLog>();
    m_keptFolder.clear();  // each case starts from nothing kept
    m_server->ClearHits();
}

// The window goes before the folder. Destroying the QTemporaryDir removes the folder with whatever
// it still holds.
void TestDownloadWorker::cleanup()
{
    m_window.reset();
    m_dir.reset();
}

// Returns an empty pointer only when BeginThread gives no worker. Every field is set before Init
// and StartDownload, since the thread may read them once started. When Init returns false,
// StartDownload is skipped but the guard is still returned for the caller to wait on.
QPointer<QObject> TestDownloadWorker::Start(const std::string& url, const std::string& path,
                                            std::optional<std::uint64_t> size,
                                            std::optional<std::string> sha256, int attempts,
                                            std::optional<std::uint64_t> freeSpace, bool realWaits,
                                            std::chrono::milliseconds connectTimeout)
{
    CHttpFileObject* worker = CHttpFileObject::BeginThread();
    if (!worker)
        return {};
    QPointer<QObject> guard(worker);
    worker->m_hProgressWnd = m_bar;
    worker->m_nExpectedSize = size;
    worker->m_strExpectedSha256 = sha256;
    worker->m_strKeptFolder = m_keptFolder;
    worker->m_tuning.attempts = attempts;
    // Zero jitter makes the planned waits exact, so the tests can compare them to the millisecond.
    worker->m_tuning.jitter = [] { return 0.0; };
    if (!realWaits) {
        // Logs the wait the worker planned and returns 0 ms so no retry actually sleeps. The
        // lambda holds its own shared pointer to the log, so the log outlives this case if the
        // worker does.
        worker->m_tuning.wait = [log = m_waits](std::chrono::milliseconds planned) {
            std::lock_guard lock(log->mutex);
            log->planned.push_back(planned);
            return std::chrono::milliseconds(0);
        };
    }
    worker->m_tuning.connectTimeout = connectTimeout;
    // The free-space probe is replaced only when a value is given; otherwise the worker keeps its
    // own.
    if (freeSpace)
        worker->m_tuning.freeSpace = [freeSpace](const std::string&) { return freeSpace; };
    if (worker->Init(url))
        worker->StartDownload(path);
    return guard;
}

// QTRY polls with the event loop running, which also delivers the worker's queued messages to the
// window and the bar.
void TestDownloadWorker::WaitForEnd(const QPointer<QObject>& guard)
{
    // The worker deletes itself after its thread ended; everything it posted before has
    // been delivered by then.
    QTRY_VERIFY_WITH_TIMEOUT(guard.isNull(), 20000);
}

// finalPos is only compared in succeeding rows; the -1 in failing rows is never read.
void TestDownloadWorker::outcomes_data()
{
    QTest::addColumn<QString>("route");
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<int>("finalPos");

    QTest::newRow("200 with a length: the file lands, the bar reaches 100") << "ok" << true << 100;
    QTest::newRow("200 in small paced blocks: one call per percentage at most")
        << "paced" << true << 100;
    QTest::newRow("200 without a length: the file lands, the bar stays at 0")
        << "nolength" << true << 0;
    QTest::newRow("200 with an empty body: an empty file") << "empty" << true << 0;
    QTest::newRow("404 is a failure") << "404" << false << -1;
    QTest::newRow("302 is not followed and is a failure") << "302" << false << -1;
    QTest::newRow("connection dropped halfway is a failure") << "drophalf" << false << -1;
    QTest::newRow("no address is a failure") << "" << false << -1;
    QTest::newRow("another scheme is refused") << "file" << false << -1;
    QTest::newRow("unwritable folder is a failure") << "ok-unwritable" << false << -1;
}

// Each row starts one worker and checks the single message it leaves, the dialog shown, the file's
// content and mode, and what is left in the folder.
void TestDownloadWorker::outcomes()
{
    QFETCH(QString, route);
    QFETCH(bool, succeeds);
    QFETCH(int, finalPos);

    std::string folder = m_dir->path().toStdString();
    std::string url;
    // A real local file is written, so the refusal can only come from the scheme and not from a
    // missing source.
    if (route == "file") {
        const std::string source = folder + "/source";
        std::ofstream(source) << "local";
        url = "file://" + source;
    } else if (route == "ok-unwritable") {
        // A folder that even root cannot create files in.
        folder = m_dir->path().toStdString() + "/missing";
        url = m_server->Url("ok");
    } else if (!route.isEmpty()) {
        url = m_server->Url(route.toStdString());
    }
    // For "ok-unwritable" the path is inside a folder that was never created.
    const std::string path = folder + "/Setup.run";

    ModalWatcher watcher;
    const QPointer<QObject> guard = Start(url, path);
    QVERIFY(guard);
    WaitForEnd(guard);

    // Exactly one message is expected, whether the download succeeds or fails.
    QCOMPARE(m_window->messages.size(), 1);
    if (succeeds) {
        QCOMPARE(m_window->messages[0].first, WM_DOWNLOAD_FINISHED);
        QCOMPARE(watcher.seen.size(), 0);
        std::string expected = m_server->Payload();
        if (route == "empty")
            expected.clear();
        else if (route == "paced")
            expected.resize(m_server->PacedSize());
        QVERIFY(ReadFile(path) == expected);
        struct stat info;
        // lstat inspects the path itself rather than anything it might point to. The mode must be
        // exactly 0700 in its permission bits.
        QCOMPARE(lstat(path.c_str(), &info), 0);
        QCOMPARE(info.st_mode & 0777, 0700u);
        QCOMPARE(m_bar->GetPos(), finalPos);
        // One call per percentage from 0 to 100 gives at most 101.
        QVERIFY2(m_counter.calls <= 101, qPrintable(QString::number(m_counter.calls)));
        // With no length, or an empty body, no percentage can be computed, so not a single call
        // may reach the bar.
        if (route == "nolength" || route == "empty")
            QCOMPARE(m_counter.calls, 0);
        // Only the finished file may remain; no partial or temporary file is left beside it.
        QCOMPARE(Entries(m_dir->path()), QStringList{"Setup.run"});
    } else {
        QCOMPARE(m_window->messages[0].first, WM_INSTALLER_ERROR);
        QCOMPARE(m_window->messages[0].second, WPARAM(5));
        // Exactly one modal dialog, with that text, the application's display name as title, and
        // only an OK button.
        QCOMPARE(watcher.seen.size(), 1);
        QCOMPARE(watcher.seen[0].text, QString::fromUtf8("网络中断！"));
        QCOMPARE(watcher.seen[0].title, QGuiApplication::applicationDisplayName());
        QCOMPARE(watcher.seen[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QVERIFY(access(path.c_str(), F_OK) != 0);
        QStringList left = Entries(m_dir->path());
        // The "file" row wrote `source` itself, so it is removed before checking that nothing else
        // is left.
        left.removeAll("source");
        QCOMPARE(left, QStringList{});
    }
}

// The rows check that the worker passes expected size, digest, attempts and free space through,
// and how many GETs and waits come of them.
void TestDownloadWorker::resilience_data()
{
    QTest::addColumn<QString>("route");
    // The expected size: -1 none, -2 one byte short of the payload, else the payload's plus this.
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("sha256");  // -1 none, 0 the payload's, 1 another
    QTest::addColumn<int>("attempts");
    QTest::addColumn<qint64>("freeSpace");  // -1: the file system's answer
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<int>("hits");   // GETs the server saw
    QTest::addColumn<int>("waits");  // retry waits the worker planned (of 1 s each)
    QTest::addColumn<QString>("cause");
    QTest::addColumn<QString>("asked");  // each GET's "Range;If-Range" (LoopbackServer::Asked)

    // The full resume and retry table runs against the engine in the unit tier; these rows
    // check that the worker passes the expectations, the waits and the outcome through.
    const int drops = static_cast<int>(8 * 1024 * 1024 / LoopbackServer::kDropEvery) + 1;
    QTest::newRow("drop every 1 MiB with Range: resumes to a byte-identical file")
        << "flaky" << 0 << 0 << 20 << qint64(-1) << true << drops << drops - 1 << ""
        << "";
    QTest::newRow("503 twice with two attempts: fails naming the status")
        << "503twice" << 0 << 0 << 2 << qint64(-1) << false << 2 << 1 << "HTTP 503"
        << "";
    QTest::newRow("wrong hash: one fresh attempt, then fails")
        << "ok" << 0 << 1 << 6 << qint64(-1) << false << 2 << 0 << "SHA-256 mismatch"
        << "";
    QTest::newRow("not enough free space: fails before the transfer")
        << "ok" << 0 << 0 << 6 << qint64(1024) << false << 0 << 0 << "not enough free space"
        << "";
    // Integer half of 8 MiB + 17 bytes: (8388608 + 17) / 2 = 4194312. The second GET of the
    // badrange row must ask from there, with the ETag as If-Range.
    const QString half = QString::number((8 * 1024 * 1024 + 17) / 2);
    const QString etag = LoopbackServer::kEtag;
    QTest::newRow("a 206 that does not continue the file: one fresh request at once")
        << "badrange" << 0 << 0 << 6 << qint64(-1) << true << 3 << 1 << ""
        << "-;- | bytes=" + half + "-;" + etag + " | -;-";
    QTest::newRow("ranges honoured: the head, then two ranged requests at once")
        << "ranges" << 0 << 0 << 6 << qint64(-1) << true << 3 << 0 << ""
        << "";
    QTest::newRow("every byte of the size in, then the connection held: the digest decides")
        << "hold" << 0 << 0 << 6 << qint64(-1) << true << 1 << 0 << ""
        << "";
}

// Builds the row's expectations from the live payload, runs one worker, then checks the hits, the
// Range headers asked for, the waits, and the outcome.
void TestDownloadWorker::resilience()
{
    QFETCH(QString, route);
    QFETCH(int, size);
    QFETCH(int, sha256);
    QFETCH(int, attempts);
    QFETCH(qint64, freeSpace);
    QFETCH(bool, succeeds);
    QFETCH(int, hits);
    QFETCH(int, waits);
    QFETCH(QString, cause);
    QFETCH(QString, asked);

    const std::string& payload = m_server->Payload();
    std::optional<std::uint64_t> expectedSize;
    // size 0 gives exactly the payload's length, -2 one byte less, and -1 leaves no expectation.
    if (size >= 0)
        expectedSize = payload.size() + static_cast<std::uint64_t>(size);
    else if (size == -2)
        expectedSize = payload.size() - 1;
    std::optional<std::string> expectedSha;
    if (sha256 == 0)
        expectedSha = Sha256Hex(payload);
    else if (sha256 > 0)
        expectedSha = Sha256Hex(payload + "x");
    std::optional<std::uint64_t> free;
    // With -1 no value is passed, so the worker's own free-space probe is used.
    if (freeSpace >= 0)
        free = static_cast<std::uint64_t>(freeSpace);

    const std::string path = m_dir->path().toStdString() + "/Setup.run";
    ModalWatcher watcher;
    const QPointer<QObject> guard =
        Start(m_server->Url(route.toStdString()), path, expectedSize, expectedSha, attempts, free);
    QVERIFY(guard);
    WaitForEnd(guard);

    // Hits counts GETs for this route since init cleared them.
    QCOMPARE(m_server->Hits(route.toStdString()), hits);
    if (!asked.isEmpty())
        QCOMPARE(QString::fromStdString(m_server->Asked(route.toStdString())), asked);
    {
        std::lock_guard lock(m_waits->mutex);
        QCOMPARE(static_cast<int>(m_waits->planned.size()), waits);
        // Retry-After 1 for the 503s; the schedule with no jitter otherwise: 1, 2, 4, 8, 16 s.
        for (std::size_t k = 0; k < m_waits->planned.size(); ++k) {
            // For 503twice every wait is the server's 1 s Retry-After. Otherwise wait k is 1000 <<
            // min(k, 4): k = 0 gives 1000 ms, k = 3 gives 8000 ms, and k = 4 or more stays at
            // 16000 ms.
            const auto expected = route == "503twice"
                                      ? std::chrono::milliseconds(1000)
                                      : std::chrono::milliseconds(1000 << std::min<int>(k, 4));
            QCOMPARE(m_waits->planned[k].count(), expected.count());
        }
    }
    QCOMPARE(m_window->messages.size(), 1);
    if (succeeds) {
        QCOMPARE(m_window->messages[0].first, WM_DOWNLOAD_FINISHED);
        QCOMPARE(watcher.seen.size(), 0);
        QVERIFY2(ReadFile(path) == payload, "the file differs from the payload");
        QCOMPARE(Entries(m_dir->path()), QStringList{"Setup.run"});
        if (route == "flaky") {
            // A resume fetches only what is missing.
            QCOMPARE(m_server->Served(), static_cast<std::uint64_t>(payload.size()));
        } else if (route == "ranges") {
            // The first answer is stopped after its head; no range is fetched twice.
            QVERIFY(m_server->Served() <= payload.size() + 2 * LoopbackServer::kDropEvery);
        }
        if (route == "flaky" || route == "ranges")
            QCOMPARE(m_bar->GetPos(), 100);
    } else {
        QCOMPARE(m_window->messages[0].first, WM_INSTALLER_ERROR);
        QCOMPARE(m_window->messages[0].second, WPARAM(5));
        QCOMPARE(watcher.seen.size(), 1);
        QCOMPARE(watcher.seen[0].text, QString::fromUtf8("网络中断！"));
        const QString detail = watcher.seen[0].detail;
        QVERIFY2(detail.contains(cause), qPrintable(detail));
        QVERIFY2(detail.contains("host: 127.0.0.1"), qPrintable(detail));
        // The attempt count in the detail must equal the GETs the server saw.
        QVERIFY2(detail.contains(QString("attempts: %1; connections: 1").arg(hits)),
                 qPrintable(detail));
        QVERIFY2(detail.contains("bytes received: "), qPrintable(detail));
        // With zero hits nothing was fetched, so the count reported must be zero.
        if (hits == 0 || route == "404" || cause.contains("differs"))
            QVERIFY2(detail.contains("bytes received: 0;"), qPrintable(detail));
        QCOMPARE(Entries(m_dir->path()), QStringList{});
    }
}

// Three attempts per row mean two retry waits between them.
void TestDownloadWorker::handshakes_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("cause");
    QTest::addColumn<int>("waits");

    // Three attempts each; the connect limit is shortened to 300 ms for the test.
    QTest::newRow("a reset during the TLS handshake is retried like any lost connection")
        << int(RawTcpServer::Mode::ResetAfterHello) << "reset" << 2;
    QTest::newRow("a connection closed during the TLS handshake is retried too")
        << int(RawTcpServer::Mode::CloseAfterHello) << "SSL" << 2;
    QTest::newRow("a server that never answers the hello: each attempt ends at the connect limit")
        << int(RawTcpServer::Mode::Silent) << "timeout" << 2;
}

void TestDownloadWorker::handshakes()
{
    QFETCH(int, mode);
    QFETCH(QString, cause);
    QFETCH(int, waits);

    // Lives only for this case; its destructor stops the thread and closes any held socket.
    RawTcpServer server(static_cast<RawTcpServer::Mode>(mode));
    QVERIFY(server.Port() > 0);
    // An https address on a server that never speaks TLS, so every attempt fails during the
    // handshake.
    const std::string url = "https://127.0.0.1:" + std::to_string(server.Port()) + "/Setup.run";
    const std::string path = m_dir->path().toStdString() + "/Setup.run";
    ModalWatcher watcher;
    // Real waits stay off, so the retries are logged and return at once. The 300 ms connect limit
    // keeps the Silent row short.
    const QPointer<QObject> guard = Start(url, path, std::nullopt, std::nullopt, 3, std::nullopt,
                                          false, std::chrono::milliseconds(300));
    QVERIFY(guard);
    WaitForEnd(guard);

    // Each of the three attempts opens a new TCP connection.
    QCOMPARE(server.Connections(), 3);
    {
        std::lock_guard lock(m_waits->mutex);
        QCOMPARE(static_cast<int>(m_waits->planned.size()), waits);
    }
    QCOMPARE(m_window->messages.size(), 1);
    QCOMPARE(m_window->messages[0].first, WM_INSTALLER_ERROR);
    QCOMPARE(watcher.seen.size(), 1);
    const QString detail = watcher.seen[0].detail;
    // Matched without regard to case, since only the cause word is fixed.
    QVERIFY2(detail.contains(cause, Qt::CaseInsensitive), qPrintable(detail));
    QVERIFY2(detail.contains("attempts: 3"), qPrintable(detail));
    QCOMPARE(Entries(m_dir->path()), QStringList{});
}

// With real waits, the worker sleeps on the server's 30 s request. Abandon must end it well within
// 3 s, before any second GET is made.
void TestDownloadWorker::endingDuringARetryWaitIsPrompt()
{
    // The server asks for 30 s; the wait is real here and must end with the window.
    const std::string path = m_dir->path().toStdString() + "/Setup.run";
    ModalWatcher watcher;
    const QPointer<QObject> guard =
        Start(m_server->Url("503long"), path, std::nullopt, std::nullopt, 6, std::nullopt, true);
    auto* worker = qobject_cast<CHttpFileObject*>(guard.data());
    QVERIFY(worker);
    // The first 503 has been answered once the hit is counted; the worker is then in its wait or
    // about to enter it.
    QTRY_COMPARE_WITH_TIMEOUT(m_server->Hits("503long"), 1, 10000);

    QElapsedTimer clock;
    clock.start();
    worker->Abandon(3000);
    // Abandon(3000) returns once the thread has ended or the bound has passed, so isFinished tells
    // which one happened.
    QVERIFY2(worker->isFinished(), "the worker still waits after the window ended");
    QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
    WaitForEnd(guard);
    QCOMPARE(m_server->Hits("503long"), 1);
    // An ended window gets no message and no dialog, and the folder is left empty.
    QCOMPARE(m_window->messages.size(), 0);
    QCOMPARE(watcher.seen.size(), 0);
    QCOMPARE(Entries(m_dir->path()), QStringList{});
}

void TestDownloadWorker::plantedLinkIsReplacedNotFollowed()
{
    const std::string folder = m_dir->path().toStdString();
    const std::string victim = folder + "/victim";
    const std::string path = folder + "/Setup.run";
    std::ofstream(victim) << "original";
    // The target path is planted as a symlink to another file before the download starts.
    QCOMPARE(symlink(victim.c_str(), path.c_str()), 0);

    ModalWatcher watcher;
    const QPointer<QObject> guard = Start(m_server->Url("ok"), path);
    WaitForEnd(guard);

    QCOMPARE(m_window->messages.size(), 1);
    QCOMPARE(m_window->messages[0].first, WM_DOWNLOAD_FINISHED);
    // The victim keeps its content, and the path afterwards is a regular file holding the payload.
    QCOMPARE(ReadFile(victim), std::string("original"));
    struct stat info;
    QCOMPARE(lstat(path.c_str(), &info), 0);
    QVERIFY(S_ISREG(info.st_mode));
    QVERIFY(ReadFile(path) == m_server->Payload());
}

void TestDownloadWorker::fileSizeLimitIsAFailure()
{
    // The kernel refuses writes beyond 1 MiB here, as a full disk would.
    struct rlimit saved;
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
    // process. The limit applies to the whole process, the worker thread included.
    auto* previous = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 1024 * 1024;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);

    const std::string path = m_dir->path().toStdString() + "/Setup.run";
    ModalWatcher watcher;
    const QPointer<QObject> guard = Start(m_server->Url("ok"), path);
    WaitForEnd(guard);
    // Restored before any check, because a failing QCOMPARE returns from the case and would
    // otherwise leave the limit and the signal handler in place.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);

    QCOMPARE(m_window->messages.size(), 1);
    QCOMPARE(m_window->messages[0].first, WM_INSTALLER_ERROR);
    QCOMPARE(watcher.seen.size(), 1);
    // The failed partial file is removed; the folder is empty.
    QCOMPARE(Entries(m_dir->path()), QStringList{});
}

void TestDownloadWorker::abandonMidTransferLeavesNothing()
{
    const std::string path = m_dir->path().toStdString() + "/Setup.run";
    ModalWatcher watcher;
    // The endless route never finishes, so only Abandon can end this worker.
    const QPointer<QObject> guard = Start(m_server->Url("endless"), path);
    auto* worker = qobject_cast<CHttpFileObject*>(guard.data());
    QVERIFY(worker);
    // Either sign shows bytes have arrived and the transfer is under way.
    QTRY_VERIFY_WITH_TIMEOUT(m_bar->GetPos() > 0 || m_counter.calls > 0, 10000);

    worker->Abandon(3000);
    QVERIFY2(worker->isFinished(), "the worker did not stop within the bounded wait");
    WaitForEnd(guard);

    // Abandoning sends nothing to the window, shows no dialog, and leaves no partial file.
    QCOMPARE(m_window->messages.size(), 0);
    QCOMPARE(watcher.seen.size(), 0);
    QCOMPARE(Entries(m_dir->path()), QStringList{});
}

void TestDownloadWorker::abandonBeforeStartEndsTheThread()
{
    // Built by hand so that StartDownload is never called.
    CHttpFileObject* worker = CHttpFileObject::BeginThread();
    QVERIFY(worker);
    const QPointer<QObject> guard(worker);
    worker->m_hProgressWnd = m_bar;
    QVERIFY(worker->Init(m_server->Url("ok")));
    worker->Abandon(3000);
    // The thread ends even though no download was ever started.
    QVERIFY(worker->isFinished());
    WaitForEnd(guard);
    QCOMPARE(m_window->messages.size(), 0);
}

// The window's way of ending a download keeps what it has for the next run, which asks only for
// the rest; the temporary folder holds nothing in between.
void TestDownloadWorker::closedWindowsDownloadGoesOnInTheNextRun()
{
    // The run's own folder is kept apart from the cache, so Entries(run) sees only what the run
    // left.
    const QString run = m_dir->path() + "/run";
    QVERIFY(QDir().mkdir(run));
    const std::string path = run.toStdString() + "/Setup.run";
    m_keptFolder = m_dir->path().toStdString() + "/cache";
    const std::string& payload = m_server->Payload();
    // The server stalls for good after 6 MiB, holding its connections open.
    m_server->SetKept(LoopbackServer::kEtag, 6u << 20, true);
    {
        const QPointer<QObject> guard =
            Start(m_server->Url("kept"), path, payload.size(), Sha256Hex(payload));
        auto* worker = qobject_cast<CHttpFileObject*>(guard.data());
        QVERIFY(worker);
        // 25 % of the payload lies before the 6 MiB stall, so this is reached before the server
        // stops sending.
        QTRY_VERIFY_WITH_TIMEOUT(m_bar->GetPos() >= 25, 10000);
        worker->Abandon(3000);
        QVERIFY(worker->isFinished());
        WaitForEnd(guard);
    }
    QCOMPARE(m_window->messages.size(), 0);
    // The ended run leaves nothing in its folder; what it fetched lives only in the kept folder.
    QCOMPARE(Entries(run), QStringList{});
    const auto kept = download::ParseKeptRecord(ReadFile(m_keptFolder + "/payload.state"));
    QVERIFY(kept);
    // The waiting step saw at least 25 %, so the record must hold at least a quarter of the
    // payload.
    QVERIFY(download::KeptBytes(kept->ranges) >= payload.size() / 4);

    // The next run: a window of its own, and the server back.
    NewWindow();
    // No stall this time, so the server serves everything.
    m_server->SetKept(LoopbackServer::kEtag, 0, false);
    m_server->ClearHits();
    const QPointer<QObject> guard =
        Start(m_server->Url("kept"), path, payload.size(), Sha256Hex(payload));
    WaitForEnd(guard);
    QCOMPARE(m_window->messages.size(), 1);
    QCOMPARE(m_window->messages[0].first, WM_DOWNLOAD_FINISHED);
    QVERIFY2(ReadFile(path) == payload, "the file differs from the payload");
    // Every request goes on from the kept bytes: a Range, with the kept validator.
    for (const QString& asked : QString::fromStdString(m_server->Asked("kept")).split(" | ")) {
        QVERIFY2(asked.startsWith("bytes=") && asked.endsWith(QString(";") + LoopbackServer::kEtag),
                 qPrintable(asked));
        // The text between "bytes=" and the first '-' is the start offset. For example,
        // "bytes=4194312-;E" gives mid(6, 13 - 6), which is "4194312".
        const auto first = asked.mid(6, asked.indexOf('-') - 6).toULongLong();
        // The start may not fall inside any kept range [first, end), so no kept byte is asked for
        // again from its start.
        QVERIFY2(std::none_of(kept->ranges.begin(), kept->ranges.end(),
                              [first](const base::ByteRange& r) {
                                  return first >= r.first && first < r.end;
                              }),
                 qPrintable(asked));
    }
    // After the finished run, nothing kept remains in the cache folder.
    QCOMPARE(Entries(QString::fromStdString(m_keptFolder)), QStringList{});
}

// The .moc include is needed because the Q_OBJECT class is defined in this .cpp.
QTEST_MAIN(TestDownloadWorker)
#include "TestDownloadWorker.moc"
