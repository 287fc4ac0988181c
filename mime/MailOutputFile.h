// The file an edited mail is written to, as a stream buffer: opened without
// following a symbolic link at its path, created private, truncated when it
// exists, and every failed write remembered so a cut-off file is never taken
// for a complete one.
#pragma once

#include <cstddef>
#include <streambuf>
#include <sys/stat.h>

class MailOutputFile : public std::streambuf {
public:
    // Bytes gathered before one write to the file.
    static constexpr size_t kBufferSize = 64 * 1024;
    // Permission bits of a file the open creates: the mail is nobody else's.
    static constexpr unsigned kCreateMode = 0600;

    MailOutputFile();
    MailOutputFile(const MailOutputFile&) = delete;
    MailOutputFile& operator=(const MailOutputFile&) = delete;
    // Closes a file still open; its result is lost, so callers Close first.
    ~MailOutputFile() override;

    // 0, or the errno of the failed open (ELOOP for a symbolic link). With
    // source (the mail being read), EINVAL when the path names that file: its
    // truncation would lose the bodies still to be copied from it.
    int Open(const char* path, const struct stat* source = nullptr);
    // Writes what is buffered and closes: 0, or the errno of the first write
    // or close that failed since the open.
    int Close();

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* data, std::streamsize size) override;
    int sync() override;

private:
    bool Flush();
    bool WriteAll(const char* data, size_t size);

    int m_descriptor = -1;
    int m_error = 0;
    char m_buffer[kBufferSize];
};
