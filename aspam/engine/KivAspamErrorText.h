// The text of an engine's last error: the scoring library's codes, the base
// runtime's file-not-found and the system's text for codes made from errno.
#pragma once

#include "base/KivBasStringBase.h"

// The text for error; codes made from errno are written into buffer, which
// then holds the returned text.
const char* KivAspamErrorText(unsigned int error, KivBasStringBase<char>& buffer);
