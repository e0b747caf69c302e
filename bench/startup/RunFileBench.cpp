// Measures what the self-extracting .run costs at start-up: the time from starting a program to
// the first paint of the installer window, for the installer as installed (the .run's contents
// unpacked once into a folder, started directly) and for each .run given, in the same run with
// the kinds taken in turn. The first paint is seen from outside, as the X server sees it: the
// first Damage event of the 479x359 top-level window after it is mapped. The stand-in service
// answers on the installer's compiled-in port, so that both start as they would for a user.
// Run under an X server, in a network namespace of its own where the port is free:
//   tests/e2e/isolated.sh xvfb-run -a -s "-screen 0 1280x1024x24" \
//     build/bench/startup/bench_run_startup [--runs N] [--port P] FILE.run [FILE.run...]
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int kWindowWidth = 479;
constexpr int kWindowHeight = 359;

double NowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

pid_t Spawn(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    return pid;
}

bool PortAnswers(int port)
{
    const std::string command = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port);
    return Spawn({"/bin/bash", "-c", command}) > 0 && [] {
        int status = 0;
        wait(&status);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }();
}

class FirstPaintWatcher
{
public:
    bool Open()
    {
        m_conn = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(m_conn))
            return false;
        const xcb_query_extension_reply_t* damage = xcb_get_extension_data(m_conn, &xcb_damage_id);
        if (!damage || !damage->present)
            return false;
        m_damageEvent = damage->first_event + XCB_DAMAGE_NOTIFY;
        xcb_discard_reply(m_conn, xcb_damage_query_version(m_conn, 1, 1).sequence);
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_conn)).data->root;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(m_conn, m_root, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(m_conn);
        return true;
    }

    // Milliseconds from `start` to the first paint of a new installer window; negative when
    // none came within the time-out or the process ended first.
    double WaitFirstPaint(double start, pid_t pid, double timeoutMs)
    {
        std::set<xcb_window_t> mapped;
        while (NowMs() - start < timeoutMs) {
            pollfd fd{xcb_get_file_descriptor(m_conn), POLLIN, 0};
            xcb_generic_event_t* event = xcb_poll_for_event(m_conn);
            if (!event) {
                if (waitpid(pid, nullptr, WNOHANG) == pid)
                    return -1;
                poll(&fd, 1, 50);
                continue;
            }
            const uint8_t type = event->response_type & 0x7f;
            double paint = -1;
            if (type == XCB_CREATE_NOTIFY) {
                // Watched from its creation on, so that no drawing goes unseen.
                const auto* created = reinterpret_cast<xcb_create_notify_event_t*>(event);
                const xcb_damage_damage_t damage = xcb_generate_id(m_conn);
                xcb_damage_create(m_conn, damage, created->window,
                                  XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
                xcb_flush(m_conn);
            } else if (type == XCB_MAP_NOTIFY) {
                mapped.insert(reinterpret_cast<xcb_map_notify_event_t*>(event)->window);
            } else if (type == m_damageEvent) {
                const auto* damage = reinterpret_cast<xcb_damage_notify_event_t*>(event);
                if (mapped.count(damage->drawable) && damage->geometry.width == kWindowWidth &&
                    damage->geometry.height == kWindowHeight)
                    paint = NowMs() - start;
                xcb_damage_destroy(m_conn, damage->damage);
                xcb_flush(m_conn);
            }
            std::free(event);
            if (paint >= 0)
                return paint;
        }
        return -1;
    }

    // Drops what the ended process left in the queue.
    void Drain()
    {
        Sync();
        while (xcb_generic_event_t* event = xcb_poll_for_event(m_conn))
            std::free(event);
    }

private:
    // A round trip: every event caused before it has arrived.
    void Sync()
    {
        std::free(xcb_get_input_focus_reply(m_conn, xcb_get_input_focus(m_conn), nullptr));
    }

    xcb_connection_t* m_conn = nullptr;
    xcb_window_t m_root = 0;
    uint8_t m_damageEvent = 0;
};

struct Kind
{
    std::string name;
    std::string program;
    std::vector<double> ms;
};

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    int runs = 10;
    int port = 18765;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--port" && i + 1 < argc)
            port = std::atoi(argv[++i]);
        else
            files.push_back(arg);
    }
    if (files.empty() || !std::getenv("DISPLAY")) {
        std::fprintf(stderr,
                     "usage (under an X server): bench_run_startup [--runs N] [--port P] "
                     "FILE.run [FILE.run...]\n");
        return 2;
    }
    FirstPaintWatcher watcher;
    if (!watcher.Open()) {
        std::fprintf(stderr, "bench_run_startup: no X server with the Damage extension\n");
        return 2;
    }
    if (PortAnswers(port)) {
        std::fprintf(stderr,
                     "bench_run_startup: port %d is taken; run it in a network namespace of its "
                     "own (tests/e2e/isolated.sh)\n",
                     port);
        return 2;
    }

    // The installed copy: the first .run's contents, unpacked once as its header does.
    char folder[] = "/tmp/bench-run-startup-XXXXXX";
    if (!mkdtemp(folder))
        return 2;
    const std::string unpack =
        "skip=$(sed -n 's/^skip=//p' \"$1\" | head -n 1); unpack=$(sed -n "
        "'s/^unpack=\"\\(.*\\)\"$/\\1/p' "
        "\"$1\" | head -n 1); tail -n +$((skip + 1)) \"$1\" | $unpack | tar -xf - -C \"$2\"";
    const pid_t unpacker = Spawn({"/bin/sh", "-c", unpack, "sh", files[0], folder});
    int status = 0;
    if (unpacker <= 0 || waitpid(unpacker, &status, 0) != unpacker || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench_run_startup: cannot unpack %s\n", files[0].c_str());
        return 2;
    }

    const pid_t service = Spawn({BENCH_DEVSERVICE, "--port", std::to_string(port)});
    for (int i = 0; i < 200 && !PortAnswers(port); ++i)
        usleep(20000);

    std::vector<Kind> kinds = {{"installed (unpacked, started directly)",
                                std::string(folder) + "/vantora-online-installer",
                                {}}};
    for (const std::string& file : files) {
        struct stat st
        {
        };
        stat(file.c_str(), &st);
        char name[512];
        std::snprintf(name, sizeof name, "%s (%.1f MB)", file.c_str(), st.st_size / 1e6);
        kinds.push_back({name, file, {}});
    }
    int failures = 0;
    for (int run = 0; run < runs; ++run) {
        for (Kind& kind : kinds) {
            watcher.Drain();
            const double start = NowMs();
            const pid_t pid = Spawn({kind.program});
            const double ms = pid > 0 ? watcher.WaitFirstPaint(start, pid, 20000) : -1;
            if (pid > 0) {
                kill(pid, SIGTERM);  // the .run passes it on and removes its folder
                waitpid(pid, nullptr, 0);
            }
            if (ms < 0)
                ++failures;
            else
                kind.ms.push_back(ms);
        }
    }
    kill(service, SIGTERM);
    waitpid(service, nullptr, 0);
    const pid_t remover = Spawn({"/bin/rm", "-rf", folder});
    waitpid(remover, nullptr, 0);

    std::printf(
        "start to first paint (spawn -> first Damage of the %dx%d window), %d runs each, "
        "kinds in turn\n",
        kWindowWidth, kWindowHeight, runs);
    for (const Kind& kind : kinds) {
        if (kind.ms.empty()) {
            std::printf("%-60s no run painted\n", kind.name.c_str());
            continue;
        }
        std::vector<double> sorted = kind.ms;
        std::sort(sorted.begin(), sorted.end());
        std::printf("%-60s median %7.1f ms  min %7.1f  max %7.1f", kind.name.c_str(),
                    Median(kind.ms), sorted.front(), sorted.back());
        if (&kind != &kinds.front() && !kinds.front().ms.empty())
            std::printf("  (+%.1f ms over installed)", Median(kind.ms) - Median(kinds.front().ms));
        std::printf("\n");
    }
    if (failures)
        std::printf("%d runs showed no painted window within 20 s\n", failures);
    return failures ? 1 : 0;
}
