// A download that outlives its run, against a real loopback server: a first run that does not
// complete (its last attempt cut, cancelled as a closed window cancels it, its process killed)
// keeps what it has in a private folder, and a second run of the same payload asks only for the
// bytes still missing; a file replaced on the server in between starts again from byte 0. What
// is kept never runs as it was found: not another user's file swapped in under root, not a kept
// file's tail, not a file linked from elsewhere.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "download/Download.h"
#include "download/KeptDownload.h"
#include "tests/support/ByteRanges.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/ProgressLog.h"
#include "tests/support/ScratchFolder.h"
#include "tests/support/Sha256Hex.h"
#include "tests/support/TestFiles.h"

using namespace download;

extern char** environ;

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr std::uint64_t MiB = 1u << 20;
// Where the first run's server goes down. Its count includes what a first plain request got
// into the socket before the download split and closed it, so the client holds somewhat less.
constexpr std::uint64_t kOutage = 10 * MiB;
constexpr std::uint64_t kSurelyIn = 4 * MiB;  // what the client holds before the outage, at least
constexpr std::uint64_t kPayloadSize = 24 * MiB + 5;

// The ranges of requests like "bytes=a-b;<If-Range>", joined by " | ", each with `ifRange`.
std::vector<ByteRange> AskedRanges(const std::string& asked, const std::string& ifRange)
{
    std::vector<ByteRange> ranges;
    for (const AskedRequest& one : SplitAsked(asked)) {
        EXPECT_EQ(one.ifRange, ifRange) << one.range;
        EXPECT_FALSE(one.range.empty() || one.range.back() == '-') << "no last byte: " << one.range;
        const std::vector<ByteRange> bytes = RangeHeaderBytes(one.range, kPayloadSize);
        EXPECT_EQ(bytes.size(), 1u) << one.range;
        ranges.insert(ranges.end(), bytes.begin(), bytes.end());
    }
    return ranges;
}

unsigned ModeOf(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

class KeptRunsTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { s_server = new LoopbackServer(kPayloadSize); }
    static void TearDownTestSuite()
    {
        delete s_server;
        s_server = nullptr;
    }
    void SetUp() override
    {
        ASSERT_FALSE(m_scratch.Path().empty());
        m_base = m_scratch.Path();
        m_run = m_base + "/run";
        ASSERT_EQ(mkdir(m_run.c_str(), 0700), 0);
        m_cache = m_base + "/cache/vantora-online-installer";
        s_server->SetKept(LoopbackServer::kEtag, 0, false);
        s_server->ClearHits();
    }
    // Also between the rows of a table, each row from nothing.
    void TearDown() override { m_scratch.Empty(); }

    download::Request MakeRequest() const
    {
        download::Request request;
        request.payload.url = s_server->Url("kept");
        request.targetPath = m_run + "/Setup.run";
        request.payload.size = s_server->Payload().size();
        request.payload.sha256 = Sha256Hex(s_server->Payload());
        request.keptFolder = m_cache;
        request.tuning.attempts = 2;
        request.tuning.jitter = [] { return 0.0; };
        request.tuning.wait = [](milliseconds) { return milliseconds(0); };
        request.tuning.keepEvery = milliseconds(50);
        return request;
    }

    std::optional<KeptDownload> Record() const
    {
        return ParseKeptRecord(ReadFile(m_cache + "/payload.state"));
    }

    // What the first run left: a record of `bytes` bytes (at least kSurelyIn when not given)
    // with its file, private, and nothing in the run's folder.
    KeptDownload ExpectKept(std::optional<std::uint64_t> bytes = std::nullopt) const
    {
        const auto kept = Record();
        EXPECT_TRUE(kept.has_value());
        if (!kept)
            return {};
        if (bytes) {
            // Every byte written is noted; a connection whose range was shortened by another's
            // take-over drops what it read past the new end, at most one write of libcurl's.
            EXPECT_LE(KeptBytes(kept->ranges), *bytes);
            EXPECT_LT(*bytes - KeptBytes(kept->ranges), std::uint64_t{4 * CURL_MAX_WRITE_SIZE});
        }
        EXPECT_GE(KeptBytes(kept->ranges), kSurelyIn);
        EXPECT_EQ(kept->validator, LoopbackServer::kEtag);
        EXPECT_EQ(kept->sha256, Sha256Hex(s_server->Payload()));
        EXPECT_EQ(ModeOf(m_cache), 0700u);
        EXPECT_EQ(ModeOf(m_cache + "/payload.state"), 0600u);
        EXPECT_EQ(ModeOf(m_cache + "/payload.part"), 0600u);
        EXPECT_TRUE(Entries(m_run).empty());
        return *kept;
    }

    // The second run: the free-space check counts only the missing bytes, only they are asked
    // for, each with the kept validator, fewer bytes than the size arrive, the bar starts at
    // the kept share, the file is whole, and nothing stays kept.
    void ExpectSecondRunGoesOn(const KeptDownload& kept)
    {
        const std::uint64_t size = s_server->Payload().size();
        const std::uint64_t missing = size - KeptBytes(kept.ranges);
        s_server->SetKept(LoopbackServer::kEtag, 0, false);
        s_server->ClearHits();
        {
            download::Request request = MakeRequest();
            request.tuning.freeSpace = [missing](const std::string&) { return missing - 1; };
            CancelToken cancel;
            ProgressLog progress(cancel);
            const download::Result result = download::Run(request, progress, cancel);
            EXPECT_EQ(result.outcome, download::Result::Outcome::Failed);
            EXPECT_NE(result.cause.find(std::to_string(missing) + " needed"), std::string::npos)
                << result.cause;
            EXPECT_EQ(s_server->Hits("kept"), 0);
            EXPECT_EQ(Record(), kept) << "a lack of space loses nothing kept";
        }

        download::Request request = MakeRequest();
        request.tuning.freeSpace = [missing](const std::string&) { return missing; };
        CancelToken cancel;
        ProgressLog progress(cancel);
        const download::Result result = download::Run(request, progress, cancel);
        ASSERT_EQ(result.outcome, download::Result::Outcome::Complete) << result.FailureLine();
        EXPECT_TRUE(ReadFile(request.targetPath) == s_server->Payload());
        EXPECT_EQ(Merged(AskedRanges(s_server->Asked("kept"), LoopbackServer::kEtag)),
                  Merged(MissingRanges(kept.ranges, size)))
            << s_server->Asked("kept");
        EXPECT_GE(result.bytesReceived, missing);
        EXPECT_LT(result.bytesReceived, size);
        ASSERT_FALSE(progress.reports.empty());
        EXPECT_EQ(progress.reports.front(), std::make_pair(size - missing, size));
        EXPECT_TRUE(Entries(m_cache).empty());
        EXPECT_EQ(Entries(m_run), std::vector<std::string>{"Setup.run"});
    }

    static LoopbackServer* s_server;
    ScratchFolder m_scratch{"vantora-kept-runs"};
    std::string m_base;
    std::string m_run;
    std::string m_cache;
    download::Library m_library;
};

LoopbackServer* KeptRunsTest::s_server = nullptr;

TEST_F(KeptRunsTest, ARunThatStopsHalfwayIsKeptAndTheNextAsksOnlyForTheRest)
{
    // What the server does once its outage begins.
    enum class Outage
    {
        Closes,  // its connections
        Holds,   // connections stay open without a byte more
    };
    struct Row
    {
        const char* name;
        Outage outage = Outage::Closes;
        bool cancelled = false;  // the run is cancelled once kSurelyIn bytes are in
        int connections = 4;
        download::Result::Outcome outcome = download::Result::Outcome::Failed;
    };
    const Row rows[] = {
        {.name = "the server goes down for good: cut after the last attempt"},
        {.name = "the window is closed while the server stalls",
         .outage = Outage::Holds,
         .cancelled = true,
         .outcome = download::Result::Outcome::Abandoned},
        {.name = "one connection, cut after the last attempt", .connections = 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        s_server->SetKept(LoopbackServer::kEtag, kOutage, row.outage == Outage::Holds);
        CancelToken cancel;
        ProgressLog progress(cancel);
        progress.cancelAt = row.cancelled ? kSurelyIn : 0;
        download::Request request = MakeRequest();
        request.tuning.connections = row.connections;
        const download::Result result = download::Run(request, progress, cancel);
        EXPECT_EQ(result.outcome, row.outcome) << result.FailureLine();
        ExpectSecondRunGoesOn(ExpectKept(result.bytesReceived));
    }
}

TEST_F(KeptRunsTest, AFileReplacedOnTheServerStartsAgainFromByteZero)
{
    s_server->SetKept(LoopbackServer::kEtag, kOutage, false);
    CancelToken first;
    ProgressLog firstProgress(first);
    const download::Result cut = download::Run(MakeRequest(), firstProgress, first);
    ASSERT_EQ(cut.outcome, download::Result::Outcome::Failed);
    const KeptDownload kept = ExpectKept(cut.bytesReceived);

    // The same bytes under another validator: the kept ones cannot be vouched for by If-Range.
    s_server->SetKept(LoopbackServer::kChangedEtag, 0, false);
    s_server->ClearHits();
    CancelToken cancel;
    ProgressLog progress(cancel);
    const download::Request request = MakeRequest();
    const download::Result result = download::Run(request, progress, cancel);
    ASSERT_EQ(result.outcome, download::Result::Outcome::Complete) << result.FailureLine();
    EXPECT_TRUE(ReadFile(request.targetPath) == s_server->Payload());
    const std::string asked = s_server->Asked("kept");
    EXPECT_EQ(asked.rfind("bytes=", 0), 0u) << "the first request goes on from the kept bytes";
    EXPECT_NE(asked.find(std::string(";") + LoopbackServer::kEtag), std::string::npos) << asked;
    EXPECT_NE(asked.find("-;-"), std::string::npos) << "then one plain request: " << asked;
    EXPECT_GE(s_server->Served(), s_server->Payload().size());
    ASSERT_FALSE(progress.reports.empty());
    EXPECT_EQ(progress.reports.front().first, KeptBytes(kept.ranges));
    EXPECT_TRUE(std::any_of(progress.reports.begin(), progress.reports.end(),
                            [](const auto& report) { return report.first == 0; }))
        << "the bar goes back to 0";
    EXPECT_TRUE(Entries(m_cache).empty());
}

TEST_F(KeptRunsTest, AKilledRunGoesOnFromItsLastSavedRanges)
{
    s_server->SetKept(LoopbackServer::kEtag, kOutage, true);
    const download::Request request = MakeRequest();
    const std::string child =
        std::string(VANTORA_BINARY_DIR) + "/tests/unit/download/kept_download_child";
    const std::string size = std::to_string(*request.payload.size);
    std::vector<std::string> argv = {child, request.payload.url,     request.targetPath,
                                     size,  *request.payload.sha256, m_cache};
    std::vector<char*> args;
    for (std::string& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, child.c_str(), nullptr, nullptr, args.data(), environ), 0);

    // The child writes its ranges down every 50 ms; once they hold kSurelyIn bytes it is killed
    // in the middle of its transfers, which the outage holds open.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::optional<KeptDownload> seen;
    while (std::chrono::steady_clock::now() < deadline) {
        seen = Record();
        if (seen && KeptBytes(seen->ranges) >= kSurelyIn)
            break;
        std::this_thread::sleep_for(milliseconds(20));
    }
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself";
    ASSERT_TRUE(seen && KeptBytes(seen->ranges) >= kSurelyIn) << "no record of the child's bytes";

    // The record may have grown between the last look and the kill: the second run goes on from
    // whatever it says.
    ExpectSecondRunGoesOn(ExpectKept());
}

// Runs `act` in a child process as `uid` (and its own group of the same number); whether it
// ended well.
bool AsUser(uid_t uid, const std::function<bool()>& act)
{
    const pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0) {
        const bool ok = setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0 && act();
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Root started with another user's HOME, as `sudo -E` does: that user may rename anything in
// their cache folder while the download runs and put a folder of their own, holding their own
// program, where the store was. Root must neither keep anything there nor move or start what it
// finds there, nor leave a folder of its own in the user's home.
TEST_F(KeptRunsTest, RootWithAUsersHomeKeepsNothingThereAndStartsOnlyWhatItFetched)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root and a second user";
    constexpr uid_t kUser = 64123;  // a user of this test's own, in no password database
    ASSERT_EQ(chmod(m_base.c_str(), 0711), 0);
    const std::string home = m_base + "/home";
    const std::string store = home + "/.cache/vantora-online-installer";
    const std::string theirs = home + "/theirs";
    const std::string program = "#!/bin/sh\necho not what root downloaded\n";
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(chown(home.c_str(), kUser, kUser), 0);
    for (const bool withCache : {true, false}) {
        SCOPED_TRACE(withCache ? "the user has a cache folder" : "the user has no cache folder");
        fs::remove_all(theirs);
        fs::remove_all(home + "/.cache");
        fs::remove_all(m_run + "/Setup.run");
        if (withCache) {
            ASSERT_TRUE(
                AsUser(kUser, [&] { return mkdir((home + "/.cache").c_str(), 0700) == 0; }));
        }
        download::Request request = MakeRequest();
        request.keptFolder = store;
        std::vector<std::string> notes;
        request.tuning.note = [&notes](const std::string& line) { notes.push_back(line); };

        // Once bytes are in, the user swaps the store for their own folder and program.
        class Swap : public download::ProgressSink
        {
        public:
            std::function<bool()> swap;
            bool swapped = false;
            bool Progress(std::uint64_t done, std::uint64_t) override
            {
                if (!swapped && done >= kSurelyIn)
                    swapped = swap();
                return true;
            }
        } progress;
        progress.swap = [&] {
            return AsUser(kUser, [&] {
                rename(store.c_str(), (store + ".moved").c_str());
                mkdir((home + "/.cache").c_str(), 0700);
                if (mkdir(theirs.c_str(), 0700) != 0)
                    return false;
                const int fd =
                    open((theirs + "/payload.part").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
                const bool written = fd >= 0 && write(fd, program.data(), program.size()) ==
                                                    static_cast<ssize_t>(program.size());
                close(fd);
                return written && symlink(theirs.c_str(), store.c_str()) == 0;
            });
        };
        CancelToken cancel;
        const download::Result result = download::Run(request, progress, cancel);
        ASSERT_TRUE(progress.swapped) << "the user could not swap the store";
        ASSERT_EQ(result.outcome, download::Result::Outcome::Complete) << result.FailureLine();

        EXPECT_TRUE(ReadFile(request.targetPath) == s_server->Payload())
            << "root is about to start a file it did not download";
        struct stat info;
        ASSERT_EQ(lstat(request.targetPath.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 0u);
        EXPECT_EQ(info.st_nlink, 1u);
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        EXPECT_EQ(ReadFile(theirs + "/payload.part"), program) << "the user's file was moved";
        // Nothing of root's own in the user's home.
        for (const auto& entry : fs::recursive_directory_iterator(home)) {
            ASSERT_EQ(lstat(entry.path().c_str(), &info), 0);
            EXPECT_EQ(info.st_uid, kUser) << entry.path() << " belongs to root";
        }
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_NE(notes[0].find("belongs to another user"), std::string::npos) << notes[0];
    }
}

// A kept file that is more than the record says: longer than the payload (a tail that a
// self-extractor or a script would run), or linked from elsewhere (writing it would change
// another file). The download goes on or starts again, the file that results is exactly the
// payload, and the other name's file stays as it was.
TEST_F(KeptRunsTest, AKeptFileIsNeverMoreThanThePayload)
{
    const std::string& payload = s_server->Payload();
    const std::string head = payload.substr(0, 4 * MiB);
    struct Row
    {
        const char* name;
        std::string partial;  // what the store's file holds
        bool linked;          // the store's file is also `elsewhere`
    };
    const Row rows[] = {
        {"a tail past the payload's size", payload + "#!/bin/sh\nexit 0\n", false},
        {"a second link elsewhere", head, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        const std::string elsewhere = m_base + "/elsewhere";
        {
            KeptDownloadStore store(m_cache);
            ASSERT_TRUE(store.Open());
            KeptDownload kept;
            kept.url = s_server->Url("kept");
            kept.validator = LoopbackServer::kEtag;
            kept.size = payload.size();
            kept.sha256 = Sha256Hex(payload);
            kept.ranges = {{0, head.size()}};
            ASSERT_TRUE(store.Save(kept));
            const std::string path = row.linked ? elsewhere : store.PartialPath();
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
            ASSERT_EQ(write(fd, row.partial.data(), row.partial.size()),
                      static_cast<ssize_t>(row.partial.size()));
            close(fd);
            if (row.linked) {
                ASSERT_EQ(link(elsewhere.c_str(), store.PartialPath().c_str()), 0);
            }
        }
        const download::Request request = MakeRequest();
        CancelToken cancel;
        ProgressLog progress(cancel);
        const download::Result result = download::Run(request, progress, cancel);
        ASSERT_EQ(result.outcome, download::Result::Outcome::Complete) << result.FailureLine();
        EXPECT_EQ(fs::file_size(request.targetPath), payload.size());
        EXPECT_TRUE(ReadFile(request.targetPath) == payload);
        if (row.linked) {
            EXPECT_TRUE(ReadFile(elsewhere) == head) << "the other name's file was written";
            EXPECT_EQ(ModeOf(elsewhere), 0600u);
        }
        struct stat info;
        ASSERT_EQ(lstat(request.targetPath.c_str(), &info), 0);
        EXPECT_EQ(info.st_nlink, 1u);
    }
}

}  // namespace
