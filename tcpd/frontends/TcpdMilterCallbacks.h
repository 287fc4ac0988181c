// The functions libmilter calls for each MTA connection: they collect the
// mail into the connection's record and hand it to the milter at its end.
#pragma once

#include <libmilter/mfapi.h>

#include <cstddef>

class TcpdMilter;
class TcpdMilterConnection;

namespace detail {

// Every callback answers a temporary failure once the milter is gone
// (libmilter's connection threads may outlive Stop's wait); only the close
// still frees the connection's record.
struct TcpdMilterCallbacks {
    static sfsistat Connect(SMFICTX* context, char* host, _SOCK_ADDR* address);
    static sfsistat Helo(SMFICTX* context, char* name);
    static sfsistat Sender(SMFICTX* context, char** arguments);
    // Only the first argument is the recipient; the rest are its ESMTP
    // arguments, which the recipient change must not name.
    static sfsistat Recipient(SMFICTX* context, char** arguments);
    static sfsistat Header(SMFICTX* context, char* name, char* value);
    static sfsistat EndOfHeader(SMFICTX* context);
    static sfsistat Body(SMFICTX* context, unsigned char* data, size_t length);
    // Whatever the answer, the next message of the connection starts afresh.
    static sfsistat EndOfMessage(SMFICTX* context);
    static sfsistat Abort(SMFICTX* context);
    static sfsistat Close(SMFICTX* context);

private:
    static TcpdMilterConnection* Record(SMFICTX* context);
    static void Release(SMFICTX* context);
    static sfsistat Fail(const TcpdMilter* milter, int result);
    // Runs write on the connection's record (and the milter, for its logger):
    // continue, or a temporary failure when there is no milter, no record or
    // the write failed.
    template <typename Write>
    static sfsistat With(SMFICTX* context, Write write);
};

}  // namespace detail
