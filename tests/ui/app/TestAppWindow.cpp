// The installer window as the user meets it: the version query's outcomes, the layout, keys,
// the close question, minimising and dragging. Offscreen, with a real version service on
// loopback.
#include <httplib.h>

#include <QLineEdit>
#include <QTemporaryDir>
#include <QWindow>
#include <QtTest>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "app/COnlineInstallerDlg.h"
#include "app/DialogTemplate.h"
#include "controls/CMyProgressCtrl.h"
#include "controls/CPictureEx.h"
#include "controls/CPngStatic.h"
#include "controls/MyEditBrowseCtrl.h"
#include "controls/ResourceImages.h"
#include "platform/Platform.h"
#include "resources/ResourceIds.h"
#include "service/ServiceClient.h"
#include "tests/support/ModalWatcher.h"

namespace {

// The exact texts and caption that the recorded boxes are checked against. CountBoxes and the
// QCOMPAREs need an exact string match, so a box whose wording differs by one character counts as
// no box at all.
const QString kDownloadError = QStringLiteral("下载错误！");
const QString kClockBox = QStringLiteral("您的电脑系统时间不正确,请修改！");
const QString kCloseQuestion = QStringLiteral("确定要退出吗?");
const QString kCloseCaption = QStringLiteral("Vantora2.0安装");

// Answers the version query with whatever the test last set.
class VersionService
{
public:
    // Registers both routes, binds a free loopback port and serves on its own thread. The yield
    // loop waits until is_running, because a test that queried before the listener was up would
    // see a refused connection instead of the reply.
    VersionService()
    {
        // Each version query counts itself and answers with the current reply under the lock. The
        // count lets versionQuery tell a window that reached the service (one request) from one
        // that never did (none).
        m_server.Post("/v1/version/return_version",
                      [this](const httplib::Request&, httplib::Response& res) {
                          std::lock_guard lock(m_mutex);
                          ++m_nRequests;
                          res.set_content(m_reply, "application/json");
                      });
        // A download that runs far longer than any test waits, so the window stays downloading.
        m_server.Get("/slow/inst.exe", [this](const httplib::Request&, httplib::Response& res) {
            // The body is declared as 64 MiB but sent in blocks of at most 4096 bytes every 10 ms.
            // That is 16384 blocks, about 164 seconds, far beyond any QTRY timeout.
            res.set_content_provider(
                64u * 1024 * 1024, "application/octet-stream",
                [this](std::size_t, std::size_t length, httplib::DataSink& sink) {
                    // Returning false ends the transfer. This lets the destructor's stop and join
                    // finish without waiting minutes for a download in flight.
                    if (m_bStopping)
                        return false;
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    // length is how much the sink still wants, which can be less than 4096 near
                    // the end, so the block is capped to it.
                    const std::string block(std::min<std::size_t>(length, 4096), 'x');
                    return sink.write(block.data(), block.size());
                });
        });
        // The port is chosen by the system at bind time. Url builds every address from it, so
        // tests never hard-code a port.
        m_nPort = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running())
            std::this_thread::yield();
    }
    // The flag is set before stop(), so a content provider still running quits on its next block.
    // Only then can join return once listen_after_bind has ended.
    ~VersionService()
    {
        m_bStopping = true;
        m_server.stop();
        m_thread.join();
    }
    // Locked because the handler reads m_reply on the server's threads while the test thread
    // writes it.
    void SetReply(const std::string& reply)
    {
        std::lock_guard lock(m_mutex);
        m_reply = reply;
    }
    // Read under the same mutex the handler increments it under.
    int Requests()
    {
        std::lock_guard lock(m_mutex);
        return m_nRequests;
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_nPort); }

private:
    httplib::Server m_server;
    std::thread m_thread;
    std::mutex m_mutex;
    std::string m_reply;
    int m_nRequests = 0;
    int m_nPort = 0;
    // Atomic because the server's threads read it outside the mutex while the destructor sets it.
    std::atomic<bool> m_bStopping{false};
};

// Counts recorded boxes whose text equals the given one exactly. Two boxes with the same text
// count as 2, so a test asking for 1 also catches a duplicate box.
int CountBoxes(const ModalWatcher& watcher, const QString& text)
{
    int n = 0;
    for (const SeenBox& box : watcher.seen)
        n += box.text == text ? 1 : 0;
    return n;
}

// Looks up the template item with this id and converts its dialog-unit rectangle to pixels with
// the font's base units. An id missing from the template gives an empty QRect, which makes any
// geometry comparison built on it fail.
QRect TemplatePixels(int id, const QFont& font)
{
    for (const dlg::DialogItem& item : dlg::InstallerDialogTemplate().items)
        if (item.id == id)
            return dlg::DialogUnitsToPixels(item.rect, dlg::DialogBaseUnits(font));
    return {};
}

}  // namespace

class TestAppWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void versionQuery_data();
    void versionQuery();
    void noPlaceToDownloadInto();
    void layout();
    void enterAndEscapeChangeNothing_data();
    void enterAndEscapeChangeNothing();
    void commandDispatch();
    void installerError_data();
    void installerError();
    void closeQuestion_data();
    void closeQuestion();
    void closeQuestionEndsWithTheWindow_data();
    void closeQuestionEndsWithTheWindow();
    void bannerStopsWhenTheWindowEnds();
    void minimiseGlyph();
    void drag_data();
    void drag();
    void licenceLinkColour();

private:
    // A window initialised against the loopback service with the given reply.
    std::unique_ptr<COnlineInstallerDlg> ReadyWindow(const std::string& reply = "{}");
    // What is left in the temporary folder.
    QStringList Leftovers() const
    {
        // Hidden entries count as leftovers, but "." and ".." do not, so an empty list means the
        // folder is truly empty.
        return QDir(m_tmp.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    // Created per test object and removed with it; initTestCase points TMPDIR at it so every run
    // folder lands where Leftovers can see it.
    QTemporaryDir m_tmp;
    std::unique_ptr<VersionService> m_service;
    std::unique_ptr<ServiceClient> m_client;
};

// TMPDIR is redirected before any window exists, since windows choose their run folder from it.
// One service and one client serve every test; each test sets the reply it needs before
// initialising a window.
void TestAppWindow::initTestCase()
{
    QVERIFY(m_tmp.isValid());
    qputenv("TMPDIR", m_tmp.path().toUtf8());
    m_service = std::make_unique<VersionService>();
    m_client = std::make_unique<ServiceClient>("test-key", "test-secret", m_service->Url());
}

// The reply is set before OnInitDialog because initialisation performs the version query. Returns
// null when initialisation fails or the window is never exposed, so callers QVERIFY the result
// before using it.
std::unique_ptr<COnlineInstallerDlg> TestAppWindow::ReadyWindow(const std::string& reply)
{
    m_service->SetReply(reply);
    auto dlg = std::make_unique<COnlineInstallerDlg>();
    dlg->m_pServiceClient = m_client.get();
    if (!dlg->OnInitDialog())
        return nullptr;
    dlg->show();
    if (!QTest::qWaitForWindowExposed(dlg.get()))
        return nullptr;
    return dlg;
}

void TestAppWindow::versionQuery_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("unreachable");
    QTest::addColumn<bool>("errorBox");
    QTest::addColumn<bool>("clockBox");
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<QByteArray>("fileName");

    // 40 opening and 40 closing brackets: well-formed JSON, 80 bytes long, which the row expects
    // to be refused with the error box.
    const QByteArray deep = QByteArray(40, '[') + QByteArray(40, ']');
    //                                 reply  unreachable error clock  url  file name
    QTest::newRow("service unreachable")
        << QByteArray() << true << true << false << QByteArray() << QByteArray();
    // Unlike the unreachable row, the service is reached (one request) but answers with an empty
    // body.
    QTest::newRow("empty reply") << QByteArray() << false << true << false << QByteArray()
                                 << QByteArray();
    QTest::newRow("not JSON") << QByteArray("<html>bad gateway</html>") << false << true << false
                              << QByteArray() << QByteArray();
    QTest::newRow("clock refused")
        << QByteArray(R"({"code":1009})") << false << false << true << QByteArray() << QByteArray();
    // With code 1009.7 the clock box still appears and the url in data is ignored, so the download
    // address stays empty.
    QTest::newRow("clock refused, fraction")
        << QByteArray(R"({"code":1009.7,"data":{"url":"http://h/a.exe"}})") << false << false
        << true << QByteArray() << QByteArray();
    // The installer's file name is the last segment of the address's path, here inst.exe.
    QTest::newRow("address") << QByteArray(
                                    R"({"code":0,"data":{"url":"http://127.0.0.1:9/x/inst.exe"}})")
                             << false << false << false
                             << QByteArray("http://127.0.0.1:9/x/inst.exe")
                             << QByteArray("inst.exe");
    // The name comes from the address's path alone; where it names no file, the fixed name.
    const QByteArray signedUrl =
        "https://cdn.vantora.test/r/2.0/vantora-setup.run?Expires=1735689600&Signature=" +
        QByteArray(250, 'S') + "%2F/x&t=12:30";
    // The query string holds slashes, an escaped slash and colons after 250 signature characters.
    // None of them reach the name, which stays the path's last segment.
    QTest::newRow("signed address with a query")
        << QByteArray(R"({"data":{"url":")" + signedUrl + R"("}})") << false << false << false
        << signedUrl << QByteArray("vantora-setup.run");
    QTest::newRow("address ending in a slash")
        << QByteArray(R"({"data":{"url":"http://h/a/"}})") << false << false << false
        << QByteArray("http://h/a/") << QByteArray("vantora-installer");
    // These rows give no address, yet no box appears: the window still makes a run folder, and the
    // installer path ends in the fixed name.
    QTest::newRow("code 200 without data")
        << QByteArray(R"({"code":200})") << false << false << false << QByteArray()
        << QByteArray("vantora-installer");
    QTest::newRow("empty object") << QByteArray("{}") << false << false << false << QByteArray()
                                  << QByteArray("vantora-installer");
    QTest::newRow("empty data") << QByteArray(R"({"data":{}})") << false << false << false
                                << QByteArray() << QByteArray("vantora-installer");
    // Each of these replies has a usable-looking field of the wrong type or sign, and each ends in
    // the error box with no address kept.
    QTest::newRow("negative code")
        << QByteArray(R"({"code":-1009,"data":{"url":"http://h/a.exe"}})") << false << true << false
        << QByteArray() << QByteArray();
    QTest::newRow("textual code") << QByteArray(R"({"code":"1009"})") << false << true << false
                                  << QByteArray() << QByteArray();
    QTest::newRow("data is text") << QByteArray(R"({"data":"http://h/a.exe"})") << false << true
                                  << false << QByteArray() << QByteArray();
    QTest::newRow("url is a number") << QByteArray(R"({"data":{"url":7}})") << false << true
                                     << false << QByteArray() << QByteArray();
    QTest::newRow("deep nesting") << deep << false << true << false << QByteArray() << QByteArray();
    QTest::newRow("NUL in the url") << QByteArray(R"({"data":{"url":"http://h/a.exe\u0000/x"}})")
                                    << false << true << false << QByteArray() << QByteArray();
}

void TestAppWindow::versionQuery()
{
    QFETCH(QByteArray, reply);
    QFETCH(bool, unreachable);
    QFETCH(bool, errorBox);
    QFETCH(bool, clockBox);
    QFETCH(QByteArray, url);
    QFETCH(QByteArray, fileName);

    // Set even for the unreachable rows, whose client never reaches this service, so the request
    // count must not move.
    m_service->SetReply(reply.toStdString());
    // A port nothing listens on: the bound port of a server that has been stopped again.
    std::unique_ptr<ServiceClient> deadClient;
    if (unreachable) {
        // The server is bound and then stopped and never listens. Once it leaves this scope,
        // connecting to the remembered port is refused, with no reply of any kind.
        httplib::Server closed;
        const int port = closed.bind_to_any_port("127.0.0.1");
        closed.stop();
        deadClient =
            std::make_unique<ServiceClient>("k", "s", "http://127.0.0.1:" + std::to_string(port));
    }

    ModalWatcher watcher;
    auto window = std::make_unique<COnlineInstallerDlg>();
    COnlineInstallerDlg& dlg = *window;
    dlg.m_pServiceClient = unreachable ? deadClient.get() : m_client.get();
    // The service and its counter are shared by every test, so only the difference across
    // OnInitDialog is meaningful.
    const int requestsBefore = m_service->Requests();
    const bool ready = dlg.OnInitDialog();
    QCOMPARE(m_service->Requests() - requestsBefore, unreachable ? 0 : 1);
    // OnInitDialog returns false only for the clock refusal. The error rows still return true and
    // show their box through a posted event.
    QCOMPARE(ready, !clockBox);
    // What the window's loop meets first once it runs: a posted error, if any.
    QCoreApplication::sendPostedEvents(&dlg);

    // At most one box per row: either the error or the clock box, never both, and none for a
    // usable reply.
    QCOMPARE(CountBoxes(watcher, kDownloadError), errorBox ? 1 : 0);
    QCOMPARE(CountBoxes(watcher, kClockBox), clockBox ? 1 : 0);
    QCOMPARE(watcher.seen.size(), (errorBox || clockBox) ? 1 : 0);
    for (const SeenBox& box : watcher.seen) {
        QCOMPARE(box.title, QGuiApplication::applicationDisplayName());
        QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    }
    // The window has ended exactly when a box was shown, and then always with IDCLOSE.
    QCOMPARE(dlg.HasEnded(), errorBox || clockBox);
    if (dlg.HasEnded())
        QCOMPARE(dlg.result(), IDCLOSE);

    QCOMPARE(QByteArray::fromStdString(dlg.m_strDownloadUrl), url);
    if (errorBox || clockBox) {
        // Nothing to download, so no folder to download into.
        QVERIFY(dlg.m_strInstallerPath.empty());
        QVERIFY(dlg.m_strRunFolder.empty());
    } else {
        // A folder of this run's own in the temporary folder, for its owner alone.
        const QString folder = QString::fromStdString(dlg.m_strRunFolder);
        // The run folder sits directly in the platform's temporary folder under a fixed prefix, so
        // it is inside m_tmp while TMPDIR points there.
        QVERIFY2(folder.startsWith(QString::fromStdString(platform::TempFolder()) + "vantora-"),
                 qPrintable(folder));
        QVERIFY(QFileInfo(folder).isDir());
        // Only the owner and current-user flags are set; no group or other flag is, so no other
        // account can list or rename inside the folder.
        QCOMPARE(QFile::permissions(folder), QFile::ReadOwner | QFile::WriteOwner |
                                                 QFile::ExeOwner | QFile::ReadUser |
                                                 QFile::WriteUser | QFile::ExeUser);
        // The path is the folder string followed directly by the file name, so the stored run
        // folder must carry its trailing separator.
        QCOMPARE(QByteArray::fromStdString(dlg.m_strInstallerPath), folder.toUtf8() + fileName);
    }
    // However the window ends, with nothing launched nothing stays.
    window.reset();
    QCOMPARE(Leftovers(), QStringList{});
}

void TestAppWindow::noPlaceToDownloadInto()
{
    // Every place is open to other users' renames: nowhere can the installer be kept private.
    const QString open = m_tmp.path() + "/open";
    QVERIFY(QDir().mkdir(open));
    // 0x7777 sets every Qt read, write and execute flag for owner, user, group and other.
    QVERIFY(QFile::setPermissions(open, QFileDevice::Permissions(0x7777)));
    // Remembers whether each variable was set at all, so restoring can tell unset (qunsetenv) from
    // set to some value.
    std::map<const char*, std::optional<QByteArray>> saved;
    for (const char* name : {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME"})
        saved[name] = qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt;
    qputenv("TMPDIR", open.toUtf8());
    qputenv("XDG_RUNTIME_DIR", open.toUtf8());
    // The cache path lies under the open folder too, and is not created beforehand.
    qputenv("XDG_CACHE_HOME", (open + "/cache").toUtf8());

    m_service->SetReply(R"({"data":{"url":"http://127.0.0.1:9/x/inst.exe"}})");
    ModalWatcher watcher;
    COnlineInstallerDlg dlg;
    dlg.m_pServiceClient = m_client.get();
    const bool ready = dlg.OnInitDialog();

    // Restored before any assertion, since a failing QVERIFY returns at once and would leave later
    // tests pointed at the open folder. TMPDIR goes back to m_tmp, the value initTestCase set.
    qputenv("TMPDIR", m_tmp.path().toUtf8());
    for (const auto& [name, value] : saved) {
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    }

    // The error box at once, as for a version reply that cannot be used.
    QVERIFY(ready);
    // Delivers the posted error at once, as the window's loop would first thing.
    QCoreApplication::sendPostedEvents(&dlg);
    QCOMPARE(CountBoxes(watcher, kDownloadError), 1);
    QVERIFY(dlg.HasEnded());
    QVERIFY(dlg.m_strInstallerPath.empty());
    // No run folder was left behind in the open folder, hidden or not.
    QCOMPARE(QDir(open).entryList({"vantora-*"}, QDir::AllEntries | QDir::Hidden), QStringList{});
    QVERIFY(QDir(open).removeRecursively());
}

void TestAppWindow::layout()
{
    auto dlg = ReadyWindow();
    QVERIFY(dlg);
    const QFont font = dlg->font();

    // The fixed size is 479 by 359. The x positions below are worked out against that width of
    // 479.
    QCOMPARE(dlg->geometry(), QRect(0, 0, 479, 359));
    QCOMPARE(dlg->minimumSize(), dlg->maximumSize());  // never resized afterwards
    QVERIFY(dlg->windowFlags() & Qt::FramelessWindowHint);
    QVERIFY(!dlg->windowIcon().isNull());

    QWidget* banner = dlg->Control(res::IDC_BANNER);
    QCOMPARE(banner->pos(), QPoint(0, 0));
    QCOMPARE(banner->width(), 479);
    QCOMPARE(dlg->Control(res::IDC_CLOSE)->parentWidget(), banner);
    QCOMPARE(dlg->Control(res::IDC_MINIMIZE)->parentWidget(), banner);
    QCOMPARE(dlg->Control(res::IDC_LOGO)->parentWidget(), banner);
    // Both glyphs are 20 px squares. The close glyph ends at 469, 10 px short of the 479 edge, and
    // the minimise glyph sits 30 px to its left.
    QCOMPARE(dlg->Control(res::IDC_CLOSE)->geometry(), QRect(449, 15, 20, 20));
    QCOMPARE(dlg->Control(res::IDC_MINIMIZE)->geometry(), QRect(419, 15, 20, 20));
    // The logo keeps its template position and takes its picture's size.
    QCOMPARE(dlg->Control(res::IDC_LOGO)->geometry(),
             QRect(TemplatePixels(res::IDC_LOGO, font).topLeft(), QSize(74, 20)));

    // The bar is centred: (479 - 410) / 2 = 34.5, truncated to 34. The two buttons likewise: (479
    // - 168) / 2 = 155.
    QCOMPARE(dlg->Control(res::IDC_PROGRESS)->geometry(), QRect(34, 284, 410, 10));
    QCOMPARE(dlg->Control(res::IDC_DOWNLOAD)->geometry(), QRect(155, 299, 168, 30));
    QCOMPARE(dlg->Control(res::IDC_INSTALL)->geometry(), QRect(155, 254, 168, 30));
    QCOMPARE(dlg->Control(res::IDC_AGREE)->geometry(), QRect(30, 334, 17, 17));

    const QRect downloading = TemplatePixels(res::IDC_DOWNLOADING, font);
    // The label is centred on its template width, then moved 30 px left and widened by 20. For a
    // width of 100: (479 - 100) / 2 - 30 = 189 - 30 = 159.
    QCOMPARE(dlg->Control(res::IDC_DOWNLOADING)->geometry(),
             QRect((479 - downloading.width()) / 2 - 30, 254, downloading.width() + 20,
                   downloading.height()));
    const QRect percent = TemplatePixels(res::IDC_PERCENT, font);
    // The percent label has a fixed x of 269 and grows by 25 px wide and 16 px tall over its
    // template size.
    QCOMPARE(dlg->Control(res::IDC_PERCENT)->geometry(),
             QRect(269, 254, percent.width() + 25, percent.height() + 16));
    const QRect folder = TemplatePixels(res::IDC_FOLDER, font);
    // The folder field is centred on its template width and made 10 px taller.
    QCOMPARE(dlg->Control(res::IDC_FOLDER)->geometry(),
             QRect((479 - folder.width()) / 2, 294, folder.width(), folder.height() + 10));
    const QRect agreeText = TemplatePixels(res::IDC_AGREE_TEXT, font);
    QCOMPARE(dlg->Control(res::IDC_AGREE_TEXT)->geometry(),
             QRect(57, 334, agreeText.width(), agreeText.height()));
    const QRect link = TemplatePixels(res::IDC_LICENSE_LINK, font);
    // The link starts 10 px after the end of the agreement text, on the same row at y 334.
    QCOMPARE(dlg->Control(res::IDC_LICENSE_LINK)->geometry(),
             QRect(57 + agreeText.width() + 10, 334, link.width(), link.height()));
    QCOMPARE(dlg->Control(res::IDC_NETWORK_HINT)->pos(), QPoint(180, 304));

    // Only the ready phase's controls show.
    for (const dlg::DialogItem& item : dlg::InstallerDialogTemplate().items) {
        QWidget* control = dlg->Control(item.id);
        // Each control's object name is its id in decimal; TestAccessibleNames finds controls by
        // these names, such as "1038".
        QVERIFY2(control->objectName() == QString::number(item.id),
                 qPrintable(control->objectName()));
        // Visibility at start follows the template's visibleAtStart flag for every item.
        QVERIFY2(control->isVisible() == item.visibleAtStart, qPrintable(control->objectName()));
    }

    auto* edit = static_cast<MyEditBrowseCtrl*>(dlg->Control(res::IDC_FOLDER));
    QCOMPARE(edit->text(), QStringLiteral("/opt/Vantora"));
    // The field holds the window's focus; it has the keyboard where the platform activates the
    // window (a Wayland compositor without a seat activates none).
    QTRY_COMPARE(dlg->focusWidget(), static_cast<QWidget*>(edit));
    // Keyboard focus is checked only when the platform actually made the window active.
    if (dlg->isActiveWindow())
        QVERIFY(edit->hasFocus());

    auto* bar = static_cast<CMyProgressCtrl*>(dlg->Control(res::IDC_PROGRESS));
    int lower = -1, upper = -1;
    // The bar's range is 0 to 100 and it starts at 0, before any download.
    bar->GetRange(lower, upper);
    QCOMPARE(lower, 0);
    QCOMPARE(upper, 100);
    QCOMPARE(bar->GetPos(), 0);

    // The agreement box starts ticked.
    const std::unique_ptr<QImage> ticked(LoadPngResourceImage(res::IDP_AGREE_TICKED));
    auto* agree = static_cast<CPngStatic*>(dlg->Control(res::IDC_AGREE));
    QVERIFY(agree->m_pImage);
    QVERIFY(!ticked->isNull());
    // The comparison is on image content: the box shows exactly the ticked picture from the
    // resources.
    QCOMPARE(*agree->m_pImage, *ticked);
}

void TestAppWindow::enterAndEscapeChangeNothing_data()
{
    QTest::addColumn<bool>("downloading");
    QTest::newRow("ready") << false;
    QTest::newRow("downloading") << true;
}

void TestAppWindow::enterAndEscapeChangeNothing()
{
    QFETCH(bool, downloading);
    // The slow address keeps a started download running throughout the test, so the downloading
    // row stays in that phase.
    auto dlg = ReadyWindow(R"({"data":{"url":")" + m_service->Url() + R"(/slow/inst.exe"}})");
    QVERIFY(dlg);
    ModalWatcher watcher;
    if (downloading) {
        QVERIFY(dlg->OnCommand(MAKEWPARAM(res::IDC_INSTALL, 0), 0));
        QVERIFY(dlg->Control(res::IDC_PROGRESS)->isVisible());
    }
    auto* edit = static_cast<QLineEdit*>(dlg->Control(res::IDC_FOLDER));
    const QRect before = dlg->geometry();
    // Each key goes both to the focused widget and to the window. A default-button or reject path
    // on either would then end the window, move it or change the field, which the checks below
    // rule out.
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
        QTest::keyClick(dlg->focusWidget() ? dlg->focusWidget() : dlg.get(), key);
        QTest::keyClick(dlg.get(), key);
    }
    QCoreApplication::processEvents();
    QVERIFY(dlg->isVisible());
    QVERIFY(!dlg->HasEnded());
    QCOMPARE(dlg->geometry(), before);
    QCOMPARE(edit->text(), QStringLiteral("/opt/Vantora"));
    QVERIFY(watcher.seen.isEmpty());
    // The phase is unchanged: the bar shows only when downloading, and the install button only
    // when not.
    QCOMPARE(dlg->Control(res::IDC_PROGRESS)->isVisible(), downloading);
    QCOMPARE(dlg->Control(res::IDC_INSTALL)->isVisible(), !downloading);
}

void TestAppWindow::commandDispatch()
{
    auto dlg = ReadyWindow();
    QVERIFY(dlg);
    // A notification other than a click is not this window's to take.
    QVERIFY(!dlg->OnCommand(MAKEWPARAM(res::IDC_INSTALL, 1), 0));
    // OK, Cancel and unknown commands are consumed and end nothing.
    for (const int id : {IDOK, IDCANCEL, res::IDC_DOWNLOAD, 4242})
        QVERIFY(dlg->OnCommand(MAKEWPARAM(id, 0), 0));
    QVERIFY(dlg->isVisible());
    QVERIFY(!dlg->HasEnded());
    QVERIFY(!dlg->Control(res::IDC_PROGRESS)->isVisible());
}

void TestAppWindow::installerError_data()
{
    QTest::addColumn<quintptr>("wParam");
    // Three unrelated values show that the window reacts to the message alone, whatever its wParam
    // holds.
    QTest::newRow("from the worker (5)") << quintptr(5);
    QTest::newRow("zero") << quintptr(0);
    QTest::newRow("anything") << quintptr(0xDEADBEEF);
}

void TestAppWindow::installerError()
{
    QFETCH(quintptr, wParam);
    auto dlg = ReadyWindow();
    QVERIFY(dlg);
    ModalWatcher watcher;
    const QString folder = QString::fromStdString(dlg->m_strRunFolder);
    QVERIFY(QFileInfo(folder).isDir());
    // Posted, not sent: QTRY_VERIFY runs the event loop until the window has taken it and ended.
    CWindowMessage::Post(dlg.get(), WM_INSTALLER_ERROR, wParam, 0);
    QTRY_VERIFY(dlg->HasEnded());
    QCOMPARE(dlg->result(), IDCLOSE);
    QVERIFY(!dlg->isVisible());
    // Ending on an error removes the run folder as well.
    QVERIFY(!QFileInfo::exists(folder));
    QCOMPARE(watcher.seen.size(), 1);
    QCOMPARE(watcher.seen[0].text, kDownloadError);
    QCOMPARE(watcher.seen[0].title, QGuiApplication::applicationDisplayName());
    QCOMPARE(watcher.seen[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));

    // A late message for a window that has ended shows nothing.
    CWindowMessage::Post(dlg.get(), WM_INSTALLER_ERROR, 5, 0);
    // Delivered directly; by now the window has ended, so the watcher still holds only the first
    // box.
    QCoreApplication::sendPostedEvents(dlg.get());
    QCOMPARE(watcher.seen.size(), 1);
}

void TestAppWindow::closeQuestion_data()
{
    QTest::addColumn<bool>("fromGlyph");
    QTest::addColumn<bool>("downloading");
    QTest::addColumn<int>("answer");
    QTest::newRow("close request, Yes") << false << false << int(QMessageBox::Yes);
    QTest::newRow("close request, No") << false << false << int(QMessageBox::No);
    QTest::newRow("close glyph, Yes") << true << false << int(QMessageBox::Yes);
    QTest::newRow("close glyph, No") << true << false << int(QMessageBox::No);
    QTest::newRow("close request while downloading, Yes") << false << true << int(QMessageBox::Yes);
    QTest::newRow("close glyph while downloading, No") << true << true << int(QMessageBox::No);
}

void TestAppWindow::closeQuestion()
{
    QFETCH(bool, fromGlyph);
    QFETCH(bool, downloading);
    QFETCH(int, answer);
    auto dlg = ReadyWindow(R"({"data":{"url":")" + m_service->Url() + R"(/slow/inst.exe"}})");
    QVERIFY(dlg);
    if (downloading)
        QVERIFY(dlg->OnCommand(MAKEWPARAM(res::IDC_INSTALL, 0), 0));
    // The row's answer is handed to the watcher for the question it is expected to see.
    ModalWatcher watcher({static_cast<QMessageBox::StandardButton>(answer)});
    if (fromGlyph)
        QTest::mouseClick(dlg->Control(res::IDC_CLOSE), Qt::LeftButton, {}, QPoint(10, 10));
    else
        dlg->close();
    // QTRY because the question may appear only once the close request has been processed.
    QTRY_COMPARE(watcher.seen.size(), 1);
    QCOMPARE(watcher.seen[0].text, kCloseQuestion);
    QCOMPARE(watcher.seen[0].title, kCloseCaption);
    QCOMPARE(watcher.seen[0].buttons,
             QMessageBox::StandardButtons(QMessageBox::Yes | QMessageBox::No));
    // Read after the question, while the window still holds its run folder either way.
    const QString folder = QString::fromStdString(dlg->m_strRunFolder);
    if (answer == QMessageBox::Yes) {
        QTRY_VERIFY(dlg->HasEnded());
        QCOMPARE(dlg->result(), IDCLOSE);
        QVERIFY(!dlg->isVisible());
        // The run's folder goes with the window, whatever the download had put in it.
        QVERIFY(!folder.isEmpty());
        QVERIFY(!QFileInfo::exists(folder));
    } else {
        // After answering No, pending events are run so that a late end or hide would show up
        // before the checks.
        QCoreApplication::processEvents();
        QVERIFY(!dlg->HasEnded());
        QVERIFY(dlg->isVisible());
        QCOMPARE(dlg->Control(res::IDC_PROGRESS)->isVisible(), downloading);
        QVERIFY(QFileInfo(folder).isDir());
    }
}

void TestAppWindow::closeQuestionEndsWithTheWindow_data()
{
    QTest::addColumn<bool>("fromGlyph");
    QTest::newRow("close request") << false;
    QTest::newRow("close glyph") << true;
}

// The window ends (here as the download's end would end it) while the question is open: the
// question goes with it instead of staying on screen alone.
void TestAppWindow::closeQuestionEndsWithTheWindow()
{
    QFETCH(bool, fromGlyph);
    auto dlg = ReadyWindow();
    QVERIFY(dlg);
    // QPointer turns null if the box is destroyed, and the poll then looks for a visible box again
    // instead of touching a deleted one.
    QPointer<QMessageBox> question;
    QString text;
    int ticksSinceEnd = -1;
    bool leftAlone = false;
    QTimer poll;
    // At 20 ms per tick, the limit of 50 ticks below is about one second after the window ended.
    poll.setInterval(20);
    connect(&poll, &QTimer::timeout, [&] {
        // On the first tick that finds a visible box, its text is kept and the window is ended
        // from inside the question's own loop, as a download's end would do.
        if (!question) {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
                    question = box;
            if (question) {
                text = question->text();
                dlg->done(IDCLOSE);
                ticksSinceEnd = 0;
            }
        } else if (ticksSinceEnd >= 0 && question->isVisible() && ++ticksSinceEnd > 50) {
            // Still up a second after the window ended: answer it, so the test can go on.
            leftAlone = true;
            ticksSinceEnd = -1;
            question->button(QMessageBox::No)->click();
        }
    });
    poll.start();
    // Returns once the question's own loop has ended.
    if (fromGlyph)
        QTest::mouseClick(dlg->Control(res::IDC_CLOSE), Qt::LeftButton, {}, QPoint(10, 10));
    else
        dlg->close();
    // Stopped right after the click or close returns, so the poll cannot fire during the checks.
    poll.stop();
    QCOMPARE(text, kCloseQuestion);
    QVERIFY2(!leftAlone, "the question stayed on screen after the window ended");
    QVERIFY(dlg->HasEnded());
    QCOMPARE(dlg->result(), IDCLOSE);
}

void TestAppWindow::bannerStopsWhenTheWindowEnds()
{
    auto dlg = ReadyWindow();
    QVERIFY(dlg);
    auto* banner = qobject_cast<CPictureEx*>(dlg->Control(res::IDC_BANNER));
    QVERIFY(banner);
    QVERIFY(banner->IsAnimating());
    // done must stop the banner's animation synchronously: the check follows with no events run in
    // between.
    dlg->done(IDCLOSE);
    QVERIFY(!banner->IsAnimating());
}

void TestAppWindow::minimiseGlyph()
{
    auto dlg = ReadyWindow();
    QVERIFY(dlg);
    QVERIFY(!dlg->isMinimized());
    QTest::mouseClick(dlg->Control(res::IDC_MINIMIZE), Qt::LeftButton, {}, QPoint(10, 10));
    // QTRY because minimising takes effect through the window system.
    QTRY_VERIFY(dlg->isMinimized());
    QVERIFY(!dlg->HasEnded());
}

void TestAppWindow::drag_data()
{
    // Controls that only show text or images pass the drag on to the window; interactive controls
    // keep the press for themselves.
    QTest::addColumn<int>("id");  // 0: the window's own background
    QTest::addColumn<bool>("moves");
    QTest::newRow("background") << 0 << true;
    QTest::newRow("banner") << int(res::IDC_BANNER) << true;
    QTest::newRow("logo") << int(res::IDC_LOGO) << true;
    QTest::newRow("plain text 1043") << int(res::IDC_AGREE_TEXT) << true;
    QTest::newRow("agreement box") << int(res::IDC_AGREE) << false;
    QTest::newRow("licence link") << int(res::IDC_LICENSE_LINK) << false;
    QTest::newRow("folder field") << int(res::IDC_FOLDER) << false;
    QTest::newRow("progress bar while downloading") << int(res::IDC_PROGRESS) << false;
}

void TestAppWindow::drag()
{
    QFETCH(int, id);
    QFETCH(bool, moves);
    // The bar shows only during a download.
    const bool downloading = id == res::IDC_PROGRESS;
    auto dlg = downloading
                   ? ReadyWindow(R"({"data":{"url":")" + m_service->Url() + R"(/slow/inst.exe"}})")
                   : ReadyWindow();
    QVERIFY(dlg);
    if (downloading)
        QVERIFY(dlg->OnCommand(MAKEWPARAM(res::IDC_INSTALL, 0), 0));
    ModalWatcher watcher;
    // The press point in window coordinates: the control's centre, or a spot of bare background
    // left of the folder field.
    QPoint at(12, 300);
    if (id != 0) {
        QWidget* control = dlg->Control(id);
        at = control->mapTo(dlg.get(), control->rect().center());
    }
    if (id == 0)
        QVERIFY(!dlg->childAt(at));

    // Events go to the QWindow, so they pass through the window's own mouse handling in window
    // coordinates.
    QWindow* window = dlg->windowHandle();
    const QPoint start = dlg->pos();
    const QPoint offset(15, 9);
    QTest::mousePress(window, Qt::LeftButton, {}, at);
    QTest::mouseMove(window, at + offset);
    // The pointer stays where it was moved to on the screen, whether or not the window followed.
    const QPoint pointer = start + at + offset;
    // The release is expressed relative to wherever the window now is. For the background at (12,
    // 300), a window that followed gets the release at (12, 300); one that stayed gets it at (27,
    // 309).
    QTest::mouseRelease(window, Qt::LeftButton, {}, pointer - dlg->pos());
    QCoreApplication::processEvents();
    // A drag moves the window by exactly the pointer's offset of (15, 9), or not at all.
    QCOMPARE(dlg->pos(), moves ? start + offset : start);
    QVERIFY(watcher.seen.isEmpty());
}

void TestAppWindow::licenceLinkColour()
{
    auto dlg = ReadyWindow();
    QVERIFY(dlg);
    QWidget* link = dlg->Control(res::IDC_LICENSE_LINK);
    QWidget* text = dlg->Control(res::IDC_AGREE_TEXT);
    QCOMPARE(link->palette().color(QPalette::WindowText), QColor(93, 182, 234));
    QVERIFY(text->palette().color(QPalette::WindowText) != QColor(93, 182, 234));
    // Drawn in that colour: the glyphs' strongest pixels come close to it (thin strokes are
    // anti-aliased, so never all of a pixel is covered); the neighbouring plain text has none.
    const auto nearLinkColour = [&](QWidget* control) {
        // control->geometry() is in its parent's coordinates, so the grabbed region matches the
        // control only where the control's parent is the window itself.
        const QImage pixels = dlg->grab(control->geometry()).toImage();
        int n = 0;
        for (int y = 0; y < pixels.height(); ++y)
            for (int x = 0; x < pixels.width(); ++x) {
                const QColor c = pixels.pixelColor(x, y);
                // A pixel counts when each channel is within 24 of (93, 182, 234). For example,
                // (100, 170, 230) differs by 7, 12 and 4 and counts.
                n += (std::abs(c.red() - 93) <= 24 && std::abs(c.green() - 182) <= 24 &&
                      std::abs(c.blue() - 234) <= 24)
                         ? 1
                         : 0;
            }
        return n;
    };
    // More than 10 such pixels in the link, and none in the plain text beside it.
    QVERIFY(nearLinkColour(link) > 10);
    QCOMPARE(nearLinkColour(text), 0);
}

QTEST_MAIN(TestAppWindow)
#include "TestAppWindow.moc"
