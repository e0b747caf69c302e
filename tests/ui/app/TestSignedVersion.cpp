// The version query of a build with a release key, through the real window against a loopback
// service that signs each reply for the time stamp and the nonce its request carried: only a
// reply signed for this very request is followed; anything else ends like a reply that does
// not parse. A build without a key sends no nonce.
#include <httplib.h>
#include <openssl/evp.h>

#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/COnlineInstallerDlg.h"
#include "platform/Platform.h"
#include "resources/ResourceIds.h"
#include "service/ServiceClient.h"
#include "tests/support/ModalWatcher.h"

namespace {

// Text of the error box expected whenever a version reply is refused; the tests compare the
// watched box's text with it exactly.
const QString kDownloadError = QStringLiteral("下载错误！");
// Text of the box expected when the service answers with code 1009, as in
// clockRefusalStillShowsWithAKey.
const QString kClockBox = QStringLiteral("您的电脑系统时间不正确,请修改！");

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Standard base64 through OpenSSL, with no line breaks.
std::string Base64(const std::string& bytes)
{
    // EVP_EncodeBlock writes four characters for every started group of three bytes, then a
    // terminating NUL, hence the extra one. A 64-byte signature takes (64 + 2) / 3 = 22 groups, so
    // 88 characters plus the NUL.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    // The returned count leaves out the NUL, so this trims the buffer to the text alone (88 for a
    // signature, 44 for a 32-byte key).
    text.resize(static_cast<std::size_t>(n));
    return text;
}

// A fresh Ed25519 key each call; null if generation fails, which initTestCase checks for both
// keys.
PKey NewKey()
{
    return PKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
}

// The raw 32-byte public half in base64, the form the window's m_strReleasePublicKey is given;
// empty if OpenSSL refuses.
std::string PublicKeyBase64(EVP_PKEY* key)
{
    std::string raw(32, '\0');
    std::size_t length = raw.size();
    if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &length) !=
        1)
        return {};
    // The call writes back the length it used, which for Ed25519 is the 32 already reserved.
    raw.resize(length);
    return Base64(raw);
}

// The raw 64-byte Ed25519 signature of `message`.
std::string Sign(EVP_PKEY* key, const std::string& message)
{
    // The context is freed on every return path by the unique_ptr.
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                          &EVP_MD_CTX_free);
    std::string signature(64, '\0');
    std::size_t length = signature.size();
    // Ed25519 signs in one shot: no digest is named and EVP_DigestSign takes the whole message. On
    // any failure the result is empty, and base64 of an empty string is also empty.
    if (EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
        return {};
    return signature;
}

// Answers the version query with whatever the test's reply maker makes of the request's
// time stamp and nonce (empty when the request carried none).
class SigningService
{
public:
    using Maker = std::function<std::string(const std::string& stamp, const std::string& nonce)>;

    // Binds to a free loopback port, then serves on its own thread. It spins until the server runs
    // so that a window's first request cannot reach a socket that is not yet listening.
    SigningService()
    {
        m_server.Post("/v1/version/return_version", [this](const httplib::Request& req,
                                                           httplib::Response& res) {
            // The handler runs on the server's thread, while the test thread reads these fields;
            // the lock covers both sides.
            std::lock_guard lock(m_mutex);
            m_lastStamp = req.get_param_value("time_stamp");
            // Cleared on every request, so a request without a nonce never reports the previous
            // request's one.
            m_lastNonce.reset();
            if (req.has_param("nonce"))
                m_lastNonce = req.get_param_value("nonce");
            // With no maker set the body is empty.
            res.set_content(
                m_maker ? m_maker(m_lastStamp, m_lastNonce.value_or(std::string())) : std::string(),
                "application/json");
        });
        // bind_to_any_port returns the port the system chose, which Url() then uses.
        m_nPort = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running())
            std::this_thread::yield();
    }
    // stop() must come first: listen_after_bind only returns after it, and join would otherwise
    // wait forever.
    ~SigningService()
    {
        m_server.stop();
        m_thread.join();
    }
    void SetReplyMaker(Maker maker)
    {
        std::lock_guard lock(m_mutex);
        m_maker = std::move(maker);
    }
    std::string LastStamp()
    {
        std::lock_guard lock(m_mutex);
        return m_lastStamp;
    }
    std::optional<std::string> LastNonce()
    {
        std::lock_guard lock(m_mutex);
        return m_lastNonce;
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_nPort); }

private:
    httplib::Server m_server;
    std::thread m_thread;
    std::mutex m_mutex;
    Maker m_maker;
    std::string m_lastStamp;
    std::optional<std::string> m_lastNonce;
    int m_nPort = 0;
};

// What one row sends: the members of "data" (absent when empty) and what the signature covers.
struct Release
{
    // Each member left empty is omitted from "data" by ReplyOf, which is how the "missing" rows
    // are made.
    std::optional<std::string> url, size, sha256, signature;
};

// Builds the JSON by hand, inserting values as they are: {u, "4096", sha, sig} gives
// {"code":0,"data":{"url":"u","size":4096,"sha256":"sha","signature":"sig"}}. Size goes unquoted
// as a number; the other members are quoted strings.
std::string ReplyOf(const Release& release)
{
    std::string data;
    auto add = [&data](const char* name, const std::optional<std::string>& value, bool quoted) {
        if (!value)
            return;
        // A comma before every member except the first one written.
        data += data.empty() ? "" : ",";
        data += std::string("\"") + name + "\":" + (quoted ? "\"" + *value + "\"" : *value);
    };
    add("url", release.url, true);
    add("size", release.size, false);
    add("sha256", release.sha256, true);
    add("signature", release.signature, true);
    // With all members absent this is {"code":0,"data":{}}.
    return R"({"code":0,"data":{)" + data + "}}";
}

// The signed text as the contract words it, written out here rather than taken from the
// installer's code.
std::string Message(const std::string& stamp, const std::string& nonce, const std::string& url,
                    const std::string& size, const std::string& sha256)
{
    // Six lines joined by single newlines with no trailing newline. Changing any field, its case
    // or the field order changes the signed bytes, which is what the refusing rows rely on.
    return "vantora-release-v2\n" + stamp + "\n" + nonce + "\n" + url + "\n" + size + "\n" + sha256;
}

// The earlier text, bound to the time stamp alone.
std::string MessageWithoutNonce(const std::string& stamp, const std::string& url,
                                const std::string& size, const std::string& sha256)
{
    // Differs from Message in its first line and in having no nonce line at all.
    return "vantora-release-v1\n" + stamp + "\n" + url + "\n" + size + "\n" + sha256;
}

// The same nonce with its last digit changed: the nonce of some other request.
std::string OtherNonce(std::string nonce)
{
    // Flips the last character between '0' and '1', so any non-empty nonce comes out different yet
    // still 32 hex digits.
    if (!nonce.empty())
        nonce.back() = nonce.back() == '0' ? '1' : '0';
    return nonce;
}

bool IsNonce(const std::string& text)
{
    // Exactly 32 lower-case hexadecimal digits.
    return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string Minus(const std::string& stamp, long long delta)
{
    // The stamp is read as decimal seconds, and a negative delta adds: Minus("1700000000", -1)
    // gives "1700000001". std::stoll throws if the stamp is not numeric.
    return std::to_string(std::stoll(stamp) - delta);
}

// The release key's public half goes to keyed windows; signatures by the other key must be
// refused.
struct Keys
{
    PKey release = NewKey();
    PKey other = NewKey();
};

// One data row of replies(): the window's setup, the expected outcome and the reply to serve.
struct Row
{
    const char* name;
    bool keyed;     // the window has the release key
    bool followed;  // ready with the address; otherwise the error box and nothing to download
    // The reply for the request's time stamp and nonce, from the address to send.
    std::function<std::string(const Keys&, const std::string& stamp, const std::string& nonce,
                              const std::string& url)>
        make;
};

// Sent and signed as the size; followed keyed rows expect it as the number 4096 in the payload.
const std::string kSize = "4096";
// Lower-case digest that followed keyed rows expect in the payload, even when it is sent in upper
// case.
const std::string kSha = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// Signature over the nonce-bearing message with kSize and kSha; each row then alters what the
// reply sends or what was signed.
std::string SignedBy(EVP_PKEY* key, const std::string& stamp, const std::string& nonce,
                     const std::string& url)
{
    return Base64(Sign(key, Message(stamp, nonce, url, kSize, kSha)));
}

// Rebuilt on each call. replies() indexes by the number replies_data stored, so the order must
// stay the same between calls.
std::vector<Row> Rows()
{
    using S = const std::string&;
    return {
        {"valid", true, true,
         [](const Keys& k, S t, S n, S u) {
             // The only keyed case where everything sent matches everything signed.
             return ReplyOf({u, kSize, kSha, SignedBy(k.release.get(), t, n, u)});
         }},
        {"valid, the hash sent in upper case", true, true,
         [](const Keys& k, S t, S n, S u) {
             // Signed over the lower-case digest but sent in upper case, and still followed.
             return ReplyOf({u, kSize, QByteArray::fromStdString(kSha).toUpper().toStdString(),
                             SignedBy(k.release.get(), t, n, u)});
         }},
        {"url changed", true, false,
         [](const Keys& k, S t, S n, S u) {
             // The signature covers u, while the reply sends another address.
             return ReplyOf({u + "?v=old", kSize, kSha, SignedBy(k.release.get(), t, n, u)});
         }},
        {"size changed", true, false,
         [](const Keys& k, S t, S n, S u) {
             return ReplyOf({u, "4097", kSha, SignedBy(k.release.get(), t, n, u)});
         }},
        {"sha256 changed", true, false,
         [](const Keys& k, S t, S n, S u) {
             return ReplyOf({u, kSize, std::string(64, '0'), SignedBy(k.release.get(), t, n, u)});
         }},
        {"signed by another key", true, false,
         [](const Keys& k, S t, S n, S u) {
             return ReplyOf({u, kSize, kSha, SignedBy(k.other.get(), t, n, u)});
         }},
        {"signed over another nonce", true, false,
         [](const Keys& k, S t, S n, S u) {
             return ReplyOf({u, kSize, kSha, SignedBy(k.release.get(), t, OtherNonce(n), u)});
         }},
        {"signed over the nonce in upper case", true, false,
         [](const Keys& k, S t, S n, S u) {
             // The same hex digits in another case are different bytes from the nonce the request
             // sent.
             return ReplyOf({u, kSize, kSha,
                             SignedBy(k.release.get(), t,
                                      QByteArray::fromStdString(n).toUpper().toStdString(), u)});
         }},
        {"signed over the message without a nonce", true, false,
         [](const Keys& k, S t, S, S u) {
             // Uses the nonce-free message; the nonce parameter goes unused.
             return ReplyOf(
                 {u, kSize, kSha,
                  Base64(Sign(k.release.get(), MessageWithoutNonce(t, u, kSize, kSha)))});
         }},
        {"signed over time stamp and nonce swapped", true, false,
         [](const Keys& k, S t, S n, S u) {
             // Stamp and nonce trade places in the signed text.
             return ReplyOf({u, kSize, kSha, SignedBy(k.release.get(), n, t, u)});
         }},
        {"signed for an earlier time stamp", true, false,
         [](const Keys& k, S t, S n, S u) {
             // Signed for a stamp 1000 seconds before the request's own.
             return ReplyOf({u, kSize, kSha, SignedBy(k.release.get(), Minus(t, 1000), n, u)});
         }},
        {"signed for the next second", true, false,
         [](const Keys& k, S t, S n, S u) {
             // Minus with -1 adds one second to the stamp.
             return ReplyOf({u, kSize, kSha, SignedBy(k.release.get(), Minus(t, -1), n, u)});
         }},
        {"url missing", true, false,
         [](const Keys& k, S t, S n, S u) {
             return ReplyOf({{}, kSize, kSha, SignedBy(k.release.get(), t, n, u)});
         }},
        {"size missing", true, false,
         [](const Keys& k, S t, S n, S u) {
             return ReplyOf({u, {}, kSha, SignedBy(k.release.get(), t, n, u)});
         }},
        {"sha256 missing", true, false,
         [](const Keys& k, S t, S n, S u) {
             return ReplyOf({u, kSize, {}, SignedBy(k.release.get(), t, n, u)});
         }},
        {"signature missing", true, false,
         [](const Keys&, S, S, S u) {
             return ReplyOf({u, kSize, kSha, {}});
         }},
        {"signature not base64", true, false,
         [](const Keys&, S, S, S u) {
             // 88 characters is the length of a real signature's base64, so only the alphabet is
             // wrong.
             return ReplyOf({u, kSize, kSha, std::string(88, '!')});
         }},
        {"signature of 63 bytes", true, false,
         [](const Keys& k, S t, S n, S u) {
             // 63 bytes encode to 84 characters of valid base64, one byte short of a signature.
             return ReplyOf(
                 {u, kSize, kSha,
                  Base64(Sign(k.release.get(), Message(t, n, u, kSize, kSha)).substr(0, 63))});
         }},
        {"signature not a string", true, false,
         [](const Keys&, S, S, S u) {
             // Written by hand because ReplyOf always quotes the signature.
             return R"({"code":0,"data":{"url":")" + u + R"(","size":4096,"sha256":")" + kSha +
                    R"(","signature":1}})";
         }},
        {"no key: a garbage signature is ignored", false, true,
         [](const Keys&, S, S, S u) {
             // Without a key the signature member is not checked, so even a malformed one is
             // followed.
             return ReplyOf({u, kSize, kSha, "garbage"});
         }},
        {"no key: an unsigned reply is followed", false, true,
         [](const Keys&, S, S, S u) {
             // Only the address is sent; a keyless window still follows it.
             return ReplyOf({u, {}, {}, {}});
         }},
    };
}

}  // namespace

class TestSignedVersion : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void replies_data();
    void replies();
    void replayedReplyOfTheSameSecondIsRefused();
    void clockRefusalStillShowsWithAKey();

private:
    // Serves as TMPDIR for the whole run, so run folders land inside it.
    QTemporaryDir m_tmp;
    // One service and one client are shared by all tests; each test only swaps the reply maker.
    std::unique_ptr<SigningService> m_service;
    std::unique_ptr<ServiceClient> m_client;
    Keys m_keys;
};

// TMPDIR is set here, before any window in these tests is created. The service is started before
// the client, because the client is given the service's address.
void TestSignedVersion::initTestCase()
{
    QVERIFY(m_tmp.isValid());
    qputenv("TMPDIR", m_tmp.path().toUtf8());
    QVERIFY(m_keys.release && m_keys.other);
    m_service = std::make_unique<SigningService>();
    m_client = std::make_unique<ServiceClient>("test-key", "test-secret", m_service->Url());
}

void TestSignedVersion::replies_data()
{
    QTest::addColumn<int>("row");
    const std::vector<Row> rows = Rows();
    for (std::size_t i = 0; i < rows.size(); ++i)
        QTest::newRow(rows[i].name) << static_cast<int>(i);
}

void TestSignedVersion::replies()
{
    QFETCH(int, row);
    // A copy of the row; the maker below refers to it while replies() runs.
    const Row r = Rows()[static_cast<std::size_t>(row)];
    const std::string url = m_service->Url() + "/download/inst.exe";
    // The address is captured by value and is the same one the followed rows expect in the
    // payload.
    m_service->SetReplyMaker([this, &r, url](const std::string& stamp, const std::string& nonce) {
        return r.make(m_keys, stamp, nonce, url);
    });

    ModalWatcher watcher;
    COnlineInstallerDlg dlg;
    dlg.m_pServiceClient = m_client.get();
    if (r.keyed)
        dlg.m_strReleasePublicKey = PublicKeyBase64(m_keys.release.get());
    // By the time OnInitDialog returns, the service has seen the request, as the next line checks.
    QVERIFY(dlg.OnInitDialog());
    QVERIFY(!m_service->LastStamp().empty());
    // A nonce goes out exactly when there is a key to check the reply with.
    const std::optional<std::string> nonce = m_service->LastNonce();
    QCOMPARE(nonce.has_value(), r.keyed);
    if (nonce)
        QVERIFY2(IsNonce(*nonce), nonce->c_str());
    // What the window's loop meets first once it runs: a posted error, if any.
    QCoreApplication::sendPostedEvents(&dlg);

    // Followed: no box, the window still open, and a run folder and installer path taken from the
    // address.
    if (r.followed) {
        QCOMPARE(watcher.seen.size(), 0);
        QVERIFY(!dlg.HasEnded());
        QCOMPARE(dlg.m_payload.url, url);
        // A signed reply's size and digest reach the window with its address, the digest in
        // lower case whatever the reply's case.
        if (r.keyed)
            QVERIFY(dlg.m_payload == (download::Payload{url, 4096u, kSha}));
        // rfind from position 0 returning 0 is a prefix test: the run folder starts with the
        // temporary folder plus "vantora-".
        QCOMPARE(dlg.m_runFolder.Path().rfind(platform::TempFolder() + "vantora-", 0), 0u);
        // The installer path is the run folder joined with the address's last path segment,
        // "inst.exe".
        QCOMPARE(dlg.m_strInstallerPath, dlg.m_runFolder.Path() + "inst.exe");
    } else {
        // Refused: exactly one error box, the window ended with IDCLOSE, and nothing kept.
        QCOMPARE(watcher.seen.size(), 1);
        QCOMPARE(watcher.seen[0].text, kDownloadError);
        // Its details name a cause, whatever the refusal was.
        QVERIFY2(watcher.seen[0].detail.startsWith("version query failed: "),
                 qPrintable(watcher.seen[0].detail));
        QVERIFY(dlg.HasEnded());
        QCOMPARE(dlg.result(), IDCLOSE);
        // Nothing of the refused reply is kept, so nothing can be fetched from it.
        QVERIFY(dlg.m_payload == download::Payload{});
        QVERIFY(dlg.m_strInstallerPath.empty());
    }
}

// Two requests in the same second carry the same time stamp; only the nonce tells them apart.
// The first one's genuine reply, handed to the second, is refused.
void TestSignedVersion::replayedReplyOfTheSameSecondIsRefused()
{
    const std::string url = m_service->Url() + "/download/inst.exe";
    const std::string publicKey = PublicKeyBase64(m_keys.release.get());
    // A fixed clock makes both requests carry the stamp 1700000000. The guard restores the real
    // clock however the test ends, including an early return from a failed QVERIFY.
    m_client->SetClockForTesting([] { return std::time_t{1700000000}; });
    const auto restoreClock = qScopeGuard([this] { m_client->SetClockForTesting({}); });
    // Written inside the first maker and read inside the second, both on the server's thread.
    std::string recorded;  // written and read under the service's lock
    // The first request is answered genuinely, and its reply is kept for replaying.
    m_service->SetReplyMaker([&](const std::string& stamp, const std::string& nonce) {
        recorded = ReplyOf({url, kSize, kSha, SignedBy(m_keys.release.get(), stamp, nonce, url)});
        return recorded;
    });
    std::string firstNonce;
    {
        // This window lives in its own scope, so it is destroyed before the second one is built.
        ModalWatcher watcher;
        COnlineInstallerDlg dlg;
        dlg.m_pServiceClient = m_client.get();
        dlg.m_strReleasePublicKey = publicKey;
        QVERIFY(dlg.OnInitDialog());
        QCoreApplication::sendPostedEvents(&dlg);
        QCOMPARE(watcher.seen.size(), 0);
        QCOMPARE(dlg.m_payload.url, url);
        firstNonce = m_service->LastNonce().value_or(std::string());
    }

    // Whatever the second request carries, it receives the first request's recorded reply.
    m_service->SetReplyMaker([&](const std::string&, const std::string&) { return recorded; });
    ModalWatcher watcher;
    COnlineInstallerDlg dlg;
    dlg.m_pServiceClient = m_client.get();
    dlg.m_strReleasePublicKey = publicKey;
    QVERIFY(dlg.OnInitDialog());
    QCoreApplication::sendPostedEvents(&dlg);
    // Both stamps are equal, so only the nonce separates the two requests.
    QCOMPARE(m_service->LastStamp(), std::string("1700000000"));
    const std::string secondNonce = m_service->LastNonce().value_or(std::string());
    QVERIFY(IsNonce(firstNonce) && IsNonce(secondNonce));
    // Two independent requests must not share a nonce, or the replay would pass.
    QVERIFY(firstNonce != secondNonce);
    QCOMPARE(watcher.seen.size(), 1);
    QCOMPARE(watcher.seen[0].text, kDownloadError);
    // The details say why: a genuine signature, made for another request.
    QVERIFY2(watcher.seen[0].detail.startsWith(
                 "version query failed: the version reply's signature does not hold for this "
                 "request"),
             qPrintable(watcher.seen[0].detail));
    QVERIFY(dlg.m_payload == download::Payload{});
}

void TestSignedVersion::clockRefusalStillShowsWithAKey()
{
    // A reply of code 1009 with no data at all.
    m_service->SetReplyMaker(
        [](const std::string&, const std::string&) { return std::string(R"({"code":1009})"); });
    ModalWatcher watcher;
    COnlineInstallerDlg dlg;
    dlg.m_pServiceClient = m_client.get();
    dlg.m_strReleasePublicKey = PublicKeyBase64(m_keys.release.get());
    // Unlike the other tests, OnInitDialog reports failure here, even with a key set.
    QVERIFY(!dlg.OnInitDialog());
    QCoreApplication::sendPostedEvents(&dlg);
    QCOMPARE(watcher.seen.size(), 1);
    QCOMPARE(watcher.seen[0].text, kClockBox);
    QVERIFY(dlg.HasEnded());
}

// QTEST_MAIN builds the application object and runs each slot in declaration order.
QTEST_MAIN(TestSignedVersion)
#include "TestSignedVersion.moc"
