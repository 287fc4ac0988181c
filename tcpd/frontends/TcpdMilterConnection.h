// What the milter keeps of one MTA connection while a message streams in: the
// mail file, the envelope file and the recipients of the current message.
#pragma once

#include "base/KivBasStringBase.h"
#include "base/KivBasVector.h"
#include "base/daemon/KivBasVirtualFile.h"

#include <cstdint>
#include <memory>

class TcpdMilterConnection {
public:
    // Both files start with this size, so that small mails need no growth;
    // the mail file is cut to what was written before it is submitted.
    static constexpr long long INITIAL_FILE_SIZE = 1024;
    // The mail's bytes are gathered and reach its file in pieces of this size
    // (the last one shorter): the MTA hands over each header on its own and
    // the body in chunks of at most 65535 bytes, and a file write for each
    // would cost more system calls than the copy into memory costs.
    static constexpr size_t MAIL_WRITE_PIECE = 64 * 1024;
    // The envelope's few short strings go to their file as one piece.
    static constexpr size_t ENVELOPE_WRITE_PIECE = 4 * 1024;

    // Starts a new message: no recipients, and new (empty) files. The first
    // call creates them at once, so that the connection's start answers for
    // them; later calls delete the finished message's files and leave the
    // next message's to its first write, since most connections carry one
    // message. A failure leaves the record without files.
    int Renew();

    // Appends to the mail.
    int WriteMail(const char* data, size_t length);
    // Appends to the mail; a file that still holds more than the bytes that
    // reached it is cut to them, so that it never holds more than was written.
    int WriteBody(const unsigned char* data, size_t length);
    // Appends to the envelope, which nothing reads.
    int WriteEnvelope(const char* text);
    // Keeps the recipient as the MTA sent it, for the recipient change.
    int AddRecipient(const char* address);

    // Writes out what the files still lack, cuts the mail file to the bytes
    // written and gives its path.
    int FinishMail(KivBasStringBase<char>& path);

    const KivBasVector<KivBasStringBase<char>>& Recipients() const { return m_recipients; }

private:
    // A temporary file written strictly at its end, through a memory buffer.
    struct SpoolFile {
        explicit SpoolFile(size_t capacity) : capacity(capacity) {}
        int Create();
        void Close();
        int Write(const void* data, size_t length);
        // Writes the buffered bytes at the file's end.
        int Flush();
        // Cuts the file to the bytes written when it holds more.
        int Trim();

        KivBasVirtualFile file;
        const size_t capacity;
        std::unique_ptr<unsigned char[]> buffer;
        size_t buffered = 0;
        // The bytes that reached the file, and the file's size.
        uint64_t position = 0;
        uint64_t size = 0;
    };

    // Creates the message's files unless it has them.
    int Open();

    // Whether the current message's files exist (or have to be created).
    bool m_open = false;
    bool m_renewed = false;
    SpoolFile m_mail{MAIL_WRITE_PIECE};
    SpoolFile m_envelope{ENVELOPE_WRITE_PIECE};
    KivBasVector<KivBasStringBase<char>> m_recipients;
};
