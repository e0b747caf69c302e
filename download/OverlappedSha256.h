// SHA-256 of a stream, computed on a thread of its own while the caller goes on receiving and
// writing: the bytes are copied into blocks that the hashing thread takes in order. The digest
// is OpenSSL's EVP SHA-256. No Qt.
#pragma once

#include <openssl/evp.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class OverlappedSha256
{
public:
    OverlappedSha256();
    ~OverlappedSha256();
    OverlappedSha256(const OverlappedSha256&) = delete;
    OverlappedSha256& operator=(const OverlappedSha256&) = delete;

    // Ready for a first digest once constructed.
    // Starts a new digest, dropping what was given so far. False when OpenSSL refuses.
    bool Reset();
    // Adds bytes; returns once they are copied (it waits only while every block is in use).
    void Update(const char* data, std::size_t size);
    // Waits for the hashing thread and returns the digest as 64 lower-case hex digits; no value
    // when OpenSSL failed. A Reset must come before the next Update.
    std::optional<std::string> Finish();

    static constexpr std::size_t kBlockSize = 1024 * 1024;
    static constexpr std::size_t kBlocks = 8;

private:
    struct DigestCleanup
    {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    using Block = std::vector<char>;

    void Hash();
    void Hand(Block block);  // to the hashing thread
    void Drain(std::unique_lock<std::mutex>& lock);

    std::unique_ptr<EVP_MD_CTX, DigestCleanup> m_pContext;  // used by the hashing thread
    Block m_current;                                        // the caller's block being filled

    std::mutex m_mutex;
    std::condition_variable m_cvWork;  // a block to hash, or the end
    std::condition_variable m_cvDone;  // a block hashed
    std::deque<Block> m_queue;         // full blocks, in order
    std::vector<Block> m_free;         // emptied blocks for reuse
    std::size_t m_nInUse = 0;          // blocks queued or being hashed
    bool m_bFailed = false;
    bool m_bStop = false;
    std::thread m_thread;
};
