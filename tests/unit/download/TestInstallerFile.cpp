/*
 * Tests CInstallerFile against real files in a fresh folder under /tmp. Bytes written in order or
 * at offsets stay out of sight until Commit, which puts exactly those bytes at the target path
 * with mode 0700, replacing whatever sits there rather than writing through it. SetUp makes the
 * folder and TearDown unlinks every entry in it, so Entries() can also show that discarded,
 * destroyed or failed files leave nothing behind. The kept-file tests pass a KeptFileAt (folder
 * descriptor, folder path, name) so the partial file outlives one object and later reaches the
 * target by rename or by copy. Two tests fork a child into its own mount namespace; the child
 * exits with 77 when it cannot get one, and the parent then skips.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "download/CInstallerFile.h"
#include "tests/support/Sha256Hex.h"

using namespace download;

namespace {

// A private folder per test, removed with everything in it.
class InstallerFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X's in place, so the template must be a writable array; if it
        // fails, the fatal assertion in SetUp keeps the test body from running.
        char templ[] = "/tmp/vantora-file-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        m_dir = templ;
    }
    void TearDown() override
    {
        // Only entries directly inside the folder are unlinked, so a test that makes subfolders
        // must remove them itself, or the rmdir fails and the folder stays.
        for (const std::string& name : Entries())
            unlink((m_dir + "/" + name).c_str());
        rmdir(m_dir.c_str());
    }

    std::vector<std::string> Entries() const
    {
        std::vector<std::string> names;
        // A folder that cannot be opened gives an empty list.
        if (DIR* dir = opendir(m_dir.c_str())) {
            while (dirent* entry = readdir(dir)) {
                const std::string name = entry->d_name;
                // readdir also returns . and .., and dropping them leaves only the test's own
                // names, so comparing with a one-name vector holds only when exactly that one file
                // remains.
                if (name != "." && name != "..")
                    names.push_back(name);
            }
            closedir(dir);
        }
        return names;
    }

    static std::string Read(const std::string& path)
    {
        // A path that cannot be opened reads back as an empty string.
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    std::string m_dir;
};

TEST_F(InstallerFileTest, NothingAppearsBeforeCommitAndThePathHoldsExactlyTheBytesAfter)
{
    const std::string path = m_dir + "/Setup.run";
    CInstallerFile file(path);
    ASSERT_TRUE(file.Open());
    ASSERT_TRUE(file.Write("abc", 3));
    // A zero-length write must succeed and add nothing, so the file still ends up as abcdefg.
    ASSERT_TRUE(file.Write("", 0));
    ASSERT_TRUE(file.Write("defg", 4));
    EXPECT_EQ(access(path.c_str(), F_OK), -1) << "the installer path appeared before the commit";
    ASSERT_TRUE(file.Commit());
    EXPECT_EQ(Read(path), "abcdefg");
    // The private working name must be gone after the commit, not just the target present.
    EXPECT_EQ(Entries(), std::vector<std::string>{"Setup.run"});

    struct stat info;
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // The mask drops the file-type bits and leaves only the permission bits.
    EXPECT_EQ(info.st_mode & 0777, 0700u) << "owner-only and executable by its owner";
}

TEST_F(InstallerFileTest, NamesUpToTheLimitCommit)
{
    // The private name must stay within NAME_MAX even when the target's own name nearly fills it.
    for (std::size_t length : {1u, 241u, 242u, 248u, 254u, 255u}) {
        SCOPED_TRACE(length);
        const std::string path = m_dir + "/" + std::string(length, 'n');
        CInstallerFile file(path);
        ASSERT_TRUE(file.Open());
        ASSERT_TRUE(file.Write("abc", 3));
        ASSERT_TRUE(file.Commit());
        EXPECT_EQ(Read(path), "abc");
        EXPECT_EQ(Entries(), std::vector<std::string>{std::string(length, 'n')});
        // The next length starts from an empty folder, so the Entries check sees only its own
        // name.
        unlink(path.c_str());
    }
}

TEST_F(InstallerFileTest, TruncateStartsTheFileAgain)
{
    const std::string path = m_dir + "/Setup.run";
    CInstallerFile file(path);
    ASSERT_TRUE(file.Open());
    ASSERT_TRUE(file.Write("stale bytes", 11));
    // Without the truncate, "new" written from byte 0 over the 11 stale bytes would read "newle
    // bytes".
    ASSERT_TRUE(file.Truncate());
    ASSERT_TRUE(file.Write("new", 3));
    ASSERT_TRUE(file.Commit());
    EXPECT_EQ(Read(path), "new");
}

TEST_F(InstallerFileTest, WritesAtAnOffsetLandInPlaceAndReadBack)
{
    // Ranges arrive in any order; a hole reads back only once it is filled.
    const std::string path = m_dir + "/Setup.run";
    CInstallerFile file(path);
    ASSERT_TRUE(file.Open());
    // Bytes 0 to 5 are a hole until the later writes fill them; the file is already 10 bytes long.
    ASSERT_TRUE(file.WriteAt(6, "ghij", 4));
    ASSERT_TRUE(file.WriteAt(0, "ab", 2));
    char buffer[10] = {};
    ASSERT_TRUE(file.ReadAt(6, buffer, 4));
    EXPECT_EQ(std::string(buffer, 4), "ghij");
    // Bytes 8 to 11 are asked for but only 8 and 9 exist, so a read that cannot be filled whole
    // fails instead of returning two bytes.
    EXPECT_FALSE(file.ReadAt(8, buffer, 4)) << "read past the end";
    ASSERT_TRUE(file.WriteAt(2, "cdef", 4));
    ASSERT_TRUE(file.ReadAt(0, buffer, 10));
    EXPECT_EQ(std::string(buffer, 10), "abcdefghij");
    ASSERT_TRUE(file.Commit());
    EXPECT_EQ(Read(path), "abcdefghij");
}

TEST_F(InstallerFileTest, DiscardedOrDestroyedFilesLeaveNothing)
{
    const std::string path = m_dir + "/Setup.run";
    {
        CInstallerFile file(path);
        ASSERT_TRUE(file.Open());
        ASSERT_TRUE(file.Write("partial", 7));
        // After a discard the same object can no longer commit.
        file.Discard();
        EXPECT_FALSE(file.Commit());
    }
    {
        CInstallerFile file(path);
        ASSERT_TRUE(file.Open());
        // This object goes out of scope without a commit; the empty folder afterwards shows that
        // neither block left a file.
        ASSERT_TRUE(file.Write("partial", 7));
    }
    EXPECT_TRUE(Entries().empty());
}

TEST_F(InstallerFileTest, WhatSitsAtThePathIsReplacedNeverFollowed)
{
    const std::string victim = m_dir + "/victim";
    const std::string path = m_dir + "/Setup.run";
    {
        std::ofstream out(victim);
        out << "original";
    }
    // The target path starts as a symbolic link to victim.
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);

    CInstallerFile file(path);
    ASSERT_TRUE(file.Open());
    ASSERT_TRUE(file.Write("payload", 7));
    ASSERT_TRUE(file.Commit());

    // The victim still holding its own bytes shows that nothing went through the link.
    EXPECT_EQ(Read(victim), "original");
    struct stat info;
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode)) << "the link was written through";
    EXPECT_EQ(Read(path), "payload");

    // An existing longer file is replaced whole, not overwritten in place.
    CInstallerFile second(path);
    ASSERT_TRUE(second.Open());
    // Two bytes over a seven-byte file: a write in place would leave "xyyload".
    ASSERT_TRUE(second.Write("xy", 2));
    ASSERT_TRUE(second.Commit());
    EXPECT_EQ(Read(path), "xy");
}

TEST_F(InstallerFileTest, FoldersThatCannotTakeTheFileFailToOpen)
{
    const std::string notAFolder = m_dir + "/plain";
    {
        std::ofstream out(notAFolder);
        out << "x";
    }
    // The paths are, in order: a missing parent, a parent that is a regular file, a path with no
    // file name, and an empty path; Write and Commit must also refuse on a file that never opened.
    for (const std::string& path :
         {m_dir + "/missing/Setup.run", notAFolder + "/Setup.run", m_dir + "/", std::string()}) {
        SCOPED_TRACE(path);
        CInstallerFile file(path);
        EXPECT_FALSE(file.Open());
        EXPECT_FALSE(file.Write("x", 1));
        EXPECT_FALSE(file.Commit());
    }
}

TEST_F(InstallerFileTest, AShortWriteFailsAndCannotBeCommitted)
{
    // A file-size limit makes the kernel refuse the write, as a full disk would.
    const std::string path = m_dir + "/Setup.run";
    CInstallerFile file(path);
    ASSERT_TRUE(file.Open());
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // A write past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default; ignoring it
    // makes the kernel write only up to the limit, 4096 of the 8192 bytes, or fail.
    auto* previous = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string block(8192, 'z');
    const bool written = file.Write(block.data(), block.size());
    // The limit and the handler are restored before any check, so nothing else in the test run is
    // held to 4096 bytes.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);

    EXPECT_FALSE(written);
    EXPECT_FALSE(file.Commit());
    EXPECT_TRUE(Entries().empty());
}

// A kept file lives in its own private place across runs, is never opened through a link, and
// reaches the target by rename on the same file system, else as a copy.
TEST_F(InstallerFileTest, AKeptFileStaysUntilCommittedAndReachesTheTargetFromAnyFileSystem)
{
    // /dev/shm is expected to be a different file system from /tmp, so the second row cannot be
    // done by rename.
    char shm[] = "/dev/shm/vantora-file-XXXXXX";
    ASSERT_NE(mkdtemp(shm), nullptr);
    struct stat tmpInfo, shmInfo;
    ASSERT_EQ(stat(m_dir.c_str(), &tmpInfo), 0);
    ASSERT_EQ(stat(shm, &shmInfo), 0);
    ASSERT_NE(tmpInfo.st_dev, shmInfo.st_dev) << "/dev/shm must be another file system here";
    // A little over 3 MiB, ending in a marker, so a copy that dropped or cut the tail would not
    // compare equal.
    const std::string payload = std::string(3 * 1024 * 1024 + 5, 'k') + "end";

    struct Row
    {
        const char* name;
        std::string targetFolder;
        bool keptFileMoves;  // renamed away; else copied, and left for its owner to remove
    };
    const Row rows[] = {
        {"same file system: renamed", m_dir, true},
        {"another file system: copied", shm, false},
    };
    // The descriptor and path of m_dir plus the name place the kept file at m_dir/payload.part for
    // every object below.
    const int folder = open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    const KeptFileAt keptAt{folder, m_dir, "payload.part"};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string kept = m_dir + "/payload.part";
        const std::string target = row.targetFolder + "/Setup.run";
        {
            CInstallerFile file(target, keptAt);
            ASSERT_TRUE(file.Open());
            // Folder() is where the kept file lives and TargetFolder() is where the target goes;
            // they differ in the /dev/shm row.
            EXPECT_EQ(file.Folder(), m_dir);
            EXPECT_EQ(file.TargetFolder(), row.targetFolder);
            ASSERT_TRUE(file.WriteAt(0, payload.data(), 1000));
        }  // a run that ends without a commit leaves the file for the next
        struct stat info;
        ASSERT_EQ(lstat(kept.c_str(), &info), 0);
        // Uncommitted, the kept file is 0600; after the commit the target is 0700.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(info.st_size, 1000);

        CInstallerFile file(target, keptAt);
        ASSERT_TRUE(file.Open());
        char first[1000];
        // The second object opens the existing kept file without truncating it, so the first run's
        // 1000 bytes are still there.
        ASSERT_TRUE(file.ReadAt(0, first, sizeof first));
        EXPECT_EQ(std::string(first, sizeof first), payload.substr(0, 1000));
        ASSERT_TRUE(file.WriteAt(1000, payload.data() + 1000, payload.size() - 1000));
        EXPECT_NE(access(target.c_str(), F_OK), 0) << "nothing at the target before the commit";
        ASSERT_TRUE(file.Commit());
        // EXPECT_TRUE on the comparison keeps a failure from printing two 3 MiB strings.
        EXPECT_TRUE(Read(target) == payload);
        ASSERT_EQ(lstat(target.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        // The kept file is still present exactly when it was copied rather than renamed.
        EXPECT_EQ(access(kept.c_str(), F_OK) == 0, !row.keptFileMoves);
        unlink(kept.c_str());
        unlink(target.c_str());
    }
    rmdir(shm);

    // A link planted at the kept path is not opened through.
    const std::string elsewhere = m_dir + "/elsewhere";
    // The link points at a file that does not exist.
    ASSERT_EQ(symlink(elsewhere.c_str(), (m_dir + "/payload.part").c_str()), 0);
    CInstallerFile linked(m_dir + "/Setup.run", keptAt);
    EXPECT_FALSE(linked.Open());
    // The link's target was not created, so Open did not create through the link.
    EXPECT_NE(access(elsewhere.c_str(), F_OK), 0);
    close(folder);
}

// The run's folder on another mount of the same file system (a bind mount): the kept file
// cannot be renamed there, so it is copied, and the copy, hashed again, is what the target holds.
// In a mount namespace of its own, so nothing on the machine changes.
TEST_F(InstallerFileTest, AKeptFileReachesATargetOnABindMountAsACopy)
{
    const std::string payload = std::string(2 * 1024 * 1024, 'b') + "end";
    const std::string source = m_dir + "/source";
    const std::string run = m_dir + "/run";
    const std::string report = m_dir + "/report";
    ASSERT_EQ(mkdir(source.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // unshare gives the child a mount table of its own; making / recursively private keeps the
        // bind mount from spreading to the parent's table; the bind then shows source at run. Any
        // failure exits 77 for the parent to skip.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(source.c_str(), run.c_str(), nullptr, MS_BIND, nullptr) != 0)
            _exit(77);
        // The child reports through a file, since its test results do not reach the parent.
        std::ofstream out(report);
        const int folder = open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        CInstallerFile file(run + "/Setup.run", KeptFileAt{folder, m_dir, "payload.part"});
        std::string why;
        // The commit is given the expected size and SHA-256 and fills why when it refuses.
        const bool committed = file.Open() && file.WriteAt(0, payload.data(), payload.size()) &&
                               file.Commit(payload.size(), Sha256Hex(payload), &why);
        out << (committed ? "committed" : "not committed: " + why) << "\n"
            << (Read(run + "/Setup.run") == payload ? "the payload" : "other bytes") << "\n";
        out.close();
        // _exit keeps the child from going back into the test framework, whose TearDown would
        // delete the folder the parent still reads.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "a mount namespace needs root";
    EXPECT_EQ(Read(report), "committed\nthe payload\n");
    // What reached the bind mount is in its source folder; the kept file is the store's.
    EXPECT_TRUE(Read(source + "/Setup.run") == payload);
    // TearDown removes only plain entries, so the subfolders and their files are removed here.
    unlink((source + "/Setup.run").c_str());
    unlink((m_dir + "/payload.part").c_str());
    unlink(report.c_str());
    rmdir(source.c_str());
    rmdir(run.c_str());
}

}  // namespace
