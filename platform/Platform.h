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

// A new folder for one run's download that only its owner may enter (mkdtemp), in the first of
// these places that can hold it: the temporary folder (TempFolder); $XDG_RUNTIME_DIR; the user's
// cache folder ($XDG_CACHE_HOME, else ~/.cache; made with mode 0700 where missing). A place is
// passed over when programs may not run from its file system (noexec), when it or a folder above
// it is another user's or open to others' renames, or when no folder can be made in it; standard
// error then names each place passed over, why, and the folder used. Returns the folder's
// absolute path, symbolic links resolved, ending with "/"; no value when no place can hold it.
std::optional<std::string> MakeRunFolder();

// Removes a folder made by MakeRunFolder with whatever it holds; a symbolic link in it is
// removed, never followed. Nothing happens for an empty path.
void RemoveRunFolder(const std::string& folder);

// False when programs may not be started from `folder`'s file system (mounted noexec), or when
// it cannot be examined.
bool AllowsPrograms(const std::string& folder);

// The hardware address of the first network interface that has one (loopback excluded),
// in the order the system lists them. No value when there is none.
std::optional<std::array<std::uint8_t, 6>> FirstAdapterHardwareAddress();

// Starts program `path` as a new process in its own session with argv = { path, args... },
// no inherited descriptors beyond 0-2, and does not wait for it. A regular file is first made
// executable by its owner (a download arrives without that bit). Returns false when the
// process could not be started (missing file, no program, ...).
bool LaunchDetached(const std::string& path, const std::vector<std::string>& args);

// Files that only their owner may see, for what is kept between runs.

// The user's cache folder: $XDG_CACHE_HOME when it is absolute, else the home folder's .cache
// ($HOME, else the password database's entry). No value when none is known.
std::optional<std::string> UserCacheFolder();

// Makes every missing folder of the absolute `path`, each with mode 0700 as the cache folder's
// convention asks; errors show when the result is examined.
void MakeMissingFolders(const std::string& path);

// Makes `folder` (and missing parents) with mode 0700 where it does not exist, then accepts it
// only when it is a directory itself (not a symbolic link), owned by this user and closed to
// everybody else.
bool EnsurePrivateFolder(const std::string& folder);

struct PrivateFileInfo
{
    std::uint64_t size = 0;
    std::int64_t modifiedSeconds = 0;  // since the epoch
};

// What `path` is when it is a regular file itself (not a symbolic link), owned by this user,
// with no permission for anybody else; no value otherwise, or when it does not exist.
std::optional<PrivateFileInfo> InspectPrivateFile(const std::string& path);

// The contents of the private file `path`, read through a descriptor that was checked as
// InspectPrivateFile checks the path; no value when it is not such a file or holds more than
// `maxBytes`.
std::optional<std::string> ReadPrivateFile(const std::string& path, std::size_t maxBytes);

// Replaces `path` with `contents` in one step: a new file of mode 0600 in the same folder,
// renamed over it. False when that fails; `path` is then unchanged.
bool ReplacePrivateFile(const std::string& path, const std::string& contents);

// Removes the directory entry `path` (never what a link points to); true when it is gone.
bool RemoveEntry(const std::string& path);

// Seconds since the epoch, from the system clock.
std::int64_t NowSeconds();

// Opens the private file `path` for reading and writing, creating it empty with mode 0600 when
// it does not exist; the descriptor is accepted only when it is a regular file itself (not a
// link), owned by this user and closed to everybody else. -1 otherwise.
int OpenPrivateFile(const std::string& path);

// Holds an exclusive lock on the private `folder` for as long as the returned descriptor is
// open, so that two runs never share what is kept; -1 when another process holds it or the
// folder cannot be opened.
int LockFolder(const std::string& folder);

// Whether `a` and `b` are on the same file system, so that a rename can move a file between
// them; false when either cannot be examined.
bool SameFileSystem(const std::string& a, const std::string& b);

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
std::optional<std::uint64_t> FileSize(int fd);
bool CloseFile(int fd);
// Moves `from` over `to` in one step (a link at `to` is replaced, not followed).
bool RenameFile(const std::string& from, const std::string& to);
void RemoveFile(const std::string& path);

// `size` bytes from the system's random source; false when it gives fewer.
bool RandomBytes(void* data, std::size_t size);

// ASCII case-blind comparison, as HTTP header names need.
bool StartsWithNoCase(std::string_view text, std::string_view prefix);

}  // namespace platform
