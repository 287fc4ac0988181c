// The two files a scan-port client names for a mail check. Any client may
// name them, so both are checked before the core reads, writes or deletes
// them: absolute paths, no symbolic link, regular files only, an output
// with no other name, and an input
// that is deleted only while it is still the file that was checked.
#pragma once

#include "base/KivBasStringBase.h"

#include <sys/types.h>

class TcpdMailFiles {
public:
    // Mode of an output file that the check creates.
    static constexpr mode_t OUTPUT_MODE = 0600;

    // KIV_E_TCPD_FAILURE (a refusal) when a path is relative, the input is
    // missing, a symbolic link or not a regular file, or the output is a
    // symbolic link, not a regular file or one with more than one link;
    // nothing is created or changed then. Otherwise
    // a missing output is created empty with OUTPUT_MODE and the input's
    // identity is kept for DeleteInput. Other failures are local ones.
    int Check(const char* input, const char* output);
    // Unlinks the checked input if its path still names the file that was
    // checked; KIV_E_TCPD_FAILURE when there is none or it was replaced.
    int DeleteInput() const;

private:
    KivBasStringBase<char> m_input;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    bool m_checked = false;
};
