// The downloaded installer on its way to its path. The bytes go into a new file of the target's
// folder that nobody else can open (unnamed where the file system allows it, else under a random
// name), owner-only and executable by its owner. Only Commit gives it the target's name, by
// rename, so whatever already sits at the path (a file, a planted link) is never followed or
// written through, and an unfinished download leaves nothing behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class CInstallerFile
{
public:
    explicit CInstallerFile(std::string targetPath);
    // A download kept for a later run: the bytes go into the private file `keptPath`, which Open
    // makes or opens as it is, which the destructor and Discard leave in place, and which Commit
    // moves to the target path (by rename on the same file system, else as a copy).
    CInstallerFile(std::string targetPath, std::string keptPath);
    ~CInstallerFile();  // discards what was not committed

    CInstallerFile(const CInstallerFile&) = delete;
    CInstallerFile& operator=(const CInstallerFile&) = delete;

    // Creates the private file; false when the folder cannot be written.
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
    // Closes the file and moves it to the target path; false (and nothing at the path changed)
    // when closing or moving fails.
    bool Commit();
    // Closes and removes the private file.
    void Discard();
    // Empties the open private file so that writing starts again at byte 0.
    bool Truncate();

    const std::string& TargetPath() const { return m_strTargetPath; }
    // Where the bytes are written, and where the installer goes.
    const std::string& Folder() const { return m_strFolder; }
    const std::string& TargetFolder() const { return m_strTargetFolder; }
    bool Kept() const { return !m_strKeptPath.empty(); }

private:
    bool LinkUnnamedFile();
    bool CommitKept();

    std::string m_strTargetPath;
    std::string m_strTargetFolder;
    std::string m_strKeptPath;
    std::string m_strFolder;
    std::string m_strTempPath;  // the private file's name; empty while it is unnamed
    int m_nFd = -1;
    std::uint64_t m_nEnd = 0;  // where Write appends
    bool m_bFailed = false;
};
