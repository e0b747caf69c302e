#include "InOrderDigest.h"

#include "CInstallerFile.h"

InOrderDigest::InOrderDigest(const CInstallerFile& file) : m_file(file) {}

bool InOrderDigest::Reset()
{
    m_nHashed = 0;
    return m_digest.Reset();
}

void InOrderDigest::Written(std::uint64_t offset, const char* data, std::size_t size)
{
    // Bytes that would wait for the hashing thread are left to be read back with the prefix:
    // the caller is receiving for other ranges too.
    if (offset != m_nHashed || size == 0 || !m_digest.TakesAtOnce(size))
        return;
    m_digest.Update(data, size);
    m_nHashed += size;
}

bool InOrderDigest::CatchUp(std::uint64_t prefix, bool wait)
{
    if (m_nHashed < prefix) {
        const CInstallerFile& file = m_file;
        m_digest.UpdateFrom([&file](std::uint64_t offset, char* data,
                                    std::size_t size) { return file.ReadAt(offset, data, size); },
                            m_nHashed, prefix - m_nHashed);
        m_nHashed = prefix;
    }
    return !wait || m_digest.Flush();
}
