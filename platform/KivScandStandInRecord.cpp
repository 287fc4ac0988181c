// Appends the stand-in's record lines, each in one write, so that lines of
// two processes sharing the file never interleave.
#include "platform/KivScandStandInRecord.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

void KivScandStandInRecord::Add(const std::string& line)
{
    if (m_path.empty())
        return;
    const std::string text = line + "\n";
    std::lock_guard<std::mutex> guard(m_mutex);
    const int file = open(m_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (file < 0) {
        std::perror("stand-in record file");
        return;
    }
    if (write(file, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        std::perror("stand-in record file");
    close(file);
}

void KivScandStandInRecord::AddBytes(const char* what, const unsigned char* data, unsigned int size)
{
    static const char digits[] = "0123456789abcdef";
    std::string line = what;
    line += ' ';
    for (unsigned int i = 0; i < size; ++i) {
        line += digits[data[i] >> 4];
        line += digits[data[i] & 0x0F];
    }
    Add(line);
}
