// The operating-system services the installer needs, behind one small header;
// one implementation per platform (posix/ here). No Qt.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The folder for the downloaded installer: $TMPDIR when it names an existing directory,
// else /tmp; always ends with "/".
std::string TempFolder();

// The hardware address of the first network interface that has one (loopback excluded),
// in the order the system lists them. No value when there is none.
std::optional<std::array<std::uint8_t, 6>> FirstAdapterHardwareAddress();

// Starts program `path` as a new process in its own session with argv = { path, args... },
// no inherited descriptors beyond 0-2, and does not wait for it. A regular file is first made
// executable by its owner (a download arrives without that bit). Returns false when the
// process could not be started (missing file, no program, ...).
bool LaunchDetached(const std::string& path, const std::vector<std::string>& args);

}  // namespace platform

// The download's file system and text services: free space, the private file that becomes the
// installer, random names, and case-blind header names.
namespace platform {

// Bytes free for an unprivileged writer in `folder`; no value when the system cannot say.
std::optional<std::uint64_t> FreeSpace(const std::string& folder);

// A new regular file in `folder` with `mode`, open for reading and writing. Unnamed where the
// file system allows it (`*unnamed` true); else under a fresh name made from `nameTemplate`
// (a prefix in the folder, followed by six random characters), returned in `*path`. -1 on
// failure.
int CreatePrivateFile(const std::string& folder, const std::string& nameTemplate, unsigned mode,
                      bool* unnamed, std::string* path);
// Gives the open unnamed file `fd` the name `path`; false when `path` exists (`*exists` set)
// or the link fails.
bool LinkUnnamedFile(int fd, const std::string& path, bool* exists);
// Sets the open file's mode, whatever the umask took away.
bool SetFileMode(int fd, unsigned mode);
// Writes all of `size` bytes at `offset`; false on any error (errno tells).
bool WriteAt(int fd, std::uint64_t offset, const void* data, std::size_t size);
// Reads exactly `size` bytes at `offset`; false on an error or a short file.
bool ReadAt(int fd, std::uint64_t offset, void* data, std::size_t size);
// Cuts the file to `size` bytes.
bool TruncateFile(int fd, std::uint64_t size);
bool CloseFile(int fd);
// Moves `from` over `to` in one step (a link at `to` is replaced, not followed).
bool RenameFile(const std::string& from, const std::string& to);
void RemoveFile(const std::string& path);

// `size` bytes from the system's random source; false when it gives fewer.
bool RandomBytes(void* data, std::size_t size);

// ASCII case-blind comparison, as HTTP header names need.
bool StartsWithNoCase(std::string_view text, std::string_view prefix);

}  // namespace platform
