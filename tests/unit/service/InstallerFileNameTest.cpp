#include "service/InstallerFileName.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

// A signed CDN address as one was served: 346 characters, most of them its query.
std::string SignedCdnAddress()
{
    std::string address =
        "https://cdn.vantora.test/releases/2.0/vantora-setup-2.0.run?Expires=1735689600"
        "&Key-Pair-Id=K2JCJMDEHXQW5F&Signature=";
    while (address.size() < 346)
        address += "Ab3~x_9-";
    address.resize(346);
    return address;
}

TEST(InstallerFileName, TakesTheLastSegmentOfThePathAlone)
{
    const std::string fallback = kFallbackInstallerName;
    const std::string utf8Name = [] {
        std::string name;
        for (int i = 0; i < 200; ++i)
            name += "\xC3\xA9";  // é, two bytes
        return name;
    }();
    struct Row
    {
        std::string address;
        std::string expected;
    };
    const Row rows[] = {
        {"http://h/a/b.exe", "b.exe"},
        {"http://h/x/inst.exe", "inst.exe"},
        {"http://h/down/setup_2.0.exe", "setup_2.0.exe"},
        {"http://127.0.0.1:18765/download/vantora-demo-setup", "vantora-demo-setup"},
        // A colon is a plain character of a file name here.
        {"http://h/a:b.exe", "a:b.exe"},
        // The query and the fragment are not the path, whatever they hold.
        {"http://h/x?file=a/b.exe", "x"},
        {"https://h/setup.run?Expires=1&Signature=abc%2Bdef/ghi", "setup.run"},
        {"http://h/setup.run?t=12:30", "setup.run"},
        {"http://h/setup.run#part:2/x", "setup.run"},
        {"http://h/setup.run?a=/b#c/d", "setup.run"},
        {SignedCdnAddress(), "vantora-setup-2.0.run"},
        // Without a scheme the address is read as the transfer reads it: http.
        {"h/dir/setup.run", "setup.run"},
        // Dot segments are resolved before the name is taken.
        {"http://h/a/b/../setup.run", "setup.run"},
        {"http://h/a/./setup.run", "setup.run"},
        // Percent-escapes stay as sent: no "/" and no control character can come of them.
        {"http://h/a%2Fb.run", "a%2Fb.run"},
        {"http://h/%2e%2e", "%2e%2e"},
        {"http://h/x%00y", "x%00y"},
        {"http://h/Vantora%20Setup.run", "Vantora%20Setup.run"},
        // Within NAME_MAX bytes, never through a UTF-8 character.
        {"http://h/" + std::string(NAME_MAX, 'a'), std::string(NAME_MAX, 'a')},
        {"http://h/" + std::string(300, 'a') + ".run", std::string(NAME_MAX, 'a')},
        {"http://h/" + utf8Name, utf8Name.substr(0, NAME_MAX - 1)},
        // No file named: the fixed name.
        {"http://h/a/", fallback},
        {"http://h/a//", fallback},
        {"http://h/", fallback},
        {"http://h", fallback},
        {"http://h?x=setup.run", fallback},
        {"http://h/a/.", fallback},
        {"http://h/a/..", fallback},
        // Addresses libcurl cannot read: the download fails on them as it does on an empty one.
        {"", fallback},
        {"http://", fallback},
        {"http://h/a b.run", fallback},
        {"http://[::1/setup.run", fallback},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.address);
        const std::string name = InstallerFileName(row.address);
        EXPECT_EQ(name, row.expected);
        EXPECT_LE(name.size(), static_cast<std::size_t>(NAME_MAX));
        EXPECT_EQ(name.find('/'), std::string::npos);
    }
}

}  // namespace
