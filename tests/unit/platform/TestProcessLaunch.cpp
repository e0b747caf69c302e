/*
 * Tests LaunchDetached by having it run a shell script that writes what it received into files
 * beside itself, then reading those files back. The fixture gives each test its own folder, made
 * in SetUp and removed in TearDown. The first test checks the arguments, a new session, that an
 * inheritable descriptor was not passed on, and that the execute bit was set. The second expects
 * false for each path that cannot be started.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/Platform.h"

namespace fs = std::filesystem;

namespace {

// A scratch folder per test, removed afterwards.
class LaunchTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The pid and the test's name keep concurrent runs and tests from writing into one folder.
        m_dir = fs::temp_directory_path() /
                ("launch-" + std::to_string(getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // Permissions are set after writing, so a file can be made without the execute bit, as a
    // downloaded one arrives.
    fs::path WriteFile(const std::string& name, const std::string& content, fs::perms perms)
    {
        const fs::path path = m_dir / name;
        std::ofstream(path) << content;
        fs::permissions(path, perms);
        return path;
    }

    static std::string Read(const fs::path& path)
    {
        std::ifstream in(path);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The launched process runs on by itself; wait (bounded) until it has written its record.
    bool WaitForFile(const fs::path& path)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Polls every 5 ms for up to 10 s; a timeout returns false so the ASSERT ends the test
        // instead of letting it hang.
        while (!fs::exists(path)) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    fs::path m_dir;
};

// Records its arguments, its process and session ids and the targets of its open descriptors.
const char* const kRecorder = R"(#!/bin/sh
dir=$(dirname "$0")
for a in "$0" "$@"; do printf '%s\n' "$a"; done > "$dir/args.tmp"
awk '{print $6}' /proc/$$/stat > "$dir/sid.tmp"
echo $$ > "$dir/pid.tmp"
for f in /proc/$$/fd/*; do readlink "$f"; done > "$dir/fds.tmp"
for n in args sid pid fds; do mv "$dir/$n.tmp" "$dir/$n"; done
touch "$dir/done"
)";

TEST_F(LaunchTest, StartsTheProgramWithItsArgumentsInANewSessionWithoutOurDescriptors)
{
    // Saved without the execute bit, as a download arrives.
    const fs::path script =
        WriteFile("setup program.sh", kRecorder, fs::perms::owner_read | fs::perms::owner_write);

    // A descriptor deliberately left inheritable: the launched program must not get it.
    const fs::path marker = m_dir / "inherited-marker";
    // Opened without O_CLOEXEC, so by default a child would inherit it.
    const int leaked = open(marker.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(leaked, 0);

    // The spaces and the '|' must reach the program as one argument, not split or read by a shell.
    const std::string folderArg = "/opt/My Apps/Vantora|online_install";
    ASSERT_TRUE(platform::LaunchDetached(script.string(), {folderArg}));
    // Closed only after the launch, so the descriptor was open while the program started.
    close(leaked);
    // The script touches "done" only after moving all four records into place, so none is read
    // half-written.
    ASSERT_TRUE(WaitForFile(m_dir / "done"));

    EXPECT_EQ(Read(m_dir / "args"), script.string() + "\n" + folderArg + "\n");
    // Both records end in a newline, so equal text means the session id equals the process id.
    EXPECT_EQ(Read(m_dir / "sid"), Read(m_dir / "pid")) << "not the leader of a session of its own";
    // The session must also differ from the test process's own.
    EXPECT_NE(Read(m_dir / "sid"), std::to_string(getsid(0)) + "\n");
    const std::string fds = Read(m_dir / "fds");
    EXPECT_EQ(fds.find("inherited-marker"), std::string::npos) << fds;
    // The script was written without owner_exec; the test expects the launch to have added it.
    EXPECT_TRUE((fs::status(script).permissions() & fs::perms::owner_exec) != fs::perms::none);
}

TEST_F(LaunchTest, ReportsFailureWhenNothingCanBeStarted)
{
    const fs::path garbage =
        WriteFile("garbage.bin", std::string("\x01\x02 not a program", 17), fs::perms::owner_all);
    const fs::path noInterpreter =
        WriteFile("broken.sh", "#!/no/such/interpreter\n", fs::perms::owner_all);
    fs::create_directories(m_dir / "a-folder");

    struct Row
    {
        const char* name;
        std::string path;
    };
    // The last two exist and have owner_all permissions, so only the attempt to run them can fail.
    const Row rows[] = {
        {"empty path", ""},
        {"missing file", (m_dir / "missing.sh").string()},
        {"a directory", (m_dir / "a-folder").string()},
        {"not a program", garbage.string()},
        {"interpreter missing", noInterpreter.string()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The argument is the same for every row, so only the path decides the outcome.
        EXPECT_FALSE(platform::LaunchDetached(row.path, {"x|online_install"}));
    }
}

}  // namespace
