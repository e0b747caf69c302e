// The overlapped digest against OpenSSL's one-shot digest, for sizes around its block edges,
// for every way the caller may slice its writes, and with bytes its thread reads itself.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <random>
#include <string>

#include "download/OverlappedSha256.h"
#include "tests/support/Sha256Hex.h"

using namespace download;

namespace {

// `size` bytes of the same noise for the same seed.
std::string Noise(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string data(size, '\0');
    for (char& c : data)
        c = static_cast<char>(random());
    return data;
}

TEST(OverlappedSha256, MatchesTheOneShotDigest)
{
    constexpr std::size_t block = OverlappedSha256::kBlockSize;
    const std::string data = Noise(block * (OverlappedSha256::kBlocks + 3) + 5, 3);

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

TEST(OverlappedSha256, BytesFromAReaderKeepTheirTurnAndAFullQueueIsSaidSo)
{
    constexpr std::size_t block = OverlappedSha256::kBlockSize;
    const std::string data = Noise(block * (OverlappedSha256::kBlocks + 3) + 7, 5);

    OverlappedSha256 hasher;
    std::promise<void> entered, release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first = true;
    const std::size_t readFrom = 5, readSize = block + 2;
    hasher.Update(data.data(), readFrom);
    const auto reader = [&](std::uint64_t offset, char* out, std::size_t size) {
        if (first.exchange(false))
            entered.set_value();
        released.wait();
        std::memcpy(out, data.data() + offset, size);
        return true;
    };
    hasher.UpdateFrom(reader, readFrom, readSize);
    entered.get_future().wait();

    // The hashing thread is held in the reader: the blocks behind it fill, and the caller is
    // told before an Update would wait.
    std::size_t at = readFrom + readSize;
    for (std::size_t k = 0; k < OverlappedSha256::kBlocks; ++k, at += block) {
        ASSERT_TRUE(hasher.TakesAtOnce(block));
        hasher.Update(data.data() + at, block);
    }
    EXPECT_TRUE(hasher.TakesAtOnce(1)) << "a byte stays in the caller's block";
    EXPECT_FALSE(hasher.TakesAtOnce(block));
    // More bytes to read back go in after that byte without waiting for the thread.
    hasher.Update(data.data() + at, 1);
    auto queued = std::async(std::launch::async, [&] { hasher.UpdateFrom(reader, at + 1, block); });
    EXPECT_EQ(queued.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "UpdateFrom waited for the hashing thread";
    release.set_value();
    queued.wait();
    at += 1 + block;
    hasher.Update(data.data() + at, data.size() - at);
    EXPECT_TRUE(hasher.Flush());
    EXPECT_EQ(hasher.Finish(), Sha256Hex(data));

    // A reader that fails fails the digest.
    ASSERT_TRUE(hasher.Reset());
    hasher.UpdateFrom([](std::uint64_t, char*, std::size_t) { return false; }, 0, 10);
    EXPECT_FALSE(hasher.Flush());
    EXPECT_EQ(hasher.Finish(), std::nullopt);
    ASSERT_TRUE(hasher.Reset());
    EXPECT_TRUE(hasher.Flush()) << "a reset clears the failure";
}

}  // namespace
