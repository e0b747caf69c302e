// The message boxes' standard buttons follow the desktop's language through Qt's own catalogue,
// installed by the application object. Qt reads the locale once per process, so each language
// runs this executable again as a child ("--child") with its own LANG; the child opens the close
// question and the error box of a real installer window and prints the buttons it saw.
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>
#include <QtTest>
#include <cstdio>
#include <cstring>

#include "app/COnlineInstallerApp.h"
#include "app/COnlineInstallerDlg.h"
#include "common/CWindowMessage.h"

namespace {

// The text a user reads on a button: without the mnemonic marker, Latin ("&Yes") or Chinese
// style ("是(&Y)").
QString Visible(const QString& text)
{
    QString visible = text;
    visible.remove(QRegularExpression(QStringLiteral("\\(&.\\)")));
    visible.remove(QLatin1Char('&'));
    return visible.trimmed();
}

int RunChild(int argc, char** argv)
{
    COnlineInstallerApp app(argc, argv, std::string());
    COnlineInstallerDlg dlg;
    dlg.show();

    QList<QMessageBox*> answered;
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (!box || !box->isVisible() || answered.contains(box))
                continue;
            answered.append(box);
            QStringList texts;
            for (auto which : {QMessageBox::Yes, QMessageBox::No, QMessageBox::Ok})
                if (QAbstractButton* button = box->button(which))
                    texts << QStringLiteral("%1=%2").arg(int(which)).arg(Visible(button->text()));
            std::printf("%s: %s\n", qPrintable(box->text()), texts.join(u' ').toUtf8().constData());
            std::fflush(stdout);
            QAbstractButton* answer = box->button(QMessageBox::No);
            if (!answer)
                answer = box->button(QMessageBox::Ok);
            if (answer)
                QTimer::singleShot(0, answer, &QAbstractButton::click);
        }
    });
    poll.start();
    QObject::connect(&dlg, &QDialog::finished, qApp, &QCoreApplication::quit);
    QTimer::singleShot(0, &dlg, [&dlg] {
        dlg.close();  // the close question, answered No: the window stays
        CWindowMessage::Post(&dlg, WM_INSTALLER_ERROR, 5, 0);
    });
    // A box that never shows must not hang the test.
    QTimer::singleShot(20000, qApp, [] { QCoreApplication::exit(3); });
    return QApplication::exec();
}

}  // namespace

class TestQtTranslations : public QObject
{
    Q_OBJECT

private slots:
    void standardButtonsFollowTheLocale_data();
    void standardButtonsFollowTheLocale();
};

void TestQtTranslations::standardButtonsFollowTheLocale_data()
{
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("yes");
    QTest::addColumn<QString>("no");
    QTest::addColumn<QString>("ok");
    QTest::newRow("Chinese desktop") << "zh_CN.UTF-8"
                                     << "是"
                                     << "否"
                                     << "确定";
    QTest::newRow("C locale") << "C"
                              << "Yes"
                              << "No"
                              << "OK";
    QTest::newRow("C.UTF-8") << "C.UTF-8"
                             << "Yes"
                             << "No"
                             << "OK";
    QTest::newRow("German desktop") << "de_DE.UTF-8"
                                    << "Ja"
                                    << "Nein"
                                    << "OK";
}

void TestQtTranslations::standardButtonsFollowTheLocale()
{
    QFETCH(QString, lang);
    QFETCH(QString, yes);
    QFETCH(QString, no);
    QFETCH(QString, ok);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // LANG alone decides; the other locale variables would take precedence over it.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANGUAGE"})
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("LANG"), lang);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QProcess child;
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--child")});
    QVERIFY(child.waitForFinished(30000));
    const QString out = QString::fromUtf8(child.readAllStandardOutput());
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
             qPrintable(out + QString::fromUtf8(child.readAllStandardError())));

    const QString question = QStringLiteral("确定要退出吗?: %1=%2 %3=%4")
                                 .arg(int(QMessageBox::Yes))
                                 .arg(yes)
                                 .arg(int(QMessageBox::No))
                                 .arg(no);
    const QString error = QStringLiteral("下载错误！: %1=%2").arg(int(QMessageBox::Ok)).arg(ok);
    QCOMPARE(out, question + u'\n' + error + u'\n');
}

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0)
        return RunChild(argc, argv);
    QCoreApplication app(argc, argv);
    TestQtTranslations test;
    return QTest::qExec(&test, argc, argv);
}

#include "TestQtTranslations.moc"
