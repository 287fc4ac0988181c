// Header, recipient and body changes of a milter mail through libmilter. The
// edited mail is read from its file in pieces: a large body is never held whole.
#include "tcpd/frontends/MilterMailContentChangeCB.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "base/KivBasFile.h"
#include "base/server/KivBasSrvLogRecord.h"
#include "tcpd/frontends/TcpdMilter.h"
#include "tcpd/frontends/TcpdResult.h"

namespace {

constexpr char HEADER_END[] = "\r\n\r\n";
constexpr size_t HEADER_END_LENGTH = sizeof HEADER_END - 1;
// The reads that look for the end of the header block.
constexpr unsigned int HEADER_READ = 4096;

int MilterResult(int answer)
{
    return answer == MI_SUCCESS ? KIV_OK : KIV_E_TCPD_FAILURE;
}

// libmilter copies the texts it is given and never writes to them.
char* Text(const char* text)
{
    return const_cast<char*>(text);
}

// The value of the first field named name in a header block, unfolded (every
// CR and LF dropped) and without the blanks after the colon; false when the
// block has no such field.
bool FieldValue(const std::string& block, const char* name, std::string& value)
{
    const size_t nameLength = std::strlen(name);
    for (size_t line = 0; line < block.size();) {
        size_t end = block.find("\r\n", line);
        // A field goes on over every line that starts with a blank.
        while (end != std::string::npos && end + 2 < block.size() && (block[end + 2] == ' ' || block[end + 2] == '\t'))
            end = block.find("\r\n", end + 2);
        if (end == std::string::npos)
            end = block.size();
        if (end - line > nameLength && block[line + nameLength] == ':' &&
            strncasecmp(block.c_str() + line, name, nameLength) == 0) {
            size_t start = line + nameLength + 1;
            while (start < end && (block[start] == ' ' || block[start] == '\t'))
                ++start;
            value.clear();
            for (size_t i = start; i < end; ++i)
                if (block[i] != '\r' && block[i] != '\n')
                    value += block[i];
            return true;
        }
        line = end + 2;
    }
    return false;
}

}  // namespace

int MilterMailContentChangeCB::ChangeHeader(const char* name, const char* value)
{
    return MilterResult(smfi_chgheader(m_context, Text(name), 1, Text(value)));
}

int MilterMailContentChangeCB::ChangeRecipients(const char* address)
{
    const KivBasVector<KivBasStringBase<char>>& recipients = m_connection.Recipients();
    for (unsigned int i = 0; i < recipients.GetSize(); ++i) {
        // A recipient the MTA no longer knows is gone anyway.
        if (smfi_delrcpt(m_context, Text(recipients[i].GetValue())) != MI_SUCCESS)
            KIV_SRV_LOG(m_logger, KIV_LOG_SOURCE_MILTER, KIV_LOG_LEVEL_WARN, KivLogString(recipients[i].GetValue()));
    }
    return MilterResult(smfi_addrcpt(m_context, Text(address)));
}

int MilterMailContentChangeCB::ReplaceBody(const KivBasStringBase<char>& outFile)
{
    KivBasFile file;
    int result = file.Open(outFile.GetValue(), KivBasFile::OpenModeOpenExisting,
                           KivBasFile::RightFlags(KivBasSecurityDescriptor::RightRead));
    KivBasSeekableStream& stream = file;
    long long size = 0;
    if (KIV_SUCCEEDED(result))
        result = stream.GetSize(size);
    if (KIV_FAILED(result)) {
        KIV_SRV_LOG(m_logger, KIV_LOG_SOURCE_MILTER, KIV_LOG_LEVEL_ERROR, KivLogString(outFile.GetValue()),
                    KivLogErrorCode(result));
        return result;
    }
    // The header block ends at the first blank line; a NUL before it means the
    // file is no mail.
    std::string block;
    unsigned char piece[HEADER_READ];
    size_t end = std::string::npos;
    for (long long position = 0; end == std::string::npos && position < size;) {
        unsigned int read = 0;
        result = stream.Read(position, piece, sizeof piece, &read);
        if (KIV_SUCCEEDED(result) && read == 0)
            result = KIV_E_TCPD_FAILURE;
        if (KIV_FAILED(result)) {
            KIV_SRV_LOG(m_logger, KIV_LOG_SOURCE_MILTER, KIV_LOG_LEVEL_ERROR, KivLogString(outFile.GetValue()),
                        KivLogErrorCode(result));
            return result;
        }
        const size_t searchFrom = block.size() < HEADER_END_LENGTH ? 0 : block.size() - (HEADER_END_LENGTH - 1);
        const void* nul = std::memchr(piece, '\0', read);
        const size_t kept = nul != nullptr ? static_cast<const unsigned char*>(nul) - piece : read;
        block.append(reinterpret_cast<const char*>(piece), kept);
        end = block.find(HEADER_END, searchFrom);
        if (nul != nullptr || end != std::string::npos)
            break;
        position += read;
    }
    if (end == std::string::npos) {
        KIV_SRV_LOG(m_logger, KIV_LOG_SOURCE_MILTER, KIV_LOG_LEVEL_WARN, KivLogString(outFile.GetValue()));
        return KIV_OK;
    }
    block.resize(end + 2);
    bool started = false;
    result = SendBody(stream, static_cast<long long>(end + HEADER_END_LENGTH), size, started);
    if (KIV_FAILED(result) && !started) {
        // The MTA's copy is as it was: it passes without the edits of its body.
        KIV_SRV_LOG(m_logger, KIV_LOG_SOURCE_MILTER, KIV_LOG_LEVEL_ERROR, KivLogErrorCode(result));
        return KIV_OK;
    }
    if (KIV_SUCCEEDED(result))
        result = ChangeContentFields(block);
    if (KIV_FAILED(result))
        KIV_SRV_LOG(m_logger, KIV_LOG_SOURCE_MILTER, KIV_LOG_LEVEL_ERROR, KivLogErrorCode(result));
    return result;
}

int MilterMailContentChangeCB::SendBody(KivBasSeekableStream& stream, long long position, long long size,
                                        bool& started)
{
    unsigned char piece[BODY_PIECE];
    while (position < size) {
        unsigned int read = 0;
        int result = stream.Read(position, piece, sizeof piece, &read);
        if (KIV_SUCCEEDED(result) && read == 0)
            result = KIV_E_TCPD_FAILURE;
        if (KIV_FAILED(result))
            return result;
        if (smfi_replacebody(m_context, piece, static_cast<int>(read)) != MI_SUCCESS)
            return KIV_E_TCPD_FAILURE;
        started = true;
        position += read;
    }
    return KIV_OK;
}

int MilterMailContentChangeCB::ChangeContentFields(const std::string& headerBlock)
{
    for (const char* name : CONTENT_FIELDS) {
        std::string value;
        // Without a value libmilter deletes the MTA's field.
        const bool present = FieldValue(headerBlock, name, value);
        const int result = MilterResult(smfi_chgheader(m_context, Text(name), 1, present ? value.data() : nullptr));
        if (KIV_FAILED(result))
            return result;
    }
    return KIV_OK;
}
