// What a screen reader finds in the installer window and the licence window: the image controls
// as named push buttons and a check box that follows the agreement, read through Qt's
// accessibility interfaces; and that describing them changed nothing about the keyboard focus.
#include <QAccessible>
#include <QtTest>

#include "app/COnlineInstallerDlg.h"
#include "controls/CDialogP.h"
#include "controls/CPngStatic.h"
#include "install/CInstallerWindowBase.h"
#include "resources/ResourceIds.h"

namespace {

QWidget* Find(QWidget* root, const QString& name)
{
    return root->findChild<QWidget*>(name);
}

}  // namespace

class TestAccessibleNames : public QObject
{
    Q_OBJECT

private slots:
    void init() { g_bAgreed = 1; }
    void controls_data();
    void controls();
    void agreementBoxFollowsTheAgreement();
    void pressActionClicks();
    void focusIsUnchanged();
};

void TestAccessibleNames::controls_data()
{
    QTest::addColumn<bool>("licenceWindow");
    QTest::addColumn<QString>("path");  // object names from the window down
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("name");
    const int button = QAccessible::PushButton;
    QTest::newRow("install") << false << "1038" << button << "立即安装";
    QTest::newRow("close glyph") << false << "1036" << button << "关闭";
    QTest::newRow("minimise glyph") << false << "1035" << button << "最小化";
    QTest::newRow("agreement box") << false << "1042" << int(QAccessible::CheckBox) << "阅读并同意";
    QTest::newRow("browse button") << false << "1041/browse" << button << "选择文件夹";
    QTest::newRow("licence close glyph") << true << "1047" << button << "关闭";
    QTest::newRow("licence close button") << true << "1049" << button << "关闭";
}

void TestAccessibleNames::controls()
{
    QFETCH(bool, licenceWindow);
    QFETCH(QString, path);
    QFETCH(int, role);
    QFETCH(QString, name);

    COnlineInstallerDlg installer;
    CDialogP licence;
    QWidget* widget = licenceWindow ? static_cast<QWidget*>(&licence) : &installer;
    for (const QString& part : path.split(u'/')) {
        widget = Find(widget, part);
        QVERIFY2(widget, qPrintable(part));
    }
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
    QVERIFY(iface);
    QCOMPARE(int(iface->role()), role);
    QCOMPARE(iface->text(QAccessible::Name), name);
    QVERIFY(iface->actionInterface());
    const QString click = role == QAccessible::CheckBox ? QAccessibleActionInterface::toggleAction()
                                                        : QAccessibleActionInterface::pressAction();
    QVERIFY(iface->actionInterface()->actionNames().contains(click));
    QCOMPARE(bool(iface->state().checkable), role == QAccessible::CheckBox);
}

void TestAccessibleNames::agreementBoxFollowsTheAgreement()
{
    // (Qt hands state-change events only to a live accessibility bridge, which the offscreen
    // platform has not; the e2e walk over AT-SPI sees them.)
    COnlineInstallerDlg dlg;
    QAccessibleInterface* box = QAccessible::queryAccessibleInterface(dlg.Control(res::IDC_AGREE));
    QVERIFY(box);
    QVERIFY(box->state().checked);
    for (const bool expected : {false, true, false}) {
        QVERIFY(dlg.OnCommand(MAKEWPARAM(res::IDC_AGREE, 0), 0));
        QCOMPARE(g_bAgreed != 0, expected);
        QCOMPARE(bool(box->state().checked), expected);
    }
}

void TestAccessibleNames::pressActionClicks()
{
    // The toggle action reaches the window's command as a click does, after the request.
    COnlineInstallerDlg dlg;
    QAccessibleInterface* box = QAccessible::queryAccessibleInterface(dlg.Control(res::IDC_AGREE));
    box->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    QCOMPARE(g_bAgreed, 1);
    QTRY_COMPARE(g_bAgreed, 0);
    QVERIFY(!box->state().checked);
    // A picture that is no button has no click action.
    QAccessibleInterface* logo = QAccessible::queryAccessibleInterface(dlg.Control(res::IDC_LOGO));
    QCOMPARE(int(logo->role()), int(QAccessible::Graphic));
    QVERIFY(!logo->actionInterface()->actionNames().contains(
        QAccessibleActionInterface::pressAction()));
}

void TestAccessibleNames::focusIsUnchanged()
{
    // Only the folder field takes the keyboard focus; the named controls stay out of the Tab
    // chain, as they were.
    COnlineInstallerDlg dlg;
    for (int id : {res::IDC_INSTALL, res::IDC_CLOSE, res::IDC_MINIMIZE, res::IDC_AGREE})
        QCOMPARE(dlg.Control(id)->focusPolicy(), Qt::NoFocus);
    QCOMPARE(Find(dlg.Control(res::IDC_FOLDER), "browse")->focusPolicy(), Qt::NoFocus);
    QVERIFY(dlg.Control(res::IDC_FOLDER)->focusPolicy() != Qt::NoFocus);
    CDialogP licence;
    for (const char* id : {"1047", "1049"})
        QCOMPARE(Find(&licence, id)->focusPolicy(), Qt::NoFocus);
}

QTEST_MAIN(TestAccessibleNames)
#include "TestAccessibleNames.moc"
