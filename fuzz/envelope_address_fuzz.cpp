// MAIL FROM and RCPT TO lines from an untrusted client, as the SMTP proxy
// hands them to the envelope: each input line (split after LF) goes to the
// sender first and then to the recipients. An accepted line is replayed to the
// next server as it came, so it must be one command: a "<...>" address, the
// final CR LF and no other CR, LF or NUL; the envelope keeps it byte for byte,
// never more than its recipient limit, and a refused line changes nothing.
#include "tcpd/frontends/TcpdReplies.h"
#include "tcpd/frontends/TcpdSmtpEnvelope.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool OneCommand(const std::string& line)
{
    const size_t size = line.size();
    if (size < 4 || line.compare(size - 2, 2, "\r\n") != 0 || line[size - 3] != '>')
        return false;
    const std::string inner = line.substr(0, size - 2);
    return inner.find_first_of(std::string("\r\n\0", 3)) == std::string::npos && inner.find('<') != std::string::npos;
}

std::string Text(const KivBasStringBase<char>& s) { return std::string(s.GetValue(), s.GetSizeInElements()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TcpdSmtpEnvelope envelope;
    std::string sender;
    std::vector<std::string> recipients;
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start < input.size()) {
        size_t end = input.find('\n', start);
        end = end == std::string::npos ? input.size() : end + 1;
        const std::string line = input.substr(start, end - start);
        start = end;

        const int asSender = envelope.SetSender(line.data(), static_cast<unsigned int>(line.size()));
        if (asSender == TCPD_REPLY_OK) {
            if (!OneCommand(line))
                std::abort();
            sender = line;
        }
        const size_t before = recipients.size();
        const int asRecipient = envelope.AddRecipient(line.data(), static_cast<unsigned int>(line.size()));
        if (asRecipient == TCPD_REPLY_OK) {
            if (!OneCommand(line) || before >= TcpdSmtpEnvelope::MAX_RECIPIENTS)
                std::abort();
            recipients.push_back(line);
        } else if (asRecipient == TCPD_REPLY_TOO_MANY_RECIPIENTS && before < TcpdSmtpEnvelope::MAX_RECIPIENTS) {
            std::abort();
        }
        if (envelope.GetRecipientCount() != recipients.size() || envelope.HasSender() != !sender.empty())
            std::abort();
    }
    KivBasStringBase<char> keptSender;
    KivBasVector<KivBasStringBase<char>> keptRecipients;
    envelope.CopyLines(keptSender, keptRecipients);
    if (Text(keptSender) != sender || keptRecipients.GetSize() != recipients.size())
        std::abort();
    for (unsigned int i = 0; i < keptRecipients.GetSize(); ++i) {
        if (Text(keptRecipients[i]) != recipients[i])
            std::abort();
    }
    return 0;
}
