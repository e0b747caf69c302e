#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/Platform.h"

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

int OpenOwnFolder(const std::string& folder, std::string* why)
{
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        if (why)
            *why = "cannot open " + folder + ": " + std::strerror(errno);
        return -1;
    }
    struct stat info
    {
    };
    if (fstat(fd, &info) != 0 || info.st_uid != geteuid() ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        if (why)
            *why = folder + " is not a folder of this user's that only this user may write";
        close(fd);
        return -1;
    }
    return fd;
}

int CreatePrivateFile(int folder, const std::string& prefix, unsigned mode, bool* unnamed,
                      std::string* name)
{
    *unnamed = false;
    name->clear();
    int fd = openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0) {
        *unnamed = true;
        return fd;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return -1;
    // No unnamed files here: a new name that nobody can have prepared (O_EXCL, no links).
    for (int attempt = 0; attempt < 64; ++attempt) {
        std::string candidate = prefix + RandomName(6);
        fd = openat(folder, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(mode));
        if (fd >= 0) {
            *name = std::move(candidate);
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

bool LinkUnnamedFile(int fd, int folder, const std::string& name, bool* exists)
{
    int rc = linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH);
    if (rc != 0 && errno != EEXIST) {
        // AT_EMPTY_PATH needs a capability; the descriptor's /proc link does not.
        const std::string procPath = "/proc/self/fd/" + std::to_string(fd);
        rc = linkat(AT_FDCWD, procPath.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW);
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

int RenameEntry(int fromFolder, const std::string& from, int toFolder, const std::string& to)
{
    return renameat(fromFolder, from.c_str(), toFolder, to.c_str()) == 0 ? 0 : errno;
}

namespace {

FileFacts FactsFrom(const struct stat& info)
{
    FileFacts facts;
    facts.device = static_cast<std::uint64_t>(info.st_dev);
    facts.inode = static_cast<std::uint64_t>(info.st_ino);
    facts.size = static_cast<std::uint64_t>(info.st_size);
    facts.links = static_cast<std::uint64_t>(info.st_nlink);
    facts.mode = static_cast<unsigned>(info.st_mode & 07777);
    facts.regular = S_ISREG(info.st_mode);
    facts.ours = info.st_uid == geteuid();
    return facts;
}

}  // namespace

std::optional<FileFacts> FactsOf(int fd)
{
    struct stat info
    {
    };
    if (fstat(fd, &info) != 0)
        return std::nullopt;
    return FactsFrom(info);
}

std::optional<FileFacts> FactsAt(int folder, const std::string& name)
{
    struct stat info
    {
    };
    if (fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return FactsFrom(info);
}

bool SameFileSystem(int a, int b)
{
    struct stat first
    {
    };
    struct stat second
    {
    };
    return fstat(a, &first) == 0 && fstat(b, &second) == 0 && first.st_dev == second.st_dev;
}

std::string RandomName(std::size_t length)
{
    static constexpr char kChars[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string bytes(length, '\0');
    if (getrandom(bytes.data(), length, 0) != static_cast<ssize_t>(length)) {
        for (char& b : bytes)
            b = static_cast<char>(std::rand());
    }
    std::string name;
    for (char b : bytes)
        name += kChars[static_cast<unsigned char>(b) % (sizeof kChars - 1)];
    return name;
}

}  // namespace platform
