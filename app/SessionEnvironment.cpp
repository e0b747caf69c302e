/*
 * Inspects the session before Qt starts. NoDisplayLine decides from QT_QPA_PLATFORM and the
 * display variables whether to print one explanatory line and stop. When XDG_RUNTIME_DIR is unset,
 * RuntimeFolderFallback either points it at the user's /run/user folder, if that folder passes
 * ownership and mode checks, or installs a message handler that drops Qt's runtime-folder warning
 * and records Qt's fallback folder so the destructor can remove it.
 */
#include "app/SessionEnvironment.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QString>
#include <QtGlobal>
#include <cstdlib>
#include <cstring>

#include "platform/Platform.h"

namespace {

// Set and non-empty; an empty variable counts as unset.
bool IsSet(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value;
}

// The handler that was in place before ours, which every other message is chained to; set by the
// constructor and read by DropRuntimeFolderWarning.
QtMessageHandler g_previousHandler = nullptr;

void DropRuntimeFolderWarning(QtMsgType type, const QMessageLogContext& context,
                              const QString& message)
{
    if (type == QtWarningMsg &&
        message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set")))
        return;
    if (g_previousHandler)
        g_previousHandler(type, context, message);
}

}  // namespace

std::optional<std::string> NoDisplayLine(const char* program)
{
    // A display is needed only when no platform is named or it starts with xcb or wayland;
    // "wayland-egl" still counts as wayland.
    if (const char* platform = std::getenv("QT_QPA_PLATFORM");
        platform && *platform && std::strncmp(platform, "xcb", 3) != 0 &&
        std::strncmp(platform, "wayland", 7) != 0)
        return std::nullopt;  // offscreen, vnc, ...: Qt draws without a desktop
    if (IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY") || IsSet("WAYLAND_SOCKET"))
        return std::nullopt;
    std::string line = std::string(program) + ": no display to show the window on";
    // PKEXEC_UID being set marks a start through pkexec, and the advice names that cause instead.
    if (IsSet("PKEXEC_UID"))
        line +=
            " (pkexec passes none); start it as yourself, or as root with \"sudo\" from a "
            "terminal of your desktop";
    else
        line +=
            " (neither DISPLAY nor WAYLAND_DISPLAY is set); start it from your desktop "
            "session, as yourself or with \"sudo\" from a terminal there";
    return line;
}

RuntimeFolderFallback::RuntimeFolderFallback()
{
    if (IsSet("XDG_RUNTIME_DIR"))
        return;
    // The effective user, so under sudo the folder checked is root's.
    const uid_t me = geteuid();
    const std::string session = "/run/user/" + std::to_string(me);
    struct stat info
    {
    };
    // lstat does not follow a symlink; the path must be a real directory owned by this user with
    // mode exactly 0700, so 0755 is refused.
    if (lstat(session.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == me &&
        (info.st_mode & 07777) == 0700) {
        setenv("XDG_RUNTIME_DIR", session.c_str(), 1);
        return;
    }
    // Where Qt will make its own: the temporary folder's runtime-<user name>.
    if (const passwd* entry = getpwuid(me); entry && entry->pw_name) {
        const std::string fallback = platform::TempFolder() + "runtime-" + entry->pw_name;
        // Recorded only when the folder does not exist yet, so one left by an earlier run or
        // another process is left alone.
        if (lstat(fallback.c_str(), &info) != 0)
            m_strMadeByQt = fallback;
    }
    // Installed only on this path; when a usable session folder was found, Qt has nothing to warn
    // about.
    g_previousHandler = qInstallMessageHandler(DropRuntimeFolderWarning);
}

RuntimeFolderFallback::~RuntimeFolderFallback()
{
    if (!m_strMadeByQt.empty())
        rmdir(m_strMadeByQt.c_str());  // only when empty: nothing of anyone's goes
}
