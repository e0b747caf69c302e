/*
 * Builds the installer in a private file in the target's own folder, so the target path only ever
 * receives a complete file. Open makes the file: an unnamed O_TMPFILE file, or else a fresh name
 * from mkostemp, which is kept in m_strTempPath. Write appends and Truncate starts the file over.
 * Commit gives an unnamed file a name, closes it and renames it onto the target. Discard, which
 * the destructor also calls, closes the descriptor and unlinks any private name.
 */
#include "CInstallerFile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr mode_t kInstallerMode = S_IRUSR | S_IWUSR | S_IXUSR;
constexpr std::size_t kSuffixLength = 12;

// "a.bin" gives ".", "/a.bin" gives "/", and "dir/a.bin" gives "dir".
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
    // With NAME_MAX 255 and a 12-character suffix, room is 241. A 300-byte name is cut to 241
    // bytes, and its two dots and the suffix make exactly 255.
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
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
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
    : m_strTargetPath(std::move(targetPath)), m_strFolder(FolderOf(m_strTargetPath))
{
}

CInstallerFile::~CInstallerFile()
{
    Discard();
}

bool CInstallerFile::Open()
{
    // A second Open on an open file fails, as does a target ending in '/', whose base name is
    // empty.
    if (m_nFd >= 0 || m_strTargetPath.empty() || BaseNameOf(m_strTargetPath).empty())
        return false;
    m_bFailed = false;
    m_nFd = open(m_strFolder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, kInstallerMode);
    // These errors mean the folder's file system or the kernel gives no unnamed files; any other
    // error fails Open.
    if (m_nFd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // No unnamed files here: a new name that nobody can have prepared (O_EXCL, no links).
        std::string templ = m_strFolder + "/" + PrivateName(m_strTargetPath, 6) + "XXXXXX";
        m_nFd = mkostemp(templ.data(), O_CLOEXEC);
        if (m_nFd >= 0)
            m_strTempPath = templ;
    }
    if (m_nFd < 0)
        return false;
    // The umask may have taken bits away; the installer must run for its owner only.
    if (fchmod(m_nFd, kInstallerMode) != 0) {
        Discard();
        return false;
    }
    return true;
}

bool CInstallerFile::Write(const char* data, std::size_t size)
{
    if (m_nFd < 0 || m_bFailed)
        return false;
    // write may store fewer bytes than asked, so the loop goes on from where it stopped; an
    // interrupted call is retried. Any other failure sets m_bFailed, which blocks every later
    // Write and Commit until Truncate or Open clears it.
    while (size > 0) {
        const ssize_t n = write(m_nFd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            m_bFailed = true;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool CInstallerFile::LinkUnnamedFile()
{
    // An unnamed file gets a random name first; rename then replaces the target atomically.
    const std::string procPath = "/proc/self/fd/" + std::to_string(m_nFd);
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name =
            m_strFolder + "/" + PrivateName(m_strTargetPath, kSuffixLength) + RandomSuffix();
        // If linking the descriptor itself is refused, its /proc path links the same open file. A
        // name that is already taken skips this and draws a new one, up to 16 times.
        int rc = linkat(m_nFd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
        if (rc != 0 && errno != EEXIST)
            rc = linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
        if (rc == 0) {
            m_strTempPath = std::move(name);
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

bool CInstallerFile::Commit()
{
    if (m_nFd < 0 || m_bFailed)
        return false;
    if (m_strTempPath.empty() && !LinkUnnamedFile()) {
        Discard();
        return false;
    }
    const int fd = m_nFd;
    // The descriptor is cleared before close, so the Discard that follows a failed close does not
    // close it again.
    m_nFd = -1;
    if (close(fd) != 0) {
        Discard();
        return false;
    }
    // Both names are in the same folder, so rename replaces the target in one step.
    if (rename(m_strTempPath.c_str(), m_strTargetPath.c_str()) != 0) {
        Discard();
        return false;
    }
    m_strTempPath.clear();
    return true;
}

bool CInstallerFile::Truncate()
{
    if (m_nFd < 0)
        return false;
    // Both the length and the write position go back to 0, so the next Write starts at the file's
    // first byte.
    if (ftruncate(m_nFd, 0) != 0 || lseek(m_nFd, 0, SEEK_SET) != 0) {
        m_bFailed = true;
        return false;
    }
    m_bFailed = false;
    return true;
}

void CInstallerFile::Discard()
{
    if (m_nFd >= 0) {
        close(m_nFd);
        m_nFd = -1;
    }
    if (!m_strTempPath.empty()) {
        unlink(m_strTempPath.c_str());
        m_strTempPath.clear();
    }
}
