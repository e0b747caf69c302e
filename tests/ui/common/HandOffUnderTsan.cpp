// A value handed from a worker thread to the GUI thread through a posted window message. With
// "unmarked" the message is posted past the hand-off mark, and the ThreadSanitizer build must
// report the race; with "marked" it must stay silent. This keeps the suppressions from hiding
// races that cross Qt's event queue.
#include <QCoreApplication>
#include <cstring>
#include <thread>

#include "common/CWindowMessage.h"

namespace {

int g_handedOver = 0;  // written by the worker, read by the GUI thread

class Sink : public QObject
{
public:
    int seen = -1;

protected:
    bool event(QEvent* event) override
    {
        if (CWindowMessage::From(event)) {
            seen = g_handedOver;
            QCoreApplication::quit();
            return true;
        }
        return QObject::event(event);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const bool marked = argc > 1 && std::strcmp(argv[1], "marked") == 0;
    Sink sink;
    std::thread worker([&sink, marked] {
        g_handedOver = 42;
        if (marked)
            CWindowMessage::Post(&sink, WM_DOWNLOAD_FINISHED);
        else
            QCoreApplication::postEvent(&sink, new CWindowMessage(WM_DOWNLOAD_FINISHED));
    });
    app.exec();
    worker.join();
    return sink.seen == 42 ? 0 : 1;
}
