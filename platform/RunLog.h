// One run's log: a file of its own per run in the user's state folder, so that a failure can be
// explained once the window is gone (a program started from a file manager has no terminal, and
// its standard error is lost). No Qt; any thread may write.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class RunLog
{
public:
    // How many runs' logs are kept, this one included.
    static constexpr std::size_t kKeptRuns = 5;

    // <the user's state folder>/vantora-online-installer; no value when no state folder is known.
    static std::optional<std::string> DefaultFolder();

    // A new log for this run in `folder` (absolute; made with mode 0700 where missing, and
    // accepted only when it is private as OpenPrivateFolder judges), a file of mode 0600 named
    // after the time and the process. The oldest logs there go, so that at most `keep` remain.
    // nullptr, with `*why`, when no log can be made.
    static std::unique_ptr<RunLog> Open(const std::string& folder, std::size_t keep,
                                        std::string* why);

    // The process's log, opened in DefaultFolder() on its first use; nullptr when it cannot be
    // (standard error then says why, once).
    static RunLog* Process();
    // Writes to the process's log, when it has one.
    static void Note(std::string_view topic, std::string_view text);
    // The process's log's path; empty when it has none.
    static std::string ProcessPath();

    ~RunLog();
    RunLog(const RunLog&) = delete;
    RunLog& operator=(const RunLog&) = delete;

    const std::string& Path() const { return m_strPath; }

    // Appends one line: "<UTC time> <topic>: <text>". A line break in the text becomes a space;
    // every text given to Forget is written as "***", and so is the password of an address that
    // carries one ("http://user:***@proxy:3128").
    void Write(std::string_view topic, std::string_view text);

    // `secret` (a proxy password, say) is never written from now on, in whatever line it shows.
    void Forget(std::string secret);

    // What Write makes of `text`, without the time and the topic.
    std::string Scrubbed(std::string_view text) const;

private:
    RunLog(int fd, std::string path) : m_nFd(fd), m_strPath(std::move(path)) {}

    mutable std::mutex m_mutex;  // the worker thread and the GUI thread both write
    int m_nFd = -1;
    std::string m_strPath;
    std::vector<std::string> m_secrets;
};

}  // namespace platform
