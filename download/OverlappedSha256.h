// SHA-256 of a stream, computed on a thread of its own while the caller goes on receiving and
// writing: the bytes are copied into blocks that the hashing thread takes in order, or, for bytes
// the caller no longer holds, read by that thread from where they are. The digest is OpenSSL's
// EVP SHA-256. No Qt.
#pragma once

#include <openssl/evp.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace download {

class OverlappedSha256
{
public:
    // Fills `size` bytes from `offset` of some source; false when it cannot.
    using Reader = std::function<bool(std::uint64_t offset, char* data, std::size_t size)>;

    OverlappedSha256();
    ~OverlappedSha256();
    OverlappedSha256(const OverlappedSha256&) = delete;
    OverlappedSha256& operator=(const OverlappedSha256&) = delete;

    // Ready for a first digest once constructed.
    // Starts a new digest, dropping what was given so far. False when OpenSSL refuses.
    bool Reset();
    // Adds bytes; returns once they are copied (it waits only while every block is in use).
    void Update(const char* data, std::size_t size);
    // Adds `size` bytes from `offset` of `read`'s source, after those given before: the hashing
    // thread reads them in their turn, a block at a time, so the caller neither copies nor waits.
    void UpdateFrom(Reader read, std::uint64_t offset, std::uint64_t size);
    // Whether Update takes `size` bytes now without waiting for the hashing thread.
    bool TakesAtOnce(std::size_t size);
    // Waits until everything given so far is hashed. False when a reader failed (the digest
    // has then failed too).
    bool Flush();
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
    // Bytes to hash: a block, or with a reader, the bytes it gives.
    struct Item
    {
        Block block;
        Reader read;
        std::uint64_t offset = 0;
        std::uint64_t size = 0;
    };

    void Hash();
    bool HashItem(Item& item, Block& buffer, bool& readFailed);
    // To the hashing thread; with `wait` false even when every block is in use.
    void Hand(Block block, bool wait = true);
    void Drain(std::unique_lock<std::mutex>& lock);

    std::unique_ptr<EVP_MD_CTX, DigestCleanup> m_pContext;  // used by the hashing thread
    Block m_current;                                        // the caller's block being filled

    std::mutex m_mutex;
    std::condition_variable m_cvWork;  // a block to hash, or the end
    std::condition_variable m_cvDone;  // a block hashed
    std::deque<Item> m_queue;          // in order
    std::vector<Block> m_free;         // emptied blocks for reuse
    std::size_t m_nInUse = 0;          // blocks queued or being hashed
    std::size_t m_nPending = 0;        // items queued or being hashed
    bool m_bFailed = false;
    bool m_bReadFailed = false;
    std::atomic<bool> m_bStop = false;  // the digest is abandoned: nothing more is hashed
    std::thread m_thread;
};

}  // namespace download
