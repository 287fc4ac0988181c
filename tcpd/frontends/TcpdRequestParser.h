// Turns one request line of a line server into a request type (the keyword
// table's row) and its arguments; one parser per request. Also the address
// check of the SMTP envelope commands.
#pragma once

#include "base/KivBasStringBase.h"
#include "base/KivBasVector.h"
#include "tcpd/frontends/TcpdReplies.h"

// Rows of the keyword table: SMTP keywords first, then the scan port's. Both
// parsers search the whole table.
enum TcpdRequestType : int {
    TCPD_REQUEST_HELO = 0,
    TCPD_REQUEST_EHLO = 1,
    TCPD_REQUEST_MAIL_FROM = 2,
    TCPD_REQUEST_RCPT_TO = 3,
    TCPD_REQUEST_DATA = 4,
    TCPD_REQUEST_NOOP = 5,
    TCPD_REQUEST_RSET = 6,
    TCPD_REQUEST_RESET = 7,
    TCPD_REQUEST_MAIL = 8,
    TCPD_REQUEST_PARM = 9,
    TCPD_REQUEST_SCAN = 10,
    TCPD_REQUEST_KIVVER = 11,
    TCPD_REQUEST_UBOVER = 12,
    TCPD_REQUEST_SPAMVER = 13,
    TCPD_REQUEST_SPAMUPDATE = 14,
    TCPD_REQUEST_SPAMRELOAD = 15,
    TCPD_REQUEST_LEARNSPAM = 16,
    TCPD_REQUEST_SPAM = 17,
    TCPD_REQUEST_LEARNHAM = 18,
    TCPD_REQUEST_HAM = 19,
    TCPD_REQUEST_QUIT = 20,
    // No keyword matched.
    TCPD_REQUEST_NONE = 21,
};

// Its length is the number of characters compared: always the whole text.
using TcpdKeyword = TcpdFixedText;

// The keyword of a request type; type must be below TCPD_REQUEST_NONE.
const TcpdKeyword& TcpdGetKeyword(int type);

// The request type whose keyword the text starts with (the table's first
// match, case ignored), or TCPD_REQUEST_NONE.
int TcpdMatchKeyword(const char* text, unsigned int length);

class TcpdRequestParser {
public:
    TcpdRequestParser() = default;
    TcpdRequestParser(const TcpdRequestParser&) = delete;
    TcpdRequestParser& operator=(const TcpdRequestParser&) = delete;
    virtual ~TcpdRequestParser() = default;

    // Copies the request (bytes as received, NULs included) and parses it:
    // 0, KIV_E_TCPD_NO_KEYWORD (type NONE, no arguments) or KIV_E_TCPD_FAILURE
    // (bad quoting). A second call is refused with KIV_E_TCPD_WRONG_STATE.
    int SetRequest(const char* text, unsigned int length);
    int SetRequest(const KivBasStringBase<char>& text) { return SetRequest(text.GetValue(), text.GetSizeInElements()); }

    // Each getter refuses with KIV_E_TCPD_WRONG_STATE before a successful parse.
    int GetRequestType(int& type) const;
    // The count, or the refusal.
    int GetArgumentCount() const;
    // KIV_E_TCPD_FAILURE for an index past the last argument.
    int GetArgument(KivBasStringBase<char>& text, unsigned int index) const;

protected:
    virtual int Parse() = 0;
    // Sets the type from the request's leading keyword.
    int MatchKeyword();
    // Splits what follows the keyword; single quotes group only when allowed.
    int SplitArguments(bool singleQuotes);

private:
    int StoreArgument(unsigned int first, unsigned int last);

    bool m_endReached = false;
    bool m_parsed = false;
    KivBasStringBase<char> m_request;
    int m_type = TCPD_REQUEST_NONE;
    KivBasVector<KivBasStringBase<char>> m_arguments;
    int m_splitState = 0;
};

// The scan port's parser: double- and single-quoted arguments.
class KivRequestParser : public TcpdRequestParser {
protected:
    int Parse() override;
};

// The SMTP proxy's parser: double-quoted arguments only.
class SmtpRequestParser : public TcpdRequestParser {
protected:
    int Parse() override;
};

// Checks a whole MAIL FROM or RCPT TO line (keyword, address in angle
// brackets, final CR LF) and gives the reply id: TCPD_REPLY_OK,
// TCPD_REPLY_BAD_ADDRESS or TCPD_REPLY_GARBAGE. A NUL, CR or LF before the
// final CR LF is a bad address. nullPathAllowed accepts "<>" (a sender:
// bounces must be deliverable).
int TcpdCheckAddressLine(const char* line, unsigned int length, bool nullPathAllowed = false);
