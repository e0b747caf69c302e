// The real installer under Xvfb, driven with xdotool, against the stand-in service on the
// installer's compiled-in address, with the demo payload standing in for the full installer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "download/KeptDownload.h"
#include "install/MachineIdentity.h"
#include "service/TextConversion.h"
#include "tests/e2e/install/E2eProcess.h"
#include "tests/support/ByteRanges.h"
#include "tests/support/PortProbe.h"
#include "tests/support/ScratchFolder.h"
#include "tests/support/TestFiles.h"

using namespace download;

namespace {

int g_nServicePort = 18765;  // the port of the installer's compiled-in service address
const char* const kPayloadName = "vantora-demo-setup";
const char* const kUnshare = "/usr/bin/unshare";

std::string g_installer, g_service, g_payload;
// The installer built with the demo release key, and the demo private key that signs for it.
std::string g_signedInstaller;
const char* const kDemoSigningKey = VANTORA_DEMO_KEY_DIR "/demo-release-signing-key.pem";

struct Event
{
    std::string code;
    std::string remark;
    bool signatureValid = false;
};

// What the service logged of the version queries it answered: the nonce each carried (empty
// when none) and the nonce each signed reply was made over.
struct VersionQueries
{
    std::vector<std::string> sent;
    std::vector<std::string> signedOver;
};

bool IsNonce(const std::string& text)
{
    return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A GET of the payload as the service logged it: "devservice: GET /download/<name>
// [range=<Range>] [if-range=<If-Range>] -> <status>".
struct LoggedGet
{
    std::string line;
    std::string range;    // the Range header as sent; empty: none
    std::string ifRange;  // the If-Range header as sent; empty: none
    int status = 0;
};

std::vector<LoggedGet> LoggedGets(const std::string& log)
{
    const std::string head = std::string("devservice: GET /download/") + kPayloadName;
    std::vector<LoggedGet> gets;
    for (const std::string& line : e2e::Lines(log)) {
        const auto arrow = line.rfind(" -> ");
        if (line.rfind(head, 0) != 0 || arrow == std::string::npos)
            continue;
        LoggedGet get;
        get.line = line;
        get.status = std::atoi(line.c_str() + arrow + 4);
        std::string rest = line.substr(head.size(), arrow - head.size());
        // If-Range comes last: a date holds spaces.
        const std::string ifRange = " if-range=", range = " range=";
        if (const auto at = rest.find(ifRange); at != std::string::npos) {
            get.ifRange = rest.substr(at + ifRange.size());
            rest.erase(at);
        }
        if (rest.rfind(range, 0) == 0)
            get.range = rest.substr(range.size());
        gets.push_back(get);
    }
    return gets;
}

// The bytes the service's answers sent, from its lines "devservice: answer from byte <first>
// <how> after <count> bytes".
std::vector<ByteRange> SentBytes(const std::string& log)
{
    std::vector<ByteRange> sent;
    for (const std::string& line : e2e::Lines(log)) {
        unsigned long long first = 0, count = 0;
        char how[16] = {};
        if (std::sscanf(line.c_str(), "devservice: answer from byte %llu %15s after %llu bytes",
                        &first, how, &count) == 3 &&
            count > 0)
            sent.push_back({first, first + count});
    }
    return sent;
}

// The bytes each source of the payload sent, joined per source: 0 for the download address
// ("devservice: answer from byte ..."), k for mirror k ("devservice: mirror <k> answer from
// byte ...").
std::map<int, std::vector<ByteRange>> SentBySource(const std::string& log)
{
    std::map<int, std::vector<ByteRange>> sent;
    for (const std::string& line : e2e::Lines(log)) {
        int source = 0;
        unsigned long long first = 0, count = 0;
        char how[16] = {};
        if (std::sscanf(line.c_str(),
                        "devservice: mirror %d answer from byte %llu %15s after %llu bytes",
                        &source, &first, how, &count) != 4 &&
            std::sscanf(line.c_str(), "devservice: answer from byte %llu %15s after %llu bytes",
                        &first, how, &count) != 3)
            continue;
        if (count > 0)
            sent[source].push_back({first, first + count});
    }
    for (auto& [source, ranges] : sent)
        ranges = Merged(ranges);
    return sent;
}

// `range` lies wholly within one of the joined `ranges`.
bool Covers(const std::vector<ByteRange>& ranges, const ByteRange& range)
{
    for (const ByteRange& one : ranges)
        if (one.first <= range.first && range.end <= one.end)
            return true;
    return false;
}

// `path` is of `type` (S_IFDIR, S_IFREG), not a link, ours, and of exactly `mode`.
::testing::AssertionResult OwnWithMode(const std::string& path, mode_t type, mode_t mode)
{
    struct stat info;
    if (lstat(path.c_str(), &info) != 0)
        return ::testing::AssertionFailure() << path << " is not there";
    if ((info.st_mode & S_IFMT) != type || (info.st_mode & 07777) != mode ||
        info.st_uid != geteuid())
        return ::testing::AssertionFailure() << path << " has mode " << std::oct << info.st_mode
                                             << " and owner " << std::dec << info.st_uid;
    return ::testing::AssertionSuccess();
}

class InstallFlow : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const std::string& binary : {g_installer, g_service, g_payload}) {
            if (binary.empty() || access(binary.c_str(), X_OK) != 0)
                GTEST_SKIP() << "not built: " << binary;
        }
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "no X display: run under xvfb-run";
        if (Accepts(g_nServicePort))
            GTEST_SKIP() << "port " << g_nServicePort
                         << " is busy: the installer's compiled-in service address cannot be "
                            "served by the stand-in service here";
        ASSERT_FALSE(m_scratch.Path().empty());
        m_dir = m_scratch.Path();
        m_tmp = m_dir + "/tmp";
        ASSERT_EQ(mkdir(m_tmp.c_str(), 0700), 0);
        m_runtime = m_dir + "/runtime";
        ASSERT_EQ(mkdir(m_runtime.c_str(), 0700), 0);
        m_events = m_dir + "/events.log";
        m_record = m_dir + "/payload-argv.txt";
    }

    void TearDown() override
    {
        m_installer.Stop();
        m_service.Stop();
        // A launched payload runs on by itself for a moment; it ends on its own timer and
        // would recreate its runtime folder, so the folder goes only after it.
        e2e::WaitFor([&] { return !PayloadRunning(); }, 5000);
        // The scratch folder goes after this, with the rights a test took away given back.
    }

    // The name the installer was saved under before each run had a folder of its own.
    std::string FixedInstallerPath() const { return m_tmp + "/" + kPayloadName; }

    // `path` is the payload in a folder of one run's own directly in `place`, that folder
    // still there (a launched installer runs from it) and open to its owner alone.
    static ::testing::AssertionResult InRunFolder(const std::string& path, const std::string& place)
    {
        const std::string prefix = place + "/vantora-";
        const std::string suffix = std::string("/") + kPayloadName;
        if (path.rfind(prefix, 0) != 0 || path.size() <= prefix.size() + suffix.size() ||
            path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0 ||
            path.find('/', prefix.size()) != path.size() - suffix.size())
            return ::testing::AssertionFailure()
                   << path << " is not " << prefix << "XXXXXX" << suffix;
        struct stat info;
        const std::string folder = path.substr(0, path.size() - suffix.size());
        if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
            (info.st_mode & 07777) != 0700 || info.st_uid != geteuid())
            return ::testing::AssertionFailure()
                   << folder << " is not a folder for its owner alone";
        return ::testing::AssertionSuccess();
    }

    void StartService(const std::string& mode, const std::vector<std::string>& extra = {},
                      const std::string& payload = g_payload)
    {
        const std::string log = m_dir + "/service.log";
        std::vector<std::string> argv = {
            g_service,         "--port",   std::to_string(g_nServicePort),
            "--payload",       payload,    "--payload-name",
            kPayloadName,      "--events", m_events,
            "--download-mode", mode};
        argv.insert(argv.end(), extra.begin(), extra.end());
        ASSERT_TRUE(m_service.Start(argv, {}, log));
        const bool listening = e2e::WaitFor(
            [&] {
                return ReadFile(log).find("listening on 127.0.0.1:") != std::string::npos ||
                       m_service.WaitExit(0).has_value();
            },
            10000);
        ASSERT_TRUE(listening) << ReadFile(log);
        if (m_service.WaitExit(0).has_value())
            GTEST_SKIP() << "the stand-in service could not take port " << g_nServicePort
                         << " (another run holds it): " << ReadFile(log);
    }

    // Starts the installer with TMPDIR at `tmp` and waits for its window.
    // The service in `mode`, then the installer with TMPDIR `tmp`; false when the test is
    // skipped (port taken) or either did not start.
    bool StartServiceAndInstaller(const std::string& mode, const std::string& tmp,
                                  const std::vector<std::string>& extra = {},
                                  const std::string& payload = g_payload)
    {
        StartService(mode, extra, payload);
        if (IsSkipped() || HasFatalFailure())
            return false;
        StartInstaller(tmp);
        return !HasFatalFailure();
    }
    // `noexec`: folders the installer sees with a tmpfs mounted noexec over them, in a mount
    // namespace of its own (nothing changes for the rest of the machine).
    void StartInstaller(const std::string& tmp, const std::vector<std::string>& noexec = {})
    {
        // Started under another name, as a user's renamed download would be: the boxes keep the
        // program's own name as their caption.
        const std::string renamed = m_dir + "/Setup.v2.bin";
        unlink(renamed.c_str());
        ASSERT_EQ(symlink(m_installerBinary.c_str(), renamed.c_str()), 0);
        std::vector<std::string> argv = {renamed};
        if (!noexec.empty()) {
            argv = {kUnshare,
                    "--mount",
                    "--propagation",
                    "private",
                    "/bin/sh",
                    "-c",
                    "installer=$1; shift; for d do mount -t tmpfs -o noexec,mode=0700 "
                    "vantora-noexec \"$d\" || exit 97; done; exec \"$installer\"",
                    "sh",
                    renamed};
            argv.insert(argv.end(), noexec.begin(), noexec.end());
        }
        ASSERT_TRUE(m_installer.Start(argv,
                                      {{"TMPDIR", tmp},
                                       // Qt's own runtime folder stays out of the temp folder.
                                       {"XDG_RUNTIME_DIR", m_runtime},
                                       {"XDG_CACHE_HOME", m_dir + "/cache"},
                                       {"QT_QPA_PLATFORM", "xcb"},
                                       {"VANTORA_DEMO_SETUP_RECORD", m_record},
                                       {"VANTORA_DEMO_SETUP_EXIT_AFTER_MS", "300"}},
                                      m_dir + "/installer.log"));
        ASSERT_TRUE(e2e::WaitFor(
            [&] {
                for (const std::string& w : e2e::WindowsOf(m_installer.Pid())) {
                    const e2e::Geometry g = e2e::GeometryOf(w);
                    if (g.width >= 400 && g.height >= 300) {
                        m_window = w;
                        m_origin = g;
                        return true;
                    }
                }
                return false;
            },
            15000))
            << "no installer window; log: " << ReadFile(m_dir + "/installer.log");
    }

    void ClickWindow(int x, int y) { e2e::Click(m_origin.x + x, m_origin.y + y); }

    // The install button: centred, on the row at 4 * B - 30 = 254 (W = 479).
    void ClickInstall() { ClickWindow(479 / 2, 254 + 8); }
    // The agreement box at (30, H - 25 = 334).
    void ClickAgreement() { ClickWindow(30 + 5, 334 + 5); }

    // The licence link is the only text in RGB(93, 182, 234): found on a screenshot of its row.
    void ClickLicenceLink()
    {
        const int top = 330, rows = 24;
        const std::string crop = std::to_string(m_origin.width) + "x" + std::to_string(rows) + "+" +
                                 std::to_string(m_origin.x) + "+" +
                                 std::to_string(m_origin.y + top);
        const std::string pixels = e2e::Capture(
            {"import", "-silent", "-window", "root", "-crop", crop, "-depth", "8", "rgb:-"});
        ASSERT_EQ(pixels.size(), static_cast<std::size_t>(m_origin.width * rows * 3));
        int minX = m_origin.width, maxX = -1, sumY = 0, count = 0;
        for (int y = 0; y < rows; ++y) {
            for (int x = 0; x < m_origin.width; ++x) {
                const auto* p = reinterpret_cast<const unsigned char*>(pixels.data()) +
                                (y * m_origin.width + x) * 3;
                if (std::abs(p[0] - 93) < 24 && std::abs(p[1] - 182) < 24 &&
                    std::abs(p[2] - 234) < 24) {
                    minX = std::min(minX, x);
                    maxX = std::max(maxX, x);
                    sumY += y;
                    ++count;
                }
            }
        }
        ASSERT_GT(count, 0) << "the licence link is not on screen";
        ClickWindow((minX + maxX) / 2, top + sumY / count);
    }

    // A visible window of the installer besides its main window.
    std::string OtherWindow() const
    {
        for (const std::string& w : e2e::WindowsOf(m_installer.Pid()))
            if (w != m_window)
                return w;
        return {};
    }

    // Answers the next `count` boxes with Enter, returning their titles in order.
    std::vector<std::string> AnswerBoxes(int count)
    {
        std::vector<std::string> titles;
        for (int i = 0; i < count; ++i) {
            std::string box;
            if (!e2e::WaitFor([&] { return !(box = OtherWindow()).empty(); }, 20000))
                break;
            titles.push_back(e2e::TitleOf(box));
            e2e::PressEnter(box);
            e2e::WaitFor([&] { return OtherWindow() != box; }, 5000);
        }
        return titles;
    }

    // The path the payload was launched from, within `ms`, after checking that it lies in the
    // run's own folder and that the installer then ended cleanly; empty, with a failure, when
    // nothing was launched.
    std::string LaunchedFromTheRunFolder(int ms)
    {
        if (!e2e::WaitFor([&] { return PayloadArgv().size() >= 2; }, ms)) {
            ADD_FAILURE() << "nothing launched: " << ReadFile(m_dir + "/installer.log");
            return {};
        }
        const std::string installer = PayloadArgv()[0];
        EXPECT_TRUE(InRunFolder(installer, m_tmp));
        ExpectCleanExit(10000);
        return installer;
    }

    // Exit status 0 within `ms`.
    void ExpectCleanExit(int ms)
    {
        const auto status = m_installer.WaitExit(ms);
        ASSERT_TRUE(status.has_value()) << "the installer did not end";
        ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
        EXPECT_EQ(WEXITSTATUS(*status), 0);
    }

    std::vector<std::string> PayloadArgv() const;
    std::vector<Event> Events() const;
    VersionQueries Versions() const;

    std::string Address() const { return WideToUtf8(GetMacAddress()); }

    // A process started from this test's folder (the launched payload) still runs.
    bool PayloadRunning() const
    {
        if (m_dir.empty())
            return false;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string argv0 = ReadFile(entry.path().string() + "/cmdline");
            if (argv0.rfind(m_dir + "/", 0) == 0)
                return true;
        }
        return false;
    }

    // The demo payload padded to `size` bytes (an ELF file runs with bytes after its end), in
    // this test's folder; empty when it could not be made.
    std::string PaddedPayload(std::size_t size) const
    {
        const std::string payload = m_dir + "/padded-setup";
        std::string bytes = ReadFile(g_payload);
        if (bytes.empty() || bytes.size() > size)
            return {};
        std::uint32_t state = 12345;
        bytes.reserve(size);
        while (bytes.size() < size) {
            state = state * 1664525u + 1013904223u;
            bytes.push_back(static_cast<char>(state >> 24));
        }
        if (!(std::ofstream(payload, std::ios::binary) << bytes) ||
            chmod(payload.c_str(), 0755) != 0)
            return {};
        return payload;
    }

    // Names in the temp folder, for messages.
    std::string Listing() const
    {
        std::string names;
        for (const auto& entry : std::filesystem::directory_iterator(m_tmp))
            names += " " + entry.path().filename().string();
        return names;
    }

    std::string m_installerBinary = g_installer;
    ScratchFolder m_scratch{"vantora-e2e", "/tmp"};
    std::string m_dir, m_tmp, m_runtime, m_events, m_record;
    e2e::Process m_service, m_installer;
    std::string m_window;
    e2e::Geometry m_origin;
};

std::vector<Event> InstallFlow::Events() const
{
    // One JSON object per line: {"code":"S2_d01","remark":"mac=...","signature_ok":true,...}
    std::vector<Event> events;
    for (const std::string& line : e2e::Lines(ReadFile(m_events))) {
        const QJsonObject object =
            QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
        Event e;
        e.code = object.value("code").toString().toStdString();
        e.remark = object.value("remark").toString().toStdString();
        e.signatureValid = object.value("signature_ok").toBool(false);
        events.push_back(e);
    }
    return events;
}

VersionQueries InstallFlow::Versions() const
{
    const std::string sent = "devservice: version query nonce ";
    const std::string signedOver = "devservice: version reply signed over nonce ";
    VersionQueries queries;
    for (const std::string& line : e2e::Lines(ReadFile(m_dir + "/service.log"))) {
        if (line.rfind(sent, 0) == 0)
            queries.sent.push_back(line.substr(sent.size()));
        else if (line.rfind("devservice: version query ", 0) == 0)
            queries.sent.emplace_back();  // without a nonce, or with one that is no nonce
        else if (line.rfind(signedOver, 0) == 0)
            queries.signedOver.push_back(line.substr(signedOver.size()));
    }
    return queries;
}

std::vector<std::string> InstallFlow::PayloadArgv() const
{
    // The payload appends {"argv":[...]} per start.
    std::vector<std::string> argv;
    const std::vector<std::string> lines = e2e::Lines(ReadFile(m_record));
    if (lines.empty())
        return argv;
    if (lines.size() > 1)
        argv.push_back("<started " + std::to_string(lines.size()) + " times>");
    for (const QJsonValue& value : QJsonDocument::fromJson(QByteArray::fromStdString(lines.back()))
                                       .object()
                                       .value("argv")
                                       .toArray())
        argv.push_back(value.toString().toStdString());
    return argv;
}

// Every run of the installer must leave the same trace at the service: its events, in order.
void ExpectEvents(const std::vector<Event>& events, const std::vector<std::string>& codes,
                  const std::string& address)
{
    ASSERT_EQ(events.size(), codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i) {
        SCOPED_TRACE(codes[i]);
        EXPECT_EQ(events[i].code, codes[i]);
        EXPECT_EQ(events[i].remark, "mac=" + address + ",channel=0");
        EXPECT_TRUE(events[i].signatureValid);
    }
}

TEST_F(InstallFlow, FullInstallationLaunchesThePayloadWithTheFolder)
{
    if (!StartServiceAndInstaller("slow", m_tmp))
        return;
    const std::string barArea =
        "410x10+" + std::to_string(m_origin.x + 34) + "+" + std::to_string(m_origin.y + 284);
    auto bar = [&] {
        return e2e::Capture(
            {"import", "-silent", "-window", "root", "-crop", barArea, "-depth", "8", "rgb:-"});
    };
    ClickInstall();
    const std::string early = bar();
    EXPECT_TRUE(e2e::WaitFor([&] { return bar() != early; }, 8000)) << "the bar did not move";

    ASSERT_TRUE(e2e::WaitFor([&] { return PayloadArgv().size() >= 2; }, 20000))
        << ReadFile(m_dir + "/installer.log");
    const std::vector<std::string> argv = PayloadArgv();
    ASSERT_EQ(argv.size(), 2u);
    EXPECT_TRUE(InRunFolder(argv[0], m_tmp));
    EXPECT_EQ(argv[1], "/opt/Vantora|online_install");
    ExpectCleanExit(10000);
    EXPECT_EQ(ReadFile(argv[0]), ReadFile(g_payload));
    ExpectEvents(Events(), {"S2_d01", "S2_d02"}, Address());
    // Without a release key the query carries no nonce, and nothing is signed.
    const VersionQueries versions = Versions();
    EXPECT_EQ(versions.sent, std::vector<std::string>{""});
    EXPECT_TRUE(versions.signedOver.empty());
}

struct FailureCase
{
    const char* name;
    const char* mode;
    std::vector<std::string> extra;  // more switches for the service
};

class InstallFailure : public InstallFlow, public ::testing::WithParamInterface<FailureCase>
{
};

TEST_P(InstallFailure, ShowsBothBoxesAndLeavesNothing)
{
    const FailureCase& c = GetParam();
    if (!StartServiceAndInstaller(c.mode, m_tmp, c.extra))
        return;
    ClickInstall();
    const std::string title = "vantora-online-installer";
    // "网络中断！" from the worker, then "下载错误！" from the window, both with the
    // application name as caption.
    EXPECT_EQ(AnswerBoxes(2), (std::vector<std::string>{title, title}));
    ExpectCleanExit(10000);
    // Neither the file nor the run's folder.
    EXPECT_TRUE(std::filesystem::is_empty(m_tmp)) << "left behind:" << Listing();
    EXPECT_TRUE(PayloadArgv().empty());
    ExpectEvents(Events(), {"S2_d01"}, Address());
    // The reason goes to standard error as well.
    EXPECT_NE(ReadFile(m_dir + "/installer.log").find("download failed: "), std::string::npos);
}

// Retrying modes answer "Retry-After: 0", so the installer's retries take no wall time here.
INSTANTIATE_TEST_SUITE_P(
    Downloads, InstallFailure,
    ::testing::Values(FailureCase{"NotFound", "404", {}}, FailureCase{"Redirect", "302", {}},
                      FailureCase{"DroppedHalfway", "drop-half", {"--retry-after", "0"}},
                      FailureCase{"NoRangeSupport", "flaky-norange", {"--retry-after", "0"}},
                      FailureCase{"WrongSha256", "wrong-sha256", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstallFlow, FlakyLargeDownloadResumesAndLaunchesTheServedBytes)
{
    // The demo payload padded to 64 MiB, served in answers cut every 16 MiB.
    const std::string payload = PaddedPayload(64u << 20);
    ASSERT_FALSE(payload.empty());
    if (!StartServiceAndInstaller("flaky", m_tmp,
                                  {"--drop-every", std::to_string(16u << 20), "--retry-after", "0"},
                                  payload))
        return;
    ClickInstall();
    const std::string installer = LaunchedFromTheRunFolder(60000);
    ASSERT_FALSE(installer.empty());
    const QByteArray launched = QCryptographicHash::hash(
        QByteArray::fromStdString(ReadFile(installer)), QCryptographicHash::Sha256);
    const QByteArray served = QCryptographicHash::hash(QByteArray::fromStdString(ReadFile(payload)),
                                                       QCryptographicHash::Sha256);
    EXPECT_EQ(launched.toHex().toStdString(), served.toHex().toStdString());
    // Four answers, each taking up where the previous one was cut.
    const std::string log = ReadFile(m_dir + "/service.log");
    std::size_t gets = 0;
    for (std::size_t at = 0; (at = log.find("GET /download/", at)) != std::string::npos; ++at)
        ++gets;
    EXPECT_EQ(gets, 4u) << log;
    ExpectEvents(Events(), {"S2_d01", "S2_d02"}, Address());
}

// A download cut off by a long outage keeps what came in, privately in the user's cache; the next
// run, offered the same payload, asks only for the bytes still missing, on the condition that
// the file is still the one they came from, and installs.
TEST_F(InstallFlow, DownloadCutByAnOutageGoesOnInTheNextRun)
{
    // Large enough to be fetched in ranges over several connections.
    const std::uint64_t size = 24u << 20;
    const std::string payload = PaddedPayload(size);
    ASSERT_FALSE(payload.empty());
    const std::string kept = m_dir + "/cache/vantora-online-installer";
    const std::string log = m_dir + "/service.log";
    const std::string title = "vantora-online-installer";

    // The service goes down for good halfway through; every retry is cut at once.
    if (!StartServiceAndInstaller(
            "outage", m_tmp, {"--outage-after", std::to_string(size / 2), "--retry-after", "0"},
            payload))
        return;
    ClickInstall();
    // "网络中断！", then "下载错误！".
    EXPECT_EQ(AnswerBoxes(2), (std::vector<std::string>{title, title}));
    ExpectCleanExit(10000);
    EXPECT_TRUE(std::filesystem::is_empty(m_tmp)) << "left behind:" << Listing();
    EXPECT_TRUE(PayloadArgv().empty());
    m_service.Stop();
    const std::string outageLog = m_dir + "/service-outage.log";
    ASSERT_EQ(rename(log.c_str(), outageLog.c_str()), 0);
    const std::vector<ByteRange> sent = Merged(SentBytes(ReadFile(outageLog)));
    ASSERT_FALSE(sent.empty()) << ReadFile(outageLog);
    EXPECT_TRUE(OwnWithMode(kept, S_IFDIR, 0700));
    EXPECT_TRUE(OwnWithMode(kept + "/payload.part", S_IFREG, 0600));
    EXPECT_TRUE(OwnWithMode(kept + "/payload.state", S_IFREG, 0600));
    const std::optional<KeptDownload> record = ParseKeptRecord(ReadFile(kept + "/payload.state"));
    EXPECT_TRUE(record.has_value()) << "no record of the kept download; the service sent:\n"
                                    << ReadFile(outageLog);
    if (record) {
        EXPECT_EQ(record->size, size);
        EXPECT_GE(KeptBytes(record->ranges), KeptDownloadStore::kSmallestKept);
        EXPECT_EQ(Joined(sent, record->ranges), sent) << "kept bytes the service never sent";
    }

    // The service is back with the same file: only the missing bytes are asked for.
    if (!StartServiceAndInstaller("ranges", m_tmp, {}, payload))
        return;
    ClickInstall();
    const std::string installer = LaunchedFromTheRunFolder(60000);
    ASSERT_FALSE(installer.empty());
    EXPECT_TRUE(ReadFile(installer) == ReadFile(payload))
        << "the launched file is not the served one";
    // In the temporary folder only the run's folder with the installer it launched; the kept
    // files are gone.
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_tmp))
        left.push_back(entry.path().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left,
              (std::vector<std::string>{installer.substr(0, installer.rfind('/')), installer}));
    EXPECT_FALSE(std::filesystem::exists(kept + "/payload.part"));
    EXPECT_FALSE(std::filesystem::exists(kept + "/payload.state"));

    const std::vector<LoggedGet> gets = LoggedGets(ReadFile(log));
    ASSERT_FALSE(gets.empty()) << ReadFile(log);
    std::vector<ByteRange> asked;
    for (const LoggedGet& get : gets) {
        SCOPED_TRACE(get.line);
        EXPECT_FALSE(get.range.empty()) << "a GET without a Range: the download began again";
        EXPECT_EQ(get.status, 206);
        EXPECT_EQ(get.ifRange.substr(0, 1), "\"") << "If-Range with the strong ETag";
        if (record) {
            EXPECT_EQ(get.ifRange, record->validator);
        }
        const std::vector<ByteRange> bytes = get.range.empty() ? std::vector<ByteRange>{{0, size}}
                                                               : RangeHeaderBytes(get.range, size);
        EXPECT_FALSE(bytes.empty()) << "not a Range of bytes within the payload";
        asked.insert(asked.end(), bytes.begin(), bytes.end());
    }
    asked = Merged(asked);
    EXPECT_LT(KeptBytes(asked), size) << "every byte was asked for again";
    // Together with what the first service sent, the bytes asked for make the whole file...
    EXPECT_EQ(Joined(sent, asked), (std::vector<ByteRange>{{0, size}}));
    // ...and they are exactly those the first run did not keep.
    if (record) {
        EXPECT_EQ(asked, MissingRanges(record->ranges, size));
    }
    // Both runs reported their start; the second its end as well.
    ExpectEvents(Events(), {"S2_d01", "S2_d01", "S2_d02"}, Address());
}

// The download address and three mirrors, with the digest of every 256 KiB piece in the reply;
// mirror 2 serves every piece with its first byte inverted, under the same validators. Each
// piece it sent is proven wrong on arrival and fetched again from another address, and the file
// launched is the one the service holds.
TEST_F(InstallFlow, SpoiledMirrorPiecesAreFetchedAgainFromAnotherMirror)
{
    const std::uint64_t size = 16u << 20;
    const std::uint64_t pieceLength = 256u << 10;
    const int spoiled = 2;
    const std::string payload = PaddedPayload(size);
    ASSERT_FALSE(payload.empty());
    if (!StartServiceAndInstaller("ranges", m_tmp,
                                  {"--mirrors", "3", "--pieces", std::to_string(pieceLength),
                                   "--spoil-mirror", std::to_string(spoiled), "--retry-after", "0"},
                                  payload))
        return;
    ClickInstall();
    const std::string installer = LaunchedFromTheRunFolder(90000);
    ASSERT_FALSE(installer.empty());
    EXPECT_TRUE(ReadFile(installer) == ReadFile(payload))
        << "the launched file is not the served one";
    ExpectEvents(Events(), {"S2_d01", "S2_d02"}, Address());

    const std::string log = ReadFile(m_dir + "/service.log");
    const std::map<int, std::vector<ByteRange>> sent = SentBySource(log);
    const auto fromSpoiled = sent.find(spoiled);
    ASSERT_TRUE(fromSpoiled != sent.end())
        << "the spoiled mirror sent nothing, so its bytes were never put to the test:\n"
        << log;
    std::vector<std::uint64_t> spoiledPieces;
    for (std::uint64_t piece = 0; piece * pieceLength < size; ++piece) {
        const ByteRange bytes{piece * pieceLength, std::min(size, (piece + 1) * pieceLength)};
        if (Covers(fromSpoiled->second, bytes))
            spoiledPieces.push_back(piece);
    }
    ASSERT_FALSE(spoiledPieces.empty()) << "the spoiled mirror sent no whole piece:\n" << log;
    for (const std::uint64_t piece : spoiledPieces) {
        SCOPED_TRACE("piece " + std::to_string(piece));
        const ByteRange bytes{piece * pieceLength, std::min(size, (piece + 1) * pieceLength)};
        std::vector<int> others;
        for (const auto& [source, ranges] : sent)
            if (source != spoiled && Covers(ranges, bytes))
                others.push_back(source);
        EXPECT_FALSE(others.empty())
            << "a spoiled piece was not fetched again from another address:\n"
            << log;
        std::string names;
        for (const int source : others)
            names += source == 0 ? " the download address" : " mirror " + std::to_string(source);
        std::fprintf(stderr, "e2e: piece %llu from mirror %d, again from%s\n",
                     static_cast<unsigned long long>(piece), spoiled, names.c_str());
    }
}

// Without pieces the reply's mirrors are a fallback list: the download address answers 404, and
// the first mirror serves the whole file.
TEST_F(InstallFlow, DownloadAddressGoneTheFirstMirrorServes)
{
    if (!StartServiceAndInstaller("404", m_tmp, {"--mirrors", "2"}))
        return;
    ClickInstall();
    const std::string installer = LaunchedFromTheRunFolder(30000);
    ASSERT_FALSE(installer.empty());
    EXPECT_TRUE(ReadFile(installer) == ReadFile(g_payload));
    ExpectEvents(Events(), {"S2_d01", "S2_d02"}, Address());
    const std::string log = ReadFile(m_dir + "/service.log");
    std::uint64_t fromFirst = 0;
    for (const auto& [source, ranges] : SentBySource(log)) {
        EXPECT_EQ(source, 1) << "only the first mirror sends bytes:\n" << log;
        fromFirst = source == 1 ? KeptBytes(ranges) : fromFirst;
    }
    EXPECT_EQ(fromFirst, ReadFile(g_payload).size()) << log;
    EXPECT_NE(
        log.find(std::string("devservice: served /download/") + kPayloadName + " bytes none (404)"),
        std::string::npos)
        << log;
}

TEST_F(InstallFlow, DownloadWithoutLengthStillCompletes)
{
    if (!StartServiceAndInstaller("no-length", m_tmp))
        return;
    ClickInstall();
    ASSERT_TRUE(e2e::WaitFor([&] { return PayloadArgv().size() >= 2; }, 20000));
    EXPECT_TRUE(InRunFolder(PayloadArgv()[0], m_tmp));
    ExpectCleanExit(10000);
    ExpectEvents(Events(), {"S2_d01", "S2_d02"}, Address());
}

// A signed CDN address: 346 characters, most of them a query that is no part of the file's name
// (with it, the name would be longer than a file name may be).
TEST_F(InstallFlow, SignedAddressWithALongQueryInstallsUnderThePathsName)
{
    const std::string head =
        "http://127.0.0.1:" + std::to_string(g_nServicePort) + "/download/" + kPayloadName + "?";
    std::string query = "Expires=1735689600&Key-Pair-Id=K2JCJMDEHXQW5F&Signature=";
    while (head.size() + query.size() < 346)
        query += "Ab3~x_9-";
    query.resize(346 - head.size());
    if (!StartServiceAndInstaller("ok", m_tmp, {"--url-query", query}))
        return;
    ClickInstall();
    ASSERT_TRUE(e2e::WaitFor([&] { return PayloadArgv().size() >= 2; }, 20000))
        << ReadFile(m_dir + "/installer.log");
    EXPECT_TRUE(InRunFolder(PayloadArgv()[0], m_tmp));
    ExpectCleanExit(10000);
    ExpectEvents(Events(), {"S2_d01", "S2_d02"}, Address());
}

// What another user, or an earlier run, left at the name the installer once used in a shared
// temporary folder neither blocks the installation nor is touched by it.
class PlantedAtTheFixedName : public InstallFlow, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(PlantedAtTheFixedName, NeitherBlocksNorIsTouched)
{
    const std::string planted = FixedInstallerPath();
    const std::string kind = GetParam();
    const std::string victim = m_dir + "/victim";
    std::ofstream(victim) << "original";
    // A shared temporary folder, as /tmp is.
    ASSERT_EQ(chmod(m_tmp.c_str(), 01777), 0);
    if (kind == "link") {
        ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
    } else if (kind == "file") {
        std::ofstream(planted) << "a previous user's installer";
        ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
    } else {
        ASSERT_EQ(mkdir(planted.c_str(), 0755), 0);
        ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
    }
    struct stat before;
    ASSERT_EQ(lstat(planted.c_str(), &before), 0);

    if (!StartServiceAndInstaller("ok", m_tmp))
        return;
    ClickInstall();
    ASSERT_TRUE(e2e::WaitFor([&] { return PayloadArgv().size() >= 2; }, 20000))
        << ReadFile(m_dir + "/installer.log");
    const std::string installer = PayloadArgv()[0];
    EXPECT_TRUE(InRunFolder(installer, m_tmp));
    ExpectCleanExit(10000);
    EXPECT_EQ(ReadFile(installer), ReadFile(g_payload));

    struct stat after;
    ASSERT_EQ(lstat(planted.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(ReadFile(victim), "original");
    if (kind == "file") {
        EXPECT_EQ(ReadFile(planted), "a previous user's installer");
    }
    ExpectEvents(Events(), {"S2_d01", "S2_d02"}, Address());
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlantedAtTheFixedName,
                         ::testing::Values("link", "file", "directory"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(InstallFlow, ClosingDuringTheDownloadEndsAtOnceAndLeavesNothing)
{
    if (!StartServiceAndInstaller("slow", m_tmp))
        return;
    ClickInstall();
    ASSERT_TRUE(e2e::WaitFor([&] { return !Events().empty(); }, 10000));
    ClickWindow(449 + 10, 15 + 10);  // the banner's close glyph
    // "确定要退出吗?" answered with its default button, Yes.
    EXPECT_EQ(AnswerBoxes(1), std::vector<std::string>{"Vantora2.0安装"});
    ExpectCleanExit(5000);
    EXPECT_TRUE(std::filesystem::is_empty(m_tmp)) << "left behind:" << Listing();
    EXPECT_TRUE(PayloadArgv().empty());
    ExpectEvents(Events(), {"S2_d01"}, Address());
}

// A mount namespace of our own can be made here (as root, or in a user namespace).
bool MountNamespaceAvailable()
{
    return access(kUnshare, X_OK) == 0 &&
           std::system((std::string(kUnshare) + " --mount true >/dev/null 2>&1").c_str()) == 0;
}

// The temporary folder on a file system mounted noexec: the download goes to $XDG_RUNTIME_DIR
// instead, the payload starts from there, and standard error says why.
TEST_F(InstallFlow, NoexecTemporaryFolderFallsBackToTheRuntimeFolder)
{
    if (!MountNamespaceAvailable())
        GTEST_SKIP() << "no mount namespace can be made here";
    StartService("ok");
    if (IsSkipped() || HasFatalFailure())
        return;
    StartInstaller(m_tmp, {m_tmp});
    if (HasFatalFailure())
        return;
    ClickInstall();
    ASSERT_TRUE(e2e::WaitFor([&] { return PayloadArgv().size() >= 2; }, 20000))
        << ReadFile(m_dir + "/installer.log");
    const std::vector<std::string> argv = PayloadArgv();
    EXPECT_TRUE(InRunFolder(argv[0], m_runtime));
    EXPECT_EQ(argv[1], "/opt/Vantora|online_install");
    ExpectCleanExit(10000);
    const std::string log = ReadFile(m_dir + "/installer.log");
    EXPECT_NE(log.find("passed over the temporary folder " + m_tmp +
                       ": its file system is mounted noexec"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("using " + m_runtime + "/vantora-"), std::string::npos) << log;
    ExpectEvents(Events(), {"S2_d01", "S2_d02"}, Address());
}

// Every place noexec: nothing can be downloaded to run, so the error box shows at once and
// nothing is fetched, reported or left.
TEST_F(InstallFlow, NoPlaceToRunFromEndsBeforeTheDownload)
{
    if (!MountNamespaceAvailable())
        GTEST_SKIP() << "no mount namespace can be made here";
    const std::string cache = m_dir + "/cache";
    ASSERT_EQ(mkdir(cache.c_str(), 0700), 0);
    StartService("ok");
    if (IsSkipped() || HasFatalFailure())
        return;
    StartInstaller(m_tmp, {m_tmp, m_runtime, cache});
    if (HasFatalFailure())
        return;
    EXPECT_EQ(AnswerBoxes(1), std::vector<std::string>{"vantora-online-installer"});
    ExpectCleanExit(10000);
    const std::string log = ReadFile(m_dir + "/installer.log");
    EXPECT_NE(log.find("no place left to download into"), std::string::npos) << log;
    EXPECT_EQ(ReadFile(m_dir + "/service.log").find("GET /download/"), std::string::npos);
    EXPECT_TRUE(Events().empty());
    EXPECT_TRUE(PayloadArgv().empty());
}

TEST_F(InstallFlow, AgreementGatesTheInstallAndTheLicenceLeavesItAlone)
{
    if (!StartServiceAndInstaller("ok", m_tmp))
        return;

    // Untick, then install: nothing starts. Opening the licence afterwards proves the click
    // was handled (the link would be hidden by a started install) and that no event went out.
    ClickAgreement();
    ClickInstall();
    for (int opening = 0; opening < 2; ++opening) {
        SCOPED_TRACE(opening);
        ClickLicenceLink();
        std::string licence;
        ASSERT_TRUE(e2e::WaitFor([&] { return !(licence = OtherWindow()).empty(); }, 10000))
            << "the licence window did not open";
        const e2e::Geometry g = e2e::GeometryOf(licence);
        EXPECT_EQ(g.width, 438);
        EXPECT_TRUE(Events().empty());
        e2e::Click(g.x + 413 + 5, g.y + 12 + 5);  // its close glyph
        ASSERT_TRUE(e2e::WaitFor([&] { return OtherWindow().empty(); }, 10000));
        ClickInstall();  // the licence did not give the agreement back
    }
    EXPECT_FALSE(m_installer.WaitExit(0).has_value());

    ClickAgreement();
    ClickInstall();
    ASSERT_TRUE(e2e::WaitFor([&] { return PayloadArgv().size() >= 2; }, 20000));
    ExpectCleanExit(10000);
    ExpectEvents(Events(), {"S2_d01", "S2_d02"}, Address());
}

// The installer built with the demo release key, against the service signing with the demo
// private key: a reply signed for this request installs; every other ends before anything is
// fetched or reported.
class SignedInstall : public InstallFlow
{
protected:
    void SetUp() override
    {
        if (g_signedInstaller.empty() || access(g_signedInstaller.c_str(), X_OK) != 0)
            GTEST_SKIP() << "not built: the installer with the demo key";
        m_installerBinary = g_signedInstaller;
        InstallFlow::SetUp();
    }

    bool StartSigned(const std::string& versionMode, const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> arguments = {"--signing-key", kDemoSigningKey, "--version-mode",
                                              versionMode};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        StartService("ok", arguments);
        if (IsSkipped() || HasFatalFailure())
            return false;
        StartInstaller(m_tmp);
        return !HasFatalFailure();
    }

    // GETs of the payload the service answered.
    int PayloadGets() const
    {
        int gets = 0;
        for (const std::string& line : e2e::Lines(ReadFile(m_dir + "/service.log")))
            gets += line.find("GET /download/") != std::string::npos ? 1 : 0;
        return gets;
    }
};

TEST_F(SignedInstall, ReplySignedForThisRequestInstalls)
{
    if (!StartSigned("ok"))
        return;
    ClickInstall();
    ASSERT_TRUE(e2e::WaitFor([&] { return PayloadArgv().size() >= 2; }, 20000))
        << ReadFile(m_dir + "/installer.log");
    const std::vector<std::string> argv = PayloadArgv();
    ASSERT_EQ(argv.size(), 2u);
    EXPECT_TRUE(InRunFolder(argv[0], m_tmp));
    EXPECT_EQ(argv[1], "/opt/Vantora|online_install");
    ExpectCleanExit(10000);
    EXPECT_EQ(PayloadGets(), 1);
    ExpectEvents(Events(), {"S2_d01", "S2_d02"}, Address());
    // The nonce made the round trip: the installer chose one, the service accepted the request
    // signed with it and signed its reply over it, and the installer followed that reply.
    const VersionQueries versions = Versions();
    ASSERT_EQ(versions.sent.size(), 1u);
    EXPECT_TRUE(IsNonce(versions.sent[0])) << versions.sent[0];
    EXPECT_EQ(versions.signedOver, versions.sent);
}

// A reply naming mirrors and pieces, signed over the v3 message that covers them, installs; the
// same reply signed over v2 is refused (RefusedReply, v2_signature).
TEST_F(SignedInstall, ReplyWithMirrorsAndPiecesSignedOverV3Installs)
{
    if (!StartSigned("ok", {"--mirrors", "3", "--pieces", "262144"}))
        return;
    ClickInstall();
    const std::string installer = LaunchedFromTheRunFolder(30000);
    ASSERT_FALSE(installer.empty());
    EXPECT_TRUE(ReadFile(installer) == ReadFile(g_payload));
    ExpectEvents(Events(), {"S2_d01", "S2_d02"}, Address());
    const VersionQueries versions = Versions();
    ASSERT_EQ(versions.sent.size(), 1u);
    EXPECT_TRUE(IsNonce(versions.sent[0])) << versions.sent[0];
    EXPECT_EQ(versions.signedOver, versions.sent);
}

class RefusedReply : public SignedInstall, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(RefusedReply, EndsWithTheErrorBoxFetchingAndReportingNothing)
{
    // v2-signature signs the reply's mirrors and pieces over the message that covers neither.
    if (!StartSigned(GetParam(),
                     std::string(GetParam()) == "v2-signature"
                         ? std::vector<std::string>{"--mirrors", "2", "--pieces", "262144"}
                         : std::vector<std::string>{}))
        return;
    const std::string title = "vantora-online-installer";
    // "下载错误！" with the application name as caption, and nothing after it.
    EXPECT_EQ(AnswerBoxes(1), std::vector<std::string>{title});
    ExpectCleanExit(10000);
    EXPECT_NE(ReadFile(m_dir + "/service.log").find("POST /v1/version/return_version"),
              std::string::npos);
    EXPECT_EQ(PayloadGets(), 0);
    EXPECT_TRUE(Events().empty());
    EXPECT_TRUE(std::filesystem::is_empty(m_tmp)) << "left behind:" << Listing();
    EXPECT_TRUE(PayloadArgv().empty());
    // The request carried its nonce in every mode; replay alone signed over another one.
    const std::string mode = GetParam();
    const VersionQueries versions = Versions();
    ASSERT_EQ(versions.sent.size(), 1u);
    EXPECT_TRUE(IsNonce(versions.sent[0])) << versions.sent[0];
    if (mode == "unsigned") {
        EXPECT_TRUE(versions.signedOver.empty());
    } else {
        ASSERT_EQ(versions.signedOver.size(), 1u);
        EXPECT_TRUE(IsNonce(versions.signedOver[0])) << versions.signedOver[0];
        EXPECT_EQ(versions.signedOver[0] == versions.sent[0],
                  mode == "bad-signature" || mode == "v2-signature");
    }
}

INSTANTIATE_TEST_SUITE_P(VersionModes, RefusedReply,
                         ::testing::Values("bad-signature", "replay", "unsigned", "v2-signature"),
                         [](const auto& info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // <installer> <devservice> <demo payload> [<port of the compiled-in service address>
    //  [<installer with the demo release key>]]
    if (argc >= 4) {
        g_installer = argv[1];
        g_service = argv[2];
        g_payload = argv[3];
    }
    if (argc >= 5)
        g_nServicePort = std::atoi(argv[4]);
    if (argc >= 6)
        g_signedInstaller = argv[5];
    const int rc = RUN_ALL_TESTS();
    const int skipped = ::testing::UnitTest::GetInstance()->skipped_test_count();
    if (rc != 0 || skipped == 0)
        return rc;
    // A run that skipped cases did not show that the installer works: ctest reports it as
    // skipped (77), and CI, which must run everything, as a failure.
    if (e2e::CiIsSet()) {
        std::fprintf(stderr, "e2e: %d case(s) skipped, which CI does not allow\n", skipped);
        return 1;
    }
    return 77;
}
