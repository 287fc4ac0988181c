// Writing an edited mail to its output file through a buffer of our own, so
// that the open flags and every write error stay in our hands.
#include "mime/MailOutputFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

MailOutputFile::MailOutputFile() { setp(m_buffer, m_buffer + kBufferSize); }

MailOutputFile::~MailOutputFile() { static_cast<void>(Close()); }

int MailOutputFile::Open(const char* path, const struct stat* source)
{
    if (m_descriptor >= 0) {
        return EBUSY;
    }
    // Truncated only once it is known not to be the source.
    m_descriptor = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kCreateMode);
    if (m_descriptor < 0) {
        return errno;
    }
    struct stat opened;
    int error = fstat(m_descriptor, &opened) != 0 ? errno : 0;
    if (error == 0 && source != nullptr && opened.st_dev == source->st_dev && opened.st_ino == source->st_ino) {
        error = EINVAL;
    }
    // A device or a pipe has nothing to cut, as with O_TRUNC; nor has a new,
    // empty file, and cutting one anyway makes ext4 write it out on close.
    if (error == 0 && S_ISREG(opened.st_mode) && opened.st_size != 0 && ftruncate(m_descriptor, 0) != 0) {
        error = errno;
    }
    if (error != 0) {
        close(m_descriptor);
        m_descriptor = -1;
        return error;
    }
    m_error = 0;
    setp(m_buffer, m_buffer + kBufferSize);
    return 0;
}

int MailOutputFile::Close()
{
    if (m_descriptor < 0) {
        return m_error;
    }
    Flush();
    if (close(m_descriptor) != 0 && m_error == 0) {
        m_error = errno;
    }
    m_descriptor = -1;
    return m_error;
}

bool MailOutputFile::WriteAll(const char* data, size_t size)
{
    while (size > 0 && m_error == 0) {
        const ssize_t written = write(m_descriptor, data, size);
        if (written < 0) {
            if (errno != EINTR) {
                m_error = errno;
            }
            continue;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return m_error == 0;
}

bool MailOutputFile::Flush()
{
    const size_t pending = static_cast<size_t>(pptr() - pbase());
    setp(m_buffer, m_buffer + kBufferSize);
    return m_descriptor >= 0 && WriteAll(m_buffer, pending);
}

MailOutputFile::int_type MailOutputFile::overflow(int_type c)
{
    if (!Flush()) {
        return traits_type::eof();
    }
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

std::streamsize MailOutputFile::xsputn(const char* data, std::streamsize size)
{
    if (m_descriptor < 0 || m_error != 0) {
        return 0;
    }
    const auto length = static_cast<size_t>(size);
    if (length <= static_cast<size_t>(epptr() - pptr())) {
        std::memcpy(pptr(), data, length);
        pbump(static_cast<int>(length));
        return size;
    }
    // A large block goes straight to the file after what is buffered.
    if (!Flush() || !WriteAll(data, length)) {
        return 0;
    }
    return size;
}

int MailOutputFile::sync() { return Flush() ? 0 : -1; }
