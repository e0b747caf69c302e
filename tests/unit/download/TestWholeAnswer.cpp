// The download kept whole for a caching proxy, against a real loopback origin: the first request
// is a plain GET that runs to its end unless one more connection beside it makes the two at
// least half as fast again. One table, each row an origin that serves in its own way, each
// checking the file byte for byte, whether the plain GET ran whole, the ranged requests made,
// and what the run log says of the choice.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "download/Download.h"
#include "download/Library.h"
#include "tests/support/ProgressLog.h"
#include "tests/support/ScratchFolder.h"
#include "tests/support/Sha256Hex.h"
#include "tests/support/TestFiles.h"

using namespace download;

namespace {

using std::chrono::milliseconds;
using Outcome = download::Result::Outcome;

constexpr std::uint64_t MiB = 1u << 20;

// How the origin serves the payload.
enum class Kind
{
    Fast,         // as fast as loopback goes
    EachLimited,  // each connection at `rate`: several connections are faster than one
    LinkLimited,  // every connection together at `rate`: one link they share
    CutPlain,     // as EachLimited, but the plain GET is closed after a quarter of the file
    NoRanges,     // no Accept-Ranges, no validator: nothing can be split
    NotFound,     // a 404 page
};

// One request the origin saw: its Range ("-" for none), its Cache-Control, and the bytes it sent.
struct Answered
{
    std::string range;
    std::string cacheControl;
    std::uint64_t sent = 0;
};

class Origin
{
public:
    Origin(std::string payload, Kind kind, std::uint64_t rate)
        : m_payload(std::move(payload)), m_kind(kind), m_nRate(rate)
    {
        m_server.Get("/w/Setup.run",
                     [this](const httplib::Request& request, httplib::Response& response) {
                         Serve(request, response);
                     });
        m_nPort = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running())
            std::this_thread::yield();
    }
    ~Origin()
    {
        m_bStopping = true;
        m_server.stop();
        m_thread.join();
    }

    std::string Url() const
    {
        return "http://127.0.0.1:" + std::to_string(m_nPort) + "/w/Setup.run";
    }
    std::vector<Answered> Answers()
    {
        std::lock_guard lock(m_mutex);
        return m_answers;
    }

private:
    void Serve(const httplib::Request& request, httplib::Response& response)
    {
        if (m_kind == Kind::NotFound) {
            response.status = 404;
            response.set_content("<html>no such file</html>", "text/html");
            return;
        }
        auto& ranges = const_cast<httplib::Request&>(request).ranges;
        if (m_kind == Kind::NoRanges) {
            ranges.clear();
        } else {
            response.set_header("Accept-Ranges", "bytes");
            response.set_header("ETag", "\"w1\"");
        }
        const bool plain = ranges.empty();
        std::size_t index = 0;
        {
            std::lock_guard lock(m_mutex);
            index = m_answers.size();
            m_answers.push_back(
                {request.has_header("Range") && !plain ? request.get_header_value("Range") : "-",
                 request.get_header_value("Cache-Control"), 0});
        }
        auto next = std::make_shared<std::chrono::steady_clock::time_point>();
        auto sent = std::make_shared<std::uint64_t>(0);
        response.set_content_provider(
            m_payload.size(), "application/octet-stream",
            [this, plain, index, next, sent](std::size_t offset, std::size_t length,
                                             httplib::DataSink& sink) {
                if (m_bStopping)
                    return false;
                std::size_t n = std::min<std::size_t>(length, 16 * 1024);
                if (m_kind == Kind::CutPlain && plain) {
                    const std::uint64_t cut = m_payload.size() / 4;
                    if (offset >= cut)
                        return false;
                    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, cut - offset));
                }
                // Each block waits for its turn on its connection's link, or on the one link
                // they share; a block held up late is not made up for by a burst after it.
                if (m_kind == Kind::EachLimited || m_kind == Kind::CutPlain) {
                    const auto due = std::max(*next, std::chrono::steady_clock::now());
                    *next = due + std::chrono::microseconds(n * 1000000 / m_nRate);
                    std::this_thread::sleep_until(due);
                } else if (m_kind == Kind::LinkLimited) {
                    std::chrono::steady_clock::time_point due;
                    {
                        std::lock_guard lock(m_mutex);
                        due = std::max(m_linkFree, std::chrono::steady_clock::now());
                        m_linkFree = due + std::chrono::microseconds(n * 1000000 / m_nRate);
                    }
                    std::this_thread::sleep_until(due);
                }
                if (!sink.write(m_payload.data() + offset, n))
                    return false;
                *sent += n;
                std::lock_guard lock(m_mutex);
                m_answers[index].sent = *sent;
                return true;
            });
    }

    std::string m_payload;
    Kind m_kind;
    std::uint64_t m_nRate;
    httplib::Server m_server;
    std::thread m_thread;
    int m_nPort = 0;
    std::atomic<bool> m_bStopping{false};
    std::mutex m_mutex;
    std::vector<Answered> m_answers;
    std::chrono::steady_clock::time_point m_linkFree{};
};

std::string RandomBytes(std::size_t size)
{
    std::mt19937 random(11);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

TEST(WholeAnswerTest, KeptWholeUnlessMoreConnectionsProveFaster)
{
    download::Library library;
    ScratchFolder scratch("vantora-whole");
    ASSERT_FALSE(scratch.Path().empty());
    const std::string payload = RandomBytes(8 * MiB + 3);

    struct Row
    {
        const char* name;
        Kind kind;
        std::uint64_t rate = 0;  // bytes per second
        Outcome outcome = Outcome::Complete;
        bool plainRanWhole = false;  // some plain GET sent every byte
        bool ranged = false;         // whether any Range was asked
        std::string logged = "";     // in some line of the run log
    };
    const Row rows[] = {
        {.name = "a fast origin: the one GET is done before the choice, no range asked",
         .kind = Kind::Fast,
         .plainRanWhole = true},
        {.name = "one link shared: two connections are no faster, the GET runs whole",
         .kind = Kind::LinkLimited,
         .rate = 2 * MiB,
         .plainRanWhole = true,
         .ranged = true,
         .logged = "one answer runs whole for the proxy to keep"},
        {.name = "each connection limited: two are twice as fast, the download splits",
         .kind = Kind::EachLimited,
         .rate = 2 * MiB,
         .ranged = true,
         .logged = "the download splits: "},
        {.name = "the plain GET broken off: the rest split as without a proxy",
         .kind = Kind::CutPlain,
         .rate = 8 * MiB,
         .ranged = true,
         .logged = "the download splits: the whole answer broke off"},
        {.name = "no ranges offered: the GET alone, to its end",
         .kind = Kind::NoRanges,
         .rate = 0,
         .plainRanWhole = true,
         .logged = "ranges are not offered"},
        {.name = "a 404: the plain request's own rules say so",
         .kind = Kind::NotFound,
         .outcome = Outcome::Failed},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        scratch.Empty();
        Origin origin(payload, row.kind, row.rate);
        download::Request request;
        request.payload.url = origin.Url();
        request.payload.size = payload.size();
        request.payload.sha256 = Sha256Hex(payload);
        request.targetPath = scratch.Path() + "/Setup.run";
        request.tuning.keepWhole = true;
        request.tuning.probeWindow = milliseconds(row.kind == Kind::Fast ? 60000 : 600);
        request.tuning.attempts = 2;
        request.tuning.jitter = [] { return 0.0; };
        request.tuning.wait = [](milliseconds) { return milliseconds(0); };
        request.tuning.note = [](const std::string&) {};
        std::mutex logMutex;
        std::vector<std::string> log;
        request.tuning.log = [&](const std::string& line) {
            std::lock_guard lock(logMutex);
            log.push_back(line);
        };
        ProgressLog progress;
        CancelToken cancel;
        const download::Result result = download::Run(request, progress, cancel);

        ASSERT_EQ(result.outcome, row.outcome) << result.cause;
        const std::vector<Answered> answers = origin.Answers();
        std::string seen;
        for (const Answered& answer : answers)
            seen += answer.range + " (" + std::to_string(answer.sent) + ") ";
        if (row.outcome == Outcome::Complete) {
            EXPECT_TRUE(ReadFile(request.targetPath) == payload) << "the file differs";
            EXPECT_TRUE(progress.NeverWentBack());
            const bool plainRanWhole =
                std::any_of(answers.begin(), answers.end(), [&](const Answered& answer) {
                    return answer.range == "-" && answer.sent == payload.size();
                });
            EXPECT_EQ(plainRanWhole, row.plainRanWhole) << seen;
        } else {
            EXPECT_NE(result.cause.find("HTTP 404"), std::string::npos) << result.cause;
        }
        const bool ranged = std::any_of(answers.begin(), answers.end(),
                                        [](const Answered& answer) { return answer.range != "-"; });
        EXPECT_EQ(ranged, row.ranged) << seen;
        // A range beside the whole answer is asked of the server itself: a caching proxy would
        // hold it back behind the answer it is filling, or send the whole file.
        for (const Answered& answer : answers)
            EXPECT_EQ(answer.cacheControl, answer.range == "-" ? "" : "no-cache") << answer.range;
        if (!row.logged.empty()) {
            EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& line) {
                return line.find(row.logged) != std::string::npos;
            })) << ::testing::PrintToString(log);
        }
    }
}

}  // namespace
