#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "Platform.h"

namespace platform {

namespace {

bool IsPrivate(const struct stat& info)
{
    return info.st_uid == geteuid() && (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

}  // namespace

bool EnsurePrivateFolder(const std::string& folder)
{
    if (folder.empty())
        return false;
    MakeMissingFolders(folder);
    struct stat info
    {
    };
    return lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && IsPrivate(info);
}

std::optional<PrivateFileInfo> InspectPrivateFile(const std::string& path)
{
    struct stat info
    {
    };
    if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !IsPrivate(info))
        return std::nullopt;
    return PrivateFileInfo{static_cast<std::uint64_t>(info.st_size),
                           static_cast<std::int64_t>(info.st_mtime)};
}

std::optional<std::string> ReadPrivateFile(const std::string& path, std::size_t maxBytes)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct stat info
    {
    };
    std::optional<std::string> contents;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && IsPrivate(info) &&
        static_cast<std::uint64_t>(info.st_size) <= maxBytes) {
        std::string text(static_cast<std::size_t>(info.st_size), '\0');
        if (ReadAt(fd, 0, text.data(), text.size()))
            contents = std::move(text);
    }
    close(fd);
    return contents;
}

bool ReplacePrivateFile(const std::string& path, const std::string& contents)
{
    std::string temporary = path + ".XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok =
        fchmod(fd, S_IRUSR | S_IWUSR) == 0 && WriteAt(fd, 0, contents.data(), contents.size());
    ok = close(fd) == 0 && ok;
    if (ok && rename(temporary.c_str(), path.c_str()) == 0)
        return true;
    unlink(temporary.c_str());
    return false;
}

bool RemoveEntry(const std::string& path)
{
    return unlink(path.c_str()) == 0 || errno == ENOENT;
}

std::int64_t NowSeconds()
{
    return static_cast<std::int64_t>(std::time(nullptr));
}

int OpenPrivateFile(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                        S_IRUSR | S_IWUSR);
    if (fd < 0)
        return -1;
    struct stat info
    {
    };
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || !IsPrivate(info)) {
        close(fd);
        return -1;
    }
    return fd;
}

int LockFolder(const std::string& folder)
{
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool SameFileSystem(const std::string& a, const std::string& b)
{
    struct stat first
    {
    };
    struct stat second
    {
    };
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev;
}

}  // namespace platform
