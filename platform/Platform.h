// The operating-system services the installer needs, behind one small header;
// one implementation per platform (posix/ here). No Qt.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// One run's folder with a single owner at a time: made by Make, removed with what it holds when
// its owner ends (or calls Remove), unless it was released first, as a launched installer that
// runs from there needs. Moving hands the folder on; the object moved from owns nothing.
class RunFolder
{
public:
    RunFolder() = default;  // owns no folder
    // A new folder (MakeRunFolder); owns none when no place can hold one.
    static RunFolder Make();

    ~RunFolder() { Remove(); }
    RunFolder(RunFolder&& other) noexcept : m_path(other.Release()) {}
    RunFolder& operator=(RunFolder&& other) noexcept;
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;

    // Absolute, ending with "/"; empty when no folder is owned.
    const std::string& Path() const { return m_path; }
    bool Empty() const { return m_path.empty(); }

    // Removes the folder now; afterwards none is owned. Safe to repeat.
    void Remove();
    // Gives the folder up without removing it and returns its path; afterwards none is owned.
    std::string Release();

private:
    explicit RunFolder(std::string path) : m_path(std::move(path)) {}
    std::string m_path;
};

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

// The certificate authorities the system trusts, for TLS peers to be verified against: a bundle
// file and a folder of hashed certificates (libcurl's CAINFO and CAPATH). The installer ships
// its own TLS library, whose compiled-in paths are one distribution's; this finds the system's
// own wherever its family keeps them. Empty members: nothing found (the TLS library's defaults
// stay); verification is never turned off either way.
struct CertificateLocations
{
    std::string file;
    std::string folder;
    // Where they came from, for the run log: "bundle from $SSL_CERT_FILE, folder from the
    // system's layout", say; "none found (...)" when both members are empty.
    std::string source;
};
// $SSL_CERT_FILE and $SSL_CERT_DIR when set (each on its own), else the first bundle and folder
// that exist of the known layouts (Debian, Ubuntu and Arch; Fedora and RHEL; openSUSE; Alpine).
CertificateLocations SystemCertificates();
// The same with the variables' values given (null: unset) and the layouts looked for under
// `root` instead of "/" (the results keep that prefix).
CertificateLocations FindCertificates(const char* certFile, const char* certDir,
                                      const std::string& root);

// Files that only their owner may see, for what is kept between runs.

// The user's cache folder: $XDG_CACHE_HOME when it is absolute, else the home folder's .cache
// ($HOME, else the password database's entry). No value when none is known.
std::optional<std::string> UserCacheFolder();

// The user's state folder (logs and the like): $XDG_STATE_HOME when it is absolute, else the home
// folder's .local/state. No value when none is known.
std::optional<std::string> UserStateFolder();

// Makes every missing folder of the absolute `path`, each with mode 0700 as the cache folder's
// convention asks, and each only inside a folder of our own: never one in another user's folder
// (root started with a user's HOME leaves nothing of its own there). Errors show when the result
// is examined.
void MakeMissingFolders(const std::string& path);

// Opens the folder `path` (absolute), made with missing parents as MakeMissingFolders does, and
// accepts it only when it and every folder above it belong to this user or root and cannot be
// changed by others (the run folder's rule), and it is this user's and closed to everybody else.
// The walk goes by descriptors from "/", so a folder renamed or replaced by a link meanwhile is
// never followed; everything after it goes through the returned descriptor. -1 otherwise, with
// `*why` saying why.
int OpenPrivateFolder(const std::string& path, std::string* why);

// Files kept in such a folder, named relative to its descriptor. A kept file is a regular file
// itself (not a link), this user's, closed to everybody else, and has no other link.

struct PrivateFileInfo
{
    std::uint64_t size = 0;
    std::int64_t modifiedSeconds = 0;  // since the epoch
};

// What `name` in `folder` is when it is a kept file; no value otherwise, or when it is missing.
std::optional<PrivateFileInfo> InspectPrivateFile(int folder, const std::string& name);

// The contents of the kept file `name`, read through a descriptor that was checked as
// InspectPrivateFile checks; no value when it is not such a file or holds more than `maxBytes`.
std::optional<std::string> ReadPrivateFile(int folder, const std::string& name,
                                           std::size_t maxBytes);

// Replaces `name` with `contents` in one step: a new file of mode 0600 in the same folder,
// renamed over it. False when that fails; `name` is then unchanged.
bool ReplacePrivateFile(int folder, const std::string& name, const std::string& contents);

// Removes the entry `name` of `folder` (never what a link points to); true when it is gone.
bool RemoveEntry(int folder, const std::string& name);

// Seconds since the epoch, from the system clock.
std::int64_t NowSeconds();

// Opens the kept file `name` for reading and writing, creating it empty with mode 0600 when it
// does not exist; -1 when it is not a kept file.
int OpenPrivateFile(int folder, const std::string& name);

// Holds an exclusive lock on the open `folder` for as long as that descriptor is open, so that
// two runs never share what is kept; false when another process holds it.
bool LockFolder(int folder);

}  // namespace platform

// The download's file system and text services: free space, the private file that becomes the
// installer, random names, and case-blind header names.
namespace platform {

// Bytes free for an unprivileged writer in `folder`; no value when the system cannot say.
std::optional<std::uint64_t> FreeSpace(const std::string& folder);

// Opens `folder`, where a download's file is made and moved to, and accepts it only when it is
// a folder of this user's that nobody else may write: what is made in it, and moved there, stays
// what it was. -1 otherwise, with `*why` saying why.
int OpenOwnFolder(const std::string& folder, std::string* why);
// A new regular file in the open `folder` with `mode`, open for reading and writing. Unnamed where
// the file system allows it (`*unnamed` true); else under a fresh name made of `prefix` and six
// random characters, returned in `*name`. -1 on failure.
int CreatePrivateFile(int folder, const std::string& prefix, unsigned mode, bool* unnamed,
                      std::string* name);
// Gives the open unnamed file `fd` the name `name` in `folder`; false when it exists (`*exists`
// set) or the link fails.
bool LinkUnnamedFile(int fd, int folder, const std::string& name, bool* exists);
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
// Moves entry `from` of `fromFolder` over `to` of `toFolder` in one step (a link at `to` is
// replaced, not followed). 0, or the error number: EXDEV when the two folders lie on different
// mounts, even of the same file system.
int RenameEntry(int fromFolder, const std::string& from, int toFolder, const std::string& to);

// What a file is, to tell whether the file at a name is the one written through a descriptor.
struct FileFacts
{
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::uint64_t links = 0;
    unsigned mode = 0;  // the permission bits
    bool regular = false;
    bool ours = false;  // owned by this user

    bool SameFile(const FileFacts& other) const
    {
        return device == other.device && inode == other.inode;
    }
};
std::optional<FileFacts> FactsOf(int fd);
// The entry `name` of `folder` itself (a link is not followed).
std::optional<FileFacts> FactsAt(int folder, const std::string& name);
// Whether two open folders are on the same file system.
bool SameFileSystem(int a, int b);

// `length` letters and digits from the system's random source, for names that nobody can
// have prepared (made with O_EXCL, so a clash only costs another try).
std::string RandomName(std::size_t length);

}  // namespace platform
