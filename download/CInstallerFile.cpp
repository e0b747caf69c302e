#include "CInstallerFile.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "Platform.h"

namespace {

constexpr unsigned kInstallerMode = 0700;  // read, write and run for its owner only
constexpr std::size_t kSuffixLength = 12;

std::string FolderOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "." + the target's name + "." + `suffixLength` characters, kept within NAME_MAX: a target
// whose own name is already near the limit lends the private name only its first bytes.
std::string PrivateName(const std::string& targetPath, std::size_t suffixLength)
{
    std::string base = BaseNameOf(targetPath);
    const std::size_t room = NAME_MAX - 2 - suffixLength;
    if (base.size() > room)
        base.resize(room);
    return "." + base + ".";
}

std::string RandomSuffix()
{
    static constexpr char kChars[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[kSuffixLength] = {};
    if (!platform::RandomBytes(bytes, sizeof bytes)) {
        for (auto& b : bytes)
            b = static_cast<unsigned char>(std::rand());
    }
    std::string suffix;
    for (unsigned char b : bytes)
        suffix += kChars[b % (sizeof kChars - 1)];
    return suffix;
}

}  // namespace

CInstallerFile::CInstallerFile(std::string targetPath)
    : m_strTargetPath(std::move(targetPath)),
      m_strTargetFolder(FolderOf(m_strTargetPath)),
      m_strFolder(m_strTargetFolder)
{
}

CInstallerFile::CInstallerFile(std::string targetPath, std::string keptPath)
    : m_strTargetPath(std::move(targetPath)),
      m_strTargetFolder(FolderOf(m_strTargetPath)),
      m_strKeptPath(std::move(keptPath)),
      m_strFolder(FolderOf(m_strKeptPath))
{
}

CInstallerFile::~CInstallerFile()
{
    Discard();
}

bool CInstallerFile::Open()
{
    if (m_nFd >= 0 || m_strTargetPath.empty() || BaseNameOf(m_strTargetPath).empty())
        return false;
    m_bFailed = false;
    m_nEnd = 0;
    if (Kept()) {
        m_nFd = platform::OpenPrivateFile(m_strKeptPath);
        return m_nFd >= 0;
    }
    bool unnamed = false;
    std::string path;
    m_nFd = platform::CreatePrivateFile(m_strFolder,
                                        m_strFolder + "/" + PrivateName(m_strTargetPath, 6),
                                        kInstallerMode, &unnamed, &path);
    if (m_nFd < 0)
        return false;
    m_strTempPath = std::move(path);
    // The umask may have taken bits away; the installer must run for its owner only.
    if (!platform::SetFileMode(m_nFd, kInstallerMode)) {
        Discard();
        return false;
    }
    return true;
}

bool CInstallerFile::Write(const char* data, std::size_t size)
{
    if (!WriteAt(m_nEnd, data, size))
        return false;
    m_nEnd += size;
    return true;
}

bool CInstallerFile::WriteAt(std::uint64_t offset, const char* data, std::size_t size)
{
    if (m_nFd < 0 || m_bFailed)
        return false;
    if (!platform::WriteAt(m_nFd, offset, data, size)) {
        m_bFailed = true;
        return false;
    }
    return true;
}

bool CInstallerFile::ReadAt(std::uint64_t offset, char* data, std::size_t size) const
{
    return m_nFd >= 0 && platform::ReadAt(m_nFd, offset, data, size);
}

std::uint64_t CInstallerFile::Size() const
{
    return m_nFd >= 0 ? platform::FileSize(m_nFd).value_or(0) : 0;
}

bool CInstallerFile::LinkUnnamedFile()
{
    // An unnamed file gets a random name first; rename then replaces the target atomically.
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name =
            m_strFolder + "/" + PrivateName(m_strTargetPath, kSuffixLength) + RandomSuffix();
        bool exists = false;
        if (platform::LinkUnnamedFile(m_nFd, name, &exists)) {
            m_strTempPath = std::move(name);
            return true;
        }
        if (!exists)
            return false;
    }
    return false;
}

bool CInstallerFile::Commit()
{
    if (m_nFd < 0 || m_bFailed)
        return false;
    if (Kept())
        return CommitKept();
    if (m_strTempPath.empty() && !LinkUnnamedFile()) {
        Discard();
        return false;
    }
    const int fd = m_nFd;
    m_nFd = -1;
    if (!platform::CloseFile(fd)) {
        Discard();
        return false;
    }
    if (!platform::RenameFile(m_strTempPath, m_strTargetPath)) {
        Discard();
        return false;
    }
    m_strTempPath.clear();
    return true;
}

// The kept file leaves the private cache for the target's folder, runnable by its owner. What
// fails leaves the kept file as it was, for a later run.
bool CInstallerFile::CommitKept()
{
    if (platform::SameFileSystem(m_strFolder, m_strTargetFolder)) {
        if (!platform::SetFileMode(m_nFd, kInstallerMode))
            return false;
        const int fd = m_nFd;
        m_nFd = -1;
        return platform::CloseFile(fd) && platform::RenameFile(m_strKeptPath, m_strTargetPath);
    }
    const auto size = platform::FileSize(m_nFd);
    CInstallerFile copy(m_strTargetPath);
    if (!size || !copy.Open())
        return false;
    std::string block(std::min<std::uint64_t>(*size, 1024 * 1024), '\0');
    for (std::uint64_t at = 0; at < *size;) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), *size - at));
        if (!ReadAt(at, block.data(), n) || !copy.Write(block.data(), n))
            return false;
        at += n;
    }
    if (!copy.Commit())
        return false;
    Discard();
    return true;
}

bool CInstallerFile::Truncate()
{
    if (m_nFd < 0)
        return false;
    m_nEnd = 0;
    if (!platform::TruncateFile(m_nFd, 0)) {
        m_bFailed = true;
        return false;
    }
    m_bFailed = false;
    return true;
}

void CInstallerFile::Discard()
{
    if (m_nFd >= 0) {
        platform::CloseFile(m_nFd);
        m_nFd = -1;
    }
    if (Kept())
        return;  // the store decides what becomes of it
    if (!m_strTempPath.empty()) {
        platform::RemoveFile(m_strTempPath);
        m_strTempPath.clear();
    }
}
