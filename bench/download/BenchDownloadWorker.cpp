// One download by the worker, as the installer runs it: a window with the skinned bar on the
// GUI thread, a 100 ms timer copying the bar into a label, the transfer on the worker thread.
// Prints the bytes, the seconds, the resident memory before the transfer (idle) and its peak.
// With a size and a SHA-256 the download is verified as the installer verifies it; `attempts`
// replaces the compiled-in number of attempts (a payload cut every 32 MiB needs more than 6).
// `--mirror URL` (repeatable) names another address of the same bytes, `--pieces LENGTH FILE`
// the piece length and a file of one SHA-256 per line, as a version reply would carry them.
#include <sys/stat.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/CWindowMessage.h"
#include "controls/CMyProgressCtrl.h"
#include "download/Library.h"
#include "install/CHttpFileObject.h"

namespace {

long StatusKiB(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(key.size()));
    }
    return -1;
}

class Window : public QWidget
{
public:
    unsigned outcome = 0;

protected:
    bool event(QEvent* event) override
    {
        if (const auto* message = CWindowMessage::From(event)) {
            outcome = message->m_nMessage;
            QApplication::quit();
            return true;
        }
        return QWidget::event(event);
    }
};

// The lines of `path` that are not empty, or nothing when it cannot be read.
std::optional<std::vector<std::string>> ReadLines(const char* path)
{
    std::ifstream file(path);
    if (!file)
        return std::nullopt;
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            lines.push_back(line);
    }
    return lines;
}

}  // namespace

int main(int argc, char** argv)
{
    // libcurl's set-up for the process, as the application object holds it: before any thread.
    const download::Library libcurl;
    QApplication app(argc, argv);
    // The options may stand anywhere; what is left are the positional arguments.
    std::vector<std::string> mirrors;
    std::optional<download::Pieces> pieces;
    std::vector<char*> args{argv[0]};
    bool usable = true;
    for (int i = 1; i < argc && usable; ++i) {
        const std::string arg = argv[i];
        if (arg == "--mirror" && i + 1 < argc) {
            mirrors.emplace_back(argv[++i]);
        } else if (arg == "--pieces" && i + 2 < argc) {
            const auto hashes = ReadLines(argv[i + 2]);
            usable = hashes.has_value();
            if (usable)
                pieces = download::Pieces{std::stoull(argv[i + 1]), *hashes};
            i += 2;
        } else if (arg.rfind("--", 0) == 0) {
            usable = false;
        } else {
            args.push_back(argv[i]);
        }
    }
    const auto positional = static_cast<int>(args.size());
    if (!usable || (positional != 3 && positional != 5 && positional != 6) ||
        (pieces && positional < 5)) {
        std::fprintf(stderr,
                     "usage: %s [--mirror <url>]... [--pieces <length> <file of sha256 lines>] "
                     "<url> <file> [<size> <sha256> [<attempts>]]\n"
                     "(--pieces needs <size> and <sha256>)\n",
                     argv[0]);
        return 2;
    }
    Window window;
    window.resize(479, 383);
    auto* bar = new CMyProgressCtrl(1010, &window);
    bar->setGeometry(40, 240, 400, 10);
    bar->SetRange(0, 100);
    auto* label = new QLabel("0%", &window);
    label->setGeometry(230, 220, 40, 16);
    window.show();
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        int lower = 0, upper = 0;
        bar->GetRange(lower, upper);
        label->setText(QString::number(bar->GetPos() * 100 / upper) + "%");
        label->hide();
        label->show();
    });
    timer.start(100);
    // A failure box would wait for a click; end the run instead.
    QTimer boxCloser;
    QObject::connect(&boxCloser, &QTimer::timeout, [] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
            box->done(QMessageBox::Ok);
    });
    boxCloser.start(50);
    app.processEvents();
    const long idleKiB = StatusKiB("VmRSS");

    QElapsedTimer clock;
    clock.start();
    CHttpFileObject* worker = CHttpFileObject::BeginThread();
    worker->m_hProgressWnd = bar;
    download::Payload payload{args[1], std::nullopt, std::nullopt};
    if (positional >= 5) {
        payload.size = std::stoull(args[3]);
        payload.sha256 = args[4];
    }
    if (!mirrors.empty())
        payload.mirrors = mirrors;
    payload.pieces = pieces;
    if (positional >= 6)
        worker->m_tuning.attempts = std::atoi(args[5]);
    // Connections other than the built-in default, for comparisons in one build.
    if (const char* connections = std::getenv("VANTORA_BENCH_CONNECTIONS");
        connections && *connections)
        worker->m_tuning.connections = std::atoi(connections);
    if (!worker->Init(std::move(payload)))
        return 1;
    worker->StartDownload(args[2]);
    app.exec();
    const double seconds = clock.nsecsElapsed() / 1e9;

    struct stat info;
    const long long bytes = stat(args[2], &info) == 0 ? info.st_size : -1;
    std::printf("outcome=%s bytes=%lld seconds=%.3f idle_rss_kib=%ld peak_rss_kib=%ld\n",
                window.outcome == WM_DOWNLOAD_FINISHED ? "finished" : "error", bytes, seconds,
                idleKiB, StatusKiB("VmHWM"));
    return window.outcome == WM_DOWNLOAD_FINISHED ? 0 : 1;
}
