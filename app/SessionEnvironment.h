// What the installer needs of the session it is started in, looked at before Qt starts.
#pragma once

#include <optional>
#include <string>

// The one line to print instead of starting Qt, when there is no display to show the window on
// (started through pkexec, from a service or over ssh without forwarding): Qt itself would
// abort. No value when there is a display, or another Qt platform was asked for.
std::optional<std::string> NoDisplayLine(const char* program);

// Without $XDG_RUNTIME_DIR (sudo, su) Qt warns on every start and makes /tmp/runtime-<user>.
// Points it at the session's own folder when the system keeps one for this user; otherwise
// keeps Qt's warning off standard error and removes the folder Qt made at the end, if this run
// made it. Lives for the whole run.
class RuntimeFolderFallback
{
public:
    RuntimeFolderFallback();
    ~RuntimeFolderFallback();
    RuntimeFolderFallback(const RuntimeFolderFallback&) = delete;
    RuntimeFolderFallback& operator=(const RuntimeFolderFallback&) = delete;

private:
    std::string m_strMadeByQt;  // Qt's fallback folder, when it did not exist before this run
};
