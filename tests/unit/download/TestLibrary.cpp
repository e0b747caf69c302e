// libcurl's process-wide set-up: ready exactly while an owner whose set-up succeeded is alive.
#include <gtest/gtest.h>

#include <optional>

#include "download/Library.h"

namespace {

TEST(Library, ReadyWhileAnOwnerLives)
{
    EXPECT_FALSE(download::Library::Ready());
    {
        const download::Library owner;
        EXPECT_TRUE(download::Library::Ready());
        {
            // A second owner (a test beside the application's, say) leaves the first one's
            // set-up in place when it goes.
            std::optional<download::Library> second;
            second.emplace();
            EXPECT_TRUE(download::Library::Ready());
            second.reset();
            EXPECT_TRUE(download::Library::Ready());
        }
    }
    EXPECT_FALSE(download::Library::Ready());
}

}  // namespace
