#include "download/DownloadKeeper.h"

#include "platform/Platform.h"

namespace download {

DownloadKeeper::DownloadKeeper(const std::string& folder, const Payload& payload,
                               std::chrono::milliseconds every)
    : m_store(folder), m_every(every)
{
    if (folder.empty() || !payload.size || !payload.sha256)
        return;
    if (!m_store.Open()) {
        m_strRefusal = m_store.Refusal();
        return;
    }
    m_bActive = true;
    m_noted.url = payload.url;
    m_noted.size = *payload.size;
    m_noted.sha256 = *payload.sha256;
    m_found = m_store.Find(m_noted.sha256, m_noted.size, platform::NowSeconds());
    if (m_found && m_found->ranges.empty())
        m_found.reset();
    if (m_found) {
        m_noted.validator = m_found->validator;
        m_noted.ranges = m_found->ranges;
    }
    m_lastSave = std::chrono::steady_clock::now();
}

void DownloadKeeper::Note(const std::string& validator, std::vector<ByteRange> ranges)
{
    if (!m_bActive)
        return;
    m_noted.ranges = std::move(ranges);
    Noted(validator);
}

void DownloadKeeper::NotePrefix(const std::string& validator, std::uint64_t end)
{
    if (!m_bActive)
        return;
    m_noted.ranges.assign(1, ByteRange{0, end});  // in place: called for every few bytes
    Noted(validator);
}

void DownloadKeeper::Noted(const std::string& validator)
{
    m_noted.validator = validator;
    const auto now = std::chrono::steady_clock::now();
    if (now - m_lastSave < m_every)
        return;
    m_lastSave = now;
    Save();
}

void DownloadKeeper::Restarted()
{
    if (!m_bActive)
        return;
    m_found.reset();
    m_noted.validator.clear();
    m_noted.ranges.clear();
    // The file itself stays: it is open and about to be written again.
    m_store.ForgetRecord();
}

void DownloadKeeper::Finish(bool complete)
{
    if (!m_bActive)
        return;
    if (complete || !Save())
        m_store.Discard();
}

void DownloadKeeper::Drop()
{
    if (!m_bActive)
        return;
    m_store.Discard();
    m_bActive = false;
    m_found.reset();
}

// Written only when worth going on from; a record that would not be is removed instead, so that
// no record ever names bytes the file may no longer hold.
bool DownloadKeeper::Save()
{
    if (m_noted.validator.empty() || KeptBytes(m_noted.ranges) < KeptDownloadStore::kSmallestKept) {
        m_store.ForgetRecord();
        return false;
    }
    return m_store.Save(m_noted);
}

}  // namespace download
