// The kept download: its record read back exactly, every broken or foreign record discarded
// unread, and the ranges a later run still has to fetch.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "download/KeptDownload.h"
#include "platform/Platform.h"
#include "tests/support/ScratchFolder.h"

using namespace download;

namespace {

namespace fs = std::filesystem;

// Digests are 64 lowercase hexadecimal digits; kOtherSha stands for a different payload when
// looking up a kept download.
const std::string kSha(64, 'a');
const std::string kOtherSha(64, 'b');
// Sample's ranges, 0 to 3,000,000 and 5,000,000 to 6,000,000, lie inside this size and do not
// touch each other.
constexpr std::uint64_t kSize = 10'000'000;

// The fields, in order: url, validator, size, SHA-256, and the byte ranges already held.
KeptDownload Sample()
{
    return {"https://cdn.example/setup.run?sig=1",
            "\"v1\"",
            kSize,
            kSha,
            {{0, 3'000'000}, {5'000'000, 6'000'000}}};
}

TEST(KeptRecord, ReadsBackWhatItWrote)
{
    // Besides Sample, the records cover an empty url with a date validator, size 1 and no ranges;
    // a single range covering the whole size; and touching ranges, which must come back as two
    // ranges rather than merged into one.
    for (const KeptDownload& kept :
         {Sample(), KeptDownload{"", "Tue, 01 Dec 2026 10:00:00 GMT", 1, kSha, {}},
          KeptDownload{"u", "\"x\"", kSize, kSha, {{0, kSize}}},
          KeptDownload{"u", "\"x\"", kSize, kSha, {{0, 1}, {1, 2}}}}) {
        const auto back = ParseKeptRecord(FormatKeptRecord(kept));
        ASSERT_TRUE(back.has_value()) << FormatKeptRecord(kept);
        EXPECT_EQ(back->url, kept.url);
        EXPECT_EQ(back->validator, kept.validator);
        EXPECT_EQ(back->size, kept.size);
        EXPECT_EQ(back->sha256, kept.sha256);
        EXPECT_EQ(back->ranges, kept.ranges);
    }
}

TEST(KeptRecord, RefusesAnythingElse)
{
    const std::string good = FormatKeptRecord(Sample());
    // Each row swaps the first match of one piece of the good text, so every from string must
    // occur in it; std::string::replace throws when find returns npos.
    const auto replaced = [&good](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    struct Row
    {
        const char* name;
        std::string text;
    };
    // The rows break the line structure (length, version, count, order), the number form (sign,
    // leading zero, more than 64 bits), the digest form, the validator, the url's characters, and
    // each range rule: ending by the size, non-empty, ascending, disjoint and whole. For example,
    // 5000000-10000001 ends one byte past size 10,000,000.
    const Row rows[] = {
        {"empty", ""},
        {"truncated in its last line", good.substr(0, good.size() - 1)},
        {"truncated after three lines", good.substr(0, good.find("size="))},
        {"another version", replaced("-v1", "-v2")},
        {"a line too many", good + "extra=1\n"},
        {"lines swapped",
         replaced("size=10000000\nsha256=" + kSha, "sha256=" + kSha + "\nsize=10000000")},
        {"size with a sign", replaced("size=10000000", "size=+10000000")},
        {"size with a leading zero", replaced("size=10000000", "size=010000000")},
        {"size past 64 bits", replaced("size=10000000", "size=99999999999999999999")},
        {"digest in upper case", replaced(kSha, std::string(64, 'A'))},
        {"digest one digit short", replaced(kSha, std::string(63, 'a'))},
        {"no validator", replaced("validator=\"v1\"", "validator=")},
        {"a control character in the url", replaced("sig=1", "sig=\x01")},
        {"a range past the size", replaced("5000000-6000000", "5000000-10000001")},
        {"an empty range", replaced("5000000-6000000", "5000000-5000000")},
        {"ranges out of order", replaced("0-3000000,5000000-6000000", "5000000-6000000,0-3000000")},
        {"overlapping ranges", replaced("5000000-6000000", "2000000-6000000")},
        {"a reversed range", replaced("5000000-6000000", "6000000-5000000")},
        {"a trailing comma", replaced("5000000-6000000", "5000000-6000000,")},
        {"a range without its end", replaced("5000000-6000000", "5000000-")},
        {"garbage", "\x89PNG\r\n\x1a\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Every row must be refused as a whole; no partial record comes back.
        EXPECT_FALSE(ParseKeptRecord(row.text).has_value());
    }
}

TEST(KeptRanges, WhatIsStillMissing)
{
    struct Row
    {
        const char* name;
        std::vector<ByteRange> kept;
        std::uint64_t size;
        std::vector<ByteRange> missing;
    };
    // Ranges end exclusively: kept 0–10, 30–50 and 80–90 of 100 leave 10–30, 50–80 and 90–100
    // missing, that is 40 kept plus 60 missing.
    const Row rows[] = {
        {"nothing kept", {}, 100, {{0, 100}}},
        {"a prefix", {{0, 40}}, 100, {{40, 100}}},
        {"holes between segments",
         {{0, 10}, {30, 50}, {80, 90}},
         100,
         {{10, 30}, {50, 80}, {90, 100}}},
        {"a middle segment only", {{30, 50}}, 100, {{0, 30}, {50, 100}}},
        {"the tail only", {{60, 100}}, 100, {{0, 60}}},
        {"everything", {{0, 100}}, 100, {}},
        {"touching segments", {{0, 50}, {50, 100}}, 100, {}},
        {"an empty payload", {}, 0, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(MissingRanges(row.kept, row.size), row.missing);
        // Kept plus missing adding up to the size shows the missing ranges neither overlap the
        // kept ones nor leave gaps.
        EXPECT_EQ(KeptBytes(row.kept) + KeptBytes(row.missing), row.size);
    }
}

class KeptStore : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_scratch.Path().empty());
        m_base = m_scratch.Path();
        // The store's folder is two levels below the scratch folder, and neither level exists yet
        // when the store opens.
        m_folder = m_base + "/cache/vantora-online-installer";
    }

    // Fills `store` with a kept download of Sample(), its file as long as its ranges.
    static void Keep(KeptDownloadStore& store)
    {
        EXPECT_TRUE(store.Open());
        // 6,000,000 bytes is where Sample's last range ends, so the file is exactly long enough
        // for its ranges.
        WritePrivate(store.PartialPath(), std::string(6'000'000, 'p'));
        EXPECT_TRUE(store.Save(Sample()));
    }
    static void WritePrivate(const std::string& path, const std::string& bytes)
    {
        // O_TRUNC lets the same helper overwrite an existing record with corrupt or cut text.
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
    }
    static bool Exists(const std::string& path)
    {
        struct stat info;
        // lstat does not follow links, so a link counts as existing even when its target is gone.
        return lstat(path.c_str(), &info) == 0;
    }

    ScratchFolder m_scratch{"vantora-kept"};
    std::string m_base;
    std::string m_folder;
};

TEST_F(KeptStore, FolderAndFilesArePrivate)
{
    KeptDownloadStore store(m_folder);
    Keep(store);
    // The cache folder made on the way must be owner-only too, not just the store's own folder.
    for (const std::string& path : {m_folder, m_base + "/cache", store.RecordPath()}) {
        struct stat info;
        ASSERT_EQ(lstat(path.c_str(), &info), 0) << path;
        EXPECT_EQ(info.st_mode & 0777, S_ISDIR(info.st_mode) ? 0700u : 0600u) << path;
    }
    const auto found = store.Find(kSha, kSize, platform::NowSeconds());
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->ranges, Sample().ranges);
    EXPECT_EQ(found->url, Sample().url);
}

TEST_F(KeptStore, DiscardsWhatCannotBeTrusted)
{
    // Changing a file's owner needs root, so without it the test fails here instead of checking
    // anything.
    ASSERT_EQ(geteuid(), 0u) << "planting another user's files needs root";
    struct Row
    {
        const char* name;
        std::function<void(KeptDownloadStore&)> spoil;
        std::string sha;
        std::uint64_t size;
        std::int64_t now;
    };
    // Ages are measured from the folder's modification time: the eight-days row passes that time
    // plus 691,200 seconds, the others the time itself.
    const auto now = [](const std::string& path) {
        struct stat info;
        lstat(path.c_str(), &info);
        return static_cast<std::int64_t>(info.st_mtime);
    };
    const Row rows[] = {
        {"a record that holds", [](KeptDownloadStore&) {}, kSha, kSize, 0},
        {"another payload's SHA-256", [](KeptDownloadStore&) {}, kOtherSha, kSize, 0},
        {"another size", [](KeptDownloadStore&) {}, kSha, kSize + 1, 0},
        {"eight days old", [](KeptDownloadStore&) {}, kSha, kSize, 8 * 24 * 3600},
        {"corrupt", [](KeptDownloadStore& s) { WritePrivate(s.RecordPath(), "\x01\x02garbage"); },
         kSha, kSize, 0},
        {"truncated",
         [](KeptDownloadStore& s) {
             WritePrivate(s.RecordPath(), FormatKeptRecord(Sample()).substr(0, 60));
         },
         kSha, kSize, 0},
        {"a record of another owner",
         [](KeptDownloadStore& s) { ASSERT_EQ(chown(s.RecordPath().c_str(), 65534, 65534), 0); },
         kSha, kSize, 0},
        {"a partial file of another owner",
         [](KeptDownloadStore& s) { ASSERT_EQ(chown(s.PartialPath().c_str(), 65534, 65534), 0); },
         kSha, kSize, 0},
        {"a record others may read",
         [](KeptDownloadStore& s) { ASSERT_EQ(chmod(s.RecordPath().c_str(), 0644), 0); }, kSha,
         kSize, 0},
        {"a record that is a link",
         [](KeptDownloadStore& s) {
             const std::string real = s.RecordPath() + ".real";
             ASSERT_EQ(rename(s.RecordPath().c_str(), real.c_str()), 0);
             ASSERT_EQ(symlink(real.c_str(), s.RecordPath().c_str()), 0);
         },
         kSha, kSize, 0},
        {"a partial file that is a link",
         [](KeptDownloadStore& s) {
             const std::string real = s.PartialPath() + ".real";
             ASSERT_EQ(rename(s.PartialPath().c_str(), real.c_str()), 0);
             ASSERT_EQ(symlink(real.c_str(), s.PartialPath().c_str()), 0);
         },
         kSha, kSize, 0},
        {"a file shorter than its ranges",
         [](KeptDownloadStore& s) { ASSERT_EQ(truncate(s.PartialPath().c_str(), 5'999'999), 0); },
         kSha, kSize, 0},
        {"no partial file", [](KeptDownloadStore& s) { unlink(s.PartialPath().c_str()); }, kSha,
         kSize, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from an empty scratch folder and a new store, so one row's leftovers
        // cannot decide the next.
        m_scratch.Empty();
        KeptDownloadStore store(m_folder);
        Keep(store);
        row.spoil(store);
        const auto found = store.Find(row.sha, row.size, now(m_folder) + row.now);
        // Only the untouched row, asked with the right digest and size at its own time, may find
        // the download.
        const bool holds = std::string(row.name) == "a record that holds";
        EXPECT_EQ(found.has_value(), holds);
        // What was not used is gone, so it is never read again; the link's target stays.
        EXPECT_EQ(Exists(store.RecordPath()), holds);
        EXPECT_EQ(Exists(store.PartialPath()), holds);
        // For the link rows, the store removes the link but not the file it pointed to.
        if (std::string(row.name).find("link") != std::string::npos) {
            EXPECT_TRUE(Exists((std::string(row.name).find("record") != std::string::npos
                                    ? store.RecordPath()
                                    : store.PartialPath()) +
                               ".real"));
        }
    }
}

TEST_F(KeptStore, AFolderNotOurOwnIsNeitherUsedNorChanged)
{
    ASSERT_EQ(geteuid(), 0u) << "planting another user's folder needs root";
    // The store is built in its own scope so it is gone before the folder is spoiled.
    const auto plant = [this](const std::function<void()>& spoil) {
        m_scratch.Empty();
        {
            KeptDownloadStore store(m_folder);
            Keep(store);
        }
        spoil();
    };
    // The folder made readable by others, given to another owner, or replaced by a link to the
    // moved folder.
    const std::function<void()> spoils[] = {
        [this] { ASSERT_EQ(chmod(m_folder.c_str(), 0755), 0); },
        [this] { ASSERT_EQ(chown(m_folder.c_str(), 65534, 65534), 0); },
        [this] {
            ASSERT_EQ(rename(m_folder.c_str(), (m_folder + ".real").c_str()), 0);
            ASSERT_EQ(symlink((m_folder + ".real").c_str(), m_folder.c_str()), 0);
        },
    };
    for (const auto& spoil : spoils) {
        plant(spoil);
        KeptDownloadStore store(m_folder);
        // Every call refuses, and Discard below must not remove anything either.
        EXPECT_FALSE(store.Open());
        EXPECT_FALSE(store.Find(kSha, kSize, platform::NowSeconds()).has_value());
        EXPECT_FALSE(store.Save(Sample()));
        store.Discard();
        // Nothing in it was touched.
        const std::string folder = Exists(m_folder + ".real") ? m_folder + ".real" : m_folder;
        EXPECT_TRUE(Exists(folder + "/payload.state"));
        EXPECT_TRUE(Exists(folder + "/payload.part"));
    }
}

TEST_F(KeptStore, TheFolderGoesWithItsLastFile)
{
    {
        KeptDownloadStore store(m_folder);
        Keep(store);
    }
    EXPECT_TRUE(Exists(m_folder + "/payload.part"));  // a kept download stays for the next run
    {
        KeptDownloadStore store(m_folder);
        ASSERT_TRUE(store.Open());
        // Discard removes the kept files, and with its last file gone the store's folder goes too.
        store.Discard();
    }
    EXPECT_FALSE(Exists(m_folder));
    EXPECT_TRUE(Exists(m_base + "/cache"));  // only the store's own folder goes
}

}  // namespace
