// The eight log levels: their values, their names and the look-ups between
// the two. A larger value is more severe; a message passes a logger when its
// level is at least the logger's level.
#pragma once

#include "base/KivBasStringBase.h"

constexpr int KIV_LOG_LEVEL_ALL = static_cast<int>(0x80000000u);
constexpr int KIV_LOG_LEVEL_DEBUG = 100000;
constexpr int KIV_LOG_LEVEL_DETAIL = 150000;
constexpr int KIV_LOG_LEVEL_INFO = 200000;
constexpr int KIV_LOG_LEVEL_WARN = 300000;
constexpr int KIV_LOG_LEVEL_ERROR = 400000;
constexpr int KIV_LOG_LEVEL_FATAL = 500000;
constexpr int KIV_LOG_LEVEL_OFF = 0x7FFFFFFF;

inline int KivBasGetLogLevelAll() { return KIV_LOG_LEVEL_ALL; }
inline int KivBasGetLogLevelDebug() { return KIV_LOG_LEVEL_DEBUG; }
inline int KivBasGetLogLevelDetail() { return KIV_LOG_LEVEL_DETAIL; }
inline int KivBasGetLogLevelInfo() { return KIV_LOG_LEVEL_INFO; }
inline int KivBasGetLogLevelWarn() { return KIV_LOG_LEVEL_WARN; }
inline int KivBasGetLogLevelError() { return KIV_LOG_LEVEL_ERROR; }
inline int KivBasGetLogLevelFatal() { return KIV_LOG_LEVEL_FATAL; }
inline int KivBasGetLogLevelOff() { return KIV_LOG_LEVEL_OFF; }
// New loggers start at INFO.
inline int KivBasGetDefaultLogLevel() { return KIV_LOG_LEVEL_INFO; }

// The upper-case name of a level; a value that is no level gives "INFO".
const char* KivBasGetLogLevelName(int level);
// The level whose name equals text without regard to case (tried from ALL to
// OFF, the first match wins), else defaultLevel. A null text gives defaultLevel.
int KivBasGetLogLevelByName(const char* text, int defaultLevel);
// level when it is one of the eight values, else defaultLevel.
int KivBasValidateLogLevel(int level, int defaultLevel);
// Appends KivBasGetLogLevelName(level); the append's result.
int KivBasAppendLogLevelName(KivBasStringBase<char>& target, int level);
