// What the engine tells the run log through Tuning::log: every request with its answer and the
// connection it went over, and the free-space figures, against a real loopback server.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "download/Download.h"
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
    download::Result Run(const std::string& url, std::optional<std::uint64_t> size)
    {
        download::Request request;
        request.payload.url = url;
        request.payload.size = size;
        request.targetPath = m_scratch.File("Setup.run");
        request.tuning.connections = 4;
        request.tuning.attempts = 1;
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
    EXPECT_NE(all.find("attempt 1: HTTP 404\n"), std::string::npos) << all;
}
