// A fresh mkdtemp folder for tests, removed with all its contents at the end
// (links are removed, never followed), so that tests work on real files without
// leaving anything behind.
#pragma once

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace kivtest {

inline int RemoveOne(const char* path, const struct stat*, int flag, struct FTW*)
{
    return flag == FTW_DP ? rmdir(path) : unlink(path);
}

// Removes a tree depth first without following links; a missing path is fine.
inline bool RemoveTree(const std::string& path)
{
    return nftw(path.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS) == 0 || errno == ENOENT;
}

class TempFolder {
public:
    explicit TempFolder(const char* base = "/tmp")
    {
        std::string pattern = std::string(base) + "/kivXXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) {
            m_path = pattern;
        }
    }
    ~TempFolder() { Remove(); }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    bool Ok() const { return !m_path.empty(); }
    const std::string& Path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

    // Removes the folder now (for tests that check the removal); false when
    // something in it could not be removed.
    bool Remove()
    {
        if (m_removed || m_path.empty()) {
            return true;
        }
        m_removed = true;
        return RemoveTree(m_path);
    }

private:
    std::string m_path;
    bool m_removed = false;
};

}  // namespace kivtest
