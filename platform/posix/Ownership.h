// Whose a folder is, for the places the installer writes to: a folder may hold what we keep or
// run only when nobody but us (or root, who can do anything anyway) can change what it names.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace platform::posix {

// Why the folder `path`, described by `info`, lets somebody else change its entries; empty when
// it does not: it belongs to us or to root, and neither others nor a group of other users may
// write it, unless the sticky bit keeps them to their own entries.
inline std::string FolderProblem(const struct stat& info, const std::string& path)
{
    if (!S_ISDIR(info.st_mode))
        return path + " is not a folder";
    if (info.st_uid != geteuid() && info.st_uid != 0)
        return path + " belongs to another user";
    const bool othersWrite = (info.st_mode & S_IWOTH) != 0 ||
                             ((info.st_mode & S_IWGRP) != 0 && info.st_gid != getegid());
    if (othersWrite && (info.st_mode & S_ISVTX) == 0)
        return path + " may be changed by other users";
    return {};
}

// Only the owner may do anything with it.
inline bool IsPrivate(const struct stat& info)
{
    return info.st_uid == geteuid() && (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

}  // namespace platform::posix
