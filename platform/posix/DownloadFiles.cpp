#include <fcntl.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "Platform.h"

namespace platform {

std::optional<std::uint64_t> FreeSpace(const std::string& folder)
{
    struct statvfs info
    {
    };
    if (statvfs(folder.c_str(), &info) != 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

int CreatePrivateFile(const std::string& folder, const std::string& nameTemplate, unsigned mode,
                      bool* unnamed, std::string* path)
{
    *unnamed = false;
    path->clear();
    int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0) {
        *unnamed = true;
        return fd;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return -1;
    // No unnamed files here: a new name that nobody can have prepared (O_EXCL, no links).
    std::string templ = nameTemplate + "XXXXXX";
    fd = mkostemp(templ.data(), O_CLOEXEC);
    if (fd >= 0)
        *path = std::move(templ);
    return fd;
}

bool LinkUnnamedFile(int fd, const std::string& path, bool* exists)
{
    int rc = linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH);
    if (rc != 0 && errno != EEXIST) {
        // AT_EMPTY_PATH needs a capability; the descriptor's /proc link does not.
        const std::string procPath = "/proc/self/fd/" + std::to_string(fd);
        rc = linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW);
    }
    *exists = rc != 0 && errno == EEXIST;
    return rc == 0;
}

bool SetFileMode(int fd, unsigned mode)
{
    return fchmod(fd, static_cast<mode_t>(mode)) == 0;
}

namespace {

// Calls `io` (pread or pwrite) until all `size` bytes at `offset` are done; false on an error or
// when the file ends first.
template <typename Io, typename Byte>
bool Whole(Io io, int fd, std::uint64_t offset, Byte* bytes, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = io(fd, bytes, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        offset += static_cast<std::uint64_t>(n);
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool WriteAt(int fd, std::uint64_t offset, const void* data, std::size_t size)
{
    return Whole(pwrite, fd, offset, static_cast<const char*>(data), size);
}

bool ReadAt(int fd, std::uint64_t offset, void* data, std::size_t size)
{
    return Whole(pread, fd, offset, static_cast<char*>(data), size);
}

bool TruncateFile(int fd, std::uint64_t size)
{
    return ftruncate(fd, static_cast<off_t>(size)) == 0;
}

std::optional<std::uint64_t> FileSize(int fd)
{
    struct stat info
    {
    };
    if (fstat(fd, &info) != 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

bool CloseFile(int fd)
{
    return close(fd) == 0;
}

bool RenameFile(const std::string& from, const std::string& to)
{
    return std::rename(from.c_str(), to.c_str()) == 0;
}

void RemoveFile(const std::string& path)
{
    unlink(path.c_str());
}

bool RandomBytes(void* data, std::size_t size)
{
    return getrandom(data, size, 0) == static_cast<ssize_t>(size);
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() &&
           strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

}  // namespace platform
