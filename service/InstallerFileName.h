// The local file name of the download address. No Qt: the address is read with libcurl's URL
// parser, the same one the download itself goes through.
#pragma once

#include <string>

// The name used where the address names no file: it ends in "/", it has no path, or libcurl
// cannot read it (an empty address among them; the download then fails on the same address).
inline constexpr const char* kFallbackInstallerName = "vantora-installer";

// The last segment of the address's path, after libcurl has removed "." and ".." segments;
// the query and the fragment never count. Percent-escapes stay as they are, so the name holds
// no "/" and no control character. At most NAME_MAX bytes, cut before a UTF-8 character rather
// than through it. kFallbackInstallerName where that leaves nothing, ".", or "..".
std::string InstallerFileName(const std::string& address);
