// Where the installer keeps a download that did not complete: its own folder in the user's cache.
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "install/CHttpFileObject.h"

namespace {

TEST(DefaultKeptFolder, FollowsTheCacheConvention)
{
    setenv("XDG_CACHE_HOME", "/x/cache", 1);
    EXPECT_EQ(CHttpFileObject::DefaultKeptFolder(), "/x/cache/vantora-online-installer");
    setenv("XDG_CACHE_HOME", "relative", 1);
    setenv("HOME", "/home/u", 1);
    EXPECT_EQ(CHttpFileObject::DefaultKeptFolder(), "/home/u/.cache/vantora-online-installer");
    unsetenv("XDG_CACHE_HOME");
    EXPECT_EQ(CHttpFileObject::DefaultKeptFolder(), "/home/u/.cache/vantora-online-installer");
    unsetenv("HOME");
    const passwd* entry = getpwuid(geteuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(CHttpFileObject::DefaultKeptFolder(),
              std::string(entry->pw_dir) + "/.cache/vantora-online-installer");
}

}  // namespace
