// Every failure says why, in three places: one line on standard error, the failure box's details
// (beside the box's unchanged text) and the run log, whose path the line and the details name.
// The version query against real loopback servers that refuse, do not resolve, show an unknown
// authority, answer 404 or send something else, through the real window; the download through
// the real worker, with its bar in a window, against a disk too full and addresses all down.
#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <QPointer>
#include <QTemporaryDir>
#include <QtTest>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "app/COnlineInstallerDlg.h"
#include "controls/CMyProgressCtrl.h"
#include "download/Library.h"
#include "install/CHttpFileObject.h"
#include "platform/RunLog.h"
#include "service/ServiceClient.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/MessageSink.h"
#include "tests/support/ModalWatcher.h"
#include "tests/support/PortProbe.h"
#include "tests/support/TestCertificates.h"

namespace {

// libcurl's set-up for the whole process, as the application object holds it in the product:
// made before main, so before any thread.
const download::Library g_libcurl;

// A stand-in service on loopback, plain or over TLS: "/garbage/..." answers the version query
// with a page that is no version reply; every other path is a 404 page.
template <class Server>
class VersionService
{
public:
    template <class... Args>
    explicit VersionService(const char* scheme, Args... args)
        : m_server(args...), m_strScheme(scheme)
    {
        m_server.Post("/garbage/v1/version/return_version", [](const httplib::Request&,
                                                               httplib::Response& res) {
            res.set_content("<html><body>Gateway says hello</body></html>", "text/html");
        });
        m_nPort = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running())
            std::this_thread::yield();
    }
    ~VersionService()
    {
        m_server.stop();
        m_thread.join();
    }
    std::string Url(const std::string& prefix) const
    {
        return m_strScheme + "://127.0.0.1:" + std::to_string(m_nPort) + prefix;
    }

private:
    Server m_server;
    std::string m_strScheme;
    int m_nPort = -1;
    std::thread m_thread;
};

// Standard error, into a file for as long as this lives.
class CapturedStderr
{
public:
    explicit CapturedStderr(const std::string& path) : m_strPath(path), m_nSaved(dup(STDERR_FILENO))
    {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~CapturedStderr() { Restore(); }
    // Standard error as it was; what was written meanwhile.
    std::string Restore()
    {
        if (m_nSaved >= 0) {
            fflush(stderr);
            dup2(m_nSaved, STDERR_FILENO);
            close(m_nSaved);
            m_nSaved = -1;
        }
        std::ifstream in(m_strPath);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::string m_strPath;
    int m_nSaved;
};

std::string FileText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

class TestFailureReports : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void failures_data();
    void failures();

private:
    // Runs the version query of a new window against `serviceUrl`; the window must end.
    void RunVersionQuery(const std::string& serviceUrl);
    // Runs the worker for `payload` with `freeSpace` (no value: the file system's) and 2 attempts
    // without waits; it must end.
    void RunDownload(const download::Payload& payload, std::optional<std::uint64_t> freeSpace);

    QTemporaryDir m_tmp;
    std::string m_strLog;
    PKey m_key{nullptr, &EVP_PKEY_free};
    Certificate m_cert{nullptr, &X509_free};
    std::unique_ptr<VersionService<httplib::Server>> m_plain;
    std::unique_ptr<VersionService<httplib::SSLServer>> m_tls;
    std::unique_ptr<LoopbackServer> m_payloads;
    RefusingPort m_refusing;
    RefusingPort m_refusingMirror;
};

void TestFailureReports::initTestCase()
{
    QVERIFY(m_tmp.isValid());
    qputenv("TMPDIR", m_tmp.path().toUtf8());
    // The run log lies where the desktop keeps state; here, in the test's own folder.
    qputenv("XDG_STATE_HOME", (m_tmp.path() + "/state").toUtf8());
    m_strLog = platform::RunLog::ProcessPath();
    QVERIFY(!m_strLog.empty());
    QVERIFY(
        m_strLog.starts_with(m_tmp.path().toStdString() + "/state/vantora-online-installer/run-"));

    m_key = NewTestKey();
    QVERIFY(m_key);
    m_cert = IssueTestCertificate(m_key.get(), "127.0.0.1", nullptr, nullptr, false);
    QVERIFY(m_cert);
    m_plain = std::make_unique<VersionService<httplib::Server>>("http");
    m_tls =
        std::make_unique<VersionService<httplib::SSLServer>>("https", m_cert.get(), m_key.get());
    m_payloads = std::make_unique<LoopbackServer>(256 * 1024);
    QVERIFY(m_payloads->IsValid());
    QVERIFY(m_refusing.Port() > 0 && m_refusingMirror.Port() > 0);
}

void TestFailureReports::RunVersionQuery(const std::string& serviceUrl)
{
    ServiceClient client("k", "s", serviceUrl);
    COnlineInstallerDlg dlg;
    dlg.m_pServiceClient = &client;
    QVERIFY(dlg.OnInitDialog());
    // The error is posted; the box shows once the window's loop takes it.
    QCoreApplication::sendPostedEvents(&dlg);
    QVERIFY(dlg.HasEnded());
}

void TestFailureReports::RunDownload(const download::Payload& payload,
                                     std::optional<std::uint64_t> freeSpace)
{
    MessageSink window;
    auto* bar = new CMyProgressCtrl(1010, &window);
    bar->SetRange(0, 100);
    CHttpFileObject* worker = CHttpFileObject::BeginThread();
    QVERIFY(worker);
    const QPointer<QObject> guard(worker);
    worker->m_hProgressWnd = bar;
    worker->m_strKeptFolder.clear();
    worker->m_tuning.attempts = 2;
    worker->m_tuning.wait = [](std::chrono::milliseconds) { return std::chrono::milliseconds(0); };
    if (freeSpace)
        worker->m_tuning.freeSpace = [freeSpace](const std::string&) { return freeSpace; };
    QVERIFY(worker->Init(payload));
    worker->StartDownload(m_tmp.path().toStdString() + "/Setup.run");
    QTRY_VERIFY_WITH_TIMEOUT(guard.isNull(), 20000);
    QCOMPARE(window.messages.size(), 1);
    QCOMPARE(window.messages[0].first, WM_INSTALLER_ERROR);
}

void TestFailureReports::failures_data()
{
    QTest::addColumn<QString>("route");
    QTest::addColumn<QString>("box");         // the box's text, as it always was
    QTest::addColumn<QString>("cause");       // in the line, the details and the log's entry
    QTest::addColumn<QStringList>("logged");  // more the log holds for it

    const QString versionBox = QStringLiteral("下载错误！");
    const QString downloadBox = QStringLiteral("网络中断！");
    QTest::newRow("version query: the connection is refused")
        << "refused" << versionBox << "version query failed: the service refused the connection"
        << QStringList{"version: POST http://127.0.0.1:", "certificates: ", "; proxy: ",
                       "Couldn't connect to server"};
    QTest::newRow("version query: TLS certificate from an unknown authority")
        << "tls" << versionBox
        << "version query failed: the service's TLS certificate is from an unknown authority"
        << QStringList{"version: POST https://127.0.0.1:", "self-signed certificate"};
    QTest::newRow("version query: the host name does not resolve")
        << "dns" << versionBox
        << "version query failed: the service's host name does not resolve (DNS)"
        << QStringList{"Could not resolve host: service..invalid"};
    QTest::newRow("version query: a 404 page")
        << "404" << versionBox << "version query failed: the service answered HTTP 404"
        << QStringList{"version: POST http://127.0.0.1:"};
    QTest::newRow("version query: a page that is no version reply")
        << "garbage" << versionBox
        << "version query failed: the service's reply is not a version reply: \"<html><body>"
        << QStringList{"version: answered HTTP 200, 44 bytes"};
    QTest::newRow("download: the disk is too full for the size")
        << "disk" << downloadBox << "not enough free space in "
        << QStringList{"download: free space in ", ": 4096 bytes, 262144 needed",
                       "4096 bytes free, 262144 needed", "download: from http://127.0.0.1:"};
    QTest::newRow("download: every address is down")
        << "down" << downloadBox << "download failed: Failed to connect to 127.0.0.1 port "
        << QStringList{"download: attempt 1, GET from byte 0: no answer; Failed to connect",
                       "download: attempt 2, GET from byte 0: no answer; Failed to connect",
                       "download: attempt 3, GET from byte 0: no answer; Failed to connect",
                       "(libcurl code 7)",
                       "attempts: 4; connections: 1; addresses: every one of 2 tried"};
}

void TestFailureReports::failures()
{
    QFETCH(QString, route);
    QFETCH(QString, box);
    QFETCH(QString, cause);
    QFETCH(QStringList, logged);

    const std::size_t logBefore = FileText(m_strLog).size();
    ModalWatcher watcher;
    CapturedStderr captured(m_tmp.path().toStdString() + "/stderr.txt");
    if (route == "refused")
        RunVersionQuery("http://127.0.0.1:" + std::to_string(m_refusing.Port()));
    else if (route == "tls")
        RunVersionQuery(m_tls->Url(""));
    else if (route == "dns")
        // An empty label fails inside the resolver: no query leaves the machine.
        RunVersionQuery("http://service..invalid");
    else if (route == "404")
        RunVersionQuery(m_plain->Url("/missing"));
    else if (route == "garbage")
        RunVersionQuery(m_plain->Url("/garbage"));
    else if (route == "disk")
        RunDownload({m_payloads->Url("ok"), m_payloads->Payload().size(), std::nullopt}, 4096);
    else if (route == "down")
        RunDownload(
            {"http://127.0.0.1:" + std::to_string(m_refusing.Port()) + "/Setup.run", std::nullopt,
             std::nullopt,
             std::vector<std::string>{
                 "http://127.0.0.1:" + std::to_string(m_refusingMirror.Port()) + "/Setup.run"}},
            std::nullopt);
    const std::string errors = captured.Restore();
    if (QTest::currentTestFailed())
        return;

    // One line on standard error names the cause and the log.
    const QString logPath = QString::fromStdString(m_strLog);
    QStringList lines;
    for (const QString& line : QString::fromStdString(errors).split('\n'))
        if (line.contains(logPath))
            lines << line;
    QVERIFY2(lines.size() == 1, qPrintable(QString::fromStdString(errors)));
    QVERIFY2(lines[0].contains(cause), qPrintable(lines[0]));
    QVERIFY2(lines[0].endsWith("; run log: " + logPath), qPrintable(lines[0]));

    // The box keeps its text; its details say the same and where the log is.
    QVERIFY2(watcher.seen.size() >= 1, qPrintable(watcher.Describe()));
    QCOMPARE(watcher.seen[0].text, box);
    const QString detail = watcher.seen[0].detail;
    QVERIFY2(detail.contains(cause), qPrintable(detail));
    QVERIFY2(detail.contains("run log: " + logPath), qPrintable(detail));
    for (const QString& text : logged) {
        if (text.contains("bytes free"))
            QVERIFY2(detail.contains(text), qPrintable(detail));
    }

    // The log's entry for this row, and nothing secret in it.
    const QString entry = QString::fromStdString(FileText(m_strLog).substr(logBefore));
    QVERIFY2(entry.contains(cause), qPrintable(entry));
    for (const QString& text : logged)
        QVERIFY2(entry.contains(text), qPrintable(text + "\nnot in\n" + entry));
    QVERIFY2(!entry.contains("sign="), qPrintable(entry));
}

QTEST_MAIN(TestFailureReports)
#include "TestFailureReports.moc"
