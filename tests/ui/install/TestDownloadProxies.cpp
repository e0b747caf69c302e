// The download worker behind real proxies: tinyproxy, started here with a config of its own on
// loopback, in front of an https server whose certificate comes from a test authority. The
// authority is trusted only inside this process's mount namespace, where it is bind-mounted over
// the system's bundle; nothing in the product relaxes a certificate check.
//
// Through the tunnel, only the server's own answer may count: a 404, a 500 or a 302 page must
// never become the installer, a cut transfer resumes, and a proxy that refuses the tunnel is
// final at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "common/CWindowMessage.h"
#include "controls/CMyProgressCtrl.h"
#include "install/CHttpFileObject.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/MessageSink.h"
#include "tests/support/ModalWatcher.h"
#include "tests/support/PortProbe.h"
#include "tests/support/Sha256Hex.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestFiles.h"

namespace {

constexpr std::size_t kPayloadSize = 3 * 1024 * 1024 + 5;
constexpr std::size_t kCutEvery = LoopbackServer::kDropEvery;

QStringList Entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                  QDir::NoDotAndDotDot);
}

// The authority and the server's certificate, made before anything else runs.
struct TestPki
{
    PKey authorityKey{nullptr, &EVP_PKEY_free};
    Certificate authority{nullptr, &X509_free};
    PKey serverKey{nullptr, &EVP_PKEY_free};
    Certificate server{nullptr, &X509_free};
    std::string error;  // why the namespace or the trust could not be set up
};
TestPki g_pki;

// tinyproxy on a loopback port of its own, with a config written here; ended by its pid.
class Tinyproxy
{
public:
    Tinyproxy(const QString& folder, const QString& name, bool requireAuth)
    {
        m_nPort = FreePort();
        const QString config = folder + "/" + name + ".conf";
        std::ofstream out(config.toStdString());
        out << "Port " << m_nPort << "\n"
            << "Listen 127.0.0.1\n"
            << "Timeout 30\n"
            << "MaxClients 16\n"
            << "Allow 127.0.0.1\n"
            << "LogLevel Error\n"
            << "DisableViaHeader Yes\n";
        if (geteuid() == 0)
            out << "User nobody\nGroup nogroup\n";
        if (requireAuth)
            out << "BasicAuth vantora secret\n";
        out.close();
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.start("tinyproxy", {"-d", "-c", config});
        if (!m_process.waitForStarted(5000))
            return;
        for (int i = 0; i < 250 && m_process.state() == QProcess::Running; ++i) {
            if (Accepts(m_nPort)) {
                m_bReady = true;
                return;
            }
            QTest::qWait(20);
        }
    }
    ~Tinyproxy()
    {
        if (m_process.state() != QProcess::NotRunning) {
            kill(static_cast<pid_t>(m_process.processId()), SIGTERM);
            if (!m_process.waitForFinished(3000))
                m_process.kill();
            m_process.waitForFinished(3000);
        }
    }
    bool IsReady() const { return m_bReady; }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_nPort); }

private:
    QProcess m_process;
    int m_nPort = 0;
    bool m_bReady = false;
};

struct WaitLog
{
    std::mutex mutex;
    std::vector<std::chrono::milliseconds> planned;
};

}  // namespace

class TestDownloadProxies : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void trustIsTheTestsOwn();
    void throughTheTunnel_data();
    void throughTheTunnel();

private:
    std::unique_ptr<QTemporaryDir> m_home;
    std::unique_ptr<LoopbackServer> m_origin;
    std::unique_ptr<Tinyproxy> m_proxy;
    std::unique_ptr<Tinyproxy> m_authProxy;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<MessageSink> m_window;
    CMyProgressCtrl* m_bar = nullptr;
    std::shared_ptr<WaitLog> m_waits;
};

void TestDownloadProxies::initTestCase()
{
    QVERIFY2(g_pki.error.empty(), g_pki.error.c_str());
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"})
        qunsetenv(name);
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
    // tinyproxy drops to "nobody" and must still read its config.
    QFile::setPermissions(m_home->path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                              QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                              QFileDevice::ExeOther);
    m_origin =
        std::make_unique<LoopbackServer>(g_pki.server.get(), g_pki.serverKey.get(), kPayloadSize);
    QVERIFY(m_origin->IsValid());
    m_proxy = std::make_unique<Tinyproxy>(m_home->path(), "open", false);
    QVERIFY2(m_proxy->IsReady(), "tinyproxy did not start");
    m_authProxy = std::make_unique<Tinyproxy>(m_home->path(), "auth", true);
    QVERIFY2(m_authProxy->IsReady(), "tinyproxy with authentication did not start");
}

void TestDownloadProxies::cleanupTestCase()
{
    m_authProxy.reset();
    m_proxy.reset();
    m_origin.reset();
}

void TestDownloadProxies::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_window = std::make_unique<MessageSink>();
    m_bar = new CMyProgressCtrl(1010, m_window.get());
    m_bar->SetRange(0, 100);
    m_bar->SetPos(0);
    m_waits = std::make_shared<WaitLog>();
    m_origin->ClearHits();
}

void TestDownloadProxies::cleanup()
{
    qunsetenv("https_proxy");
    m_window.reset();
    m_dir.reset();
}

void TestDownloadProxies::trustIsTheTestsOwn()
{
    // The system's bundle here is the test authority alone, so the worker's default
    // verification is what accepts the origin.
    QCOMPARE(ReadFile(kSystemBundle), Pem(g_pki.authority.get()));
}

void TestDownloadProxies::throughTheTunnel_data()
{
    QTest::addColumn<QString>("route");
    QTest::addColumn<bool>("authProxy");
    QTest::addColumn<bool>("known");  // the reply named the size and the SHA-256
    QTest::addColumn<int>("attempts");
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<int>("hits");  // GETs that reached the origin
    QTest::addColumn<QString>("cause");
    QTest::addColumn<QString>("asked");  // "Range;If-Range" of each GET, "" for unchecked

    QTest::newRow("200: the payload arrives whole")
        << "ranges" << false << true << 6 << true << 1 << ""
        << "-;-";
    QTest::newRow("404 page, nothing known: a failure, no file")
        << "404" << false << false << 6 << false << 1 << "HTTP 404"
        << "";
    QTest::newRow("500 page, nothing known: retried, then a failure, no file")
        << "500" << false << false << 2 << false << 2 << "HTTP 500"
        << "";
    QTest::newRow("302 page, nothing known: a failure, no file")
        << "302" << false << false << 6 << false << 1 << "HTTP 302"
        << "";
    QTest::newRow("404 page with a known size: a failure, no file")
        << "404" << false << true << 6 << false << 1 << "HTTP 404"
        << "";
    // The origin cuts every answer after 1 MiB; each retry asks for the rest with If-Range.
    QString resumed = "-;-";
    for (std::size_t at = kCutEvery; at < kPayloadSize; at += kCutEvery)
        resumed += " | bytes=" + QString::number(at) + "-;" + LoopbackServer::kEtag;
    QTest::newRow("cut every MiB, nothing known: resumes inside the tunnel")
        << "flaky" << false << false << 6 << true << 4 << "" << resumed;
    QTest::newRow("cut every MiB, size and SHA-256 known: resumes inside the tunnel")
        << "flaky" << false << true << 6 << true << 4 << "" << resumed;
    QTest::newRow("407 to CONNECT: final after one attempt")
        << "ok" << true << true << 6 << false << 0 << "proxy refused the tunnel with HTTP 407"
        << "";
}

void TestDownloadProxies::throughTheTunnel()
{
    QFETCH(QString, route);
    QFETCH(bool, authProxy);
    QFETCH(bool, known);
    QFETCH(int, attempts);
    QFETCH(bool, succeeds);
    QFETCH(int, hits);
    QFETCH(QString, cause);
    QFETCH(QString, asked);

    qputenv("https_proxy", (authProxy ? m_authProxy : m_proxy)->Url().c_str());
    const std::string& payload = m_origin->Payload();
    const std::string path = m_dir->path().toStdString() + "/Setup.run";

    ModalWatcher watcher;
    CHttpFileObject* worker = CHttpFileObject::BeginThread();
    QVERIFY(worker);
    const QPointer<QObject> guard(worker);
    worker->m_hProgressWnd = m_bar;
    if (known) {
        worker->m_nExpectedSize = payload.size();
        worker->m_strExpectedSha256 = Sha256Hex(payload);
    }
    worker->m_strKeptFolder.clear();  // each row starts from nothing kept
    worker->m_tuning.attempts = attempts;
    worker->m_tuning.jitter = [] { return 0.0; };
    worker->m_tuning.wait = [log = m_waits](std::chrono::milliseconds planned) {
        std::lock_guard lock(log->mutex);
        log->planned.push_back(planned);
        return std::chrono::milliseconds(0);
    };
    QVERIFY(worker->Init(m_origin->Url(route.toStdString())));
    worker->StartDownload(path);
    QTRY_VERIFY_WITH_TIMEOUT(guard.isNull(), 30000);

    QCOMPARE(m_origin->Hits(route.toStdString()), hits);
    if (!asked.isEmpty())
        QCOMPARE(QString::fromStdString(m_origin->Asked(route.toStdString())), asked);
    QCOMPARE(m_window->messages.size(), 1);
    if (succeeds) {
        QCOMPARE(m_window->messages[0].first, WM_DOWNLOAD_FINISHED);
        QCOMPARE(watcher.seen.size(), 0);
        QVERIFY2(ReadFile(path) == payload, "the file differs from the payload");
        QCOMPARE(m_origin->Served(), static_cast<std::uint64_t>(payload.size()));
        QCOMPARE(m_bar->GetPos(), 100);
        QCOMPARE(Entries(m_dir->path()), QStringList{"Setup.run"});
    } else {
        QCOMPARE(m_window->messages[0].first, WM_INSTALLER_ERROR);
        QCOMPARE(watcher.seen.size(), 1);
        QCOMPARE(watcher.seen[0].text, QString::fromUtf8("网络中断！"));
        const QString detail = watcher.seen[0].detail;
        QVERIFY2(detail.contains(cause), qPrintable(detail));
        QVERIFY2(detail.contains(QString("attempts: %1").arg(std::max(hits, 1))),
                 qPrintable(detail));
        QCOMPARE(Entries(m_dir->path()), QStringList{});
        std::lock_guard lock(m_waits->mutex);
        QCOMPARE(static_cast<int>(m_waits->planned.size()), std::max(hits, 1) - 1);
    }
}

// Before any thread exists: a mount namespace of the test's own, where the system's bundle of
// authorities is the test authority alone.
static void TrustTestAuthorityPrivately(const std::string& folder)
{
    g_pki.authorityKey = NewTestKey();
    g_pki.serverKey = NewTestKey();
    if (!g_pki.authorityKey || !g_pki.serverKey) {
        g_pki.error = "cannot make the test keys";
        return;
    }
    g_pki.authority = IssueTestCertificate(g_pki.authorityKey.get(), "Vantora test authority",
                                           nullptr, g_pki.authorityKey.get(), true);
    if (g_pki.authority)
        g_pki.server = IssueTestCertificate(g_pki.serverKey.get(), "127.0.0.1",
                                            g_pki.authority.get(), g_pki.authorityKey.get(), false);
    if (!g_pki.server) {
        g_pki.error = "cannot issue the test certificates";
        return;
    }
    g_pki.error = TrustOnlyPrivately(g_pki.authority.get(), folder + "/authority.pem");
}

int main(int argc, char** argv)
{
    char folder[] = "/tmp/vantora-proxy-pki-XXXXXX";
    if (!mkdtemp(folder))
        return 1;
    TrustTestAuthorityPrivately(folder);
    QApplication app(argc, argv);
    TestDownloadProxies test;
    const int rc = QTest::qExec(&test, argc, argv);
    unlink((std::string(folder) + "/authority.pem").c_str());
    rmdir(folder);
    return rc;
}

#include "TestDownloadProxies.moc"
