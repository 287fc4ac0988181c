// Looks for the EICAR test string anywhere in a file, read in chunks so that a
// large mail costs no more memory than a small one.
#include "platform/KivScandStandInScanner.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <vector>

#include "base/KivBasResult.h"

namespace {

constexpr char EICAR[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
constexpr size_t EICAR_SIZE = sizeof(EICAR) - 1;
// Bytes read at once; the last EICAR_SIZE - 1 of a chunk are searched again
// with the next, so a string across two chunks is found.
constexpr size_t CHUNK_SIZE = 64 * 1024;

// 1 found, 0 not found, or the read's error code.
int FindEicar(const std::string& path)
{
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR);
    std::vector<char> buffer(CHUNK_SIZE + EICAR_SIZE);
    size_t kept = 0;
    int found = 0;
    for (;;) {
        const ssize_t got = read(file, buffer.data() + kept, CHUNK_SIZE);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            found = KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR);
            break;
        }
        if (got == 0)
            break;
        const size_t held = kept + static_cast<size_t>(got);
        if (memmem(buffer.data(), held, EICAR, EICAR_SIZE) != nullptr) {
            found = 1;
            break;
        }
        kept = held < EICAR_SIZE - 1 ? held : EICAR_SIZE - 1;
        memmove(buffer.data(), buffer.data() + held - kept, kept);
    }
    close(file);
    return found;
}

// Leaves a copy of the file in folder, for tests that check what was scanned.
void KeepCopy(const std::string& path, const std::string& folder)
{
    const std::string::size_type slash = path.rfind('/');
    std::ifstream source(path, std::ios::binary);
    std::ofstream copy(folder + "/" + (slash == std::string::npos ? path : path.substr(slash + 1)), std::ios::binary);
    copy << source.rdbuf();
}

}  // namespace

KivScandStandInAnswer KivScandStandInScanner::Scan(const std::string& path) const
{
    if (!m_settings.copyFolder.empty())
        KeepCopy(path, m_settings.copyFolder);
    const auto fixed = m_settings.answers.find(path);
    if (fixed != m_settings.answers.end())
        return fixed->second;
    KivScandStandInAnswer answer;
    const int found = FindEicar(path);
    if (found < 0) {
        answer.result = found;
    } else if (found == 1) {
        answer.infected = true;
        answer.detection = EICAR_DETECTION;
    }
    return answer;
}
