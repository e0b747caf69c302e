#include "InOrderDigest.h"

#include <algorithm>

#include "CInstallerFile.h"

InOrderDigest::InOrderDigest(const CInstallerFile& file) : m_file(file) {}

bool InOrderDigest::Reset()
{
    m_nHashed = 0;
    return m_digest.Reset();
}

void InOrderDigest::Written(std::uint64_t offset, const char* data, std::size_t size)
{
    if (offset != m_nHashed || size == 0)
        return;
    m_digest.Update(data, size);
    m_nHashed += size;
}

bool InOrderDigest::CatchUp(std::uint64_t prefix)
{
    while (m_nHashed < prefix) {
        if (m_buffer.empty())
            m_buffer.resize(kReadBack);
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(kReadBack, prefix - m_nHashed));
        if (!m_file.ReadAt(m_nHashed, m_buffer.data(), n))
            return false;
        m_digest.Update(m_buffer.data(), n);
        m_nHashed += n;
    }
    return true;
}
