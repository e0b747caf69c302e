// The window's installation handlers with the real controls, offscreen: the install command and
// its timer, the agreement box, the licence link, the launch and the usage events.
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QTemporaryDir>
#include <QtTest>
#include <fstream>
#include <memory>

#include "controls/CDialogP.h"
#include "controls/CMyProgressCtrl.h"
#include "controls/CPngStatic.h"
#include "controls/MyEditBrowseCtrl.h"
#include "controls/ResourceImages.h"
#include "install/CHttpFileObject.h"
#include "install/CInstallerWindowBase.h"
#include "platform/Platform.h"
#include "resources/ResourceIds.h"
#include "service/ServiceClient.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/ModalWatcher.h"

namespace {

// The installer window's members built from the real controls, in the template's places,
// with the option view showing; outcome messages are recorded and, when asked, handled.
class TestWindow : public CInstallerWindowBase
{
public:
    explicit TestWindow(ServiceClient* client)
    {
        resize(479, 383);
        m_pServiceClient = client;
        m_stcDownloading = Label(res::IDC_DOWNLOADING, "正在下载");
        m_stcPercent = Label(res::IDC_PERCENT, "100%");
        m_progress = new CMyProgressCtrl(res::IDC_PROGRESS, this);
        m_progress->SetRange(0, 100);
        m_progress->SetPos(0);
        m_pngInstall = new CPngStatic(res::IDC_INSTALL, true, this);
        m_pngAgree = new CPngStatic(res::IDC_AGREE, true, this);
        m_editFolder = new MyEditBrowseCtrl(res::IDC_FOLDER, this);
        m_editFolder->setText("/opt/Vantora");
        m_stcAgreeText = Label(res::IDC_AGREE_TEXT, "阅读并同意");
        m_stcLicenseLink = Label(res::IDC_LICENSE_LINK, "软件许可协议");
        m_stcNetworkHint = Label(res::IDC_NETWORK_HINT, "请保持网络连接畅通!");
        m_initialInstall.reset(LoadPngResourceImage(res::IDP_INSTALL));
        m_initialAgree.reset(LoadPngResourceImage(res::IDP_AGREE_TICKED));
        m_pngInstall->m_pImage = m_initialInstall.get();
        m_pngAgree->m_pImage = m_initialAgree.get();
        for (QWidget* w :
             {static_cast<QWidget*>(m_stcDownloading), static_cast<QWidget*>(m_stcPercent),
              static_cast<QWidget*>(m_progress), static_cast<QWidget*>(m_stcNetworkHint)})
            w->hide();
    }

    using CInstallerWindowBase::m_nTimerId;
    using CInstallerWindowBase::OnDownloadFinished;
    using CInstallerWindowBase::OnTimer;

    QVector<unsigned> messages;
    bool handleFinished = false;

protected:
    // Records every message; the launch runs only when asked for.
    bool event(QEvent* event) override
    {
        if (const auto* message = CWindowMessage::From(event)) {
            messages.append(message->m_nMessage);
            if (message->m_nMessage == WM_DOWNLOAD_FINISHED && !handleFinished)
                return true;
        }
        return CInstallerWindowBase::event(event);
    }

private:
    QLabel* Label(int id, const char* text)
    {
        auto* label = new QLabel(QString::fromUtf8(text), this);
        label->setObjectName(QString::number(id));
        return label;
    }

    std::unique_ptr<QImage> m_initialInstall;
    std::unique_ptr<QImage> m_initialAgree;
};

bool SameImage(const QImage* shown, unsigned id)
{
    std::unique_ptr<QImage> expected(LoadPngResourceImage(id));
    return shown && !expected->isNull() && *shown == *expected;
}

std::string Param(const httplib::Params& params, const std::string& key)
{
    const auto it = params.find(key);
    return it == params.end() ? std::string("<missing>") : it->second;
}

}  // namespace

class TestInstallerWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void timerLabel_data();
    void timerLabel();
    void progressReachesTheLabel();
    void agreementGate();
    void toggleSwapsBothPictures();
    void licenceLinkLeavesTheAgreement();
    void downloadViewTakesTheKeyboardFromTheFolder();
    void launchHandsOverTheFolder_data();
    void launchHandsOverTheFolder();
    void failedLaunchIsReported();
    void endingWithoutALaunchLeavesNothing_data();
    void endingWithoutALaunchLeavesNothing();
    void endingTheWindowStopsTheDownload();
    void endingTheWindowWhileTheFailureBoxIsOpen();

private:
    // Clicks the install button; remembers the worker it started.
    void ClickInstall();
    bool OptionViewShown() const;
    bool DownloadViewShown() const;
    // What is left in the test's temporary folder.
    QStringList Leftovers() const;

    std::unique_ptr<LoopbackServer> m_server;
    std::unique_ptr<ServiceClient> m_client;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<TestWindow> m_window;
    QVector<QPointer<QObject>> m_workers;
};

void TestInstallerWindow::ClickInstall()
{
    CHttpFileObject* before = m_window->m_pDownloadThread;
    QVERIFY(m_window->OnCommand(MAKEWPARAM(res::IDC_INSTALL, 0), 0));
    if (m_window->m_pDownloadThread && m_window->m_pDownloadThread != before)
        m_workers.append(QPointer<QObject>(m_window->m_pDownloadThread));
}

void TestInstallerWindow::initTestCase()
{
    m_server = std::make_unique<LoopbackServer>();
    m_client = std::make_unique<ServiceClient>("KmsTzRbNyHqLfPx", "secret", m_server->BaseUrl());
}

void TestInstallerWindow::init()
{
    g_bAgreed = 1;
    m_server->ClearEvents();
    m_dir = std::make_unique<QTemporaryDir>();
    m_window = std::make_unique<TestWindow>(m_client.get());
    m_window->m_strMacAddress = u"00-1A-2B-3C-4D-5E";
    // The run's own folder, made as the version query makes it.
    qputenv("TMPDIR", m_dir->path().toUtf8());
    const std::optional<std::string> run = platform::MakeRunFolder();
    QVERIFY(run.has_value());
    m_window->SetDownloadOrder({m_server->Url("ok"), {}, {}, *run, *run + "Setup.run"});
    m_window->show();
}

void TestInstallerWindow::cleanup()
{
    m_window.reset();
    // Workers delete themselves once their thread has ended.
    for (const QPointer<QObject>& worker : m_workers)
        QTRY_VERIFY_WITH_TIMEOUT(worker.isNull(), 5000);
    m_workers.clear();
    m_dir.reset();
}

QStringList TestInstallerWindow::Leftovers() const
{
    return QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

bool TestInstallerWindow::OptionViewShown() const
{
    TestWindow& w = *m_window;
    return w.m_editFolder->isVisible() && w.m_pngAgree->isVisible() &&
           w.m_stcAgreeText->isVisible() && w.m_stcLicenseLink->isVisible() &&
           w.m_pngInstall->isVisible() && !w.m_stcDownloading->isVisible() &&
           !w.m_stcPercent->isVisible() && !w.m_progress->isVisible() &&
           !w.m_stcNetworkHint->isVisible();
}

bool TestInstallerWindow::DownloadViewShown() const
{
    TestWindow& w = *m_window;
    return !w.m_editFolder->isVisible() && !w.m_pngAgree->isVisible() &&
           !w.m_stcAgreeText->isVisible() && !w.m_stcLicenseLink->isVisible() &&
           !w.m_pngInstall->isVisible() && w.m_stcDownloading->isVisible() &&
           w.m_stcPercent->isVisible() && w.m_progress->isVisible() &&
           w.m_stcNetworkHint->isVisible();
}

void TestInstallerWindow::timerLabel_data()
{
    QTest::addColumn<int>("upper");
    QTest::addColumn<int>("pos");
    QTest::addColumn<QString>("label");
    QTest::addColumn<bool>("timerRuns");

    QTest::newRow("start of the bar") << 100 << 0 << "0%" << true;
    QTest::newRow("part way") << 100 << 37 << "37%" << true;
    QTest::newRow("one short of the end") << 100 << 99 << "99%" << true;
    QTest::newRow("the end stops the timer and still writes 100%") << 100 << 100 << "100%" << false;
    QTest::newRow("other range: truncating percentage") << 300 << 200 << "66%" << true;
}

void TestInstallerWindow::timerLabel()
{
    QFETCH(int, upper);
    QFETCH(int, pos);
    QFETCH(QString, label);
    QFETCH(bool, timerRuns);

    TestWindow& w = *m_window;
    w.m_progress->SetRange(0, upper);
    w.m_progress->SetPos(pos);
    w.m_nTimerId = w.startTimer(100000);
    w.m_stcPercent->show();
    w.OnTimer(1);
    QCOMPARE(w.m_stcPercent->text(), label);
    QVERIFY(w.m_stcPercent->isVisible());
    QCOMPARE(w.m_nTimerId != 0, timerRuns);
    QCOMPARE(w.m_progress->GetPos(), pos);
}

void TestInstallerWindow::progressReachesTheLabel()
{
    TestWindow& w = *m_window;
    ModalWatcher watcher;
    ClickInstall();
    QVERIFY(DownloadViewShown());
    QVERIFY(w.m_nTimerId != 0);
    const QString first = w.m_stcPercent->text();
    QVERIFY2(first == "0%" || first.endsWith('%'), qPrintable(first));

    // The worker moves the bar; timer 1 copies it into the label and stops at the end.
    QTRY_COMPARE_WITH_TIMEOUT(w.messages, QVector<unsigned>{WM_DOWNLOAD_FINISHED}, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(w.m_stcPercent->text(), QString("100%"), 5000);
    QCOMPARE(w.m_progress->GetPos(), 100);
    QCOMPARE(w.m_nTimerId, 0);
    QCOMPARE(watcher.seen.size(), 0);

    const auto events = m_server->Events();
    QCOMPARE(events.size(), std::size_t(1));
    QCOMPARE(Param(events[0], "type"), std::string("0"));
    QCOMPARE(Param(events[0], "code"), std::string("S2_d01"));
    QCOMPARE(Param(events[0], "remark"), std::string("mac=00-1A-2B-3C-4D-5E,channel=0"));
}

void TestInstallerWindow::agreementGate()
{
    TestWindow& w = *m_window;
    QVERIFY(w.OnCommand(MAKEWPARAM(res::IDC_AGREE, 0), 0));
    QCOMPARE(g_bAgreed, 0);

    // Not agreed: an install click changes nothing and starts nothing.
    ClickInstall();
    QVERIFY(OptionViewShown());
    QCOMPARE(w.m_nTimerId, 0);
    QVERIFY(w.m_pDownloadThread == nullptr);
    QVERIFY(m_server->Events().empty());

    // Agreed again: the download starts.
    ModalWatcher watcher;
    QVERIFY(w.OnCommand(MAKEWPARAM(res::IDC_AGREE, 0), 0));
    QCOMPARE(g_bAgreed, 1);
    ClickInstall();
    QVERIFY(DownloadViewShown());
    QVERIFY(w.m_pDownloadThread != nullptr);
    QTRY_COMPARE_WITH_TIMEOUT(w.messages, QVector<unsigned>{WM_DOWNLOAD_FINISHED}, 20000);
    QCOMPARE(m_server->Events().size(), std::size_t(1));
}

void TestInstallerWindow::toggleSwapsBothPictures()
{
    TestWindow& w = *m_window;
    for (int round = 0; round < 3; ++round) {
        w.OnCommand(MAKEWPARAM(res::IDC_AGREE, 0), 0);
        QCOMPARE(g_bAgreed, 0);
        QVERIFY(SameImage(w.m_pngInstall->m_pImage, res::IDP_INSTALL_GREY));
        QVERIFY(SameImage(w.m_pngAgree->m_pImage, res::IDP_AGREE_EMPTY));
        w.OnCommand(MAKEWPARAM(res::IDC_AGREE, 0), 0);
        QCOMPARE(g_bAgreed, 1);
        QVERIFY(SameImage(w.m_pngInstall->m_pImage, res::IDP_INSTALL));
        QVERIFY(SameImage(w.m_pngAgree->m_pImage, res::IDP_AGREE_TICKED));
    }
    // The pictures shown are still alive and drawable.
    QVERIFY(!w.grab().isNull());
    QVERIFY(OptionViewShown());
}

void TestInstallerWindow::licenceLinkLeavesTheAgreement()
{
    TestWindow& w = *m_window;
    for (int agreed : {1, 0}) {
        g_bAgreed = agreed;
        bool opened = false;
        QTimer closer;
        closer.setInterval(20);
        connect(&closer, &QTimer::timeout, [&] {
            if (auto* licence = qobject_cast<CDialogP*>(QApplication::activeModalWidget())) {
                opened = true;
                licence->done(IDCLOSE);
            }
        });
        closer.start();
        QVERIFY(w.OnCommand(MAKEWPARAM(res::IDC_LICENSE_LINK, 0), 0));
        closer.stop();
        QVERIFY(opened);
        QCOMPARE(g_bAgreed, agreed);
        QVERIFY(OptionViewShown());
    }
}

void TestInstallerWindow::downloadViewTakesTheKeyboardFromTheFolder()
{
    TestWindow& w = *m_window;
    w.m_strDownloadUrl = m_server->Url("endless");
    // The window's own focus child, not the application's: a compositor without a seat (a
    // headless Wayland session) never activates the window, and the fault is the same there.
    w.activateWindow();
    w.m_editFolder->setFocus();
    QTRY_COMPARE(w.focusWidget(), w.m_editFolder);
    ClickInstall();
    QVERIFY(DownloadViewShown());
    QVERIFY(w.focusWidget() != w.m_editFolder);

    // What a user types now reaches whatever has the keyboard, never the hidden field.
    QWidget* keyboard = w.focusWidget() ? w.focusWidget() : &w;
    QTest::keyClick(keyboard, Qt::Key_End);
    for (int i = 0; i < 7; ++i)
        QTest::keyClick(keyboard, Qt::Key_Backspace);
    QTest::keyClicks(keyboard, "tmp/oops");
    QCOMPARE(w.m_editFolder->text(), QStringLiteral("/opt/Vantora"));
}

void TestInstallerWindow::launchHandsOverTheFolder_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("argument");

    QTest::newRow("default folder") << "/opt/Vantora"
                                    << "/opt/Vantora|online_install";
    QTest::newRow("spaces stay unquoted") << "/opt/My Apps/Vantora"
                                          << "/opt/My Apps/Vantora|online_install";
    QTest::newRow("a trailing slash is kept") << "/opt/Vantora/"
                                              << "/opt/Vantora/|online_install";
    QTest::newRow("empty folder") << ""
                                  << "|online_install";
    QTest::newRow("Chinese folder in UTF-8") << "/opt/软件"
                                             << "/opt/软件|online_install";
    QTest::newRow("at most 259 units are taken")
        << QString(300, 'a') << QString(259, 'a') + "|online_install";
    // U+20000 is one character of two UTF-16 units and four UTF-8 bytes.
    const QString outsideBmp = QString::fromUtf8("\xF0\xA0\x80\x80");
    QTest::newRow("a character outside the BMP as one UTF-8 sequence")
        << "/opt/" + outsideBmp << "/opt/" + outsideBmp + "|online_install";
    QTest::newRow("a pair straddling unit 259 is left out whole")
        << QString(258, 'a') + outsideBmp + "b" << QString(258, 'a') + "|online_install";
    QTest::newRow("a pair ending at unit 259 is kept")
        << QString(257, 'a') + outsideBmp + "b"
        << QString(257, 'a') + outsideBmp + "|online_install";
}

void TestInstallerWindow::launchHandsOverTheFolder()
{
    QFETCH(QString, folder);
    QFETCH(QString, argument);

    // The payload records its argv, one per line, and exits.
    TestWindow& w = *m_window;
    const std::string record = m_dir->path().toStdString() + "/argv.txt";
    {
        std::ofstream script(w.m_strInstallerPath);
        script << "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > \"" << record
               << ".tmp\" && mv \"" << record << ".tmp\" \"" << record << "\"\n";
    }
    chmod(w.m_strInstallerPath.c_str(), 0600);  // as the download leaves it, minus the x bit
    w.m_editFolder->setText(folder);

    QCOMPARE(w.OnDownloadFinished(0, 0), 0L);
    QCOMPARE(w.result(), IDCLOSE);
    QVERIFY(!w.isVisible());

    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(QString::fromStdString(record)), 10000);
    QFile file(QString::fromStdString(record));
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Bytes, not text: a wrong conversion would read back as replacement characters.
    const QList<QByteArray> lines = file.readAll().split('\n');
    QCOMPARE(lines, (QList<QByteArray>{QByteArray::fromStdString(w.m_strInstallerPath),
                                       argument.toUtf8(), QByteArray()}));
    // The installer runs from its folder: both stay, also once the window is gone.
    const QString installer = QString::fromStdString(w.m_strInstallerPath);
    m_window.reset();
    QVERIFY(QFile::exists(installer));

    const auto events = m_server->Events();
    QCOMPARE(events.size(), std::size_t(1));
    QCOMPARE(Param(events[0], "code"), std::string("S2_d02"));
    QCOMPARE(Param(events[0], "remark"), std::string("mac=00-1A-2B-3C-4D-5E,channel=0"));
}

void TestInstallerWindow::failedLaunchIsReported()
{
    // A downloaded file that is no program: it goes, with its folder.
    TestWindow& w = *m_window;
    std::ofstream(w.m_strInstallerPath) << "\x01\x02 not a program";
    ModalWatcher watcher;
    QCOMPARE(w.OnDownloadFinished(0, 0), 0L);
    QCOMPARE(watcher.seen.size(), 1);
    QCOMPARE(watcher.seen[0].text, QString::fromUtf8("安装程序启动失败！"));
    QCOMPARE(watcher.seen[0].title, QGuiApplication::applicationDisplayName());
    QCOMPARE(watcher.seen[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(w.result(), IDCLOSE);
    QVERIFY(!w.isVisible());
    QVERIFY(m_server->Events().empty());
    QCOMPARE(Leftovers(), QStringList{});
}

void TestInstallerWindow::endingWithoutALaunchLeavesNothing_data()
{
    QTest::addColumn<bool>("install");
    QTest::addColumn<QString>("route");   // empty: the empty address
    QTest::addColumn<bool>("destroyed");  // the window object goes without done()
    QTest::newRow("closed before the download") << false << QString() << false;
    QTest::newRow("destroyed before the download") << false << QString() << true;
    QTest::newRow("closed after a failed download") << true << "404" << false;
    // Fails in the download, as libcurl refuses the address, not for want of a file name.
    QTest::newRow("closed after the empty address failed") << true << QString() << false;
    QTest::newRow("destroyed after a download that was not launched") << true << "ok" << true;
}

void TestInstallerWindow::endingWithoutALaunchLeavesNothing()
{
    QFETCH(bool, install);
    QFETCH(QString, route);
    QFETCH(bool, destroyed);
    TestWindow& w = *m_window;
    QVERIFY(QFileInfo(QString::fromStdString(w.m_strRunFolder)).isDir());
    ModalWatcher watcher;
    if (install) {
        w.m_strDownloadUrl = route.isEmpty() ? std::string() : m_server->Url(route.toStdString());
        ClickInstall();
        QTRY_VERIFY_WITH_TIMEOUT(w.messages.size() == 1, 20000);
        if (route == "ok") {
            QVERIFY(QFile::exists(QString::fromStdString(w.m_strInstallerPath)));
        } else {
            QCOMPARE(w.messages[0], unsigned(WM_INSTALLER_ERROR));
            QCOMPARE(watcher.seen.size(), 1);
            QVERIFY2(watcher.seen[0].detail.contains(route.isEmpty() ? "URL" : "HTTP 404"),
                     qPrintable(watcher.seen[0].detail));
        }
    }
    if (destroyed)
        m_window.reset();
    else
        w.done(IDCLOSE);
    QCOMPARE(Leftovers(), QStringList{});
}

void TestInstallerWindow::endingTheWindowStopsTheDownload()
{
    TestWindow& w = *m_window;
    w.m_strDownloadUrl = m_server->Url("endless");
    ModalWatcher watcher;
    ClickInstall();
    QVERIFY(!m_workers.isEmpty());
    QPointer<QObject> worker = m_workers.last();
    QVERIFY(worker);
    QTRY_VERIFY_WITH_TIMEOUT(w.m_progress->GetPos() > 0, 10000);

    w.done(IDCLOSE);
    QVERIFY2(!worker || static_cast<CHttpFileObject*>(worker.data())->isFinished(),
             "the download still runs after the window ended");
    QTRY_VERIFY_WITH_TIMEOUT(worker.isNull(), 5000);
    QCOMPARE(w.messages, QVector<unsigned>{});
    QCOMPARE(watcher.seen.size(), 0);
    QCOMPARE(Leftovers(), QStringList{});
}

void TestInstallerWindow::endingTheWindowWhileTheFailureBoxIsOpen()
{
    // The worker fails and its box opens; the window ends from inside the box's own loop. The
    // worker then finishes and is deleted; only after that is the box answered (if it is still
    // open) and the window destroyed. Nothing run on the GUI thread may touch the worker then.
    m_window->m_strDownloadUrl = m_server->Url("404");
    ClickInstall();
    QVERIFY(!m_workers.isEmpty());
    QPointer<QObject> worker = m_workers.last();

    QPointer<QMessageBox> seen;
    QString detail;
    bool openAfterTheEnd = true;
    int step = 0;
    QTimer poll;
    poll.setInterval(10);
    connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (step == 0 && box && box->isVisible()) {
            seen = box;
            detail = box->detailedText();
            m_window->done(IDCLOSE);
            openAfterTheEnd = seen && seen->isVisible();
            step = 1;
        } else if (step == 1 && worker.isNull()) {
            if (seen)
                seen->done(QMessageBox::Ok);
            m_window.reset();
            step = 2;
        }
    });
    poll.start();
    QTRY_COMPARE_WITH_TIMEOUT(step, 2, 10000);
    poll.stop();
    QVERIFY2(detail.contains("HTTP 404"), qPrintable(detail));
    QVERIFY2(!openAfterTheEnd, "the failure box outlived its window");
    QTRY_VERIFY_WITH_TIMEOUT(seen.isNull() || !seen->isVisible(), 5000);
    QCOMPARE(Leftovers(), QStringList{});
}

QTEST_MAIN(TestInstallerWindow)
#include "TestInstallerWindow.moc"
