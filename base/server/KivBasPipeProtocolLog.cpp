// The debug records of the pipe protocols: fixed source id and lines, the
// writer's identity and the text as typed items.
#include "base/server/KivBasPipeProtocolLog.h"

#include <cstdio>
#include <new>

#include "base/server/KivBasSrvLogRecord.h"

namespace detail {

namespace {

// Source lines of the two record forms, fixed so that readers of the log can
// tell them apart.
constexpr int kLoggerRecordLine = 20;
constexpr int kObjectRecordLine = 16;

bool Admits(KivBasLoggerBase* logger) { return logger != nullptr && logger->IsEnabled(KIV_LOG_LEVEL_DEBUG); }

}  // namespace

void KivBasPipeProtocolTypeLog(KivBasLoggerBase* logger, const char* text)
{
    if (Admits(logger))
        KivBasSrvWriteLogRecord(logger, KIV_LOG_SOURCE_PIPE_PROTOCOL, kLoggerRecordLine, KIV_LOG_LEVEL_DEBUG,
                                KivLogObject(logger), KivLogString(text));
}

void KivBasPipeProtocolTypeLog(KivBasLoggerBase* logger, const void* object, const char* text)
{
    if (Admits(logger))
        KivBasSrvWriteLogRecord(logger, KIV_LOG_SOURCE_PIPE_PROTOCOL, kObjectRecordLine, KIV_LOG_LEVEL_DEBUG,
                                KivLogObject(object), KivLogString(text));
}

void KivBasPipeProtocolTypeLogFormat(KivBasLoggerBase* logger, const void* object, const char* format, ...)
{
    if (!Admits(logger))
        return;
    va_list arguments;
    va_start(arguments, format);
    va_list copy;
    va_copy(copy, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    char* text = length >= 0 ? new (std::nothrow) char[static_cast<unsigned int>(length) + 1] : nullptr;
    if (text != nullptr) {
        std::vsnprintf(text, static_cast<unsigned int>(length) + 1, format, arguments);
        if (object != nullptr)
            KivBasPipeProtocolTypeLog(logger, object, text);
        else
            KivBasPipeProtocolTypeLog(logger, text);
    }
    va_end(arguments);
    delete[] text;
}

}  // namespace detail
