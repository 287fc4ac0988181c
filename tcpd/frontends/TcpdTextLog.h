// A line server's printf-style texts: its text logger with the source name
// its messages carry. Either may be left empty; nothing is then written.
#pragma once

#include <cstdarg>

class KivBasLoggerBase;

struct TcpdTextLog {
    KivBasLoggerBase* logger = nullptr;
    const char* source = "";

    // The logger's result, or 0 when the level is not enabled.
    int Write(int level, int line, const char* format, ...) const __attribute__((format(printf, 4, 5)));
    int WriteList(int level, int line, const char* format, va_list* arguments) const;
};
