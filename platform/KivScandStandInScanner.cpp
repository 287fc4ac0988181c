// Looks for the EICAR test string anywhere in a file, read in chunks so that a
// large mail costs no more memory than a small one.
#include "platform/KivScandStandInScanner.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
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

// Opens a file or folder for reading; -1 (errno set) for anything else. A
// FIFO or device is opened without waiting and refused: reading it could
// block the worker, and every scan after it, for good.
int OpenScannable(const std::string& path)
{
    const int file = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (file < 0)
        return -1;
    struct stat info {};
    if (fstat(file, &info) == 0 && (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode)))
        return file;
    close(file);
    errno = EINVAL;
    return -1;
}

// 1 found, 0 not found, or the read's error code.
int FindEicar(int file)
{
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
    return found;
}

// Leaves a copy of the open file in folder, for tests that check what was
// scanned, and rewinds it for the scan.
void KeepCopy(int file, const std::string& path, const std::string& folder)
{
    const std::string::size_type slash = path.rfind('/');
    std::ofstream copy(folder + "/" + (slash == std::string::npos ? path : path.substr(slash + 1)), std::ios::binary);
    std::vector<char> buffer(CHUNK_SIZE);
    ssize_t got;
    while ((got = read(file, buffer.data(), buffer.size())) > 0 || (got < 0 && errno == EINTR))
        copy.write(buffer.data(), got > 0 ? got : 0);
    lseek(file, 0, SEEK_SET);
}

}  // namespace

KivScandStandInAnswer KivScandStandInScanner::Scan(const std::string& path) const
{
    const int file = OpenScannable(path);
    const int opened = file < 0 ? KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR) : KIV_OK;
    if (file >= 0 && !m_settings.copyFolder.empty())
        KeepCopy(file, path, m_settings.copyFolder);
    KivScandStandInAnswer answer;
    const auto fixed = m_settings.answers.find(path);
    const int found = fixed != m_settings.answers.end() ? 0 : file < 0 ? opened : FindEicar(file);
    if (file >= 0)
        close(file);
    if (fixed != m_settings.answers.end())
        return fixed->second;
    if (found < 0) {
        answer.result = found;
    } else if (found == 1) {
        answer.infected = true;
        answer.detection = EICAR_DETECTION;
    }
    return answer;
}
