/*
 * Writes a downloaded installer into a private file in the target's folder, then gives it the
 * target's name by renaming relative to the folder's descriptor. Open opens the folder and creates
 * an unnamed or hidden file, or opens the kept one. Write and WriteAt fill it, and after a write
 * error they refuse until Truncate. Commit checks the size, names an unnamed file, renames it,
 * then proves the entry at the target's name is the open file before closing it. A kept file is
 * renamed out of its store, or copied and hashed again when the store lies on another mount.
 */
#include "download/CInstallerFile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "download/InOrderDigest.h"
#include "platform/Platform.h"

namespace download {

namespace {

constexpr unsigned kInstallerMode = 0700;  // read, write and run for its owner only
// This is the length of the random tail LinkUnnamedFile appends, and the room PrivateName keeps
// for it.
constexpr std::size_t kSuffixLength = 12;
constexpr std::size_t kBlock = 1024 * 1024;

std::string FolderOf(const std::string& path)
{
    // "setup.run" gives ".", "/setup.run" gives "/", and "/home/u/setup.run" gives "/home/u".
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
    // A path ending in '/' gives an empty name, which Open refuses.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "." + the target's name + "." + `suffixLength` characters, kept within NAME_MAX: a target
// whose own name is already near the limit lends the private name only its first bytes.
std::string PrivateName(const std::string& targetName, std::size_t suffixLength)
{
    std::string base = targetName;
    // Where NAME_MAX is 255 and the suffix is 12, room is 241. A 250-byte name is cut to 241, and
    // "." + 241 + "." + 12 makes 255.
    const std::size_t room = NAME_MAX - 2 - suffixLength;
    if (base.size() > room)
        base.resize(room);
    return "." + base + ".";
}

// False, saying why.
bool Failed(std::string* why, std::string text)
{
    if (why)
        *why = std::move(text);
    return false;
}

}  // namespace

CInstallerFile::CInstallerFile(std::string targetPath)
    : m_strTargetPath(std::move(targetPath)),
      m_strTargetFolder(FolderOf(m_strTargetPath)),
      m_strTargetName(BaseNameOf(m_strTargetPath)),
      m_strFolder(m_strTargetFolder)
{
}

CInstallerFile::CInstallerFile(std::string targetPath, KeptFileAt kept)
    : m_strTargetPath(std::move(targetPath)),
      m_strTargetFolder(FolderOf(m_strTargetPath)),
      m_strTargetName(BaseNameOf(m_strTargetPath)),
      m_kept(std::move(kept)),
      m_strFolder(m_kept.folderPath)
{
}

CInstallerFile::~CInstallerFile()
{
    Discard();
    CloseTargetFolder();
}

void CInstallerFile::CloseTargetFolder()
{
    if (m_nTargetFolder >= 0) {
        platform::CloseFile(m_nTargetFolder);
        m_nTargetFolder = -1;
    }
}

bool CInstallerFile::Open()
{
    // This refuses a second Open while a file is open, and a path without a file name.
    if (m_nFd >= 0 || m_strTargetPath.empty() || m_strTargetName.empty())
        return false;
    // Each Open starts clean: the failed state and the append position are reset, and a descriptor
    // from an earlier Open is closed.
    m_bFailed = false;
    m_nEnd = 0;
    CloseTargetFolder();
    // Every later lookup, rename and removal is made relative to this descriptor, not to the path.
    m_nTargetFolder = platform::OpenOwnFolder(m_strTargetFolder, nullptr);
    if (m_nTargetFolder < 0)
        return false;
    if (Kept()) {
        m_nFd = platform::OpenPrivateFile(m_kept.folder, m_kept.name);
        return m_nFd >= 0;
    }
    bool unnamed = false;
    std::string name;
    // When the file system gives an unnamed file, `name` stays empty, and the empty m_strTempName
    // tells Commit to name it.
    m_nFd = platform::CreatePrivateFile(m_nTargetFolder, PrivateName(m_strTargetName, 6),
                                        kInstallerMode, &unnamed, &name);
    if (m_nFd < 0)
        return false;
    m_strTempName = std::move(name);
    // The umask may have taken bits away; the installer must run for its owner only.
    if (!platform::SetFileMode(m_nFd, kInstallerMode)) {
        // Discard removes the just-created entry, so a failed Open leaves nothing in the folder.
        Discard();
        return false;
    }
    return true;
}

bool CInstallerFile::Write(const char* data, std::size_t size)
{
    if (!WriteAt(m_nEnd, data, size))
        return false;
    // m_nEnd advances only on success; a failed write leaves it where it was.
    m_nEnd += size;
    return true;
}

bool CInstallerFile::WriteAt(std::uint64_t offset, const char* data, std::size_t size)
{
    if (m_nFd < 0 || m_bFailed)
        return false;
    if (!platform::WriteAt(m_nFd, offset, data, size)) {
        // This keeps the failing call's errno for WriteError.
        m_nWriteError = errno;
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

bool CInstallerFile::CommitCopies() const
{
    // Only a kept file can need a copy, and only once the target's folder is open.
    return Kept() && m_nTargetFolder >= 0 &&
           !platform::SameFileSystem(m_kept.folder, m_nTargetFolder);
}

bool CInstallerFile::LinkUnnamedFile()
{
    // An unnamed file gets a random name first; rename then replaces the target atomically.
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name =
            PrivateName(m_strTargetName, kSuffixLength) + platform::RandomName(kSuffixLength);
        bool exists = false;
        if (platform::LinkUnnamedFile(m_nFd, m_nTargetFolder, name, &exists)) {
            m_strTempName = std::move(name);
            return true;
        }
        if (!exists)
            return false;
    }
    return false;
}

bool CInstallerFile::Proven(const std::string& name, std::optional<std::uint64_t> size,
                            std::string* why)
{
    // This compares the open descriptor with the entry found at `name`, so a file swapped in after
    // the rename is caught. The checks run in order, and the first one that fails is reported.
    const auto open = platform::FactsOf(m_nFd);
    const auto named = platform::FactsAt(m_nTargetFolder, name);
    std::string problem;
    if (!open || !named || !named->SameFile(*open))
        problem = "another file took its place";
    else if (!named->regular || !named->ours)
        problem = "it is not a regular file of this user's";
    else if (named->mode != kInstallerMode)
        problem = "its mode is not 0700";
    else if (named->links != 1)
        problem = "it has " + std::to_string(named->links) + " links";
    else if (size && named->size != *size)
        problem = "it holds " + std::to_string(named->size) + " bytes instead of " +
                  std::to_string(*size);
    if (problem.empty())
        return true;
    if (why)
        *why = m_strTargetPath + " is not the file that was checked: " + problem;
    return false;
}

bool CInstallerFile::Commit(std::optional<std::uint64_t> size,
                            const std::optional<std::string>& sha256, std::string* why)
{
    if (m_nFd < 0 || m_bFailed)
        return Failed(why, "cannot write the file in " + m_strFolder);
    if (Kept())
        return CommitKept(size, sha256, why);
    // What holds for it at its name must hold before it gets there too.
    if (const std::uint64_t held = Size(); size && held != *size) {
        Discard();
        return Failed(why, "the file holds " + std::to_string(held) + " bytes instead of " +
                               std::to_string(*size));
    }
    if (m_strTempName.empty() && !LinkUnnamedFile()) {
        Discard();
        return Failed(why, "cannot name the file in " + m_strTargetFolder);
    }
    if (const int error =
            platform::RenameEntry(m_nTargetFolder, m_strTempName, m_nTargetFolder, m_strTargetName);
        error != 0) {
        Discard();
        return Failed(why,
                      "cannot move the file to " + m_strTargetPath + ": " + std::strerror(error));
    }
    // The temporary name is cleared, so no later Discard removes whatever may now sit under it.
    m_strTempName.clear();
    if (!Proven(m_strTargetName, size, why)) {
        // The entry is removed by name while the descriptor is still open; Discard then only
        // closes it.
        platform::RemoveEntry(m_nTargetFolder, m_strTargetName);
        Discard();
        return false;
    }
    // m_nFd is cleared before the close, so the destructor's Discard never closes this descriptor
    // again, whatever CloseFile returns.
    const int fd = m_nFd;
    m_nFd = -1;
    if (!platform::CloseFile(fd)) {
        platform::RemoveEntry(m_nTargetFolder, m_strTargetName);
        return Failed(why, "cannot close " + m_strTargetPath);
    }
    return true;
}

// The kept file leaves the private cache for the target's folder, runnable by its owner. What
// fails leaves the kept file as it was, for a later run.
bool CInstallerFile::CommitKept(std::optional<std::uint64_t> size,
                                const std::optional<std::string>& sha256, std::string* why)
{
    // A kept file longer than the payload would run with its tail.
    const std::uint64_t held = Size();
    if (size && held != *size)
        return Failed(why, "the kept file holds " + std::to_string(held) + " bytes instead of " +
                               std::to_string(*size));
    if (!platform::SetFileMode(m_nFd, kInstallerMode))
        return Failed(why, "cannot make " + m_strFolder + "/" + m_kept.name + " runnable");
    // The move goes from the store's folder to the target's folder; EXDEV means they lie on
    // different mounts.
    const int error =
        platform::RenameEntry(m_kept.folder, m_kept.name, m_nTargetFolder, m_strTargetName);
    if (error == 0) {
        if (!Proven(m_strTargetName, size, why)) {
            platform::RemoveEntry(m_nTargetFolder, m_strTargetName);
            return false;
        }
        const int fd = m_nFd;
        m_nFd = -1;
        platform::CloseFile(fd);
        return true;
    }
    if (error != EXDEV)
        return Failed(
            why, "cannot move the kept file to " + m_strTargetPath + ": " + std::strerror(error));

    // Another mount (a file system of its own, or a bind mount of the same one): a copy, which
    // is new bytes, hashed again from the copy itself before it counts.
    CInstallerFile copy(m_strTargetPath);
    if (!copy.Open())
        return Failed(why, "cannot create the file in " + m_strTargetFolder);
    // When held is 0, the buffer is empty and the loop never runs, so an empty copy is committed.
    std::vector<char> block(static_cast<std::size_t>(std::min<std::uint64_t>(held, kBlock)));
    for (std::uint64_t at = 0; at < held;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), held - at));
        if (!ReadAt(at, block.data(), n) || !copy.Write(block.data(), n))
            return Failed(why, "cannot copy the kept file to " + m_strTargetFolder);
        at += n;
    }
    if (sha256) {
        // The bytes are hashed by reading them back from the copy, so the digest covers what will
        // sit at the target.
        InOrderDigest digest(copy);
        if (!digest.Reset() || !digest.CatchUp(held) || digest.Finish() != *sha256)
            return Failed(why, "the copy in " + m_strTargetFolder + " does not hold the payload");
    }
    // The copy's Commit checks for exactly `held` bytes without hashing again. Only after it
    // succeeds is the kept file's descriptor closed, and the store keeps the file itself.
    if (!copy.Commit(held, std::nullopt, why))
        return false;
    Discard();
    return true;
}

bool CInstallerFile::Truncate(std::uint64_t size)
{
    if (m_nFd < 0)
        return false;
    // Write resumes at the new end. A failed truncate marks the file failed, so nothing more is
    // written until a later Truncate succeeds.
    m_nEnd = size;
    if (!platform::TruncateFile(m_nFd, size)) {
        m_bFailed = true;
        return false;
    }
    // A successful truncate lifts an earlier write failure, while m_nWriteError keeps the last
    // error.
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
    if (!m_strTempName.empty() && m_nTargetFolder >= 0) {
        platform::RemoveEntry(m_nTargetFolder, m_strTempName);
        m_strTempName.clear();
    }
}

}  // namespace download
