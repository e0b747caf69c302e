// vantora-devservice: the local stand-in web service for the demo and the tests.
// The first line on stdout is always "listening on 127.0.0.1:<port>".
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "release/VersionReply.h"
#include "tools/devservice/DevService.h"

namespace {

// Called with stdout for --help, which exits 0, and with stderr before exit status 2 on a usage
// error.
void PrintUsage(std::FILE* out)
{
    std::fprintf(
        out,
        "usage: vantora-devservice [--port N] [--payload FILE] [--payload-name NAME]\n"
        "         [--events FILE] [--version-mode MODE] [--download-mode MODE]\n"
        "         [--drop-every BYTES] [--retry-after SECONDS] [--no-payload-checks]\n"
        "         [--rate-limit BYTES] [--max-connections N] [--signing-key FILE]\n"
        "         [--url-query QUERY] [--outage-after BYTES] [--download-base URL]\n"
        "         [--mirrors N] [--pieces BYTES] [--spoil-mirror K[:OFFSET]]\n"
        "  --port N           port on 127.0.0.1 (default 18765, 0 picks a free one)\n"
        "  --payload FILE     served at GET /download/<name>\n"
        "  --payload-name N   the <name> (default: the file's base name)\n"
        "  --url-query Q      the version reply's address ends in \"?Q\", as a signed\n"
        "                     CDN address does; the download ignores it\n"
        "  --download-base U  the version reply's address starts with U (e.g. an https\n"
        "                     front of this service) instead of http://127.0.0.1:<port>\n"
        "  --events FILE      one JSON line appended per usage event\n"
        "  --version-mode     ok|clock|empty|not-json|html-404|slow|no-data|wrong-types\n"
        "                     |bad-signature|replay|unsigned|v2-signature (these need a\n"
        "                     signing key; v2-signature: mirrors or pieces, signed over\n"
        "                     the message that covers neither)\n"
        "  --download-mode    ok|404|302|no-length|drop-half|slow|flaky|flaky-norange|\n"
        "                     503|truncated|wrong-sha256|ranges|first-range|outage\n"
        "                     (ranges: Accept-Ranges, every Range honoured; first-range:\n"
        "                     only the first GET with a Range gets its range; outage: as\n"
        "                     ranges, then down for good, see --outage-after)\n"
        "  --drop-every N     flaky mode: each answer ends after N bytes (default 4 MiB)\n"
        "  --outage-after N   outage mode (needed there): once N payload bytes have gone\n"
        "                     out over all answers, the answer in flight ends at that\n"
        "                     byte and every later one is cut before its first byte\n"
        "  --rate-limit N     flaky, 503, ranges, first-range, outage: at most N payload\n"
        "                     bytes per second on each answer\n"
        "  --max-connections N  those modes: a payload GET while N answers are being\n"
        "                     sent gets 503 with \"Retry-After: 1\"\n"
        "  --retry-after N    sends \"Retry-After: N\" with every download answer\n"
        "  --no-payload-checks  the version reply leaves out \"size\" and \"sha256\"\n"
        "  --signing-key FILE Ed25519 private key (PEM) that signs the version replies;\n"
        "                     needs --payload, whose size and SHA-256 it signs, and a\n"
        "                     \"nonce\" in each version query (refused with code 1003);\n"
        "                     with mirrors or pieces it signs the v3 message\n"
        "  --mirrors N        the version reply names N (1..16) other addresses of the\n"
        "                     payload, served here at /mirror/<k>/<name> (k = 1..N), every\n"
        "                     Range honoured, the same validators\n"
        "  --pieces BYTES     the version reply carries the SHA-256 of each piece of\n"
        "                     BYTES (a power of two from 262144 to 67108864)\n"
        "  --spoil-mirror K[:OFFSET]  mirror K serves the byte at OFFSET inverted; without\n"
        "                     OFFSET, the first byte of every piece (256 KiB without\n"
        "                     --pieces), so each piece it serves is wrong\n"
        "  A line \"served <path> bytes <first>-<last> (<status>)\" follows each\n"
        "  payload answer; a mirror's answers are logged as \"mirror <k> answer ...\"\n");
}

// The whole string must be decimal within 0..65535, so "", "80x" and "70000" all fail and leave
// port unchanged. Several count options below reuse it for that range.
bool ParsePort(const char* text, int& port)
{
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || value < 0 || value > 65535)
        return false;
    port = static_cast<int>(value);
    return true;
}

// A count of bytes: plain decimal, more than zero.
bool ParseBytes(const std::string& text, std::uint64_t& bytes)
{
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    // strtoull accepts "-1" and wraps it to a huge value, so a leading "-" is refused first. Zero
    // is refused too, so "0" is a bad value.
    if (text.empty() || text[0] == '-' || *end != '\0' || value == 0)
        return false;
    bytes = value;
    return true;
}

}  // namespace

// Exit status is 0 after --help or a run that ended by a stop signal, 1 when opening or serving
// fails, and 2 for a command-line error. The app key and secret come from macros.
int main(int argc, char** argv)
{
    DevService::Options options;
    options.appKey = VANTORA_APP_KEY;
    options.appSecret = VANTORA_APP_SECRET;

    // Every option except --help and --no-payload-checks takes the next argument as its value. A
    // repeated option overrides the earlier one.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            PrintUsage(stdout);
            return 0;
        }
        if (arg == "--no-payload-checks") {
            options.payloadChecks = false;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "vantora-devservice: %s needs a value\n", arg.c_str());
            PrintUsage(stderr);
            return 2;
        }
        const std::string value = argv[++i];
        bool ok = true;
        if (arg == "--port") {
            ok = ParsePort(value.c_str(), options.port);
        } else if (arg == "--payload") {
            options.payloadPath = value;
        } else if (arg == "--payload-name") {
            // The name becomes one path segment of /download/<name>, so it must be non-empty and
            // free of "/".
            ok = !value.empty() && value.find('/') == std::string::npos;
            options.payloadName = value;
        } else if (arg == "--url-query") {
            options.urlQuery = value;
        } else if (arg == "--download-base") {
            // An empty base, or one ending in "/", is refused.
            ok = !value.empty() && value.back() != '/';
            options.downloadBase = value;
        } else if (arg == "--drop-every") {
            ok = ParseBytes(value, options.dropEvery);
        } else if (arg == "--outage-after") {
            ok = ParseBytes(value, options.outageAfter);
        } else if (arg == "--rate-limit") {
            ok = ParseBytes(value, options.rateLimit);
        } else if (arg == "--max-connections") {
            // Gives 1..65535: ParsePort allows 0, and 0 is ruled out here.
            ok = ParsePort(value.c_str(), options.maxConnections) && options.maxConnections > 0;
        } else if (arg == "--retry-after") {
            int seconds = 0;
            ok = ParsePort(value.c_str(), seconds);  // the same 0..65535 range serves here
            options.retryAfter = seconds;
        } else if (arg == "--mirrors") {
            // The count must lie in 1..release::kMaxMirrors.
            ok = ParsePort(value.c_str(), options.mirrors) && options.mirrors >= 1 &&
                 options.mirrors <= static_cast<int>(release::kMaxMirrors);
        } else if (arg == "--pieces") {
            // A power of two has a single set bit, so n & (n - 1) is zero: 262144 passes, 300000
            // fails. The value must also lie between the release piece limits.
            ok = ParseBytes(value, options.pieceLength) &&
                 options.pieceLength >= release::kMinPieceLength &&
                 options.pieceLength <= release::kMaxPieceLength &&
                 (options.pieceLength & (options.pieceLength - 1)) == 0;
        } else if (arg == "--spoil-mirror") {
            const std::size_t colon = value.find(':');
            // "3" names mirror 3 only. "3:4096" adds an offset. "3:" has an empty offset, which
            // ParseBytes refuses. The mirror number is not checked against --mirrors here.
            ok = ParsePort(value.substr(0, colon).c_str(), options.spoiledMirror) &&
                 options.spoiledMirror >= 1;
            if (ok && colon != std::string::npos) {
                // An offset of 0 is a byte like any other.
                const std::string offset = value.substr(colon + 1);
                std::uint64_t at = 0;
                // "0" is tested by itself because ParseBytes refuses zero.
                ok = offset == "0" || ParseBytes(offset, at);
                options.spoilAt = at;
            }
        } else if (arg == "--signing-key") {
            options.signingKeyPath = value;
        } else if (arg == "--events") {
            options.eventsPath = value;
        } else if (arg == "--version-mode") {
            const auto mode = DevService::ParseVersionMode(value);
            ok = mode.has_value();
            if (ok)
                options.versionMode = *mode;
        } else if (arg == "--download-mode") {
            const auto mode = DevService::ParseDownloadMode(value);
            ok = mode.has_value();
            if (ok)
                options.downloadMode = *mode;
        } else {
            std::fprintf(stderr, "vantora-devservice: unknown option %s\n", arg.c_str());
            PrintUsage(stderr);
            return 2;
        }
        // A bad value exits with status 2, naming the option and value but without the usage text.
        if (!ok) {
            std::fprintf(stderr, "vantora-devservice: bad value for %s: %s\n", arg.c_str(),
                         value.c_str());
            return 2;
        }
    }

    // Termination signals are taken by one thread with sigwait, so the stop runs as plain code
    // rather than inside a handler. Blocked here, before any thread exists, so all inherit it.
    sigset_t stopSignals;
    // The same set serves for blocking here and for the sigwait below, so each blocked signal is
    // one the stopper takes.
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the service

    DevService service(options);
    std::string error;
    // Returns the bound port, which is the free one chosen when --port is 0, or a negative value
    // with error filled in.
    const int port = service.Open(error);
    if (port < 0) {
        std::fprintf(stderr, "vantora-devservice: %s\n", error.c_str());
        return 1;
    }
    std::printf("listening on 127.0.0.1:%d\n", port);
    // stdout is buffered when it is not a terminal, so without the flush a reader on a pipe might
    // not see this line while Run blocks.
    std::fflush(stdout);

    // stopSignals is copied into the thread. service is held by reference, which holds because the
    // thread is joined before service goes out of scope.
    std::thread stopper([&service, stopSignals] {
        int signalNumber = 0;
        // Returns once one of SIGTERM, SIGINT or SIGHUP is pending. They are blocked in every
        // thread, so none reaches a handler or its default action.
        sigwait(&stopSignals, &signalNumber);
        std::fprintf(stderr, "vantora-devservice: %s, stopping\n", strsignal(signalNumber));
        service.Stop();
    });
    // Blocks until Stop is called or serving fails.
    const bool served = service.Run();
    // Run() can only end by Stop() or by a failure; in the latter case wake the stopper.
    if (!served)
        pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    return served ? 0 : 1;
}
