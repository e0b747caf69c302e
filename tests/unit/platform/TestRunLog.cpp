// The run log's file: private where it lies, one per run with only the newest few kept, every
// line whole when two threads write, and no secret in it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/RunLog.h"
#include "tests/support/ScratchFolder.h"

namespace fs = std::filesystem;

namespace {

std::string Contents(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

unsigned ModeOf(const std::string& path)
{
    struct stat info
    {
    };
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0u;
}

std::vector<std::string> Entries(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(RunLog, MakesItsFoldersPrivateAndItsFileForItsOwnerOnly)
{
    ScratchFolder scratch;
    ASSERT_FALSE(scratch.Path().empty());
    // Missing folders are made 0700, whatever the umask lets through.
    const mode_t old = umask(0);
    const std::string folder = scratch.File("state/vantora-online-installer");
    std::string why;
    const auto log = platform::RunLog::Open(folder, 5, &why);
    umask(old);
    ASSERT_TRUE(log) << why;
    EXPECT_EQ(ModeOf(scratch.File("state")), 0700u);
    EXPECT_EQ(ModeOf(folder), 0700u);
    EXPECT_EQ(fs::path(log->Path()).parent_path().string(), folder);
    EXPECT_EQ(ModeOf(log->Path()), 0600u);

    log->Write("version", "refused\nsecond line");
    const std::string text = Contents(log->Path());
    // One line, stamped with the time in UTC.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    EXPECT_NE(text.find("Z version: refused second line\n"), std::string::npos) << text;
}

TEST(RunLog, RefusesAFolderOthersMayChangeOrRead)
{
    struct Row
    {
        unsigned mode;
        const char* why;
    };
    for (const Row& row : {Row{0777, "may be changed by other users"}, Row{0755, "not private"}}) {
        ScratchFolder scratch;
        const std::string folder = scratch.File("open");
        ASSERT_TRUE(fs::create_directory(folder));
        ASSERT_EQ(chmod(folder.c_str(), row.mode), 0);
        std::string why;
        EXPECT_FALSE(platform::RunLog::Open(folder, 5, &why)) << row.mode;
        EXPECT_NE(why.find(row.why), std::string::npos) << why;
        EXPECT_TRUE(Entries(folder).empty()) << row.mode;
    }
}

TEST(RunLog, KeepsTheNewestRunsAndNothingElseIsTouched)
{
    ScratchFolder scratch;
    const std::string folder = scratch.File("logs");
    ASSERT_TRUE(fs::create_directory(folder));
    ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
    // Six earlier runs, and a file that is not a run's log.
    for (int k = 1; k <= 6; ++k) {
        const std::string name =
            folder + "/run-20200101T00000" + std::to_string(k) + ".000Z-1-0.log";
        std::ofstream(name) << "old " << k << "\n";
        ASSERT_EQ(chmod(name.c_str(), 0600), 0);
    }
    std::ofstream(folder + "/notes.txt") << "mine\n";

    std::string why;
    const auto first = platform::RunLog::Open(folder, 5, &why);
    ASSERT_TRUE(first) << why;
    const auto second = platform::RunLog::Open(folder, 5, &why);
    ASSERT_TRUE(second) << why;
    ASSERT_NE(first->Path(), second->Path());

    const std::vector<std::string> expected = {
        "notes.txt",
        "run-20200101T000004.000Z-1-0.log",
        "run-20200101T000005.000Z-1-0.log",
        "run-20200101T000006.000Z-1-0.log",
        fs::path(first->Path()).filename().string(),
        fs::path(second->Path()).filename().string(),
    };
    std::vector<std::string> sorted = expected;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(Entries(folder), sorted);
}

TEST(RunLog, WritesNoSecret)
{
    ScratchFolder scratch;
    std::string why;
    const auto log = platform::RunLog::Open(scratch.File("logs"), 5, &why);
    ASSERT_TRUE(log) << why;
    log->Forget("s3cr3t-proxy-pass");
    log->Write("proxy", "from the desktop: http://bob:s3cr3t-proxy-pass@proxy.example:3128");
    log->Write("proxy", "environment: https_proxy=http://ann:hunter2@10.0.0.1:8080/ no_proxy=x");
    log->Write("proxy", "asked again, answer s3cr3t-proxy-pass");
    log->Write("download", "GET https://host.example/a:b@c is no password");
    const std::string text = Contents(log->Path());
    EXPECT_EQ(text.find("s3cr3t-proxy-pass"), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_NE(text.find("http://bob:***@proxy.example:3128"), std::string::npos) << text;
    EXPECT_NE(text.find("http://ann:***@10.0.0.1:8080/"), std::string::npos) << text;
    EXPECT_NE(text.find("asked again, answer ***"), std::string::npos) << text;
    // A colon and an at sign in the path are no user information.
    EXPECT_NE(text.find("https://host.example/a:b@c"), std::string::npos) << text;
}

TEST(RunLog, LinesOfTwoThreadsStayWhole)
{
    ScratchFolder scratch;
    std::string why;
    const auto log = platform::RunLog::Open(scratch.File("logs"), 5, &why);
    ASSERT_TRUE(log) << why;
    const std::string body(300, 'x');
    const auto writer = [&](const char* topic) {
        for (int k = 0; k < 400; ++k)
            log->Write(topic, body);
    };
    std::thread worker(writer, "worker");
    writer("window");
    worker.join();

    std::istringstream lines(Contents(log->Path()));
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        const bool whole = line.ends_with(" worker: " + body) || line.ends_with(" window: " + body);
        ASSERT_TRUE(whole) << "line " << count << ": " << line;
    }
    EXPECT_EQ(count, 800);
}

TEST(RunLog, LiesInTheStateFolder)
{
    const char* oldState = getenv("XDG_STATE_HOME");
    const std::string saved = oldState ? oldState : "";
    const char* oldHome = getenv("HOME");
    const std::string savedHome = oldHome ? oldHome : "";

    setenv("XDG_STATE_HOME", "/somewhere/state", 1);
    EXPECT_EQ(platform::RunLog::DefaultFolder(), "/somewhere/state/vantora-online-installer");
    // A relative value is no state folder: the home's is used.
    setenv("XDG_STATE_HOME", "relative/state", 1);
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(platform::RunLog::DefaultFolder(),
              "/home/someone/.local/state/vantora-online-installer");

    if (oldState)
        setenv("XDG_STATE_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_STATE_HOME");
    if (oldHome)
        setenv("HOME", savedHome.c_str(), 1);
    else
        unsetenv("HOME");
}
