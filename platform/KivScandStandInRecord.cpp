// Appends the stand-in's record lines, each in one write, so that lines of
// two processes sharing the file never interleave.
#include "platform/KivScandStandInRecord.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

KivScandStandInRecord::~KivScandStandInRecord()
{
    if (m_file >= 0)
        close(m_file);
}

void KivScandStandInRecord::Add(const std::string& line)
{
    if (m_path.empty())
        return;
    const std::string text = line + "\n";
    std::lock_guard<std::mutex> guard(m_mutex);
    // Opened under the lock, so two threads writing first lines at once share one descriptor. A
    // failed open leaves m_file at -1, and the next line tries again.
    if (m_file < 0)
        m_file = open(m_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (m_file < 0) {
        std::perror("stand-in record file");
        return;
    }
    if (write(m_file, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        std::perror("stand-in record file");
}

void KivScandStandInRecord::AddBytes(const char* what, const unsigned char* data, unsigned int size)
{
    static const char digits[] = "0123456789abcdef";
    std::string line = what;
    line += ' ';
    for (unsigned int i = 0; i < size; ++i) {
        // The high half of the byte goes first and each byte takes two digits, so SENT with the
        // bytes 0x01 and 0xAF becomes "SENT 01af". With size 0 only the word and its space remain.
        line += digits[data[i] >> 4];
        line += digits[data[i] & 0x0F];
    }
    Add(line);
}
