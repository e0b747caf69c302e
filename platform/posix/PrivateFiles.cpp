#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/Platform.h"
#include "platform/posix/Ownership.h"

namespace platform {

namespace {

using posix::FolderProblem;
using posix::IsPrivate;

// A file we keep: a regular file itself (not a link), ours and closed to everybody else, and
// named nowhere else (a second link would let whoever made it see or change what we write).
bool IsKeptFile(const struct stat& info)
{
    return S_ISREG(info.st_mode) && IsPrivate(info) && info.st_nlink == 1;
}

std::string ErrorText(int error)
{
    return std::strerror(error);
}

// "/" + the path's components, one by one.
template <typename Visit>
bool ForEachComponent(const std::string& path, Visit visit)
{
    std::size_t at = 1;
    while (at < path.size()) {
        std::size_t slash = path.find('/', at);
        if (slash == std::string::npos)
            slash = path.size();
        if (slash > at && !visit(path.substr(at, slash - at), path.substr(0, slash)))
            return false;
        at = slash + 1;
    }
    return true;
}

}  // namespace

void MakeMissingFolders(const std::string& path)
{
    if (path.empty() || path[0] != '/')
        return;
    ForEachComponent(path, [](const std::string&, const std::string& prefix) {
        struct stat info
        {
        };
        if (stat(prefix.c_str(), &info) == 0)
            return true;
        const std::size_t slash = prefix.rfind('/');
        const std::string parent = slash == 0 ? std::string("/") : prefix.substr(0, slash);
        // Only inside a folder of our own: root must not leave a folder of its own in another
        // user's home, which that user could then neither use nor remove.
        if (stat(parent.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid())
            return false;
        return mkdir(prefix.c_str(), 0700) == 0 || errno == EEXIST;
    });
}

int OpenPrivateFolder(const std::string& path, std::string* why)
{
    const auto fail = [why](std::string text) {
        if (why)
            *why = std::move(text);
        return -1;
    };
    if (path.empty() || path[0] != '/')
        return fail("\"" + path + "\" is not an absolute path");
    MakeMissingFolders(path);
    // Links above the folder are the user's own arrangement and are resolved once (as far as
    // the folders exist: a missing one is reported by the walk, after the folders above it were
    // judged); the folder itself must not be one.
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    if (trimmed == "/")
        return fail("/ cannot hold what is kept");
    std::string existing = trimmed.substr(0, trimmed.rfind('/'));
    std::string rest = trimmed.substr(existing.size());
    char resolved[PATH_MAX];
    while (!realpath(existing.empty() ? "/" : existing.c_str(), resolved)) {
        const std::size_t slash = existing.rfind('/');
        rest = existing.substr(slash) + rest;
        existing.resize(slash);
    }
    const std::string canonical =
        (std::string(resolved) == "/" ? std::string() : std::string(resolved)) + rest;

    // Down from "/" by descriptors: what is checked is what is opened next, whatever happens
    // to the names meanwhile, and a link put in place of a folder is not followed.
    int folder = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return fail("cannot open /: " + ErrorText(errno));
    std::string problem;
    const auto checked = [&folder, &problem](const std::string& shown) {
        struct stat info
        {
        };
        if (fstat(folder, &info) != 0)
            problem = "cannot examine " + shown + ": " + ErrorText(errno);
        else
            problem = FolderProblem(info, shown);
        return problem.empty();
    };
    bool ok = checked("/") &&
              ForEachComponent(canonical, [&](const std::string& name, const std::string& shown) {
                  const int next =
                      openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                  if (next < 0) {
                      problem = "cannot open " + shown + ": " + ErrorText(errno);
                      return false;
                  }
                  close(folder);
                  folder = next;
                  return checked(shown);
              });
    if (ok) {
        struct stat info
        {
        };
        ok = fstat(folder, &info) == 0 && info.st_uid == geteuid() && IsPrivate(info);
        if (!ok)
            problem = canonical + " is not private to this user";
    }
    if (!ok) {
        close(folder);
        return fail(problem);
    }
    return folder;
}

std::optional<PrivateFileInfo> InspectPrivateFile(int folder, const std::string& name)
{
    struct stat info
    {
    };
    if (fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !IsKeptFile(info))
        return std::nullopt;
    return PrivateFileInfo{static_cast<std::uint64_t>(info.st_size),
                           static_cast<std::int64_t>(info.st_mtime)};
}

std::optional<std::string> ReadPrivateFile(int folder, const std::string& name,
                                           std::size_t maxBytes)
{
    const int fd =
        openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    struct stat info
    {
    };
    std::optional<std::string> contents;
    if (fstat(fd, &info) == 0 && IsKeptFile(info) &&
        static_cast<std::uint64_t>(info.st_size) <= maxBytes) {
        std::string text(static_cast<std::size_t>(info.st_size), '\0');
        if (ReadAt(fd, 0, text.data(), text.size()))
            contents = std::move(text);
    }
    close(fd);
    return contents;
}

bool ReplacePrivateFile(int folder, const std::string& name, const std::string& contents)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string temporary = name + "." + RandomName(6);
        const int fd = openat(folder, temporary.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        bool ok = fchmod(fd, 0600) == 0 && WriteAt(fd, 0, contents.data(), contents.size());
        ok = close(fd) == 0 && ok;
        if (ok && renameat(folder, temporary.c_str(), folder, name.c_str()) == 0)
            return true;
        unlinkat(folder, temporary.c_str(), 0);
        return false;
    }
    return false;
}

bool RemoveEntry(int folder, const std::string& name)
{
    return unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT;
}

std::int64_t NowSeconds()
{
    return static_cast<std::int64_t>(std::time(nullptr));
}

int OpenPrivateFile(int folder, const std::string& name)
{
    const int fd = openat(folder, name.c_str(),
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0)
        return -1;
    struct stat info
    {
    };
    if (fstat(fd, &info) != 0 || !IsKeptFile(info)) {
        close(fd);
        return -1;
    }
    return fd;
}

bool LockFolder(int folder)
{
    return flock(folder, LOCK_EX | LOCK_NB) == 0;
}

}  // namespace platform
