// The in-order digest of a file written in ranges: out of order, started again, and with a range
// written twice before the prefix reached it. The reference is OpenSSL's one-shot digest of the
// file's final bytes.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "download/CInstallerFile.h"
#include "download/InOrderDigest.h"
#include "tests/support/Sha256Hex.h"

using namespace download;

namespace {

class InOrderDigestTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char templ[] = "/tmp/vantora-digest-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        m_dir = templ;
        std::mt19937 random(3);
        m_data.resize(3 * InOrderDigest::kReadBack + 12345);
        for (char& c : m_data)
            c = static_cast<char>(random());
    }
    void TearDown() override { rmdir(m_dir.c_str()); }

    std::string m_dir;
    std::string m_data;
};

TEST_F(InOrderDigestTest, RangesInAnyOrderGiveTheFilesDigest)
{
    struct Piece
    {
        std::size_t begin, end;
    };
    const std::size_t n = m_data.size();
    const std::size_t a = n / 3, b = 2 * n / 3;
    const std::vector<std::vector<Piece>> orders = {
        {{0, a}, {a, b}, {b, n}},  // in order
        {{b, n}, {a, b}, {0, a}},  // backwards: nothing can be hashed until the last
        {{a, a + 10}, {0, 7}, {b, n}, {7, a}, {a + 10, b}},  // interleaved, small pieces
    };
    // Waiting for every byte below the prefix, or queueing only whole reads (as the download's
    // loop does) and the rest at the end.
    const std::pair<std::size_t, bool> runs[] = {
        {0, true}, {1, true}, {2, true}, {1, false}, {2, false}};
    for (const auto& [which, wait] : runs) {
        SCOPED_TRACE(::testing::Message() << "order " << which << (wait ? ", waiting" : ""));
        const std::vector<Piece>& order = orders[which];
        CInstallerFile file(m_dir + "/Setup.run");
        ASSERT_TRUE(file.Open());
        InOrderDigest digest(file);
        ASSERT_TRUE(digest.Reset());
        // The prefix: the end of the run of written pieces from byte 0.
        std::vector<bool> in(n, false);
        std::size_t prefix = 0;
        for (const Piece& piece : order) {
            ASSERT_TRUE(
                file.WriteAt(piece.begin, m_data.data() + piece.begin, piece.end - piece.begin));
            std::fill(in.begin() + piece.begin, in.begin() + piece.end, true);
            while (prefix < n && in[prefix])
                ++prefix;
            ASSERT_TRUE(digest.CatchUp(prefix, wait));
            // Without waiting, less than a read's worth may be left for later.
            EXPECT_LE(digest.Hashed(), prefix);
            EXPECT_LT(prefix - digest.Hashed(), wait ? 1 : InOrderDigest::kReadBack);
        }
        ASSERT_TRUE(digest.CatchUp(n));
        EXPECT_EQ(digest.Finish(), Sha256Hex(m_data));
    }
}

TEST_F(InOrderDigestTest, ARestartAndARangeRewrittenAheadOfThePrefix)
{
    CInstallerFile file(m_dir + "/Setup.run");
    ASSERT_TRUE(file.Open());
    InOrderDigest digest(file);
    ASSERT_TRUE(digest.Reset());
    const std::size_t half = m_data.size() / 2;

    // Stale bytes hashed, then a restart from 0 (the file changed on the server).
    const std::string stale(half, 's');
    ASSERT_TRUE(file.WriteAt(0, stale.data(), half));
    ASSERT_TRUE(digest.CatchUp(half));
    ASSERT_TRUE(file.Truncate());
    ASSERT_TRUE(digest.Reset());
    EXPECT_EQ(digest.Hashed(), 0u);

    // The upper half arrives twice (a range dropped and fetched again) before the prefix
    // reaches it; only what the file holds in the end counts.
    ASSERT_TRUE(file.WriteAt(half, stale.data(), m_data.size() - half));
    ASSERT_TRUE(file.WriteAt(half, m_data.data() + half, m_data.size() - half));
    ASSERT_TRUE(file.WriteAt(0, m_data.data(), half));
    ASSERT_TRUE(digest.CatchUp(m_data.size()));
    EXPECT_EQ(digest.Finish(), Sha256Hex(m_data));

    // Bytes the file does not have cannot be hashed.
    ASSERT_TRUE(digest.Reset());
    EXPECT_FALSE(digest.CatchUp(m_data.size() + 1));
}

}  // namespace
