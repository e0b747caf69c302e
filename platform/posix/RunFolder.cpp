#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "platform/Platform.h"
#include "platform/posix/Ownership.h"

namespace platform {

namespace {

constexpr const char* kRunFolderTemplate = "vantora-XXXXXX";

std::string ErrorText(int error)
{
    return std::strerror(error);
}

// An absolute path from the environment; empty when unset, empty or relative (relative ones
// would move with the working directory and are not to be used, by the base directory rules).
std::string AbsoluteFromEnvironment(const char* name)
{
    const char* value = std::getenv(name);
    return value && value[0] == '/' ? std::string(value) : std::string();
}

// Why a folder made in `place` (canonical) would not be ours alone; empty when it would. Every
// folder from `place` up to "/" must belong to us or to root and must not let other users rename
// its entries: whoever may could swap our folder, and the installer in it, before it runs.
std::string SharingProblem(const std::string& place)
{
    std::string path = place;
    for (;;) {
        struct stat info
        {
        };
        if (lstat(path.c_str(), &info) != 0)
            return "cannot examine " + path + ": " + ErrorText(errno);
        if (std::string problem = posix::FolderProblem(info, path); !problem.empty())
            return problem;
        if (path == "/")
            return {};
        const std::size_t slash = path.rfind('/');
        path = slash == 0 ? std::string("/") : path.substr(0, slash);
    }
}

struct Place
{
    const char* what;  // for the messages
    std::string path;  // as configured; empty when not configured
    bool makeMissing;  // the cache folder is made when it does not exist yet
};

}  // namespace

namespace {

// The home folder: $HOME when it is absolute, else the password database's entry.
std::string HomeFolder()
{
    std::string home = AbsoluteFromEnvironment("HOME");
    if (home.empty()) {
        if (const passwd* entry = getpwuid(geteuid());
            entry && entry->pw_dir && entry->pw_dir[0] == '/')
            home = entry->pw_dir;
    }
    return home;
}

}  // namespace

std::optional<std::string> UserCacheFolder()
{
    if (std::string cache = AbsoluteFromEnvironment("XDG_CACHE_HOME"); !cache.empty())
        return cache;
    const std::string home = HomeFolder();
    if (home.empty())
        return std::nullopt;
    return home + "/.cache";
}

std::optional<std::string> UserStateFolder()
{
    if (std::string state = AbsoluteFromEnvironment("XDG_STATE_HOME"); !state.empty())
        return state;
    const std::string home = HomeFolder();
    if (home.empty())
        return std::nullopt;
    return home + "/.local/state";
}

bool AllowsPrograms(const std::string& folder)
{
    struct statvfs info
    {
    };
    return statvfs(folder.c_str(), &info) == 0 && (info.f_flag & ST_NOEXEC) == 0;
}

std::optional<std::string> MakeRunFolder()
{
    const Place places[] = {
        {"the temporary folder", TempFolder(), false},
        {"$XDG_RUNTIME_DIR", AbsoluteFromEnvironment("XDG_RUNTIME_DIR"), false},
        {"the cache folder", UserCacheFolder().value_or(std::string()), true},
    };
    std::vector<std::string> passedOver;
    for (const Place& place : places) {
        if (place.path.empty()) {
            passedOver.push_back(std::string(place.what) + ": not set to an absolute path");
            continue;
        }
        std::string shown = place.path;
        while (shown.size() > 1 && shown.back() == '/')
            shown.pop_back();
        const std::string named = std::string(place.what) + " " + shown;
        if (place.makeMissing)
            MakeMissingFolders(place.path);
        char resolved[PATH_MAX];
        if (!realpath(place.path.c_str(), resolved)) {
            passedOver.push_back(named + ": " + ErrorText(errno));
            continue;
        }
        const std::string canonical = resolved;
        if (std::string problem = SharingProblem(canonical); !problem.empty()) {
            passedOver.push_back(named + ": " + problem);
            continue;
        }
        if (!AllowsPrograms(canonical)) {
            passedOver.push_back(named + ": its file system is mounted noexec");
            continue;
        }
        std::string folder =
            (canonical == "/" ? std::string() : canonical) + "/" + kRunFolderTemplate;
        if (!mkdtemp(folder.data())) {
            passedOver.push_back(named + ": cannot make a folder in it: " + ErrorText(errno));
            continue;
        }
        // The usual case, the temporary folder taken, goes without a word.
        for (const std::string& line : passedOver)
            std::fprintf(stderr, "download folder: passed over %s\n", line.c_str());
        if (!passedOver.empty())
            std::fprintf(stderr, "download folder: using %s\n", folder.c_str());
        return folder + "/";
    }
    for (const std::string& line : passedOver)
        std::fprintf(stderr, "download folder: passed over %s\n", line.c_str());
    std::fprintf(stderr, "download folder: no place left to download into\n");
    return std::nullopt;
}

void RemoveRunFolder(const std::string& folder)
{
    if (folder.empty())
        return;
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

RunFolder RunFolder::Make()
{
    return RunFolder(MakeRunFolder().value_or(std::string()));
}

RunFolder& RunFolder::operator=(RunFolder&& other) noexcept
{
    if (this != &other) {
        Remove();
        m_path = other.Release();
    }
    return *this;
}

void RunFolder::Remove()
{
    RemoveRunFolder(Release());
}

std::string RunFolder::Release()
{
    return std::exchange(m_path, std::string());
}

}  // namespace platform
