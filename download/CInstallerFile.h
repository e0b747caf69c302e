// The downloaded installer on its way to its path. The bytes go into a new file of the target's
// folder that nobody else can open (unnamed where the file system allows it, else under a random
// name), owner-only and executable by its owner. Only Commit gives it the target's name, by
// rename within the folder's descriptor, so whatever already sits at the path (a file, a planted
// link) is never followed or written through, and an unfinished download leaves nothing behind.
// What Commit leaves at the path is the very file that was written and read back: this user's,
// mode 0700, one link, exactly the size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace download {

// A private file in an open private folder (the kept store's), named relative to its descriptor.
struct KeptFileAt
{
    int folder = -1;         // the store's descriptor; it outlives the CInstallerFile
    std::string folderPath;  // for messages and free space only
    std::string name;
};

class CInstallerFile
{
public:
    explicit CInstallerFile(std::string targetPath);
    // A download kept for a later run: the bytes go into the kept file, which Open opens as it
    // is (or makes), which the destructor and Discard leave in place, and which Commit moves to
    // the target path (by rename, else as a copy where the two folders lie on different mounts).
    CInstallerFile(std::string targetPath, KeptFileAt kept);
    ~CInstallerFile();  // discards what was not committed

    CInstallerFile(const CInstallerFile&) = delete;
    CInstallerFile& operator=(const CInstallerFile&) = delete;

    // Opens the target's folder, which must be this user's and written by nobody else, and
    // creates (or opens the kept) private file; false when either fails.
    bool Open();
    // Appends all `size` bytes after the last Write; false on any error (disk full, ...).
    bool Write(const char* data, std::size_t size);
    // Writes all `size` bytes at `offset`, wherever the file ends; false on any error. After a
    // failed write the file takes no more until Truncate.
    bool WriteAt(std::uint64_t offset, const char* data, std::size_t size);
    // Reads back exactly `size` bytes at `offset`; false when they are not all there.
    bool ReadAt(std::uint64_t offset, char* data, std::size_t size) const;
    // The file's length now; 0 when it is not open or cannot be examined.
    std::uint64_t Size() const;
    // Gives the file its target's name. The caller has checked the bytes it holds (their SHA-256
    // read back from this file, when one is expected). Checked here: before and after the move,
    // that the file at the target's name is this one, this user's, mode 0700, with one link and
    // `size` bytes when a size is given; a kept file copied to another mount is hashed again
    // from the copy against `sha256`. False, with `*why`, when anything fails: nothing is then
    // left at the target's name, and a kept file stays for a later run.
    bool Commit(std::optional<std::uint64_t> size = std::nullopt,
                const std::optional<std::string>& sha256 = std::nullopt,
                std::string* why = nullptr);
    // Closes and removes the private file.
    void Discard();
    // Cuts the open private file to `size` bytes (0: writing starts again at byte 0).
    bool Truncate(std::uint64_t size = 0);

    const std::string& TargetPath() const { return m_strTargetPath; }
    // Where the bytes are written, and where the installer goes.
    const std::string& Folder() const { return m_strFolder; }
    // The system's error number of the write that failed; 0 while none has.
    int WriteError() const { return m_nWriteError; }
    const std::string& TargetFolder() const { return m_strTargetFolder; }
    bool Kept() const { return m_kept.folder >= 0; }
    // Whether Commit has to copy the kept file to another file system.
    bool CommitCopies() const;

private:
    bool LinkUnnamedFile();
    bool CommitKept(std::optional<std::uint64_t> size, const std::optional<std::string>& sha256,
                    std::string* why);
    // The file at `name` of the target's folder is the open file, fit to run.
    bool Proven(const std::string& name, std::optional<std::uint64_t> size, std::string* why);
    void CloseTargetFolder();

    std::string m_strTargetPath;
    std::string m_strTargetFolder;
    std::string m_strTargetName;
    KeptFileAt m_kept;
    std::string m_strFolder;
    std::string m_strTempName;  // the private file's name in the target's folder; empty: unnamed
    int m_nTargetFolder = -1;
    int m_nFd = -1;
    std::uint64_t m_nEnd = 0;  // where Write appends
    bool m_bFailed = false;
    int m_nWriteError = 0;
};

}  // namespace download
