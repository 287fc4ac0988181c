// Checks of the files of a scan-port mail check, and the guarded delete of a
// dropped input.
#include "tcpd/frontends/TcpdMailFiles.h"

#include "base/KivBasResult.h"
#include "tcpd/frontends/TcpdResult.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Opens without following a final symbolic link and without blocking on a
// FIFO, and accepts only a regular file; with singleLink only one that no
// other name reaches, so a write cannot land in a file linked in elsewhere.
int OpenRegular(const char* path, int flags, bool singleLink, dev_t& device, ino_t& inode)
{
    if (path == nullptr || path[0] != '/')
        return KIV_E_TCPD_FAILURE;
    const int descriptor = open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, TcpdMailFiles::OUTPUT_MODE);
    if (descriptor < 0)
        return KIV_E_TCPD_FAILURE;
    struct stat info {};
    const bool regular =
        fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode) && (!singleLink || info.st_nlink == 1);
    close(descriptor);
    device = info.st_dev;
    inode = info.st_ino;
    return regular ? KIV_OK : KIV_E_TCPD_FAILURE;
}

}  // namespace

int TcpdMailFiles::Check(const char* input, const char* output)
{
    m_checked = false;
    if (output == nullptr || output[0] != '/')
        return KIV_E_TCPD_FAILURE;
    dev_t device = 0;
    ino_t inode = 0;
    int result = OpenRegular(input, O_RDONLY, false, device, inode);
    if (KIV_FAILED(result))
        return result;
    result = m_input.Assign(input);
    if (KIV_FAILED(result))
        return result;
    dev_t outputDevice = 0;
    ino_t outputInode = 0;
    result = OpenRegular(output, O_WRONLY | O_CREAT, true, outputDevice, outputInode);
    if (KIV_FAILED(result))
        return result;
    m_device = device;
    m_inode = inode;
    m_checked = true;
    return KIV_OK;
}

int TcpdMailFiles::DeleteInput() const
{
    struct stat info {};
    if (!m_checked || lstat(m_input.GetValue(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_dev != m_device ||
        info.st_ino != m_inode)
        return KIV_E_TCPD_FAILURE;
    return unlink(m_input.GetValue()) == 0 ? KIV_OK : KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR);
}
