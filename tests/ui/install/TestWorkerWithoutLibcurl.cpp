// A process that has not set libcurl up (no download::Library alive, as the application object
// holds it in the product): the worker refuses the transfer at Init, and its window is told
// nothing, so it stays in its download view at 0% until it is closed.
#include <QApplication>
#include <QPointer>
#include <QtTest>
#include <memory>

#include "controls/CMyProgressCtrl.h"
#include "download/Library.h"
#include "install/CHttpFileObject.h"
#include "tests/support/MessageSink.h"

class TestWorkerWithoutLibcurl : public QObject
{
    Q_OBJECT

private slots:
    void initRefusesAndNothingIsPosted();
};

void TestWorkerWithoutLibcurl::initRefusesAndNothingIsPosted()
{
    QVERIFY(!download::Library::Ready());
    MessageSink window;
    auto* bar = new CMyProgressCtrl(1010, &window);
    bar->SetRange(0, 100);
    bar->SetPos(0);

    CHttpFileObject* worker = CHttpFileObject::BeginThread();
    QVERIFY(worker);
    const QPointer<QObject> guard(worker);
    worker->m_hProgressWnd = bar;
    // The window starts the download only when Init succeeds.
    QVERIFY(!worker->Init("http://127.0.0.1:9/Setup.run"));
    QTest::qWait(200);
    worker->Abandon(3000);
    QVERIFY(worker->isFinished());
    QTRY_VERIFY_WITH_TIMEOUT(guard.isNull(), 20000);
    QCOMPARE(window.messages.size(), 0);
    QCOMPARE(bar->GetPos(), 0);
}

QTEST_MAIN(TestWorkerWithoutLibcurl)
#include "TestWorkerWithoutLibcurl.moc"
