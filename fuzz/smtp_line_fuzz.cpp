// SMTP client bytes as the proxy session takes them: lines gathered across
// reads of varying size and parsed, envelope lines checked, and mail data
// filtered for its end. Each read's cut must not change what comes out: the
// same bytes in one read must give the same lines and the same mail. No mail
// may hold a "." line that a next server could take for the end of data.
#include "tcpd/frontends/TcpdLineAssembler.h"
#include "tcpd/frontends/TcpdReplies.h"
#include "tcpd/frontends/TcpdRequestParser.h"
#include "tcpd/frontends/TcpdSmtpDataFilter.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A short line limit reaches the too-long path often.
constexpr unsigned int FUZZ_LINE_LIMIT = 64;

// Whether a next server could find the end of data inside the mail as the
// relay sends it. The relay doubles a dot at the start and after each LF;
// a dot after a bare CR goes out as it is, so it must not end a line.
bool HoldsAnEndOfData(const std::string& mail)
{
    for (size_t at = mail.find("\r."); at != std::string::npos; at = mail.find("\r.", at + 1))
        if (at + 2 < mail.size() && (mail[at + 2] == '\r' || mail[at + 2] == '\n'))
            return true;
    return false;
}

// What a session makes of the bytes: each line (or a too-long mark), and
// after a DATA line the filtered mail up to its end.
std::string Session(const std::string& bytes, size_t readSize)
{
    TcpdLineAssembler lines(FUZZ_LINE_LIMIT);
    TcpdSmtpDataFilter filter;
    bool inData = false;
    std::string trace;
    std::string mail;
    std::vector<char> out;
    size_t at = 0;
    std::string pending;
    while (at < bytes.size() || !pending.empty()) {
        if (pending.empty()) {
            pending = bytes.substr(at, readSize);
            at += pending.size();
        }
        if (inData) {
            out.resize(pending.size() + TcpdSmtpDataFilter::MAX_HELD_BYTES);
            unsigned int consumed = 0;
            unsigned int written = 0;
            const bool ended = filter.Filter(pending.data(), static_cast<unsigned int>(pending.size()), out.data(),
                                             consumed, written);
            if (consumed > pending.size() || written > out.size() || (!ended && consumed != pending.size()))
                std::abort();
            trace.append(out.data(), written);
            mail.append(out.data(), written);
            pending.erase(0, consumed);
            if (HoldsAnEndOfData(mail))
                std::abort();
            if (ended) {
                trace += "<end>";
                inData = false;
            }
            continue;
        }
        if (lines.Append(pending.data(), static_cast<unsigned int>(pending.size())) < 0)
            return trace;
        pending.clear();
        for (;;) {
            KivBasStringBase<char> line;
            bool tooLong = false;
            const int result = lines.NextLine(line, tooLong);
            if (result < 0 || result == KIV_I_NO_MORE_ITEMS)
                break;
            if (line.GetSizeInElements() > FUZZ_LINE_LIMIT)
                std::abort();
            if (tooLong) {
                trace += "<too long>";
                continue;
            }
            trace.append(line.GetValue(), line.GetSizeInElements());
            SmtpRequestParser parser;
            int type = TCPD_REQUEST_NONE;
            if (parser.SetRequest(line) < 0 || parser.GetRequestType(type) < 0)
                continue;
            const int reply = TcpdCheckAddressLine(line.GetValue(), line.GetSizeInElements(), true);
            if (reply != TCPD_REPLY_OK && reply != TCPD_REPLY_BAD_ADDRESS && reply != TCPD_REPLY_GARBAGE)
                std::abort();
            KivRequestParser scanPort;
            static_cast<void>(scanPort.SetRequest(line));
            if (type == TCPD_REQUEST_DATA) {
                // What followed the DATA line is mail data.
                KivBasStringBase<char> rest;
                if (lines.TakePending(rest) < 0)
                    return trace;
                pending.assign(rest.GetValue(), rest.GetSizeInElements());
                filter.Reset();
                mail.clear();
                inData = true;
                trace += "<data>";
                break;
            }
        }
    }
    return trace;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte chooses the size of the reads.
    const size_t readSize = 1 + data[0] % 16;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (Session(bytes, readSize) != Session(bytes, bytes.size() + 1))
        std::abort();
    return 0;
}
