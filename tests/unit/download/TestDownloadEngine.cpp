// The download engine against a real loopback server: the resume and retry rules as one table,
// each row checking the file byte for byte, the requests' Range and If-Range, the waits and the
// failure's cause; then the cancel signal in a transfer and in a wait.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "download/Download.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/Sha256Hex.h"
#include "tests/support/TestFiles.h"

using namespace download;

namespace {

using std::chrono::milliseconds;

// Every report, for the checks on the bar's course.
class ProgressLog : public download::ProgressSink
{
public:
    bool Progress(std::uint64_t done, std::uint64_t total) override
    {
        reports.emplace_back(done, total);
        return !stopAt || done < stopAt;
    }
    // Whether no report showed fewer bytes than the one before.
    bool NeverWentBack() const
    {
        return std::is_sorted(reports.begin(), reports.end(),
                              [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    std::uint64_t stopAt = 0;  // 0: never stops the download
};

// The most memory this process has held so far.
long PeakMemoryKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

class DownloadEngineTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { s_server = new LoopbackServer; }
    static void TearDownTestSuite()
    {
        delete s_server;
        s_server = nullptr;
    }
    void SetUp() override
    {
        char templ[] = "/tmp/vantora-engine-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        m_dir = templ;
        s_server->ClearHits();
    }
    void TearDown() override
    {
        Empty();
        rmdir(m_dir.c_str());
    }
    void Empty()
    {
        for (const std::string& name : Entries(m_dir))
            unlink((m_dir + "/" + name).c_str());
    }

    // The request for `route` with waits logged and not kept.
    download::Request MakeRequest(const std::string& route)
    {
        download::Request request;
        request.payload.url = s_server->Url(route);
        request.targetPath = m_dir + "/Setup.run";
        request.tuning.jitter = [] { return 0.0; };
        request.tuning.wait = [this](milliseconds planned) {
            std::lock_guard lock(m_mutex);
            m_waits.push_back(planned);
            return milliseconds(0);
        };
        return request;
    }

    static LoopbackServer* s_server;
    std::string m_dir;
    std::mutex m_mutex;
    std::vector<milliseconds> m_waits;
    download::Library m_library;
};

LoopbackServer* DownloadEngineTest::s_server = nullptr;

TEST_F(DownloadEngineTest, ResumeAndRetryTable)
{
    const std::string& payload = s_server->Payload();
    const std::uint64_t n = payload.size();
    const std::string half = std::to_string(n / 2);
    const std::string etag = LoopbackServer::kEtag;
    const int drops = static_cast<int>(8 * 1024 * 1024 / LoopbackServer::kDropEvery) + 1;

    struct Row
    {
        const char* name;
        std::string route;
        int size;    // -1 none, -2 one byte short of the payload, else the payload's plus this
        int sha256;  // -1 none, 0 the payload's, 1 another
        int attempts;
        std::optional<std::uint64_t> freeSpace;
        bool succeeds;
        int hits;   // GETs the server saw
        int waits;  // retry waits planned
        std::string cause;
        std::string asked;  // each GET's "Range;If-Range"; empty: not checked
    };
    const Row rows[] = {
        {"drop every 1 MiB with Range: resumes to a byte-identical file",
         "flaky",
         0,
         0,
         20,
         {},
         true,
         drops,
         drops - 1,
         "",
         ""},
        {"drops with Range and nothing known: resumes too",
         "flaky",
         -1,
         -1,
         20,
         {},
         true,
         drops,
         drops - 1,
         "",
         ""},
        {"drops beyond the attempts: fails",
         "flaky",
         0,
         0,
         3,
         {},
         false,
         3,
         2,
         "transfer closed with",
         ""},
        {"no Range support: restarts from 0 until the attempts run out",
         "norange",
         0,
         0,
         4,
         {},
         false,
         4,
         3,
         "transfer closed with",
         ""},
        {"503 twice, then OK", "503twice", 0, 0, 6, {}, true, 3, 2, "", ""},
        {"503 twice with two attempts: fails naming the status",
         "503twice",
         0,
         0,
         2,
         {},
         false,
         2,
         1,
         "HTTP 503",
         ""},
        {"404: final after one attempt", "404", 0, 0, 6, {}, false, 1, 0, "HTTP 404", ""},
        {"302 is not followed: final", "302", -1, -1, 6, {}, false, 1, 0, "HTTP 302", ""},
        {"Content-Length other than the size: fails before writing, once more fresh",
         "ok",
         1,
         0,
         6,
         {},
         false,
         2,
         0,
         "differs from the expected size",
         ""},
        {"truncated without a length, size known: fails",
         "truncated",
         0,
         0,
         3,
         {},
         false,
         3,
         2,
         "ended after",
         ""},
        {"truncated without a length, size unknown: accepted as before",
         "truncated",
         -1,
         -1,
         3,
         {},
         true,
         1,
         0,
         "",
         ""},
        {"wrong hash: one fresh attempt, then fails",
         "ok",
         0,
         1,
         6,
         {},
         false,
         2,
         0,
         "SHA-256 mismatch",
         ""},
        {"wrong hash with a single attempt: no fresh one",
         "ok",
         0,
         1,
         1,
         {},
         false,
         1,
         0,
         "SHA-256 mismatch",
         ""},
        {"not enough free space: fails before the transfer", "ok", 0, 0, 6, 1024, false, 0, 0,
         "not enough free space", ""},
        {"exactly enough free space", "ok", 0, 0, 6, n, true, 1, 0, "", ""},
        {"more bytes than the size, without a length: fails like a mismatch",
         "nolength",
         -2,
         -1,
         6,
         {},
         false,
         2,
         0,
         "more bytes than the expected size",
         ""},
        // Each first answer below is cut at half; what the retry asks for depends on the
        // validators.
        {"only a Last-Modified: the retry resumes with the date in If-Range",
         "lastmod",
         0,
         0,
         6,
         {},
         true,
         2,
         1,
         "",
         "-;- | bytes=" + half + "-;" + LoopbackServer::kLastModified},
        {"only a weak ETag: the retry starts again without a Range",
         "weaketag",
         0,
         0,
         6,
         {},
         true,
         2,
         1,
         "",
         "-;- | -;-"},
        {"a 200 to the Range request: the file and the digest start again",
         "rangeto200",
         0,
         0,
         6,
         {},
         true,
         2,
         1,
         "",
         "-;- | bytes=" + half + "-;" + etag},
        {"no length but the size known: the retry resumes",
         "nolengthresume",
         0,
         0,
         6,
         {},
         true,
         2,
         1,
         "",
         "-;- | bytes=" + half + "-;" + etag},
        {"a 206 that does not continue the file: one fresh request at once",
         "badrange",
         0,
         0,
         6,
         {},
         true,
         3,
         1,
         "",
         "-;- | bytes=" + half + "-;" + etag + " | -;-"},
        {"a weak ETag beside a date: the retry starts again without a Range",
         "weakdate",
         0,
         0,
         6,
         {},
         true,
         2,
         1,
         "",
         "-;- | -;-"},
        // Nothing known from the reply: the first answer's length bounds every later one.
        {"no size, a 206 running past the first length: one fresh request at once",
         "runover",
         -1,
         -1,
         6,
         {},
         true,
         3,
         1,
         "",
         "-;- | bytes=" + half + "-;" + etag + " | -;-"},
        {"no size, a 206 ending inside its range: a cut transfer, resumed after it",
         "short",
         -1,
         -1,
         6,
         {},
         true,
         3,
         2,
         "",
         "-;- | bytes=" + half + "-;" + etag + " | bytes=" + std::to_string(n / 2 + 11) + "-;" +
             etag},
        {"every byte of the size in, then the connection held: the digest decides",
         "hold",
         0,
         0,
         6,
         {},
         true,
         1,
         0,
         "",
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Empty();
        s_server->ClearHits();
        {
            std::lock_guard lock(m_mutex);
            m_waits.clear();
        }
        download::Request request = MakeRequest(row.route);
        if (row.size >= 0)
            request.payload.size = n + static_cast<std::uint64_t>(row.size);
        else if (row.size == -2)
            request.payload.size = n - 1;
        if (row.sha256 == 0)
            request.payload.sha256 = Sha256Hex(payload);
        else if (row.sha256 > 0)
            request.payload.sha256 = Sha256Hex(payload + "x");
        request.tuning.attempts = row.attempts;
        if (row.freeSpace)
            request.tuning.freeSpace = [free = *row.freeSpace](const std::string&) {
                return std::optional<std::uint64_t>(free);
            };
        ProgressLog progress;
        CancelToken cancel;
        const download::Result result = download::Run(request, progress, cancel);

        EXPECT_EQ(s_server->Hits(row.route), row.hits);
        if (!row.asked.empty()) {
            EXPECT_EQ(s_server->Asked(row.route), row.asked);
        }
        {
            std::lock_guard lock(m_mutex);
            ASSERT_EQ(static_cast<int>(m_waits.size()), row.waits);
            // Retry-After 1 for the 503s; the schedule with no jitter otherwise: 1, 2, 4, 8 s.
            for (std::size_t k = 0; k < m_waits.size(); ++k)
                EXPECT_EQ(m_waits[k].count(),
                          row.route == "503twice" ? 1000 : 1000 << std::min<int>(k, 4));
        }
        EXPECT_EQ(result.host, "127.0.0.1");
        if (row.succeeds) {
            EXPECT_EQ(result.outcome, download::Result::Outcome::Complete) << result.cause;
            const std::string expected =
                row.route == "truncated" ? payload.substr(0, n / 2) : payload;
            EXPECT_TRUE(ReadFile(request.targetPath) == expected)
                << "the file differs from the payload";
            EXPECT_EQ(Entries(m_dir), std::vector<std::string>{"Setup.run"});
            if (row.route == "flaky" || row.route == "503twice" || row.route == "lastmod") {
                // A resume fetches only what is missing, and the bar never goes back.
                EXPECT_EQ(s_server->Served(), n);
                EXPECT_EQ(result.bytesReceived, n);
                EXPECT_TRUE(progress.NeverWentBack());
                ASSERT_FALSE(progress.reports.empty());
                EXPECT_EQ(progress.reports.back(), std::make_pair(n, n));
            }
        } else {
            EXPECT_EQ(result.outcome, download::Result::Outcome::Failed);
            EXPECT_NE(result.cause.find(row.cause), std::string::npos) << result.cause;
            EXPECT_EQ(result.attempts, row.hits);
            if (row.hits == 0 || row.route == "404" ||
                row.cause.find("differs") != std::string::npos) {
                EXPECT_EQ(result.bytesReceived, 0u);
            }
            const std::string line = result.FailureLine();
            EXPECT_EQ(line, "download failed: " + result.cause +
                                "; host: 127.0.0.1; bytes "
                                "received: " +
                                std::to_string(result.bytesReceived) +
                                "; attempts: " + std::to_string(row.hits) + "; connections: 1");
            EXPECT_EQ(Entries(m_dir), std::vector<std::string>{});
        }
    }
}

// Several connections against servers that honour ranges, refuse them, honour only the first,
// cut every answer, refuse a third connection, or change the file between two requests.
TEST_F(DownloadEngineTest, SegmentedTable)
{
    constexpr std::uint64_t MiB = 1u << 20;
    LoopbackServer server(24 * MiB + 5);
    const std::string& payload = server.Payload();
    const std::uint64_t n = payload.size();
    const std::string etag = LoopbackServer::kEtag;
    // The four quarters of the payload, as Range headers.
    std::vector<std::string> quarters;
    for (std::uint64_t k = 0, begin = 0; k < 4; ++k) {
        const std::uint64_t length = n / 4 + (k < n % 4 ? 1 : 0);
        quarters.push_back("bytes=" + std::to_string(begin) + "-" +
                           std::to_string(begin + length - 1));
        begin += length;
    }

    struct Row
    {
        const char* name;
        std::string route;
        int connections;
        int attempts;  // each connection's budget of failures in a row
        bool rightSha;
        bool succeeds;
        std::vector<std::string> ranges;  // every request's Range, sorted; empty: not checked
        bool noByteTwice;                 // received and served within size + 1 MiB each
        std::string cause;
    };
    std::vector<std::string> split = {"-"};
    split.insert(split.end(), quarters.begin(), quarters.end());
    std::vector<std::string> refused = {"-", "-"};
    refused.insert(refused.end(), quarters.begin(), quarters.end());
    std::sort(split.begin(), split.end());
    std::sort(refused.begin(), refused.end());
    const Row rows[] = {
        {"ranges honoured: the first answer's head, then one range per connection", "ranges", 4, 6,
         true, true, split, true, ""},
        {"one connection: today's single request", "ranges", 1, 6, true, true, {"-"}, true, ""},
        {"ranges refused: each range once, then today's single request", "refuse", 4, 6, true, true,
         refused, false, ""},
        {"only the first Range honoured: the file is still right",
         "firstrange",
         4,
         6,
         true,
         true,
         {},
         false,
         ""},
        {"every answer cut after 1 MiB: each connection resumes its own range, each MiB renewing "
         "its budget of two",
         "cutranges",
         4,
         2,
         true,
         true,
         {},
         false,
         ""},
        {"a 503 beyond two connections: the two that work carry the download",
         "busy2",
         4,
         6,
         true,
         true,
         {},
         false,
         ""},
        {"the file changed between two requests: started again, nothing mixed",
         "changed",
         4,
         6,
         false,
         true,
         {},
         false,
         ""},
        {"one slow connection: the idle ones take over the upper half of its range",
         "slowfirst",
         4,
         6,
         true,
         true,
         {},
         true,
         ""},
        {"every Range answered 503: each connection closed after its budget; a failure",
         "busyall",
         4,
         3,
         true,
         false,
         {},
         false,
         "HTTP 503"},
        {"a digest mismatch: one fresh request, then a failure",
         "ranges",
         4,
         6,
         false,
         false,
         {},
         false,
         "SHA-256 mismatch"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Empty();
        server.ClearHits();
        {
            std::lock_guard lock(m_mutex);
            m_waits.clear();
        }
        download::Request request = MakeRequest(row.route);
        request.payload.url = server.Url(row.route);
        request.payload.size = n;
        const bool changed = row.route == "changed";
        if (row.rightSha)
            request.payload.sha256 = Sha256Hex(payload);
        else if (!changed)
            request.payload.sha256 = Sha256Hex(payload + "x");
        request.tuning.connections = row.connections;
        request.tuning.attempts = row.attempts;
        ProgressLog progress;
        CancelToken cancel;
        const download::Result result = download::Run(request, progress, cancel);

        // Every request after the first that carries a Range carries the first answer's ETag.
        const std::string asked = server.Asked(row.route);
        std::size_t from = 0;
        int requests = 0;
        while (from <= asked.size()) {
            const std::size_t to = std::min(asked.find(" | ", from), asked.size());
            const std::string one = asked.substr(from, to - from);
            const std::string range = one.substr(0, one.find(';'));
            EXPECT_EQ(one, range + ";" + (range == "-" ? "-" : etag));
            ++requests;
            from = to + 3;
        }
        EXPECT_EQ(result.attempts, requests);
        if (!row.ranges.empty()) {
            EXPECT_EQ(server.Ranges(row.route), row.ranges);
        }
        if (row.noByteTwice) {
            const std::uint64_t bound = n + MiB * static_cast<std::uint64_t>(row.connections);
            EXPECT_LE(result.bytesReceived, bound);
            EXPECT_LE(server.Served(), bound);
        }
        if (row.succeeds) {
            ASSERT_EQ(result.outcome, download::Result::Outcome::Complete) << result.cause;
            const std::string file = ReadFile(request.targetPath);
            EXPECT_TRUE(file == (changed ? server.ChangedPayload() : payload))
                << "the file differs from the payload";
            EXPECT_EQ(Entries(m_dir), std::vector<std::string>{"Setup.run"});
            // The bar goes back only when the download starts again from 0.
            if (row.route == "ranges" || row.route == "cutranges" || row.route == "busy2") {
                EXPECT_TRUE(progress.NeverWentBack());
            }
            ASSERT_FALSE(progress.reports.empty());
            EXPECT_EQ(progress.reports.back(), std::make_pair(n, n));
        } else {
            EXPECT_EQ(result.outcome, download::Result::Outcome::Failed);
            EXPECT_NE(result.cause.find(row.cause), std::string::npos) << result.cause;
            EXPECT_EQ(result.connections, row.connections);
            EXPECT_EQ(Entries(m_dir), std::vector<std::string>{});
        }
        if (row.route == "slowfirst") {
            // A request for bytes inside the first quarter, after the first one: a take-over.
            const std::vector<std::string> ranges = server.Ranges(row.route);
            const std::uint64_t quarter = n / 4 + 1;
            EXPECT_TRUE(std::any_of(ranges.begin(), ranges.end(), [quarter](const std::string& r) {
                if (r.rfind("bytes=", 0) != 0 || r.rfind("bytes=0-", 0) == 0)
                    return false;
                return std::stoull(r.substr(6)) < quarter;
            })) << ::testing::PrintToString(ranges);
        }
        if (row.route == "busyall") {
            EXPECT_EQ(result.attempts, 1 + row.connections * row.attempts);
        }
        if (row.route == "cutranges") {
            EXPECT_GT(result.attempts, 1 + row.connections * row.attempts);
        }
        if (row.route == "ranges" && row.succeeds) {
            EXPECT_EQ(result.connections, row.connections);
        }
        if (row.route == "busy2") {
            // A 503 keeps its connection closed for the Retry-After.
            std::lock_guard lock(m_mutex);
            EXPECT_FALSE(m_waits.empty()) << "no connection was refused";
            for (const milliseconds wait : m_waits)
                EXPECT_EQ(wait.count(), 1000);
        }
    }
}

// A file of more than 16 MiB per connection goes out in more pieces than connections: each piece
// is asked once, lowest first, the connections go on with the next one (and a connection left
// without one takes over the tail of the last), and the digest follows.
TEST_F(DownloadEngineTest, MorePiecesThanConnections)
{
    constexpr std::uint64_t MiB = 1u << 20;
    LoopbackServer server(40 * MiB + 1);
    const std::string& payload = server.Payload();
    const std::uint64_t third = payload.size() / 3;
    download::Request request = MakeRequest("ranges");
    request.payload.url = server.Url("ranges");
    request.payload.size = payload.size();
    request.payload.sha256 = Sha256Hex(payload);
    request.tuning.connections = 2;
    ProgressLog progress;
    CancelToken cancel;
    const download::Result result = download::Run(request, progress, cancel);

    ASSERT_EQ(result.outcome, download::Result::Outcome::Complete) << result.cause;
    EXPECT_TRUE(ReadFile(request.targetPath) == payload) << "the file differs from the payload";
    const auto bytes = [](std::uint64_t first, std::uint64_t last) {
        return "bytes=" + std::to_string(first) + "-" + std::to_string(last);
    };
    std::vector<std::string> asked = server.Ranges("ranges");
    EXPECT_EQ(result.attempts, static_cast<int>(asked.size()));
    for (const std::string& piece :
         {std::string("-"), bytes(0, third), bytes(third + 1, 2 * third + 1),
          bytes(2 * third + 2, payload.size() - 1)}) {
        const auto at = std::find(asked.begin(), asked.end(), piece);
        ASSERT_NE(at, asked.end()) << piece << " not asked";
        asked.erase(at);
    }
    for (const std::string& takeOver : asked) {
        const std::uint64_t first = std::stoull(takeOver.substr(6));
        EXPECT_GT(first, 2 * third + 2) << takeOver;
        EXPECT_EQ(takeOver, bytes(first, payload.size() - 1));
    }
    EXPECT_EQ(result.connections, 2);
    EXPECT_LE(result.bytesReceived, payload.size() + 2 * MiB);
}

// What no server can make the download do: hold an attempt by trickling, make it plan for a
// length no disk holds, pass another version's bytes off under a weakened tag; and a payload of
// no bytes is nothing to start.
TEST_F(DownloadEngineTest, WhatNoServerCanMakeItDo)
{
    const std::string& payload = s_server->Payload();
    struct Row
    {
        const char* name;
        std::string route;
        std::optional<std::uint64_t> size;  // the version reply's
        bool succeeds;
        std::string cause;
        int hits;  // -1: not checked
    };
    const Row rows[] = {
        {"100 B/s: the attempt ends as stalled", "trickle", payload.size(), false,
         "Less than 1024 bytes/sec", 1},
        {"2^50 bytes offered in ranges without a size: refused on free space at the head", "huge",
         std::nullopt, false, "not enough free space", 1},
        {"206s under the weakened ETag hold another version: refused, then one plain request",
         "weak206", payload.size(), true, "", -1},
        {"a size of 0: a failure, without a request", "ok", 0, false, "size is 0 bytes", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Empty();
        s_server->ClearHits();
        download::Request request = MakeRequest(row.route);
        request.payload.size = row.size;
        request.tuning.attempts = 1;
        request.tuning.connections = 4;
        request.tuning.stallTime = std::chrono::seconds(2);
        ProgressLog progress;
        CancelToken cancel;
        const long peakBefore = PeakMemoryKiB();
        const download::Result result = download::Run(request, progress, cancel);
        // A plan for whatever length a server names would take gigabytes.
        EXPECT_LT(PeakMemoryKiB() - peakBefore, 256 * 1024) << "KiB more at the peak";
        if (row.succeeds) {
            ASSERT_EQ(result.outcome, download::Result::Outcome::Complete) << result.cause;
            EXPECT_TRUE(ReadFile(request.targetPath) == payload) << "the file is not the 200's";
        } else {
            EXPECT_EQ(result.outcome, download::Result::Outcome::Failed);
            EXPECT_NE(result.cause.find(row.cause), std::string::npos) << result.cause;
            EXPECT_EQ(Entries(m_dir), std::vector<std::string>{});
        }
        if (row.hits >= 0) {
            EXPECT_EQ(s_server->Hits(row.route), row.hits);
        }
    }
}

TEST_F(DownloadEngineTest, CancelEndsAWaitAtOnce)
{
    // The server asks for 30 s; the wait is real here.
    download::Request request = MakeRequest("503long");
    request.tuning.wait = nullptr;
    ProgressLog progress;
    CancelToken cancel;
    std::thread canceller([&cancel] {
        while (s_server->Hits("503long") == 0)
            std::this_thread::yield();
        cancel.Cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    const download::Result result = download::Run(request, progress, cancel);
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(result.outcome, download::Result::Outcome::Abandoned);
    EXPECT_EQ(s_server->Hits("503long"), 1);
    EXPECT_EQ(Entries(m_dir), std::vector<std::string>{});
}

TEST_F(DownloadEngineTest, ProgressThatRefusesEndsTheTransferLikeACancel)
{
    download::Request request = MakeRequest("endless");
    ProgressLog progress;
    progress.stopAt = 256 * 1024;
    CancelToken cancel;
    const download::Result result = download::Run(request, progress, cancel);
    EXPECT_EQ(result.outcome, download::Result::Outcome::Abandoned);
    EXPECT_TRUE(cancel.IsCancelled());
    EXPECT_EQ(s_server->Hits("endless"), 1);
    EXPECT_EQ(Entries(m_dir), std::vector<std::string>{});
}

}  // namespace
