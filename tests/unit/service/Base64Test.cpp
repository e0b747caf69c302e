/*
 * Checks that Base64EncodeDigest turns a 20-byte Sha1Digest into standard base64: against three
 * fixed encodings, then against OpenSSL's EVP_EncodeBlock for 2000 random digests. Twenty bytes
 * are six groups of three plus two left over, so every result is 28 characters ending in one '='.
 */
#include "service/Base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

#include "tests/unit/service/TestHex.h"

namespace {

TEST(Base64EncodeDigest, FixedDigests)
{
    struct Row
    {
        const char* name;
        Sha1Digest digest;
        const char* encoded;
    };
    Sha1Digest ones;
    ones.fill(0xFF);
    Sha1Digest counting;
    for (std::size_t i = 0; i < counting.size(); ++i) {
        counting[i] = static_cast<std::uint8_t>(i);
    }
    const Row rows[] = {
        {"zeros", Sha1Digest{}, "AAAAAAAAAAAAAAAAAAAAAAAAAAA="},
        {"all bits set, the last two alphabet characters", ones, "//////////////////////////8="},
        {"counting bytes", counting, "AAECAwQFBgcICQoLDA0ODxAREhM="},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Base64EncodeDigest(row.digest), row.encoded);
    }
}

TEST(Base64EncodeDigest, AgreesWithOpenSslOnRandomDigests)
{
    // A fixed seed makes every run test the same digests.
    std::mt19937 rng(4648);
    for (int round = 0; round < 2000; ++round) {
        const auto bytes = RandomBytes(rng, 20);
        Sha1Digest digest;
        std::copy(bytes.begin(), bytes.end(), digest.begin());
        // Room for the 28 characters and the terminating NUL that EVP_EncodeBlock writes.
        unsigned char expected[32] = {};
        const int length = EVP_EncodeBlock(expected, digest.data(), 20);
        ASSERT_EQ(length, 28);
        // On failure the digest is printed in hex.
        ASSERT_EQ(Base64EncodeDigest(digest), reinterpret_cast<const char*>(expected))
            << ToHex(digest.data(), 20);
    }
}

}  // namespace
