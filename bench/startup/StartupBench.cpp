// Measures the time from process start to the first paint of a window, for the installer
// window (with its banner, skin and version query against the local stand-in service), for a
// bare QDialog of the same size, and for a fair baseline: a QDialog that shows the installer's
// Chinese texts in the dialog font and makes one libcurl request before it shows, so that font
// loading and the first request count on both sides. Every child is this same executable, so
// the shared libraries it loads are the same for all three. The parent spawns one child per
// run, taking the kinds in turn; the child reports when its window's first paint has been
// flushed, with the time of each start-up step before it.
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <curl/curl.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/COnlineInstallerDlg.h"
#include "app/DialogTemplate.h"
#include "install/MachineIdentity.h"
#include "resources/ResourceIds.h"
#include "service/ServiceClient.h"

extern char** environ;

namespace {

long long NowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Milestones of one child, in milliseconds since the parent spawned it.
struct Steps
{
    long long startNs = 0;
    std::vector<std::pair<const char*, double>> marks;
    void Mark(const char* name) { marks.emplace_back(name, (NowNs() - startNs) / 1e6); }
};

// Ends the run once the watched window's first paint has gone out, and reports the steps: the
// first-paint time, then "name=ms" for every milestone.
class FirstPaint : public QObject
{
public:
    FirstPaint(QDialog* dialog, Steps& steps) : m_dialog(dialog), m_steps(steps) {}

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_dialog && event->type() == QEvent::Paint && !m_seen) {
            m_seen = true;
            // After this paint event the backing store is flushed; report right after.
            QTimer::singleShot(0, m_dialog, [this] {
                m_steps.Mark("first-paint");
                std::printf("%.3f", m_steps.marks.back().second);
                for (const auto& [name, ms] : m_steps.marks)
                    std::printf(" %s=%.3f", name, ms);
                std::printf("\n");
                std::fflush(stdout);
                m_dialog->done(IDCLOSE);
            });
        }
        return false;
    }

private:
    QDialog* m_dialog;
    Steps& m_steps;
    bool m_seen = false;
};

// The installer window with its start-up order taken apart, so each step can be timed: the
// same calls as OnInitDialog, in the same order.
class SteppedInstallerDlg : public COnlineInstallerDlg
{
public:
    void RunSteps(Steps& steps)
    {
        setWindowIcon(m_hIcon);
        m_strMacAddress = GetMacAddress();
        steps.Mark("adapter");
        AssembleSkin();
        steps.Mark("skin");
        LayOutWindow();
        steps.Mark("layout");
        QueryInstallerVersion();
        steps.Mark("version-query");
    }
};

std::size_t Discard(char*, std::size_t size, std::size_t count, void*)
{
    return size * count;
}

int Child(int argc, char** argv)
{
    const std::string kind = argv[2];
    Steps steps;
    steps.startNs = std::stoll(argv[3]);
    steps.Mark("main");
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    steps.Mark("qapplication");
    if (kind == "installer" || kind == "installer-steps") {
        ServiceClient client(BENCH_APP_KEY, BENCH_APP_SECRET, argv[4]);
        SteppedInstallerDlg dlg;
        dlg.m_pServiceClient = &client;
        steps.Mark("window-built");
        FirstPaint probe(&dlg, steps);
        dlg.installEventFilter(&probe);
        if (kind == "installer") {
            dlg.DoModal();  // the product's own order, untouched
        } else {
            dlg.RunSteps(steps);
            dlg.exec();
        }
    } else if (kind == "fair") {
        // What any window of this kind needs: the Chinese texts in the dialog font, placed as
        // the template places them, and one request over libcurl before the window shows.
        QDialog dlg;
        dlg.setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
        dlg.setFont(dlg::DialogFont());
        dlg.setGeometry(0, 0, 479, 359);
        const QSize base = dlg::DialogBaseUnits(dlg.font());
        for (const dlg::DialogItem& item : dlg::InstallerDialogTemplate().items) {
            if (!item.text[0])
                continue;
            auto* label = new QLabel(QString::fromUtf8(item.text), &dlg);
            label->setGeometry(dlg::DialogUnitsToPixels(item.rect, base));
        }
        steps.Mark("window-built");
        const std::string url = std::string(argv[4]) + "/v1/version/return_version";
        CURL* curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 3L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
        curl_easy_perform(curl);
        curl_easy_cleanup(curl);
        steps.Mark("request");
        FirstPaint probe(&dlg, steps);
        dlg.installEventFilter(&probe);
        dlg.exec();
    } else {
        QDialog dlg;
        dlg.setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
        dlg.setGeometry(0, 0, 479, 359);
        steps.Mark("window-built");
        FirstPaint probe(&dlg, steps);
        dlg.installEventFilter(&probe);
        dlg.exec();
    }
    (void)argc;
    return 0;
}

int FreePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

bool PortAnswers(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

pid_t Spawn(std::vector<std::string> args, int stdoutFd = -1)
{
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// One child run: its first-paint time and milestones in milliseconds; an empty list on failure.
std::vector<std::pair<std::string, double>> RunOnce(const std::string& self,
                                                    const std::string& kind, const std::string& url)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return {};
    const long long start = NowNs();
    const pid_t pid = Spawn({self, "--child", kind, std::to_string(start), url}, pipeFds[1]);
    close(pipeFds[1]);
    std::string out;
    char buffer[256];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<std::size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    if (pid > 0)
        waitpid(pid, &status, 0);
    if (pid <= 0 || !WIFEXITED(status) || out.empty())
        return {};
    // "<total> name=ms name=ms ..."
    std::vector<std::pair<std::string, double>> marks;
    std::size_t at = out.find(' ');
    while (at != std::string::npos) {
        const std::size_t eq = out.find('=', at);
        const std::size_t next = out.find(' ', at + 1);
        if (eq == std::string::npos)
            break;
        marks.emplace_back(out.substr(at + 1, eq - at - 1), std::stod(out.substr(eq + 1)));
        at = next;
    }
    return marks;
}

double Median(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

struct Series
{
    const char* name;
    const char* kind;
    std::vector<std::vector<std::pair<std::string, double>>> runs;

    std::vector<double> Total() const
    {
        std::vector<double> ms;
        for (const auto& run : runs)
            ms.push_back(run.back().second);
        return ms;
    }
};

void Report(const Series& series)
{
    std::vector<double> ms = series.Total();
    std::sort(ms.begin(), ms.end());
    std::printf("%-34s runs %zu  median %8.1f ms  min %8.1f ms  max %8.1f ms\n", series.name,
                ms.size(), ms[ms.size() / 2], ms.front(), ms.back());
    // The median time at which each milestone was reached, and the median step to it.
    const auto& first = series.runs.front();
    double previous = 0;
    for (std::size_t i = 0; i < first.size(); ++i) {
        std::vector<double> at;
        for (const auto& run : series.runs)
            if (i < run.size())
                at.push_back(run[i].second);
        const double median = Median(at);
        std::printf("    %-20s at %8.1f ms  (+%6.1f)\n", first[i].first.c_str(), median,
                    median - previous);
        previous = median;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 4 && std::strcmp(argv[1], "--child") == 0)
        return Child(argc, argv);
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "bench_startup: needs an X server (run it under xvfb-run -a)\n");
        return 2;
    }
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
        return 2;

    const int port = FreePort();
    const pid_t service = Spawn({BENCH_DEVSERVICE, "--port", std::to_string(port)});
    if (service <= 0)
        return 2;
    for (int i = 0; i < 200 && !PortAnswers(port); ++i)
        usleep(20000);
    const std::string url = "http://127.0.0.1:" + std::to_string(port);

    std::vector<Series> series = {{"installer window", "installer", {}},
                                  {"installer window, steps timed", "installer-steps", {}},
                                  {"fair baseline (texts + 1 request)", "fair", {}},
                                  {"bare QDialog 479x359", "bare", {}}};
    for (int i = 0; i < runs; ++i)
        for (Series& s : series)
            if (auto marks = RunOnce(self, s.kind, url); !marks.empty())
                s.runs.push_back(std::move(marks));
    kill(service, SIGTERM);
    waitpid(service, nullptr, 0);
    for (const Series& s : series) {
        if (s.runs.empty()) {
            std::fprintf(stderr, "bench_startup: runs of \"%s\" failed\n", s.name);
            return 1;
        }
    }
    std::printf(
        "start-up to first paint (process spawn -> first paint flushed), %d runs each,\n"
        "the kinds taken in turn; medians of each milestone below each line\n",
        runs);
    for (const Series& s : series)
        Report(s);
    const double installer = Median(series[0].Total());
    std::printf("ratio installer / fair baseline: %.2f\n", installer / Median(series[2].Total()));
    std::printf("ratio installer / bare QDialog:  %.2f\n", installer / Median(series[3].Total()));
    return 0;
}
