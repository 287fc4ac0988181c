// The texts an engine gives out: the text of its last error (the scoring
// library's codes, the base runtime's file-not-found and the system's text
// for codes made from errno), and its messages to the caller's log callback.
#pragma once

#include <stdarg.h>

#include "aspam/engine/MailProcessor.h"
#include "base/KivBasStringBase.h"

// The longest engine message handed to the log callback.
constexpr unsigned int KIV_ASPAM_LOG_LIMIT = 2048;

// Formats and writes one message when callback is set and wants its level.
void KivAspamLogV(MPLogCallback* callback, int level, const char* format, va_list arguments);

// The text for error; codes made from errno are written into buffer, which
// then holds the returned text.
const char* KivAspamErrorText(unsigned int error, KivBasStringBase<char>& buffer);
