// Excluded recipients and bounce lines. Exclusion compares whole addresses:
// a part of an excluded entry, or an empty address, must never keep a mail
// that was to be dropped or bounced.
#include "tcpd/KivTcpdRecipients.h"

#include <cstring>

namespace {

// Does not depend on the locale; bytes outside A to Z, such as those of UTF-8, stay as they are.
char AsciiLower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Where the domain starts: after the last '@', or length when there is none.
unsigned int DomainStart(const char* address, unsigned int length)
{
    for (unsigned int i = length; i > 0; --i)
        if (address[i - 1] == '@')
            return i;
    return length;
}

bool SameAddress(const char* address, unsigned int length, const KivBasStringBase<char>& entry)
{
    // Equal lengths are required first, which keeps the comparisons below inside both texts.
    if (entry.GetSizeInElements() != length)
        return false;
    const char* other = entry.GetValue();
    const unsigned int domain = DomainStart(address, length);
    if (DomainStart(other, length) != domain || std::memcmp(address, other, domain) != 0)
        return false;
    for (unsigned int i = domain; i < length; ++i)
        if (AsciiLower(address[i]) != AsciiLower(other[i]))
            return false;
    return true;
}

}  // namespace

// For "RCPT TO: <a@b>\r\n" the '<' is at 9, so start is 10; the '>' is at 13, which leaves the 3
// characters "a@b".
int KivTcpdRecipientAddress(const KivBasStringBase<char>& line, KivBasStringBase<char>& address)
{
    const char* text = line.GetValue();
    const unsigned int length = line.GetSizeInElements();
    const char* open = static_cast<const char*>(std::memchr(text, '<', length));
    const unsigned int start = open != nullptr ? static_cast<unsigned int>(open - text) + 1 : 0;
    unsigned int end = length;
    // Searches backwards and stops at start, so a '>' before the '<' is ignored and end never
    // falls below start.
    for (unsigned int i = length; i > start; --i)
        if (text[i - 1] == '>') {
            end = i - 1;
            break;
        }
    return address.Assign(text + start, end - start);
}

bool KivTcpdIsExcludedAddress(const char* address, unsigned int length, const KivTcpdTextList& excluded)
{
    if (length == 0)
        return false;
    for (unsigned int i = 0; i < excluded.GetSize(); ++i)
        if (SameAddress(address, length, excluded[i]))
            return true;
    return false;
}

// With an empty exclusion list every line is removed.
int KivTcpdKeepExcludedRecipients(KivTcpdTextList& recipients, const KivTcpdTextList& excluded)
{
    unsigned int index = 0;
    while (index < recipients.GetSize()) {
        KivBasStringBase<char> address;
        const int result = KivTcpdRecipientAddress(recipients[index], address);
        if (KIV_FAILED(result))
            return result;
        if (KivTcpdIsExcludedAddress(address.GetValue(), address.GetSizeInElements(), excluded)) {
            // The index moves on only past a kept line. After a removal the next line has taken
            // this place: from a, b, c with b excluded, a goes, b is kept at 0, and c goes from 1.
            ++index;
            continue;
        }
        const int removed = recipients.Remove(index, 1);
        if (KIV_FAILED(removed))
            return removed;
    }
    return KIV_OK;
}

int KivTcpdAddBounceRecipient(KivTcpdTextList& recipients, const KivBasStringBase<char>& address,
                              KivBasStringBase<char>& line)
{
    static const char PREFIX[] = "RCPT TO: <";
    static const char SUFFIX[] = ">\r\n";
    int result = line.Assign(PREFIX);
    if (KIV_SUCCEEDED(result))
        result = line.Append(address);
    if (KIV_SUCCEEDED(result))
        result = line.Append(SUFFIX);
    // The recipients are touched only once the line is complete; after a failure line may hold
    // just a part of it.
    return KIV_FAILED(result) ? result : recipients.PushBack(line);
}
