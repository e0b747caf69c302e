// What the engine tells the run log through Tuning::log: every request with its answer and the
// connection it went over, and the free-space figures, against a real loopback server.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "download/Download.h"
#include "platform/Platform.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/ScratchFolder.h"

namespace {

class NoProgress : public download::ProgressSink
{
public:
    bool Progress(std::uint64_t, std::uint64_t) override { return true; }
};

struct Told
{
    std::mutex mutex;
    std::vector<std::string> lines;
};

class EngineLogTest : public ::testing::Test
{
protected:
    download::Result Run(const std::string& url, std::optional<std::uint64_t> size,
                         const std::string& folder = {}, int connections = 4)
    {
        download::Request request;
        request.payload.url = url;
        request.payload.size = size;
        request.targetPath = (folder.empty() ? m_scratch.Path() : folder) + "/Setup.run";
        request.tuning.connections = connections;
        request.tuning.attempts = 1;
        // Room enough by the file system's word, so that only the writes find the disk full.
        request.tuning.freeSpace = [](const std::string& folder) -> std::optional<std::uint64_t> {
            if (folder.find("/small-") != std::string::npos)
                return std::uint64_t{1} << 40;
            return platform::FreeSpace(folder);
        };
        request.tuning.log = [this](const std::string& line) {
            std::lock_guard lock(m_told.mutex);
            m_told.lines.push_back(line);
        };
        NoProgress progress;
        base::CancelToken cancel;
        return download::Run(request, progress, cancel);
    }
    std::string All()
    {
        std::string all;
        for (const std::string& line : m_told.lines)
            all += line + "\n";
        return all;
    }

    download::Library m_library;
    LoopbackServer m_server;  // 8 MiB + 17 bytes: two ranges of a segmented download
    ScratchFolder m_scratch{"vantora-engine-log"};
    Told m_told;
};

}  // namespace

TEST_F(EngineLogTest, EveryRangeIsToldWithItsAnswerAndConnection)
{
    const std::uint64_t size = m_server.Payload().size();
    const download::Result result = Run(m_server.Url("ranges"), size);
    ASSERT_EQ(result.outcome, download::Result::Outcome::Complete) << result.cause;

    const std::string port = std::to_string(m_server.Port());
    const std::string all = All();
    EXPECT_NE(all.find("free space in " + m_scratch.Path()), std::string::npos) << all;
    EXPECT_NE(all.find(", " + std::to_string(size) + " needed"), std::string::npos) << all;
    // The first GET, closed after its head, then one line per ranged request.
    EXPECT_NE(all.find("attempt 1, GET from byte 0: HTTP 200"), std::string::npos) << all;
    const std::regex ranged(
        "connection ([0-9]+), bytes ([0-9]+)-([0-9]+): HTTP 206 over a new "
        "connection to 127\\.0\\.0\\.1:" +
        port);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (const std::string& line : m_told.lines) {
        std::smatch match;
        if (std::regex_match(line, match, ranged))
            ranges.emplace_back(std::stoull(match[2]), std::stoull(match[3]));
    }
    // The ranges told are the whole file, each byte once.
    ASSERT_GE(ranges.size(), 2u) << all;
    std::sort(ranges.begin(), ranges.end());
    std::uint64_t next = 0;
    for (const auto& [first, last] : ranges) {
        EXPECT_EQ(first, next) << all;
        next = last + 1;
    }
    EXPECT_EQ(next, size) << all;
}

TEST_F(EngineLogTest, AFailedRequestIsToldWithItsCause)
{
    const download::Result result = Run(m_server.Url("404"), std::nullopt);
    ASSERT_EQ(result.outcome, download::Result::Outcome::Failed);
    const std::string port = std::to_string(m_server.Port());
    const std::string all = All();
    EXPECT_NE(all.find("attempt 1, GET from byte 0: HTTP 404 over a new connection to "
                       "127.0.0.1:" +
                       port + "\n"),
              std::string::npos)
        << all;
    // The answer's line says why: the cause is not told again.
    EXPECT_EQ(all.find("attempt 1: HTTP 404"), std::string::npos) << all;

    // A cause the answer's line does not give has a line of its own.
    m_told.lines.clear();
    const download::Result larger = Run(m_server.Url("ok"), m_server.Payload().size() + 1);
    ASSERT_EQ(larger.outcome, download::Result::Outcome::Failed);
    EXPECT_NE(All().find("attempt 1: Content-Length " + std::to_string(m_server.Payload().size()) +
                         " differs from the expected size"),
              std::string::npos)
        << All();
}

// A disk that fills while the bytes are written (a tmpfs of 64 KiB, in a mount namespace of the
// child's own, behind a free-space answer that lets the download start): the cause says the disk
// is full, over one connection and over several.
TEST_F(EngineLogTest, AFullDiskSaysSo)
{
    const std::uint64_t size = m_server.Payload().size();
    for (const int connections : {1, 4}) {
        SCOPED_TRACE(connections);
        const std::string small = m_scratch.File("small-" + std::to_string(connections));
        const std::string report = m_scratch.File("report-" + std::to_string(connections));
        ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("vantora-full", small.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
                _exit(77);
            const download::Result result = Run(m_server.Url("ranges"), size, small, connections);
            std::ofstream(report) << result.cause;
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 77)
            GTEST_SKIP() << "no mount namespace here (not root)";
        std::ifstream in(report);
        std::stringstream cause;
        cause << in.rdbuf();
        EXPECT_EQ(
            cause.str().rfind("the disk is full: cannot write the file in " + small + " (", 0), 0u)
            << cause.str();
        EXPECT_NE(cause.str().find(" bytes free; No space left on device)"), std::string::npos)
            << cause.str();
    }
}
