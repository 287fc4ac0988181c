// The daemon core's changes to the MTA's copy of a milter mail, made through
// libmilter's change calls on the connection the mail came on.
#pragma once

#include <libmilter/mfapi.h>

#include <string>

#include "base/KivBasSeekableStream.h"
#include "base/KivBasStringBase.h"
#include "tcpd/frontends/IMailContentChangeCB.h"
#include "tcpd/frontends/TcpdMilterConnection.h"

class KivBasLoggerBase;

// Lives on the stack of the end-of-message callback; only that thread uses it.
class MilterMailContentChangeCB : public IMailContentChangeCB {
public:
    // libmilter's limit for one piece of a replacement body (the call takes an
    // int, and the protocol carries at most this much in one packet).
    static constexpr size_t BODY_PIECE = 65535;
    // The content fields that belong to the body: the MTA's copy gets them
    // from the edited mail whenever the body is replaced.
    static constexpr const char* CONTENT_FIELDS[] = {"Content-Type", "Content-Transfer-Encoding",
                                                     "Content-Disposition", "MIME-Version"};

    MilterMailContentChangeCB(SMFICTX* context, const TcpdMilterConnection& connection, KivBasLoggerBase* logger)
        : m_context(context), m_connection(connection), m_logger(logger)
    {
    }

    // The first field of that name (libmilter adds one when there is none).
    int ChangeHeader(const char* name, const char* value) override;
    // Deletes every recipient of the message as the MTA sent it, then adds
    // the address: the result of the addition.
    int ChangeRecipients(const char* address) override;

    // Replaces the MTA's body and content fields by those of the edited mail
    // in outFile (its header block, a blank line, the body).
    // KIV_OK: replaced, or left alone (logged) when the file has no header
    // block or the MTA refused the first piece; a failure when the file cannot
    // be read or the MTA's copy was left half changed.
    int ReplaceBody(const KivBasStringBase<char>& outFile);

private:
    int SendBody(KivBasSeekableStream& stream, long long position, long long size, bool& started);
    int ChangeContentFields(const std::string& headerBlock);

    SMFICTX* m_context;
    const TcpdMilterConnection& m_connection;
    KivBasLoggerBase* m_logger;
};
