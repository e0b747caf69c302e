// The download worker behind real proxies: tinyproxy, started here with a config of its own on
// loopback, in front of an https server whose certificate comes from a test authority. The
// authority is trusted only inside this process's mount namespace, where it is bind-mounted over
// the system's bundle; nothing in the product relaxes a certificate check.
//
// Through the tunnel, only the server's own answer may count: a 404, a 500 or a 302 page must
// never become the installer, a cut transfer resumes, and a proxy that refuses the tunnel is
// final at once. A proxy that asks for credentials gets them through the prompt, typed and
// clicked as a user would; a PAC file named in the desktop's settings (GNOME's, in a private
// settings store) is followed by the service query and the download; and squid, as an office's
// caching proxy, serves a second installation of the same payload from its cache.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "common/CWindowMessage.h"
#include "common/ProxyCredentialsDialog.h"
#include "controls/CMyProgressCtrl.h"
#include "download/Download.h"
#include "download/Library.h"
#include "install/CHttpFileObject.h"
#include "platform/ProxyCredentials.h"
#include "platform/ProxyResolver.h"
#include "service/ServiceClient.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/MessageSink.h"
#include "tests/support/ModalWatcher.h"
#include "tests/support/PortProbe.h"
#include "tests/support/QtTestFiles.h"
#include "tests/support/ScratchFolder.h"
#include "tests/support/Sha256Hex.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestFiles.h"

namespace {

constexpr std::size_t kPayloadSize = 3 * 1024 * 1024 + 5;
constexpr std::size_t kCutEvery = LoopbackServer::kDropEvery;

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
    // `logRequests`: every request line goes to a log of its own, for the test to read.
    Tinyproxy(const QString& folder, const QString& name, bool requireAuth,
              bool logRequests = false)
    {
        m_nPort = FreePort();
        const QString config = folder + "/" + name + ".conf";
        std::ofstream out(config.toStdString());
        out << "Port " << m_nPort << "\n"
            << "Listen 127.0.0.1\n"
            << "Timeout 30\n"
            << "MaxClients 16\n"
            << "Allow 127.0.0.1\n"
            << "LogLevel " << (logRequests ? "Connect" : "Error") << "\n"
            << "DisableViaHeader Yes\n";
        if (logRequests) {
            m_strLog = (folder + "/" + name + ".log").toStdString();
            std::ofstream(m_strLog).close();
            chmod(m_strLog.c_str(), 0666);  // written by "nobody"
            out << "LogFile \"" << m_strLog << "\"\n";
        }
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
    int Port() const { return m_nPort; }
    // The requests the proxy logged with `line` in them.
    int Logged(const std::string& line) const
    {
        std::istringstream log(ReadFile(m_strLog));
        int count = 0;
        for (std::string each; std::getline(log, each);)
            count += each.find(line) != std::string::npos ? 1 : 0;
        return count;
    }

private:
    QProcess m_process;
    int m_nPort = 0;
    bool m_bReady = false;
    std::string m_strLog;
};

// squid as an office's caching proxy: its own config, cache folder and port on loopback,
// started here and ended by its pid. The cache keeps objects up to the payload's size (squid's
// default limit, 4 MB, would keep no installer at all); everything else is squid's default.
class Squid
{
public:
    explicit Squid(const QString& folder)
    {
        m_nPort = FreePort();
        const std::string root = folder.toStdString() + "/squid";
        mkdir(root.c_str(), 0755);
        mkdir((root + "/cache").c_str(), 0755);
        m_strAccessLog = root + "/access.log";
        const std::string config = root + "/squid.conf";
        std::ofstream out(config);
        out << "http_port 127.0.0.1:" << m_nPort << "\n"
            << "pid_filename " << root << "/squid.pid\n"
            << "cache_dir ufs " << root << "/cache 512 16 256\n"
            << "maximum_object_size 512 MB\n"
            << "cache_log " << root << "/cache.log\n"
            << "access_log stdio:" << m_strAccessLog << " squid\n"
            << "cache_store_log none\n"
            << "coredump_dir " << root << "/cache\n"
            << "acl self src 127.0.0.1/32\n"
            << "http_access allow self\n"
            << "http_access deny all\n"
            << "shutdown_lifetime 0 seconds\n";
        out.close();
        // As root squid runs as its own user, which must own what it writes.
        if (geteuid() == 0) {
            if (const passwd* user = getpwnam("proxy")) {
                chown(root.c_str(), user->pw_uid, user->pw_gid);
                chown((root + "/cache").c_str(), user->pw_uid, user->pw_gid);
                std::ofstream(config, std::ios::app) << "cache_effective_user proxy\n";
            }
        }
        QProcess prepare;
        prepare.setProcessChannelMode(QProcess::ForwardedChannels);
        prepare.start("squid", {"-z", "-N", "-f", QString::fromStdString(config)});
        if (!prepare.waitForFinished(30000) || prepare.exitCode() != 0)
            return;
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.start("squid", {"-N", "-f", QString::fromStdString(config)});
        if (!m_process.waitForStarted(5000))
            return;
        for (int i = 0; i < 500 && m_process.state() == QProcess::Running; ++i) {
            if (Accepts(m_nPort)) {
                m_bReady = true;
                return;
            }
            QTest::qWait(20);
        }
    }
    ~Squid()
    {
        if (m_process.state() != QProcess::NotRunning) {
            kill(static_cast<pid_t>(m_process.processId()), SIGTERM);
            if (!m_process.waitForFinished(10000))
                m_process.kill();
            m_process.waitForFinished(3000);
        }
    }
    bool IsReady() const { return m_bReady; }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_nPort); }
    std::string AccessLog() const { return ReadFile(m_strAccessLog); }

private:
    QProcess m_process;
    int m_nPort = 0;
    bool m_bReady = false;
    std::string m_strAccessLog;
};

// A user at the credentials prompt: each time the dialog shows, the next answer is typed into its
// fields and its button clicked (an empty user: "取消"). Records what each dialog said.
class PromptUser : public QObject
{
public:
    struct Answer
    {
        QString user;
        QString password;
    };
    explicit PromptUser(QVector<Answer> answers) : m_answers(std::move(answers))
    {
        m_timer.setInterval(20);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] { Poll(); });
        m_timer.start();
    }
    QStringList texts;  // each prompt's text
    QStringList hosts;  // the proxy each prompt named

private:
    void Poll()
    {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<QDialog*>(widget);
            if (!dialog || dialog->objectName() != "proxyCredentials" || !dialog->isVisible() ||
                m_seen.contains(dialog))
                continue;
            m_seen.append(dialog);
            texts << dialog->findChild<QLabel*>("proxyCredentialsText")->text();
            hosts << dialog->findChild<QLabel*>("proxyCredentialsHost")->text();
            const Answer answer = m_answers.isEmpty() ? Answer{} : m_answers.takeFirst();
            QString click = QString::fromUtf8("取消");
            if (!answer.user.isEmpty()) {
                QTest::keyClicks(dialog->findChild<QLineEdit*>("proxyUser"), answer.user);
                QTest::keyClicks(dialog->findChild<QLineEdit*>("proxyPassword"), answer.password);
                click = QString::fromUtf8("确定");
            }
            for (QPushButton* button : dialog->findChildren<QPushButton*>())
                if (button->text() == click)
                    QTest::mouseClick(button, Qt::LeftButton);
        }
    }

    QVector<Answer> m_answers;
    QVector<QPointer<QDialog>> m_seen;
    QTimer m_timer;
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
    void credentialsPrompt_data();
    void credentialsPrompt();
    void serviceQueryAsksToo_data();
    void serviceQueryAsksToo();
    void desktopPacFile();
    void cacheableThroughSquid();

private:
    // Runs the worker for `order` into `path` until it ends; the lines it noted go to `notes`.
    void RunWorker(download::Payload order, const std::string& path, QStringList* notes = nullptr);
    // The workers' time to choose between one whole answer and a split; 0: the built-in one.
    std::chrono::milliseconds m_probeWindow{0};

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
    m_probeWindow = {};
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
    qunsetenv("http_proxy");
    ProxyCredentialsDialog::Uninstall();
    platform::ProxyCredentials::Instance().Clear();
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
    worker->m_strKeptFolder.clear();  // each row starts from nothing kept
    worker->m_tuning.attempts = attempts;
    worker->m_tuning.jitter = [] { return 0.0; };
    worker->m_tuning.wait = [log = m_waits](std::chrono::milliseconds planned) {
        std::lock_guard lock(log->mutex);
        log->planned.push_back(planned);
        return std::chrono::milliseconds(0);
    };
    download::Payload order{m_origin->Url(route.toStdString()), std::nullopt, std::nullopt};
    if (known) {
        order.size = payload.size();
        order.sha256 = Sha256Hex(payload);
    }
    QVERIFY(worker->Init(std::move(order)));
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

void TestDownloadProxies::RunWorker(download::Payload order, const std::string& path,
                                    QStringList* notes)
{
    CHttpFileObject* worker = CHttpFileObject::BeginThread();
    QVERIFY(worker);
    const QPointer<QObject> guard(worker);
    worker->m_hProgressWnd = m_bar;
    worker->m_strKeptFolder.clear();
    worker->m_tuning.jitter = [] { return 0.0; };
    worker->m_tuning.wait = [](std::chrono::milliseconds) { return std::chrono::milliseconds(0); };
    worker->m_tuning.probeWindow = m_probeWindow;
    auto noted = std::make_shared<std::pair<std::mutex, QStringList>>();
    worker->m_tuning.note = [noted](const std::string& line) {
        std::lock_guard lock(noted->first);
        noted->second << QString::fromStdString(line);
    };
    QVERIFY(worker->Init(std::move(order)));
    worker->StartDownload(path);
    QTRY_VERIFY_WITH_TIMEOUT(guard.isNull(), 60000);
    if (notes) {
        std::lock_guard lock(noted->first);
        *notes = noted->second;
    }
}

void TestDownloadProxies::credentialsPrompt_data()
{
    using Answers = QVector<PromptUser::Answer>;
    QTest::addColumn<Answers>("answers");
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<int>("prompts");

    QTest::newRow("the right credentials: the download goes on and completes")
        << Answers{{"vantora", "secret"}} << true << 1;
    QTest::newRow("a wrong password, asked again, then the right one")
        << Answers{{"vantora", "wrong"}, {"vantora", "secret"}} << true << 2;
    QTest::newRow("cancelled: ends like a refused tunnel, once") << Answers{{}} << false << 1;
}

void TestDownloadProxies::credentialsPrompt()
{
    QFETCH(QVector<PromptUser::Answer>, answers);
    QFETCH(bool, succeeds);
    QFETCH(int, prompts);

    qputenv("https_proxy", m_authProxy->Url().c_str());
    ProxyCredentialsDialog::InstallAsPrompt();
    const std::string& payload = m_origin->Payload();
    const std::string path = m_dir->path().toStdString() + "/Setup.run";
    ModalWatcher watcher;
    PromptUser user(answers);
    QStringList notes;
    RunWorker({m_origin->Url("ok"), payload.size(), Sha256Hex(payload)}, path, &notes);

    QCOMPARE(user.texts.size(), prompts);
    QCOMPARE(user.texts[0], QString::fromUtf8("代理服务器需要身份验证"));
    for (int i = 1; i < prompts; ++i)
        QVERIFY2(user.texts[i].contains(QString::fromUtf8("未接受")), qPrintable(user.texts[i]));
    const QString proxyHost = "127.0.0.1:" + QString::number(m_authProxy->Port());
    QCOMPARE(user.hosts[0], proxyHost);
    // What the download says beside its result never holds the secret.
    for (const QString& note : notes)
        QVERIFY2(!note.contains("secret"), qPrintable(note));
    QCOMPARE(m_window->messages.size(), 1);
    if (succeeds) {
        QCOMPARE(m_window->messages[0].first, WM_DOWNLOAD_FINISHED);
        QCOMPARE(watcher.seen.size(), 0);
        QVERIFY2(ReadFile(path) == payload, "the file differs from the payload");
        QCOMPARE(m_origin->Hits("ok"), 1);
    } else {
        QCOMPARE(m_window->messages[0].first, WM_INSTALLER_ERROR);
        QCOMPARE(watcher.seen.size(), 1);
        QCOMPARE(watcher.seen[0].text, QString::fromUtf8("网络中断！"));
        const QString detail = watcher.seen[0].detail;
        QVERIFY2(detail.contains("the proxy refused the tunnel with HTTP 407"), qPrintable(detail));
        QVERIFY2(detail.contains("attempts: 1;"), qPrintable(detail));
        QCOMPARE(m_origin->Hits("ok"), 0);
        QCOMPARE(Entries(m_dir->path()), QStringList{});
    }
}

void TestDownloadProxies::serviceQueryAsksToo_data()
{
    using Answers = QVector<PromptUser::Answer>;
    QTest::addColumn<Answers>("answers");
    QTest::addColumn<int>("events");  // posts that reached the service

    QTest::newRow("answered: the query goes on") << Answers{{"vantora", "secret"}} << 1;
    QTest::newRow("cancelled: the query fails") << Answers{{}} << 0;
}

void TestDownloadProxies::serviceQueryAsksToo()
{
    QFETCH(QVector<PromptUser::Answer>, answers);
    QFETCH(int, events);

    qputenv("https_proxy", m_authProxy->Url().c_str());
    ProxyCredentialsDialog::InstallAsPrompt();
    m_origin->ClearEvents();
    PromptUser user(answers);
    // The version query runs on the GUI thread, so the prompt opens there, inside the call.
    ServiceClient service("key", "secret-of-the-app", m_origin->BaseUrl());
    std::string reply;
    const int code = service.Call(reply, 3, u"v1/userop/add", u"a=1");
    QCOMPARE(user.texts.size(), 1);
    QCOMPARE(static_cast<int>(m_origin->Events().size()), events);
    if (events > 0) {
        QCOMPARE(code, 0);
        QCOMPARE(reply, std::string("{\"code\":0}"));
    } else {
        QVERIFY2(code != 0, "a refused tunnel completed the call");
    }
}

// The desktop's settings are a session's: a GNOME session whose settings live in a private
// store (GSettings' keyfile back end under a private XDG_CONFIG_HOME), run as a child process of
// this test so that the rows above keep the plain environment. Its automatic configuration names
// a PAC file served on loopback, which sends the origin through a proxy of its own.
void TestDownloadProxies::desktopPacFile()
{
    Tinyproxy pacProxy(m_home->path(), "pac", false, true);
    QVERIFY2(pacProxy.IsReady(), "tinyproxy for the PAC file did not start");
    const QString web = m_home->path() + "/pac";
    QVERIFY(QDir().mkpath(web));
    {
        std::ofstream pac((web + "/proxy.pac").toStdString());
        pac << "function FindProxyForURL(url, host) {\n"
            << "  if (host == \"localhost\") return \"DIRECT\";\n"
            << "  return \"PROXY 127.0.0.1:" << pacProxy.Port() << "\";\n"
            << "}\n";
    }
    const int pacPort = FreePort();
    QProcess pacServer;
    pacServer.setProcessChannelMode(QProcess::MergedChannels);
    pacServer.start("python3", {"-u", "-m", "http.server", QString::number(pacPort), "--bind",
                                "127.0.0.1", "--directory", web});
    QVERIFY(pacServer.waitForStarted(5000));
    const auto endPacServer = qScopeGuard([&pacServer] {
        kill(static_cast<pid_t>(pacServer.processId()), SIGTERM);
        pacServer.waitForFinished(3000);
    });
    QTRY_VERIFY_WITH_TIMEOUT(Accepts(pacPort), 10000);

    const QString config = m_home->path() + "/desktop-config";
    QVERIFY(QDir().mkpath(config + "/glib-2.0/settings"));
    {
        std::ofstream keyfile((config + "/glib-2.0/settings/keyfile").toStdString());
        // GNOME leaves loopback out of every proxy by default; here it is the only network.
        keyfile << "[system/proxy]\nmode='auto'\nautoconfig-url='http://127.0.0.1:" << pacPort
                << "/proxy.pac'\nignore-hosts=@as []\n";
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY", "XDG_CURRENT_DESKTOP"})
        environment.remove(name);
    environment.insert("DESKTOP_SESSION", "gnome");
    environment.insert("GSETTINGS_BACKEND", "keyfile");
    environment.insert("XDG_CONFIG_HOME", config);
    environment.insert("VANTORA_TEST_DESKTOP_ORIGIN", QString::fromStdString(m_origin->BaseUrl()));
    environment.insert("VANTORA_TEST_DESKTOP_PROXY", QString::fromStdString(pacProxy.Url()));
    environment.insert("VANTORA_TEST_DESKTOP_FOLDER", m_dir->path());
    m_origin->ClearEvents();
    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(child.waitForStarted(5000));
    QVERIFY(child.waitForFinished(120000));
    const QByteArray output = child.readAll();
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
             output.constData());

    // The PAC file was read, and both the query and the download went through its proxy.
    QString served;
    QTRY_VERIFY2_WITH_TIMEOUT(
        (served += QString::fromUtf8(pacServer.readAll())).contains("GET /proxy.pac"),
        qPrintable(served), 5000);
    QCOMPARE(static_cast<int>(m_origin->Events().size()), 1);
    QCOMPARE(m_origin->Hits("ok"), 1);
    const std::string tunnel = "CONNECT 127.0.0.1:" + std::to_string(m_origin->Port());
    QCOMPARE(pacProxy.Logged(tunnel), 2);
}

// Two installations of one payload through squid: the origin sends its bytes once, and the
// second installation is served from squid's cache. A payload large enough to be split across
// connections without a proxy.
void TestDownloadProxies::cacheableThroughSquid()
{
    Squid squid(m_home->path());
    QVERIFY2(squid.IsReady(), "squid did not start");
    LoopbackServer origin(12 * 1024 * 1024 + 7);
    QVERIFY(origin.IsValid());
    qputenv("http_proxy", squid.Url().c_str());
    // The choice between one answer and a split is the engine's tests'; here the answer runs
    // whole however busy the machine is.
    m_probeWindow = std::chrono::minutes(1);
    const std::string& payload = origin.Payload();
    for (int run = 1; run <= 2; ++run) {
        const std::string path = m_dir->path().toStdString() + "/Setup" + std::to_string(run);
        m_window->messages.clear();
        ModalWatcher watcher;
        RunWorker({origin.Url("ranges"), payload.size(), Sha256Hex(payload)}, path);
        QCOMPARE(m_window->messages.size(), 1);
        QVERIFY2(m_window->messages[0].first == WM_DOWNLOAD_FINISHED,
                 qPrintable(watcher.Describe()));
        QVERIFY2(ReadFile(path) == payload, "the file differs from the payload");
        QCOMPARE(origin.Served(), static_cast<std::uint64_t>(payload.size()));
    }
    const std::string log = squid.AccessLog();
    QVERIFY2(log.find("HIT/200") != std::string::npos, log.c_str());
}

// The child's side of desktopPacFile: a process started in a desktop session of its own.
class TestDesktopPacChild : public QObject
{
    Q_OBJECT

private slots:
    void followsThePac()
    {
        const std::string origin =
            qEnvironmentVariable("VANTORA_TEST_DESKTOP_ORIGIN").toStdString();
        const std::string proxy = qEnvironmentVariable("VANTORA_TEST_DESKTOP_PROXY").toStdString();
        platform::ProxyResolver& resolver = platform::ProxyResolver::Instance();
        QVERIFY(resolver.HasLibproxy());
        QCOMPARE(QString::fromStdString(resolver.Resolve(origin + "/ok/Setup.run").source),
                 QString::fromStdString("libproxy: " + proxy));
        // The PAC's DIRECT: no proxy, and none from the environment either.
        const platform::ProxyRoute direct = resolver.Resolve("https://localhost:1/x");
        QCOMPARE(QString::fromStdString(direct.source), QString("libproxy: direct://"));
        QVERIFY(direct.direct);

        ServiceClient service("key", "secret-of-the-app", origin);
        std::string reply;
        QCOMPARE(service.Call(reply, 10, u"v1/userop/add", u"a=1"), 0);

        class Quiet : public download::ProgressSink
        {
            bool Progress(std::uint64_t, std::uint64_t) override { return true; }
        } progress;
        base::CancelToken cancel;
        download::Request request;
        request.payload.url = origin + "/ok/Setup.run";
        request.targetPath =
            qEnvironmentVariable("VANTORA_TEST_DESKTOP_FOLDER").toStdString() + "/Pac.run";
        QStringList notes;
        request.tuning.note = [&notes](const std::string& line) {
            notes << QString::fromStdString(line);
        };
        const download::Result result = download::Run(request, progress, cancel);
        QVERIFY2(result.outcome == download::Result::Outcome::Complete, result.cause.c_str());
        QVERIFY2(notes.join('\n').contains(QString::fromStdString("(libproxy: " + proxy + ")")),
                 qPrintable(notes.join('\n')));
    }
};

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
    // The child of desktopPacFile: already inside the parent's namespace and trust.
    if (qEnvironmentVariableIsSet("VANTORA_TEST_DESKTOP_ORIGIN")) {
        const download::Library libcurl;
        QApplication app(argc, argv);
        TestDesktopPacChild test;
        return QTest::qExec(&test, argc, argv);
    }
    const ScratchFolder folder("vantora-proxy-pki");
    if (folder.Path().empty())
        return 1;
    TrustTestAuthorityPrivately(folder.Path());
    // libcurl's set-up for the process, as the application object holds it: before any thread.
    const download::Library libcurl;
    QApplication app(argc, argv);
    TestDownloadProxies test;
    return QTest::qExec(&test, argc, argv);
}

#include "TestDownloadProxies.moc"
