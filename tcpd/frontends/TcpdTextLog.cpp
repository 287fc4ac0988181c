// A line server's printf-style texts on its text logger.
#include "tcpd/frontends/TcpdTextLog.h"

#include "base/KivBasResult.h"
#include "base/daemon/KivBasLoggerBase.h"

int TcpdTextLog::Write(int level, int line, const char* format, ...) const
{
    va_list arguments;
    va_start(arguments, format);
    // The list goes on by address and va_end must follow its use, so the result is held until
    // then.
    const int result = WriteList(level, line, format, &arguments);
    va_end(arguments);
    return result;
}

int TcpdTextLog::WriteList(int level, int line, const char* format, va_list* arguments) const
{
    // Tested before the build number, revision and text mode are fetched; a null logger also
    // counts as success.
    if (logger == nullptr || !logger->IsEnabled(level))
        return KIV_OK;
    return logger->Log(level, format, source, line, KivBasGetLogBuildNumber(), KivBasGetLogRevision(),
                       KivBasGetLogTextMode(false), arguments);
}
