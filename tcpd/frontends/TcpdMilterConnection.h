// What the milter keeps of one MTA connection while a message streams in: the
// mail file, the envelope file and the recipients of the current message.
#pragma once

#include "base/KivBasStringBase.h"
#include "base/KivBasVector.h"
#include "base/daemon/KivBasVirtualFile.h"

#include <cstdint>

class TcpdMilterConnection {
public:
    // Both files start with this size, so that small mails need no growth;
    // the mail file is cut to what was written before it is submitted.
    static constexpr long long INITIAL_FILE_SIZE = 1024;

    // Starts a new message: new (empty) files, no recipients. A failure
    // leaves the record without files.
    int Renew();

    // Appends to the mail file at its position.
    int WriteMail(const char* data, size_t length);
    // Appends to the mail file and cuts the file to the new position, so that
    // the mail file never holds more than was written.
    int WriteBody(const unsigned char* data, size_t length);
    // Appends to the envelope file, which nothing reads.
    int WriteEnvelope(const char* text);
    // Keeps the recipient as the MTA sent it, for the recipient change.
    int AddRecipient(const char* address);

    // Cuts the mail file to the bytes written and gives its path.
    int FinishMail(KivBasStringBase<char>& path);

    const KivBasVector<KivBasStringBase<char>>& Recipients() const { return m_recipients; }

private:
    static int Write(KivBasVirtualFile& file, uint64_t& position, const void* data, size_t length);

    KivBasVirtualFile m_mail;
    uint64_t m_mailPosition = 0;
    KivBasVirtualFile m_envelope;
    uint64_t m_envelopePosition = 0;
    KivBasVector<KivBasStringBase<char>> m_recipients;
};
