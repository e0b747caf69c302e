#include "platform/RunLog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/Platform.h"

namespace platform {

namespace {

constexpr std::string_view kPrefix = "run-";
constexpr std::string_view kSuffix = ".log";

// "2026-12-13T20:12:39.123Z": sorts as it happened.
std::string UtcTime(std::chrono::system_clock::time_point when, bool compact)
{
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[40];
    std::strftime(text, sizeof text, compact ? "%Y%m%dT%H%M%S" : "%Y-%m-%dT%H:%M:%S", &parts);
    char withMs[48];
    std::snprintf(withMs, sizeof withMs, "%s.%03dZ", text, static_cast<int>(ms % 1000));
    return withMs;
}

bool IsLogName(const std::string& name)
{
    return name.size() > kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) &&
           name.ends_with(kSuffix);
}

// Removes the oldest logs of the open `folder` until at most `keep` remain. The names carry the
// time they were made, so their order is their age.
void Prune(int folder, std::size_t keep)
{
    const int listed = dup(folder);
    if (listed < 0)
        return;
    DIR* dir = fdopendir(listed);
    if (!dir) {
        close(listed);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir)) {
        if (IsLogName(entry->d_name))
            names.emplace_back(entry->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (std::size_t k = 0; k + keep < names.size(); ++k)
        RemoveEntry(folder, names[k]);
}

// The password in every address with user information ("scheme://user:password@host").
void HidePasswords(std::string& text)
{
    std::size_t at = 0;
    while ((at = text.find("://", at)) != std::string::npos) {
        at += 3;
        const std::size_t end = text.find_first_of("/ \t\"'>;,", at);
        const std::size_t authorityEnd = end == std::string::npos ? text.size() : end;
        const std::size_t atSign = text.rfind('@', authorityEnd);
        if (atSign == std::string::npos || atSign < at)
            continue;
        const std::size_t colon = text.find(':', at);
        if (colon == std::string::npos || colon > atSign)
            continue;
        text.replace(colon + 1, atSign - colon - 1, "***");
        at = colon + 4;
    }
}

}  // namespace

std::optional<std::string> RunLog::DefaultFolder()
{
    const auto state = UserStateFolder();
    if (!state)
        return std::nullopt;
    return *state + "/vantora-online-installer";
}

std::unique_ptr<RunLog> RunLog::Open(const std::string& folder, std::size_t keep, std::string* why)
{
    const int dir = OpenPrivateFolder(folder, why);
    if (dir < 0)
        return nullptr;
    std::string name;
    int fd = -1;
    // A second run in the same millisecond differs by its process number; a clash otherwise
    // costs the next number, which still sorts after the name it clashed with.
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        name = std::string(kPrefix) + UtcTime(std::chrono::system_clock::now(), true) + "-" +
               std::to_string(getpid()) + "-" + std::to_string(attempt) + std::string(kSuffix);
        fd = openat(dir, name.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                    0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0 || fchmod(fd, 0600) != 0) {
        if (why)
            *why = "cannot make a log in " + folder + ": " + std::strerror(errno);
        if (fd >= 0) {
            close(fd);
            unlinkat(dir, name.c_str(), 0);
        }
        close(dir);
        return nullptr;
    }
    Prune(dir, std::max<std::size_t>(keep, 1));
    close(dir);
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return std::unique_ptr<RunLog>(new RunLog(fd, path + "/" + name));
}

RunLog* RunLog::Process()
{
    static const std::unique_ptr<RunLog> log = [] {
        std::string why = "no state folder is known ($XDG_STATE_HOME, $HOME)";
        std::unique_ptr<RunLog> opened;
        if (const auto folder = DefaultFolder())
            opened = Open(*folder, kKeptRuns, &why);
        if (!opened)
            std::fprintf(stderr, "vantora-online-installer: no run log: %s\n", why.c_str());
        return opened;
    }();
    return log.get();
}

void RunLog::Note(std::string_view topic, std::string_view text)
{
    if (RunLog* log = Process())
        log->Write(topic, text);
}

std::string RunLog::ProcessPath()
{
    const RunLog* log = Process();
    return log ? log->Path() : std::string();
}

RunLog::~RunLog()
{
    if (m_nFd >= 0)
        close(m_nFd);
}

std::string RunLog::Scrubbed(std::string_view text) const
{
    std::string line(text);
    std::replace(line.begin(), line.end(), '\n', ' ');
    std::replace(line.begin(), line.end(), '\r', ' ');
    {
        std::lock_guard lock(m_mutex);
        for (const std::string& secret : m_secrets) {
            for (std::size_t at = line.find(secret); at != std::string::npos;
                 at = line.find(secret, at + 3))
                line.replace(at, secret.size(), "***");
        }
    }
    HidePasswords(line);
    return line;
}

void RunLog::Write(std::string_view topic, std::string_view text)
{
    const std::string line = UtcTime(std::chrono::system_clock::now(), false) + " " +
                             std::string(topic) + ": " + Scrubbed(text) + "\n";
    std::lock_guard lock(m_mutex);
    // One write per line on a file opened for appending: lines of two threads never mix.
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(m_nFd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;  // a log that cannot be written must not stop the installation
        done += static_cast<std::size_t>(n);
    }
}

void RunLog::Forget(std::string secret)
{
    if (secret.empty())
        return;
    std::lock_guard lock(m_mutex);
    m_secrets.push_back(std::move(secret));
}

}  // namespace platform
