// Sha1::Update with a length near 2^32 while bytes are already buffered: the smallest length
// at which "buffered + length" no longer fits in 32 bits. The input is a read-only private
// mapping of /dev/zero, so the 4 GiB cost address space, not memory.
#include "service/Sha1.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/unit/service/TestHex.h"

namespace {

TEST(Sha1, LengthThatWrapsThirtyTwoBitsWithBytesBuffered)
{
    const std::string head = "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijk";
    ASSERT_EQ(head.size(), 63u);
    const std::uint32_t length = 0xFFFFFFFFu - 62u;  // 2^32 - 63: 63 + length == 2^32

    const int fd = open("/dev/zero", O_RDONLY);
    ASSERT_GE(fd, 0);
    void* zeros = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    ASSERT_NE(zeros, MAP_FAILED);

    Sha1 sha;
    sha.Update(reinterpret_cast<const std::uint8_t*>(head.data()), 63);
    sha.Update(static_cast<const std::uint8_t*>(zeros), length);
    sha.Final();
    munmap(zeros, length);

    // { printf abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijk;
    //   head -c 4294967233 /dev/zero; } | sha1sum
    EXPECT_EQ(ToHex(sha.Digest().data(), 20), "38fec9e2be47069165f482589295d878c20f9bfe");
}

}  // namespace
