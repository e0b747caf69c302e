#include "OverlappedSha256.h"

#include <algorithm>

#include "LowerHex.h"

OverlappedSha256::OverlappedSha256() : m_pContext(EVP_MD_CTX_new())
{
    m_bFailed = !m_pContext || EVP_DigestInit_ex(m_pContext.get(), EVP_sha256(), nullptr) != 1;
    m_current.reserve(kBlockSize);
    m_thread = std::thread([this] { Hash(); });
}

OverlappedSha256::~OverlappedSha256()
{
    {
        std::lock_guard lock(m_mutex);
        m_bStop = true;
    }
    m_cvWork.notify_all();
    m_thread.join();
}

bool OverlappedSha256::Reset()
{
    std::unique_lock lock(m_mutex);
    Drain(lock);
    m_current.clear();
    m_bFailed = !m_pContext || EVP_DigestInit_ex(m_pContext.get(), EVP_sha256(), nullptr) != 1;
    return !m_bFailed;
}

void OverlappedSha256::Update(const char* data, std::size_t size)
{
    while (size > 0) {
        const std::size_t n = std::min(size, kBlockSize - m_current.size());
        m_current.insert(m_current.end(), data, data + n);
        data += n;
        size -= n;
        if (m_current.size() == kBlockSize)
            Hand(std::move(m_current));
    }
}

std::optional<std::string> OverlappedSha256::Finish()
{
    if (!m_current.empty())
        Hand(std::move(m_current));
    std::unique_lock lock(m_mutex);
    Drain(lock);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (m_bFailed || EVP_DigestFinal_ex(m_pContext.get(), digest, &length) != 1)
        return std::nullopt;
    return LowerHex(digest, length);
}

void OverlappedSha256::Hand(Block block)
{
    std::unique_lock lock(m_mutex);
    m_cvDone.wait(lock, [this] { return m_nInUse < kBlocks; });
    ++m_nInUse;
    m_queue.push_back(std::move(block));
    // The next block comes from the emptied ones, so the memory stays at kBlocks blocks.
    if (!m_free.empty()) {
        m_current = std::move(m_free.back());
        m_free.pop_back();
    }
    m_current.clear();
    m_current.reserve(kBlockSize);
    lock.unlock();
    m_cvWork.notify_one();
}

void OverlappedSha256::Drain(std::unique_lock<std::mutex>& lock)
{
    m_cvDone.wait(lock, [this] { return m_nInUse == 0; });
}

void OverlappedSha256::Hash()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_cvWork.wait(lock, [this] { return m_bStop || !m_queue.empty(); });
        if (m_queue.empty())
            return;  // stopping, nothing left
        Block block = std::move(m_queue.front());
        m_queue.pop_front();
        const bool failed = m_bFailed;
        lock.unlock();
        // The context is only touched here and, while nothing is in use, by Reset and Finish.
        const bool ok =
            failed || EVP_DigestUpdate(m_pContext.get(), block.data(), block.size()) == 1;
        lock.lock();
        if (!ok)
            m_bFailed = true;
        m_free.push_back(std::move(block));
        --m_nInUse;
        m_cvDone.notify_all();
    }
}
