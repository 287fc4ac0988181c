// A fresh mkdtemp folder for tests, removed with all its contents at the end
// (links are removed, never followed), so that tests work on real files without
// leaving anything behind.
#pragma once

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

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

// Copies the files (each a source path and its path below the folder, whose
// folders are made as needed) where every local user can read them, for a
// script that a test runs as another user: the checkout itself may lie in a
// folder only its owner can enter, as a clone into a mkdtemp folder does.
inline bool CopyForEveryone(const TempFolder& folder,
                            const std::vector<std::pair<std::string, std::string>>& files)
{
    if (!folder.Ok() || chmod(folder.Path().c_str(), 0755) != 0) {
        return false;
    }
    for (const auto& [source, relative] : files) {
        for (size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
            const std::string parent = folder / relative.substr(0, slash);
            if (mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) {
                return false;
            }
        }
        std::ifstream in(source, std::ios::binary);
        std::ofstream out(folder / relative, std::ios::binary);
        out << in.rdbuf();
        out.close();
        if (!in || !out || chmod((folder / relative).c_str(), 0644) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace kivtest
