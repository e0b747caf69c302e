// A private temporary folder for one test, removed with everything in it when the test ends.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

class ScratchFolder
{
public:
    // A new folder named `prefix`-XXXXXX in `parent`; Path() is empty when none could be made.
    explicit ScratchFolder(const std::string& prefix = "vantora-test",
                           const std::string& parent = std::filesystem::temp_directory_path())
    {
        std::string pattern = parent + "/" + prefix + "-XXXXXX";
        if (mkdtemp(pattern.data()))
            m_strPath = pattern;
    }
    ~ScratchFolder() { Remove(); }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& Path() const { return m_strPath; }
    std::string File(const std::string& name) const { return m_strPath + "/" + name; }

    // Removes what the folder holds and keeps the folder, for the next row of a table.
    void Empty() const
    {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(m_strPath, ignored)) {
            Open(entry.path());
            std::filesystem::remove_all(entry.path(), ignored);
        }
    }

    // Removes the folder now; later calls do nothing.
    void Remove()
    {
        if (m_strPath.empty())
            return;
        Empty();
        std::error_code ignored;
        std::filesystem::remove_all(m_strPath, ignored);
        m_strPath.clear();
    }

private:
    // A test may have taken the owner's rights away from a folder to see a write fail; give
    // them back, all the way down, so that the tree can go.
    static void Open(const std::filesystem::path& path)
    {
        struct stat info;
        if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            return;
        chmod(path.c_str(), 0700);
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(path, ignored))
            Open(entry.path());
    }

    std::string m_strPath;
};
