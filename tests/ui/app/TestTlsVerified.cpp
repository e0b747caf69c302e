// Certificates stay verified: against a loopback https server whose certificate is made for this
// run and trusted by nobody, the version query and the download both fail, the download at once
// and without a second attempt. The same server works for a client told to trust the
// certificate, so it is the check, not the server, that refuses.
#include <curl/curl.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <QDir>
#include <QPointer>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <memory>
#include <thread>

#include "app/COnlineInstallerDlg.h"
#include "common/CWindowMessage.h"
#include "controls/CMyProgressCtrl.h"
#include "install/CHttpFileObject.h"
#include "service/ServiceClient.h"
#include "tests/support/MessageSink.h"
#include "tests/support/ModalWatcher.h"
#include "tests/support/TestCertificates.h"

namespace {

std::atomic<int> g_nHandshakes{0};

// Every connection attempt opens with one ClientHello.
int CountClientHello(SSL*, int*, void*)
{
    ++g_nHandshakes;
    return SSL_CLIENT_HELLO_SUCCESS;
}

class TlsServer
{
public:
    TlsServer(X509* cert, EVP_PKEY* key) : m_server(cert, key)
    {
        SSL_CTX_set_client_hello_cb(m_server.ssl_context(), &CountClientHello, nullptr);
        m_server.Post(
            "/v1/version/return_version", [this](const httplib::Request&, httplib::Response& res) {
                res.set_content(R"({"code":0,"data":{"url":")" + Url() + R"(/download/inst.exe"}})",
                                "application/json");
            });
        m_server.Get("/download/inst.exe", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(4096, 'p'), "application/octet-stream");
        });
        m_nPort = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running())
            std::this_thread::yield();
    }
    ~TlsServer()
    {
        m_server.stop();
        m_thread.join();
    }
    bool IsValid() const { return m_server.is_valid() && m_nPort > 0; }
    std::string Url() const { return "https://127.0.0.1:" + std::to_string(m_nPort); }

private:
    httplib::SSLServer m_server;
    int m_nPort = -1;
    std::thread m_thread;
};

}  // namespace

class TestTlsVerified : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void trustedClientReachesTheServer();
    void versionQueryFails();
    void downloadFailsOnceAndFinally();

private:
    PKey m_key{nullptr, &EVP_PKEY_free};
    Certificate m_cert{nullptr, &X509_free};
    std::unique_ptr<TlsServer> m_server;
    QTemporaryDir m_tmp;
};

void TestTlsVerified::initTestCase()
{
    QVERIFY(m_tmp.isValid());
    qputenv("TMPDIR", m_tmp.path().toUtf8());
    m_key = NewTestKey();
    QVERIFY(m_key);
    // Self-signed for 127.0.0.1: the host name matches, so the only fault a client can find is
    // that nobody vouches for it.
    m_cert = IssueTestCertificate(m_key.get(), "127.0.0.1", nullptr, nullptr, false);
    QVERIFY(m_cert);
    m_server = std::make_unique<TlsServer>(m_cert.get(), m_key.get());
    QVERIFY(m_server->IsValid());
}

void TestTlsVerified::init()
{
    g_nHandshakes = 0;
}

void TestTlsVerified::trustedClientReachesTheServer()
{
    // A client of the test's own, given the certificate as its only authority.
    const std::string pem = Pem(m_cert.get());
    CURL* curl = curl_easy_init();
    QVERIFY(curl);
    std::string body;
    curl_blob authority{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(curl, CURLOPT_URL, (m_server->Url() + "/download/inst.exe").c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &authority);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &AppendToString);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    QCOMPARE(int(rc), int(CURLE_OK));
    QCOMPARE(body.size(), std::size_t(4096));
}

void TestTlsVerified::versionQueryFails()
{
    ServiceClient client("k", "s", m_server->Url());
    std::string reply = "left over";
    QCOMPARE(client.Call(reply, 3, u"v1/version/return_version", u""),
             int(CURLE_PEER_FAILED_VERIFICATION));
    QVERIFY(reply.empty());
    QCOMPARE(g_nHandshakes.load(), 1);

    // Through the window: the error box, the window ends, no address is kept.
    ModalWatcher watcher;
    COnlineInstallerDlg dlg;
    dlg.m_pServiceClient = &client;
    QVERIFY(dlg.OnInitDialog());
    QCoreApplication::sendPostedEvents(&dlg);
    QCOMPARE(watcher.seen.size(), 1);
    QCOMPARE(watcher.seen[0].text, QStringLiteral("下载错误！"));
    QVERIFY(dlg.HasEnded());
    QVERIFY(dlg.m_strDownloadUrl.empty());
}

void TestTlsVerified::downloadFailsOnceAndFinally()
{
    MessageSink window;
    auto* bar = new CMyProgressCtrl(1010, &window);
    bar->SetRange(0, 100);
    const std::string path = m_tmp.path().toStdString() + "/inst.exe";

    ModalWatcher watcher;
    CHttpFileObject* worker = CHttpFileObject::BeginThread();
    QVERIFY(worker);
    const QPointer<QObject> guard(worker);
    worker->m_hProgressWnd = bar;
    QVERIFY(worker->Init(m_server->Url() + "/download/inst.exe"));
    worker->StartDownload(path);
    // A failure that retries would wait at least a second before its next attempt; the worker
    // must be gone long before, having tried once.
    QTRY_VERIFY_WITH_TIMEOUT(guard.isNull(), 20000);

    QCOMPARE(g_nHandshakes.load(), 1);
    QCOMPARE(window.messages.size(), 1);
    QCOMPARE(window.messages[0].first, WM_INSTALLER_ERROR);
    QCOMPARE(watcher.seen.size(), 1);
    QCOMPARE(watcher.seen[0].text, QStringLiteral("网络中断！"));
    QCOMPARE(QDir(m_tmp.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{});
}

QTEST_MAIN(TestTlsVerified)
#include "TestTlsVerified.moc"
