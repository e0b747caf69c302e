// A slow, lossy link between two network namespaces, for a kernel without sch_netem: two TUN
// devices, one in each namespace (made beforehand with `ip tuntap add ... mode tun`), joined by
// this process. Every IP packet from the server's side waits the given delay and is dropped at
// the given rate, as `tc qdisc add dev <server side> root netem delay D loss L` would do; packets
// towards the server pass at once. Runs until it is sent SIGTERM or SIGINT.
// Usage: bench_lossy_link <client netns file> <client tun> <server netns file> <server tun>
//                         <delay ms> <loss %> [seed]
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

volatile sig_atomic_t g_stop = 0;

void Stop(int)
{
    g_stop = 1;
}

// Attaches to the TUN device `name` in the namespace of `nsFile` (e.g. /run/netns/NAME).
int OpenTun(const char* nsFile, const char* name)
{
    const int ns = open(nsFile, O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "cannot enter %s: %s\n", nsFile, std::strerror(errno));
        return -1;
    }
    close(ns);
    const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    if (fd < 0 || ioctl(fd, TUNSETIFF, &request) != 0) {
        std::fprintf(stderr, "cannot attach to %s in %s: %s\n", name, nsFile, std::strerror(errno));
        return -1;
    }
    return fd;
}

struct Packet
{
    Clock::time_point due;
    std::vector<char> bytes;
};

// One direction: what waits to be written, in order (the delay is the same for every packet).
struct Direction
{
    int from = -1, to = -1;
    std::chrono::microseconds delay{0};
    double loss = 0;
    std::deque<Packet> waiting;
    unsigned long long packets = 0, dropped = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 7 && argc != 8) {
        std::fprintf(stderr,
                     "usage: %s <client netns file> <client tun> <server netns file> <server tun> "
                     "<delay ms> <loss %%> [seed]\n",
                     argv[0]);
        return 2;
    }
    const int client = OpenTun(argv[1], argv[2]);
    const int server = OpenTun(argv[3], argv[4]);
    if (client < 0 || server < 0)
        return 1;
    const double delayMs = std::atof(argv[5]);
    const double lossPercent = std::atof(argv[6]);
    std::mt19937_64 random(argc == 8 ? std::strtoull(argv[7], nullptr, 10) : 1);
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    signal(SIGTERM, Stop);
    signal(SIGINT, Stop);

    Direction toClient{server,
                       client,
                       std::chrono::microseconds(static_cast<long long>(delayMs * 1000)),
                       lossPercent / 100.0,
                       {},
                       0,
                       0};
    Direction toServer{client, server, std::chrono::microseconds(0), 0.0, {}, 0, 0};
    std::vector<char> buffer(65536);
    while (!g_stop) {
        const auto now = Clock::now();
        int timeout = 100;
        for (Direction* d : {&toClient, &toServer}) {
            while (!d->waiting.empty() && d->waiting.front().due <= now) {
                // A TUN write hands the packet to the namespace's stack; it does not block.
                const Packet& packet = d->waiting.front();
                if (write(d->to, packet.bytes.data(), packet.bytes.size()) < 0 && errno != EAGAIN)
                    std::perror("write");
                d->waiting.pop_front();
            }
            if (!d->waiting.empty()) {
                const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                    d->waiting.front().due - now);
                timeout = std::min<int>(timeout, static_cast<int>(wait.count()) + 1);
            }
        }
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (poll(fds, 2, timeout) < 0 && errno != EINTR)
            break;
        for (Direction* d : {&toClient, &toServer}) {
            for (;;) {
                const ssize_t n = read(d->from, buffer.data(), buffer.size());
                if (n <= 0)
                    break;
                ++d->packets;
                if (d->loss > 0 && chance(random) < d->loss) {
                    ++d->dropped;
                    continue;
                }
                const auto arrived = Clock::now();
                if (d->delay.count() == 0 && d->waiting.empty()) {
                    if (write(d->to, buffer.data(), static_cast<std::size_t>(n)) < 0 &&
                        errno != EAGAIN)
                        std::perror("write");
                    continue;
                }
                d->waiting.push_back(
                    {arrived + d->delay, std::vector<char>(buffer.begin(), buffer.begin() + n)});
            }
        }
    }
    std::fprintf(stderr,
                 "lossy link: %llu packets to the client, %llu dropped; %llu to the server\n",
                 toClient.packets, toClient.dropped, toServer.packets);
    return 0;
}
