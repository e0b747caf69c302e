#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "platform/Platform.h"

namespace fs = std::filesystem;

namespace {

const char* const kVariables[] = {"TMPDIR", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "HOME"};

// Sets the variables that pick the download's place for one scope (a missing entry unsets it)
// and puts the old values back.
class ScopedPlaces
{
public:
    explicit ScopedPlaces(const std::map<std::string, std::string>& values)
    {
        for (const char* name : kVariables) {
            if (const char* old = getenv(name))
                m_old[name] = old;
            const auto it = values.find(name);
            if (it != values.end())
                setenv(name, it->second.c_str(), 1);
            else
                unsetenv(name);
        }
    }
    ~ScopedPlaces()
    {
        for (const char* name : kVariables) {
            const auto it = m_old.find(name);
            if (it != m_old.end())
                setenv(name, it->second.c_str(), 1);
            else
                unsetenv(name);
        }
    }

private:
    std::map<std::string, std::string> m_old;
};

// What a call writes to standard error.
class StderrCapture
{
public:
    explicit StderrCapture(const fs::path& file) : m_file(file)
    {
        std::fflush(stderr);
        m_saved = dup(2);
        const int fd = open(file.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    std::string Stop()
    {
        if (m_saved >= 0) {
            std::fflush(stderr);
            dup2(m_saved, 2);
            close(m_saved);
            m_saved = -1;
        }
        std::ifstream in(m_file);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    ~StderrCapture() { Stop(); }

private:
    fs::path m_file;
    int m_saved = -1;
};

class RunFolderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string templ = (fs::temp_directory_path() / "runfolder-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        m_base = fs::canonical(templ);
        MakeFolder("tmp", 0700);
        MakeFolder("sticky", 01777);
        MakeFolder("open", 0777);
        MakeFolder("open/inner", 0700);
        MakeFolder("runtime", 0700);
        MakeFolder("home", 0700);
        std::ofstream(m_base / "file") << "x";
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(m_base, ignored);
    }

    std::string MakeFolder(const std::string& name, mode_t mode)
    {
        const fs::path path = m_base / name;
        fs::create_directories(path);
        chmod(path.c_str(), mode);
        return path.string();
    }
    std::string At(const std::string& name) const { return (m_base / name).string(); }

    // The folder made and what standard error said about it.
    std::pair<std::optional<std::string>, std::string> Make()
    {
        StderrCapture capture(m_base / "stderr.txt");
        std::optional<std::string> folder = platform::MakeRunFolder();
        return {folder, capture.Stop()};
    }

    // A folder of the run: new, ours alone, directly in `place`.
    static void ExpectPrivateFolderIn(const std::string& folder, const std::string& place)
    {
        const std::string prefix = place + "/vantora-";
        EXPECT_EQ(folder.rfind(prefix, 0), 0u) << folder;
        EXPECT_EQ(folder.back(), '/');
        EXPECT_EQ(folder.find('/', prefix.size()), folder.size() - 1) << folder;
        struct stat info
        {
        };
        ASSERT_EQ(lstat(folder.c_str(), &info), 0) << folder;
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        EXPECT_EQ(info.st_uid, geteuid());
        EXPECT_TRUE(fs::is_empty(folder));
    }

    fs::path m_base;
};

TEST_F(RunFolderTest, TakesTheFirstPlaceThatKeepsItPrivate)
{
    struct Row
    {
        const char* name;
        std::map<std::string, std::string> env;
        std::optional<std::string> place;  // no value: none is left
        std::string message;               // a part of what standard error says; empty: nothing
        mode_t placeMode = 0;              // the mode a place made on the way must have
    };
    const Row rows[] = {
        {"the temporary folder", {{"TMPDIR", At("tmp")}}, At("tmp"), ""},
        {"a shared temporary folder with the sticky bit",
         {{"TMPDIR", At("sticky")}},
         At("sticky"),
         ""},
        {"a temporary folder open to renames",
         {{"TMPDIR", At("open")}, {"XDG_RUNTIME_DIR", At("runtime")}},
         At("runtime"),
         At("open") + " may be changed by other users"},
        {"a private folder inside one open to renames",
         {{"TMPDIR", At("open/inner")}, {"XDG_RUNTIME_DIR", At("runtime")}},
         At("runtime"),
         At("open") + " may be changed by other users"},
        {"a runtime folder that is a file, then $XDG_CACHE_HOME made on the way",
         {{"TMPDIR", At("open")},
          {"XDG_RUNTIME_DIR", At("file")},
          {"XDG_CACHE_HOME", At("cache/deeper")}},
         At("cache/deeper"),
         At("file") + " is not a folder",
         0700},
        {"no runtime folder, a relative $XDG_CACHE_HOME: the home's .cache",
         {{"TMPDIR", At("open")}, {"XDG_CACHE_HOME", "relative/cache"}, {"HOME", At("home")}},
         At("home/.cache"),
         "$XDG_RUNTIME_DIR: not set",
         0700},
        {"nothing left",
         {{"TMPDIR", At("open")},
          {"XDG_RUNTIME_DIR", At("open")},
          {"XDG_CACHE_HOME", At("open/cache")}},
         std::nullopt,
         "no place left"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScopedPlaces places(row.env);
        const auto [folder, said] = Make();
        if (row.message.empty()) {
            EXPECT_EQ(said, "");
        } else {
            EXPECT_NE(said.find(row.message), std::string::npos) << said;
        }
        if (!row.place) {
            EXPECT_FALSE(folder.has_value()) << *folder;
            continue;
        }
        ASSERT_TRUE(folder.has_value()) << said;
        ExpectPrivateFolderIn(*folder, *row.place);
        if (!row.message.empty()) {
            EXPECT_NE(said.find("using " + folder->substr(0, folder->size() - 1)),
                      std::string::npos)
                << said;
        }
        if (row.placeMode != 0) {
            EXPECT_EQ(fs::status(*row.place).permissions(), fs::perms(row.placeMode));
        }

        // Each run its own folder.
        const auto [second, unused] = Make();
        ASSERT_TRUE(second.has_value());
        EXPECT_NE(*second, *folder);
        platform::RemoveRunFolder(*second);
        platform::RemoveRunFolder(*folder);
        EXPECT_FALSE(fs::exists(*folder));
    }
}

TEST_F(RunFolderTest, AnotherUsersFolderIsPassedOver)
{
    // Needs the right to give a folder away.
    const std::string theirs = MakeFolder("theirs", 0755);
    const std::string ours = MakeFolder("theirs/ours", 0700);
    if (chown(theirs.c_str(), 65534, 65534) != 0)
        GTEST_SKIP() << "cannot give a folder to another user here (not root)";
    for (const std::string& tmpdir : {theirs, ours}) {
        SCOPED_TRACE(tmpdir);
        ScopedPlaces places({{"TMPDIR", tmpdir}, {"XDG_RUNTIME_DIR", At("runtime")}});
        const auto [folder, said] = Make();
        ASSERT_TRUE(folder.has_value()) << said;
        ExpectPrivateFolderIn(*folder, At("runtime"));
        EXPECT_NE(said.find(theirs + " belongs to another user"), std::string::npos) << said;
        platform::RemoveRunFolder(*folder);
    }
}

// In a mount namespace of its own (nothing on the machine changes), a tmpfs mounted noexec over
// the temporary folder: the download goes to the next place, and a program launches from there
// while it would not from the temporary folder.
TEST_F(RunFolderTest, NoexecTemporaryFolderFallsBack)
{
    const std::string report = At("report.txt");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("vantora-noexec", At("tmp").c_str(), "tmpfs", MS_NOEXEC, "mode=0700") != 0 ||
            mount("vantora-noexec", At("home").c_str(), "tmpfs", MS_NOEXEC, "mode=0700") != 0)
            _exit(77);
        std::ofstream out(report);
        const auto write = [&](const char* key, const std::string& value) {
            out << key << "=" << value << "\n";
        };
        write("tmp allows programs", platform::AllowsPrograms(At("tmp")) ? "yes" : "no");
        write("runtime allows programs", platform::AllowsPrograms(At("runtime")) ? "yes" : "no");

        const std::string script = "#!/bin/sh\nexit 0\n";
        const auto launches = [&](const std::string& folder) {
            const std::string path = folder + "setup.run";
            std::ofstream(path) << script;
            chmod(path.c_str(), 0700);
            return platform::LaunchDetached(path, {"/opt/Vantora|online_install"}) ? "yes" : "no";
        };
        write("launches from tmp", launches(At("tmp") + "/"));
        {
            ScopedPlaces places({{"TMPDIR", At("tmp")}, {"XDG_RUNTIME_DIR", At("runtime")}});
            const auto [folder, said] = Make();
            write("runtime folder", folder.value_or("none"));
            write("runtime said", said);
            if (folder)
                write("launches from runtime folder", launches(*folder));
        }
        {
            // Without a runtime folder, the cache folder; a noexec home is passed over too.
            ScopedPlaces places({{"TMPDIR", At("tmp")}, {"XDG_CACHE_HOME", At("cache")}});
            const auto [folder, said] = Make();
            write("cache folder", folder.value_or("none"));
        }
        {
            ScopedPlaces places({{"TMPDIR", At("tmp")}, {"HOME", At("home")}});
            const auto [folder, said] = Make();
            write("noexec home folder", folder.value_or("none"));
        }
        out.close();
        while (wait(nullptr) > 0) {
        }  // the programs launched above, before their folders go
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no mount namespace with a tmpfs of its own here";
    ASSERT_EQ(WEXITSTATUS(status), 0);

    std::map<std::string, std::string> got;
    {
        std::ifstream in(report);
        std::string line, key;
        while (std::getline(in, line)) {
            const auto eq = line.find('=');
            if (eq != std::string::npos) {
                key = line.substr(0, eq);
                got[key] = line.substr(eq + 1);
            } else if (!key.empty()) {
                got[key] += "\n" + line;  // a value of several lines
            }
        }
    }
    EXPECT_EQ(got["tmp allows programs"], "no");
    EXPECT_EQ(got["runtime allows programs"], "yes");
    EXPECT_EQ(got["launches from tmp"], "no");
    EXPECT_EQ(got["runtime folder"].rfind(At("runtime") + "/vantora-", 0), 0u)
        << got["runtime folder"];
    EXPECT_NE(got["runtime said"].find(At("tmp") + ": its file system is mounted noexec"),
              std::string::npos)
        << got["runtime said"];
    EXPECT_NE(got["runtime said"].find("using " + At("runtime") + "/vantora-"), std::string::npos)
        << got["runtime said"];
    EXPECT_EQ(got["launches from runtime folder"], "yes");
    EXPECT_EQ(got["cache folder"].rfind(At("cache") + "/vantora-", 0), 0u) << got["cache folder"];
    EXPECT_EQ(got["noexec home folder"], "none");
}

TEST_F(RunFolderTest, RemovalTakesTheFolderWithWhatItHoldsAndFollowsNoLink)
{
    ScopedPlaces places({{"TMPDIR", At("tmp")}});
    const auto [folder, said] = Make();
    ASSERT_TRUE(folder.has_value()) << said;
    const std::string outside = At("outside");
    std::ofstream(outside) << "keep";
    MakeFolder("elsewhere", 0700);
    std::ofstream(At("elsewhere/keep.txt")) << "keep";
    std::ofstream(*folder + "setup.run") << "payload";
    std::ofstream(*folder + ".setup.run.Ab12Cd34Ef56") << "part";
    ASSERT_EQ(symlink(outside.c_str(), (*folder + "link").c_str()), 0);
    ASSERT_EQ(symlink(At("elsewhere").c_str(), (*folder + "folder-link").c_str()), 0);

    platform::RemoveRunFolder(*folder);
    EXPECT_FALSE(fs::exists(fs::symlink_status(*folder)));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::exists(At("elsewhere/keep.txt")));
    platform::RemoveRunFolder("");  // nothing made, nothing removed
    EXPECT_TRUE(fs::exists(At("tmp")));
}

}  // namespace
