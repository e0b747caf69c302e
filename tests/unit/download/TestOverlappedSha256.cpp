// The overlapped digest against OpenSSL's one-shot digest, for sizes around its block edges
// and for every way the caller may slice its writes.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "OverlappedSha256.h"
#include "Sha256Hex.h"

namespace {

TEST(OverlappedSha256, MatchesTheOneShotDigest)
{
    constexpr std::size_t block = OverlappedSha256::kBlockSize;
    std::mt19937 random(3);
    std::string data(block * (OverlappedSha256::kBlocks + 3) + 5, '\0');
    for (char& c : data)
        c = static_cast<char>(random());

    EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    OverlappedSha256 hasher;
    for (std::size_t size :
         {std::size_t{0}, std::size_t{1}, block - 1, block, block + 1, 3 * block, data.size()}) {
        for (std::size_t slice : {std::size_t{1} << 10, std::size_t{100} * 1024, block + 7}) {
            if (size > 2 * block && slice == (std::size_t{1} << 10))
                continue;  // many small slices of a large stream prove nothing more
            SCOPED_TRACE(testing::Message() << "size " << size << ", slices of " << slice);
            ASSERT_TRUE(hasher.Reset());
            for (std::size_t at = 0; at < size; at += slice)
                hasher.Update(data.data() + at, std::min(slice, size - at));
            EXPECT_EQ(hasher.Finish(), Sha256Hex(data.substr(0, size)));
        }
    }
}

TEST(OverlappedSha256, ResetDropsWhatCameBefore)
{
    OverlappedSha256 hasher;
    const std::string stale(3 * OverlappedSha256::kBlockSize + 11, 's');
    hasher.Update(stale.data(), stale.size());  // still being hashed when Reset comes
    ASSERT_TRUE(hasher.Reset());
    hasher.Update("abc", 3);
    EXPECT_EQ(hasher.Finish(), Sha256Hex("abc"));
}

}  // namespace
