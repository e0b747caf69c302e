#include "download/InOrderDigest.h"

#include "download/CInstallerFile.h"

namespace download {

InOrderDigest::InOrderDigest(const CInstallerFile& file) : m_file(file) {}

bool InOrderDigest::Reset()
{
    m_nHashed = 0;
    return m_digest.Reset();
}

bool InOrderDigest::CatchUp(std::uint64_t prefix, bool wait)
{
    // Small steps wait for a block's worth: one read a block keeps the queue short.
    if (m_nHashed < prefix && (wait || prefix - m_nHashed >= kReadBack)) {
        const CInstallerFile& file = m_file;
        m_digest.UpdateFrom([&file](std::uint64_t offset, char* data,
                                    std::size_t size) { return file.ReadAt(offset, data, size); },
                            m_nHashed, prefix - m_nHashed);
        m_nHashed = prefix;
    }
    return !wait || m_digest.Flush();
}

}  // namespace download
