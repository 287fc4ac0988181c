// The data libmilter hands the milter's callbacks, replayed on one
// connection record as the callbacks write it: header fields as
// "name: value" lines, the blank line, body chunks, envelope texts,
// recipients, new messages. The finished mail file holds exactly the bytes
// written since the message began, and the record exactly its recipients.
#include "tcpd/frontends/TcpdMilterConnection.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr char FIELD_SEPARATOR[] = ": ";
constexpr char LINE_END[] = "\r\n";

enum Callback : unsigned char { Header, EndOfHeader, Body, Envelope, Recipient, EndOfMessage, CallbackCount };

// The next piece of the input: a length byte, then up to that many bytes.
std::string Piece(const uint8_t*& data, const uint8_t* end)
{
    if (data == end)
        return {};
    const size_t wanted = *data++;
    const size_t length = wanted < static_cast<size_t>(end - data) ? wanted : static_cast<size_t>(end - data);
    std::string piece(reinterpret_cast<const char*>(data), length);
    data += length;
    return piece;
}

std::string ReadFile(const KivBasStringBase<char>& path)
{
    const int fd = open(path.GetValue(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        std::abort();
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(fd);
    if (n < 0)
        std::abort();
    return text;
}

// The C strings libmilter passes end at their first NUL.
std::string AsCString(const std::string& piece) { return piece.substr(0, piece.find('\0')); }

void Finish(TcpdMilterConnection& record, const std::string& mail, const std::vector<std::string>& recipients)
{
    KivBasStringBase<char> path;
    if (record.FinishMail(path) < 0 || ReadFile(path) != mail)
        std::abort();
    const auto& kept = record.Recipients();
    if (kept.GetSize() != recipients.size())
        std::abort();
    for (unsigned int i = 0; i < kept.GetSize(); ++i) {
        if (std::string(kept[i].GetValue(), kept[i].GetSizeInElements()) != recipients[i])
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const uint8_t* end = data + size;
    TcpdMilterConnection record;
    if (record.Renew() < 0)
        std::abort();
    std::string mail;
    std::vector<std::string> recipients;
    while (data != end) {
        const auto callback = static_cast<Callback>(*data++ % CallbackCount);
        int result = KIV_OK;
        switch (callback) {
        case Header: {
            const std::string name = AsCString(Piece(data, end));
            const std::string value = AsCString(Piece(data, end));
            result = record.WriteMail(name.data(), name.size());
            if (result >= 0)
                result = record.WriteMail(FIELD_SEPARATOR, sizeof FIELD_SEPARATOR - 1);
            if (result >= 0)
                result = record.WriteMail(value.data(), value.size());
            if (result >= 0)
                result = record.WriteMail(LINE_END, sizeof LINE_END - 1);
            mail += name + FIELD_SEPARATOR + value + LINE_END;
            break;
        }
        case EndOfHeader:
            result = record.WriteMail(LINE_END, sizeof LINE_END - 1);
            mail += LINE_END;
            break;
        case Body: {
            const std::string chunk = Piece(data, end);
            result = record.WriteBody(reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
            mail += chunk;
            break;
        }
        case Envelope:
            result = record.WriteEnvelope(AsCString(Piece(data, end)).c_str());
            break;
        case Recipient: {
            const std::string address = AsCString(Piece(data, end));
            result = record.AddRecipient(address.c_str());
            recipients.push_back(address);
            break;
        }
        case EndOfMessage:
            Finish(record, mail, recipients);
            mail.clear();
            recipients.clear();
            result = record.Renew();
            break;
        default:
            break;
        }
        if (result < 0)
            std::abort();
    }
    Finish(record, mail, recipients);
    return 0;
}
