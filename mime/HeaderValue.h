// Header values and MIME parameters that come from other processes (detection
// names, rule versions, a mail's own charset) made safe to write into a header
// block: no line may end inside a value unless it continues the field.
#pragma once

#include <string>
#include <string_view>

// The value with every CR LF kept only where it folds the field (a blank or a
// tab follows it); every other CR, LF and NUL is dropped.
std::string CleanHeaderValue(std::string_view value);
// True for a MIME token: one or more printable ASCII bytes, none of them a
// blank or one of the tspecials.
bool IsMimeToken(std::string_view text);
