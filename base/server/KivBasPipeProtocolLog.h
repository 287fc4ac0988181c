// The debug log of the pipe protocols: one record per message sent or
// handshake step, written only when a logger is set and admits DEBUG.
#pragma once

#include "base/daemon/KivBasLoggerBase.h"

namespace detail {

// The logger's own identity and the text, at DEBUG.
void KivBasPipeProtocolTypeLog(KivBasLoggerBase* logger, const char* text);
// The same with the object that logs (a connection handler) as identity.
void KivBasPipeProtocolTypeLog(KivBasLoggerBase* logger, const void* object, const char* text);
// Formats only when the record will be written; object null: the logger.
void KivBasPipeProtocolTypeLogFormat(KivBasLoggerBase* logger, const void* object, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Handshake refusals that a build may want to see whatever the level; this
// build discards them.
inline void KivBasPipeProtocolForcedInfoLog(const char*) {}

}  // namespace detail
