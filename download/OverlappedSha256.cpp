#include "download/OverlappedSha256.h"

#include <algorithm>

#include "base/Hex.h"

namespace download {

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
    m_bReadFailed = false;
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

void OverlappedSha256::UpdateFrom(Reader read, std::uint64_t offset, std::uint64_t size)
{
    if (size == 0)
        return;
    if (!m_current.empty())
        // The bytes before these. Not waiting costs at most one block more: the caller's next
        // one stays empty while more than kBlocks are in use (TakesAtOnce says no).
        Hand(std::move(m_current), false);
    {
        std::lock_guard lock(m_mutex);
        ++m_nPending;
        m_queue.push_back(Item{{}, std::move(read), offset, size});
    }
    m_cvWork.notify_one();
}

bool OverlappedSha256::TakesAtOnce(std::size_t size)
{
    // A block is handed over each time the caller's one fills; each needs a free one.
    const std::size_t hands = (m_current.size() + size) / kBlockSize;
    std::lock_guard lock(m_mutex);
    return m_nInUse + hands <= kBlocks;
}

bool OverlappedSha256::Flush()
{
    if (!m_current.empty())
        Hand(std::move(m_current));
    std::unique_lock lock(m_mutex);
    Drain(lock);
    return !m_bReadFailed;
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
    return base::LowerHex(digest, length);
}

void OverlappedSha256::Hand(Block block, bool wait)
{
    std::unique_lock lock(m_mutex);
    if (wait)
        m_cvDone.wait(lock, [this] { return m_nInUse < kBlocks; });
    ++m_nInUse;
    ++m_nPending;
    m_queue.push_back(Item{std::move(block), {}, 0, 0});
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
    m_cvDone.wait(lock, [this] { return m_nPending == 0; });
}

void OverlappedSha256::Hash()
{
    Block buffer;  // for bytes a reader gives, allocated on first use
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_cvWork.wait(lock, [this] { return m_bStop || !m_queue.empty(); });
        if (m_bStop)
            return;  // abandoned: what is still queued does not matter
        Item item = std::move(m_queue.front());
        m_queue.pop_front();
        const bool failed = m_bFailed;
        lock.unlock();
        // The context is only touched here and, while nothing is pending, by Reset and Finish.
        bool readFailed = false;
        const bool ok = failed || HashItem(item, buffer, readFailed);
        lock.lock();
        if (!ok)
            m_bFailed = true;
        if (readFailed)
            m_bReadFailed = true;
        if (!item.read) {
            m_free.push_back(std::move(item.block));
            --m_nInUse;
        }
        --m_nPending;
        m_cvDone.notify_all();
    }
}

bool OverlappedSha256::HashItem(Item& item, Block& buffer, bool& readFailed)
{
    if (!item.read)
        return EVP_DigestUpdate(m_pContext.get(), item.block.data(), item.block.size()) == 1;
    if (buffer.empty())
        buffer.resize(kBlockSize);
    for (std::uint64_t done = 0; done < item.size && !m_bStop;) {
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSize, item.size - done));
        if (!item.read(item.offset + done, buffer.data(), n)) {
            readFailed = true;
            return false;
        }
        if (EVP_DigestUpdate(m_pContext.get(), buffer.data(), n) != 1)
            return false;
        done += n;
    }
    return true;
}

}  // namespace download
