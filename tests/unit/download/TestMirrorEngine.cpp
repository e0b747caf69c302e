// The engine with pieces against real loopback mirrors: one table, each row a set of mirrors
// that fail in their own way, each checking the file byte for byte, which mirror the pieces
// came from (the engine's report and each server's own count of bytes served), and why a
// mirror was dropped. Then a kept file with one spoiled piece: only the missing pieces and the
// spoiled one are fetched again.
#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "download/Download.h"
#include "download/KeptDownload.h"
#include "tests/support/PortProbe.h"
#include "tests/support/ProgressLog.h"
#include "tests/support/ScratchFolder.h"
#include "tests/support/Sha256Hex.h"
#include "tests/support/TestFiles.h"

using namespace download;

namespace {

using std::chrono::milliseconds;
using Outcome = download::Result::Outcome;

constexpr std::uint64_t kPiece = 256 * 1024;
constexpr std::uint64_t kSize = 16 * kPiece - 1000;  // the last piece shorter
constexpr std::size_t kPieces = 16;
// Bytes per second on each connection of a mirror: slow enough that the connections overlap,
// fast enough for a quick test; the slow mirror has a tenth.
constexpr std::uint64_t kRate = 24u << 20;

std::string RandomBytes(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

// How a mirror serves the payload.
enum class Kind
{
    Clean,     // ranges honoured under its own ETag
    Down,      // nothing listens on its port
    CutAt,     // goes down for good once `at` bytes went out over all its answers
    Wrong,     // one byte at `at` inverted
    Other,     // another file of the same size
    Slow,      // a tenth of the others' rate
    NoRanges,  // every GET answered with the whole file
};

// One mirror: an HTTP server on 127.0.0.1 serving /m/Setup.run, counting the bytes it sent of
// each piece.
class Mirror
{
public:
    Mirror(const std::string& payload, Kind kind, std::uint64_t at = 0)
        : m_kind(kind), m_nAt(at), m_served(kPieces)
    {
        if (kind == Kind::Down) {
            m_nPort = FreePort();
            return;
        }
        m_bytes = kind == Kind::Other ? RandomBytes(payload.size(), 99) : payload;
        if (kind == Kind::Wrong)
            m_bytes[at] = static_cast<char>(~m_bytes[at]);
        m_server.Get("/m/Setup.run",
                     [this](const httplib::Request& request, httplib::Response& response) {
                         Serve(request, response);
                     });
        m_nPort = m_server.bind_to_any_port("127.0.0.1");
        // A validator of its own: an If-Range meant for another mirror gets the whole file.
        m_etag = "\"m" + std::to_string(m_nPort) + "\"";
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running())
            std::this_thread::yield();
    }
    ~Mirror()
    {
        m_bStopping = true;
        if (m_thread.joinable()) {
            m_server.stop();
            m_thread.join();
        }
    }

    std::string Url() const
    {
        return "http://127.0.0.1:" + std::to_string(m_nPort) + "/m/Setup.run";
    }
    // Bytes sent of each piece so far.
    std::vector<std::uint64_t> Served()
    {
        std::lock_guard lock(m_mutex);
        return m_served;
    }
    std::uint64_t Total()
    {
        std::uint64_t total = 0;
        for (const std::uint64_t n : Served())
            total += n;
        return total;
    }
    void Clear()
    {
        std::lock_guard lock(m_mutex);
        std::fill(m_served.begin(), m_served.end(), 0);
    }

private:
    void Serve(const httplib::Request& request, httplib::Response& response)
    {
        auto& ranges = const_cast<httplib::Request&>(request).ranges;
        response.set_header("ETag", m_etag);
        if (m_kind == Kind::NoRanges) {
            ranges.clear();
        } else {
            response.set_header("Accept-Ranges", "bytes");
            if (request.has_header("If-Range") && request.get_header_value("If-Range") != m_etag)
                ranges.clear();
        }
        const std::uint64_t rate = m_kind == Kind::Slow ? kRate / 10 : kRate;
        const auto start = std::chrono::steady_clock::now();
        auto sent = std::make_shared<std::uint64_t>(0);
        response.set_content_provider(
            m_bytes.size(), "application/octet-stream",
            [this, rate, start, sent](std::size_t offset, std::size_t length,
                                      httplib::DataSink& sink) {
                if (m_bStopping)
                    return false;
                std::size_t n = std::min<std::size_t>(length, 16 * 1024);
                if (m_kind == Kind::CutAt) {
                    std::lock_guard lock(m_mutex);
                    if (m_nCutSent >= m_nAt)
                        return false;  // down for good: the connection closes
                    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, m_nAt - m_nCutSent));
                    m_nCutSent += n;
                }
                // Each connection no faster than its rate.
                const auto due = start + std::chrono::microseconds(*sent * 1000000 / rate);
                std::this_thread::sleep_until(due);
                if (!sink.write(m_bytes.data() + offset, n))
                    return false;
                *sent += n;
                std::lock_guard lock(m_mutex);
                for (std::uint64_t at = offset; at < offset + n;) {
                    const std::uint64_t piece = at / kPiece;
                    const std::uint64_t end =
                        std::min<std::uint64_t>(offset + n, (piece + 1) * kPiece);
                    m_served[piece] += end - at;
                    at = end;
                }
                return true;
            });
    }

    Kind m_kind;
    std::uint64_t m_nAt;
    std::string m_bytes;
    std::string m_etag;
    httplib::Server m_server;
    std::thread m_thread;
    int m_nPort = 0;
    std::atomic<bool> m_bStopping{false};
    std::mutex m_mutex;
    std::vector<std::uint64_t> m_served;
    std::uint64_t m_nCutSent = 0;
};

class MirrorEngineTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_FALSE(m_scratch.Path().empty()); }

    // The payload at the first mirror's address with the others as mirrors, its pieces' hashes,
    // waits not kept.
    download::Request MakeRequest(const std::vector<std::unique_ptr<Mirror>>& mirrors) const
    {
        download::Request request;
        request.payload.url = mirrors.front()->Url();
        std::vector<std::string> others;
        for (std::size_t k = 1; k < mirrors.size(); ++k)
            others.push_back(mirrors[k]->Url());
        request.payload.mirrors = others;
        request.payload.size = m_payload.size();
        request.payload.sha256 = Sha256Hex(m_payload);
        Pieces pieces;
        pieces.length = kPiece;
        for (std::uint64_t at = 0; at < m_payload.size(); at += kPiece)
            pieces.sha256.push_back(Sha256Hex(m_payload.substr(at, kPiece)));
        request.payload.pieces = pieces;
        request.targetPath = m_scratch.Path() + "/Setup.run";
        request.tuning.jitter = [] { return 0.0; };
        request.tuning.wait = [](milliseconds) { return milliseconds(0); };
        request.tuning.note = [](const std::string&) {};
        return request;
    }

    const std::string m_payload = RandomBytes(kSize, 7);
    ScratchFolder m_scratch{"vantora-mirrors"};
    download::Library m_library;
};

// The pieces a report names, as a count per piece over every mirror.
std::vector<int> Coverage(const download::Result& result)
{
    std::vector<int> coverage(kPieces);
    for (const MirrorReport& mirror : result.mirrors)
        for (const std::size_t piece : mirror.pieces)
            ++coverage.at(piece);
    return coverage;
}

TEST_F(MirrorEngineTest, PiecesFromEveryMirrorTable)
{
    struct Row
    {
        const char* name;
        std::vector<Kind> kinds;
        std::uint64_t at = 0;  // CutAt: bytes; Wrong: the offset
        // Per mirror: the reason it must be dropped with ("" not dropped, "*" any reason).
        std::vector<std::string> dropped = {};
        // Pieces whose bytes were thrown away; every other byte is taken once.
        std::uint64_t thrown = 0;
    };
    // Four connections over three mirrors take pieces 0-3, 4-7, 8-11 and 12-15 in turn, the
    // third from the third mirror: the wrong byte lies in piece 8, so that mirror serves it.
    const std::uint64_t wrongAt = 8 * kPiece + 1234;
    const Row rows[] = {
        {.name = "three mirrors, clean",
         .kinds = {Kind::Clean, Kind::Clean, Kind::Clean},
         .dropped = {"", "", ""}},
        {.name = "the first address down from the start",
         .kinds = {Kind::Down, Kind::Clean, Kind::Clean},
         .dropped = {"*", "", ""}},
        {.name = "one mirror cut for good at 40 %",
         .kinds = {Kind::Clean, Kind::CutAt, Kind::Clean},
         .at = kSize * 2 / 5,
         .dropped = {"", "*", ""}},
        {.name = "one mirror serves one wrong byte in one piece",
         .kinds = {Kind::Clean, Kind::Clean, Kind::Wrong},
         .at = wrongAt,
         .dropped = {"", "", "piece 8 was wrong"},
         .thrown = 1},
        {.name = "one mirror serves another file under the same name",
         .kinds = {Kind::Clean, Kind::Other, Kind::Clean},
         .dropped = {"", "piece 4 was wrong", ""},
         .thrown = 1},
        {.name = "one mirror ten times slower",
         .kinds = {Kind::Clean, Kind::Clean, Kind::Slow},
         .dropped = {"", "", ""}},
        {.name = "all but one refuse ranges",
         .kinds = {Kind::NoRanges, Kind::NoRanges, Kind::Clean},
         .dropped = {"answers a range with the whole file", "answers a range with the whole file",
                     ""}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m_scratch.Empty();
        std::vector<std::unique_ptr<Mirror>> mirrors;
        for (const Kind kind : row.kinds)
            mirrors.push_back(std::make_unique<Mirror>(m_payload, kind, row.at));
        const download::Request request = MakeRequest(mirrors);
        CancelToken cancel;
        ProgressLog progress;
        const download::Result result = download::Run(request, progress, cancel);

        ASSERT_EQ(result.outcome, Outcome::Complete) << result.FailureLine();
        EXPECT_EQ(ReadFile(request.targetPath), m_payload);
        EXPECT_EQ(result.host, "127.0.0.1");
        ASSERT_EQ(result.mirrors.size(), mirrors.size());
        // Every piece verified with bytes of some mirror; none twice except where bytes of two
        // met in one piece.
        for (const int count : Coverage(result))
            EXPECT_GE(count, 1);
        std::uint64_t reported = 0;
        for (std::size_t m = 0; m < mirrors.size(); ++m) {
            SCOPED_TRACE("mirror " + std::to_string(m));
            const MirrorReport& report = result.mirrors[m];
            EXPECT_EQ(report.url, mirrors[m]->Url());
            reported += report.bytes;
            // What the engine took from a mirror, its server sent.
            EXPECT_LE(report.bytes, mirrors[m]->Total());
            if (row.dropped[m].empty()) {
                EXPECT_EQ(report.dropped, "");
            } else if (row.dropped[m] != "*") {
                EXPECT_EQ(report.dropped, row.dropped[m]);
            }
            // A mirror that served a wrong piece or refuses ranges has no proven piece; a clean
            // one that was never dropped has.
            if (row.kinds[m] == Kind::Other || row.kinds[m] == Kind::NoRanges ||
                row.kinds[m] == Kind::Down) {
                EXPECT_TRUE(report.pieces.empty());
            }
            if (row.kinds[m] == Kind::Clean) {
                EXPECT_FALSE(report.pieces.empty());
            }
        }
        // A cut or a hand-over goes on from where the piece stood: nothing is taken twice but
        // the pieces found wrong.
        EXPECT_EQ(reported, m_payload.size() + row.thrown * kPiece);
        EXPECT_LE(reported, result.bytesReceived);
        EXPECT_TRUE(progress.NeverWentBack() || row.kinds[2] == Kind::Wrong ||
                    row.kinds[1] == Kind::Other);

        if (row.kinds[2] == Kind::Wrong) {
            // The wrong piece came again from another mirror, never from the one that served it
            // wrong.
            const auto& pieces0 = result.mirrors[0].pieces;
            const auto& pieces1 = result.mirrors[1].pieces;
            EXPECT_TRUE(std::count(pieces0.begin(), pieces0.end(), 8u) +
                            std::count(pieces1.begin(), pieces1.end(), 8u) >=
                        1);
            EXPECT_EQ(
                std::count(result.mirrors[2].pieces.begin(), result.mirrors[2].pieces.end(), 8u),
                0);
        }
        if (row.kinds[2] == Kind::Slow) {
            // The slow mirror was not waited on: the others took over its run.
            EXPECT_LE(result.mirrors[2].pieces.size(), 2u);
            EXPECT_LE(result.mirrors[2].bytes, 2 * kPiece);
        }
        if (row.kinds[2] == Kind::Clean && row.kinds[0] == Kind::NoRanges) {
            EXPECT_EQ(result.mirrors[2].pieces.size(), kPieces);
        }
    }
}

TEST_F(MirrorEngineTest, WithoutAMirrorForSomePieceTheCauseNamesEachMirror)
{
    struct Row
    {
        const char* name;
        std::vector<Kind> kinds;
        Outcome outcome;
        std::vector<std::string> reasons;  // per mirror, in the cause
    };
    const Row rows[] = {
        {"down, another file, no ranges: fails",
         {Kind::Down, Kind::Other, Kind::NoRanges},
         Outcome::Failed,
         {"Failed to connect to 127.0.0.1", "piece 0 was wrong",
          "answers a range with the whole file"}},
        // No piece can be asked for, but the first address serves the whole file: one plain
        // request, checked as a whole.
        {"every mirror refuses ranges: the whole file from the first address",
         {Kind::NoRanges, Kind::NoRanges},
         Outcome::Complete,
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m_scratch.Empty();
        std::vector<std::unique_ptr<Mirror>> mirrors;
        for (const Kind kind : row.kinds)
            mirrors.push_back(std::make_unique<Mirror>(m_payload, kind));
        download::Request request = MakeRequest(mirrors);
        request.tuning.connections = 1;  // the other file's first piece is piece 0
        CancelToken cancel;
        ProgressLog progress;
        const download::Result result = download::Run(request, progress, cancel);
        ASSERT_EQ(result.outcome, row.outcome) << result.FailureLine();
        if (row.outcome == Outcome::Complete) {
            EXPECT_EQ(ReadFile(request.targetPath), m_payload);
            continue;
        }
        EXPECT_TRUE(Entries(m_scratch.Path()).empty());
        EXPECT_EQ(result.cause.rfind("no mirror left for piece ", 0), 0u) << result.cause;
        for (std::size_t m = 0; m < mirrors.size(); ++m) {
            const std::string url = mirrors[m]->Url();
            const std::string name = url.substr(7, url.find('/', 7) - 7);
            EXPECT_NE(result.cause.find(name + ": " + row.reasons[m]), std::string::npos)
                << result.cause;
            EXPECT_FALSE(result.mirrors[m].dropped.empty());
            EXPECT_TRUE(result.mirrors[m].pieces.empty());
        }
    }
}

TEST_F(MirrorEngineTest, ACancelInTheMiddleEndsEveryRequestAndLeavesNothing)
{
    std::vector<std::unique_ptr<Mirror>> mirrors;
    for (const Kind kind : {Kind::Clean, Kind::Slow, Kind::Clean})
        mirrors.push_back(std::make_unique<Mirror>(m_payload, kind));
    const download::Request request = MakeRequest(mirrors);
    CancelToken cancel;
    ProgressLog progress(cancel);
    progress.cancelAt = m_payload.size() / 2;
    const download::Result result = download::Run(request, progress, cancel);
    EXPECT_EQ(result.outcome, Outcome::Abandoned) << result.FailureLine();
    EXPECT_TRUE(Entries(m_scratch.Path()).empty());
    EXPECT_LT(result.bytesReceived, m_payload.size());
    ASSERT_FALSE(progress.reports.empty());
    EXPECT_GE(progress.reports.back().first, m_payload.size() / 2);
}

TEST_F(MirrorEngineTest, AKeptFileWithASpoiledPieceCostsOnlyThatPieceAndTheMissingOnes)
{
    std::vector<std::unique_ptr<Mirror>> mirrors;
    for (int k = 0; k < 3; ++k)
        mirrors.push_back(std::make_unique<Mirror>(m_payload, Kind::Clean));
    download::Request request = MakeRequest(mirrors);
    const std::string cache = m_scratch.Path() + "/cache";
    request.keptFolder = cache;
    request.tuning.keepEvery = milliseconds(10);

    // The first run stops once three quarters are in.
    {
        CancelToken cancel;
        ProgressLog progress;
        progress.stopAt = m_payload.size() * 3 / 4;
        const download::Result result = download::Run(request, progress, cancel);
        ASSERT_EQ(result.outcome, Outcome::Abandoned) << result.FailureLine();
    }
    const auto kept = ParseKeptRecord(ReadFile(cache + "/payload.state"));
    ASSERT_TRUE(kept.has_value());
    ASSERT_FALSE(kept->ranges.empty());
    // The kept pieces: those wholly inside the record's ranges.
    std::vector<bool> keptPiece(kPieces);
    std::uint64_t keptBytes = 0;
    for (std::size_t k = 0; k < kPieces; ++k) {
        const std::uint64_t begin = k * kPiece;
        const std::uint64_t end = std::min<std::uint64_t>(m_payload.size(), begin + kPiece);
        for (const ByteRange& range : kept->ranges)
            keptPiece[k] = keptPiece[k] || (range.first <= begin && end <= range.end);
        keptBytes += keptPiece[k] ? end - begin : 0;
    }
    ASSERT_GE(keptBytes, 2 * kPiece);
    // One byte of the first kept piece is spoiled on disk.
    const std::size_t spoiled = static_cast<std::size_t>(
        std::find(keptPiece.begin(), keptPiece.end(), true) - keptPiece.begin());
    {
        std::fstream file(cache + "/payload.part", std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(file.is_open());
        file.seekp(static_cast<std::streamoff>(spoiled * kPiece + 99));
        const char c = static_cast<char>(~m_payload[spoiled * kPiece + 99]);
        file.write(&c, 1);
    }
    for (auto& mirror : mirrors)
        mirror->Clear();

    CancelToken cancel;
    ProgressLog progress;
    const download::Result result = download::Run(request, progress, cancel);
    ASSERT_EQ(result.outcome, Outcome::Complete) << result.FailureLine();
    EXPECT_EQ(ReadFile(request.targetPath), m_payload);
    // Fetched again: exactly the pieces not kept whole, and the spoiled one; not a byte of the
    // others.
    std::vector<std::uint64_t> served(kPieces);
    for (auto& mirror : mirrors) {
        const auto one = mirror->Served();
        for (std::size_t k = 0; k < kPieces; ++k)
            served[k] += one[k];
    }
    for (std::size_t k = 0; k < kPieces; ++k) {
        SCOPED_TRACE("piece " + std::to_string(k));
        const std::uint64_t length =
            std::min<std::uint64_t>(m_payload.size(), (k + 1) * kPiece) - k * kPiece;
        if (keptPiece[k] && k != spoiled)
            EXPECT_EQ(served[k], 0u);
        else
            EXPECT_GE(served[k], length);
    }
    const auto coverage = Coverage(result);
    EXPECT_EQ(coverage[spoiled], 1);
    std::uint64_t reported = 0;
    for (const MirrorReport& mirror : result.mirrors)
        reported += mirror.bytes;
    EXPECT_EQ(reported, m_payload.size() - keptBytes + kPiece);
    // Nothing is left of the kept store once the download is complete.
    EXPECT_FALSE(ParseKeptRecord(ReadFile(cache + "/payload.state")).has_value());
}

}  // namespace
