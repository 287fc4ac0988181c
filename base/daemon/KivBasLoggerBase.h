// The logger interface through which every part of the system logs, the
// per-call record of a log statement, the calling program's version numbers
// and text mode, and the building of a message text from one log call.
#pragma once

#include <cstdarg>

#include "base/KivBasInterlocked.h"
#include "base/KivBasStringBase.h"
#include "base/daemon/KivBasLogLevel.h"

// Text modes of a log call: how the message is stored.
constexpr int KIV_LOG_TEXT_PLAIN = 0;
// Any mode other than plain and the two public-key modes scrambles the text.
constexpr int KIV_LOG_TEXT_SCRAMBLED = 1;
constexpr int KIV_LOG_TEXT_PUBLIC_KEY = 3;
// Treated as KIV_LOG_TEXT_PUBLIC_KEY.
constexpr int KIV_LOG_TEXT_PUBLIC_KEY_ALIAS = 4;

// Bit of a logger's options word: messages become one line (line feeds and
// carriage returns turn into vertical tabs).
constexpr int KIV_LOG_OPTION_SINGLE_LINE = 1;
constexpr char KIV_LOG_LINE_BREAK_REPLACEMENT = '\x0B';

// Version numbers that the programs pass with each log call.
constexpr unsigned KIV_LOG_DAEMON_BUILD_NUMBER = 850;
constexpr unsigned KIV_LOG_DAEMON_REVISION = 135706;
constexpr unsigned KIV_LOG_ENGINE_BUILD_NUMBER = 798;
constexpr unsigned KIV_LOG_ENGINE_REVISION = 125671;

// Tags of the typed-value form of a message: each item of the argument list
// is an int tag followed by its value, read with va_arg as the type beside it;
// KIV_LOG_TAG_END closes the list.
enum KivBasLogTypedValueTag : int {
    KIV_LOG_TAG_ERRORCODE = 0,  // int
    KIV_LOG_TAG_SIZE = 1,       // unsigned int
    KIV_LOG_TAG_FILESIZE = 2,   // long long
    KIV_LOG_TAG_INT8 = 3,       // int (low 8 bits)
    KIV_LOG_TAG_BYTE = 4,       // int (low 8 bits)
    KIV_LOG_TAG_INT16 = 5,      // int (low 16 bits)
    KIV_LOG_TAG_WORD = 6,       // int (low 16 bits)
    KIV_LOG_TAG_INT32 = 7,      // int
    KIV_LOG_TAG_DWORD = 8,      // unsigned int
    KIV_LOG_TAG_INT64 = 9,      // long long
    KIV_LOG_TAG_QWORD = 10,     // unsigned long long
    KIV_LOG_TAG_BOOL = 11,      // int
    KIV_LOG_TAG_DOUBLE = 12,    // double
    KIV_LOG_TAG_CHAR = 13,      // int (low 8 bits)
    KIV_LOG_TAG_STR = 14,       // const char*, NUL-terminated or null
    KIV_LOG_TAG_TIME = 15,      // const char*, NUL-terminated or null
    KIV_LOG_TAG_COUNTED_STR = 16,  // const char*, then int byte count
    KIV_LOG_TAG_END = 17,
};

// Significant digits of a typed double.
constexpr unsigned KIV_LOG_DOUBLE_PRECISION = 31;

// The interface of every logger, in-process or from a log module. Its level is
// its only data: callers read it atomically and call Log only for messages of
// at least that level, so a suppressed message costs no formatting.
// The argument list of a log call travels by pointer (null: none). A function
// that received its own va_list as a parameter must va_copy it into a local
// and pass the local's address: a parameter of array type decays.
class KivBasLoggerBase {
public:
    // A plain atomic load: every dropped record reads it, and a locked
    // compare-exchange would make each such read a write of the shared word.
    int GetLevel() const { return KivBasSyncInterlockedRead(&m_level); }
    void SetLevel(int level) { KivBasSyncInterlockedExchange(&m_level, level); }
    bool IsEnabled(int level) const { return level >= GetLevel(); }

    // The logger's dotted name, owned by the logger.
    virtual const char* GetName() = 0;
    // format: a printf format when arguments are given (null: the typed-value
    // form), else the message text itself (null: an empty message).
    virtual int Log(int level, const char* format, const char* sourceFileId, int line, unsigned buildNumber,
                    unsigned revision, int textMode, va_list* arguments) = 0;
    // The extra argument is ignored: both behave as Log.
    virtual int LogEx(int level, const char* format, const char* sourceFileId, int line, unsigned buildNumber,
                      unsigned revision, int extra, int textMode, va_list* arguments);
    virtual int LogEx2(int level, const char* format, const char* sourceFileId, int line, unsigned buildNumber,
                       unsigned revision, int extra, int textMode, va_list* arguments);

protected:
    explicit KivBasLoggerBase(int level = KIV_LOG_LEVEL_INFO) : m_level(level) {}
    // Loggers are released by their owners, never deleted through this interface.
    ~KivBasLoggerBase() = default;
    KivBasLoggerBase(const KivBasLoggerBase&) = delete;
    KivBasLoggerBase& operator=(const KivBasLoggerBase&) = delete;

private:
    int volatile m_level;
};

// The calling program's build number, revision and text-mode rule, set once at
// its start. The daemons keep the defaults (850, 135706, always plain); the
// engine library sets 798, 125671 and lets each record's encode flag choose
// between scrambled and public-key text.
void KivBasSetLogProgramInfo(unsigned buildNumber, unsigned revision, bool textModeFromEncodeFlag);
unsigned KivBasGetLogBuildNumber();
unsigned KivBasGetLogRevision();
// The text mode that a record with this encode flag passes.
int KivBasGetLogTextMode(bool encode);

namespace detail {

// One log statement's fixed data, built on the caller's stack. The caller
// tests the logger's level first; the call operator makes exactly one Log call
// with the program's version numbers and text mode. (No printf attribute: a
// null format takes a typed-value list.)
struct KivBasPrivateLogFormat {
    const char* sourceFileId;
    int line;
    int level;
    bool encode;

    int operator()(const char* format, KivBasLoggerBase* logger, ...) const;
};

}  // namespace detail

// Replaces message with the typed-value form of the list: each item as
// 'NAME:value', separated by ", ". Reads the list up to its end tag; an
// unknown tag ends the list there (its value cannot be skipped). The list is
// consumed: a second reading needs its own va_copy.
int KivBasFormatLogTypedValues(KivBasStringBase<char>& message, va_list* arguments);

// Builds the text of one log call as every logger does: the typed-value form
// for a null format with arguments, the expanded format, or the format text
// itself; then the single-line rewrite (options bit 0; not for the typed form,
// which escapes line breaks itself); then the encoding of a non-empty text by
// text mode. message changes only on success.
int KivBasBuildLogMessage(KivBasStringBase<char>& message, int options, const char* format, va_list* arguments,
                          int textMode);
