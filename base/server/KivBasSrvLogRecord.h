// The log records of the server framework and the store client: a fixed
// source id per area of the code, the line of the call, a level, and a list
// of typed items instead of a format text. KIV_SRV_LOG checks the logger and
// its level before any item is computed.
#pragma once

#include "base/daemon/KivBasLoggerBase.h"

#include <tuple>

// Source ids of the areas that write records.
// The store client's interface: the root object and the elements.
constexpr const char* KIV_LOG_SOURCE_COMM_CLIENT = "E3079932-677E-ABDC-9218-7777D89563";
// The store client's internals: stream and physical connections, path map, watch server.
constexpr const char* KIV_LOG_SOURCE_COMM_INTERNALS = "E3079932-677E-11DC-9218-66666D89563";
// The Log operations of the store and notification messages.
constexpr const char* KIV_LOG_SOURCE_COMM_MESSAGES = "FBD4C8E5-4B08-4c71-B694-D814BA0B559A";
// The pipe protocol's message log.
constexpr const char* KIV_LOG_SOURCE_PIPE_PROTOCOL = "ADE62554-0772-4c28-8FD7-BA8521444B70";

namespace detail {
// Each item becomes its tag followed by its value words, in the types the
// typed-value reader takes them with.
inline std::tuple<int, int> KivBasSrvLogArguments(int tag, int value) { return {tag, value}; }
inline std::tuple<int, unsigned int> KivBasSrvLogArguments(int tag, unsigned int value) { return {tag, value}; }
inline std::tuple<int, long long> KivBasSrvLogArguments(int tag, long long value) { return {tag, value}; }
inline std::tuple<int, unsigned long long> KivBasSrvLogArguments(int tag, unsigned long long value)
{
    return {tag, value};
}
inline std::tuple<int, double> KivBasSrvLogArguments(int tag, double value) { return {tag, value}; }
inline std::tuple<int, const char*> KivBasSrvLogArguments(int tag, const char* value) { return {tag, value}; }

template <class T>
struct KivBasSrvLogItem {
    int tag;
    T value;
    auto Arguments() const { return KivBasSrvLogArguments(tag, value); }
};

struct KivBasSrvLogCountedString {
    const char* text;
    int length;
    std::tuple<int, const char*, int> Arguments() const { return {KIV_LOG_TAG_COUNTED_STR, text, length}; }
};

// Writes one record: a null format and the items' arguments closed by the end tag.
template <class... Items>
int KivBasSrvWriteLogRecord(KivBasLoggerBase* logger, const char* sourceId, int line, int level,
                            const Items&... items)
{
    const KivBasPrivateLogFormat record{sourceId, line, level, false};
    return std::apply(
        [&](auto... arguments) { return record(nullptr, logger, arguments..., static_cast<int>(KIV_LOG_TAG_END)); },
        std::tuple_cat(items.Arguments()...));
}
}  // namespace detail

// The typed items of a record.
inline detail::KivBasSrvLogItem<int> KivLogErrorCode(int code) { return {KIV_LOG_TAG_ERRORCODE, code}; }
inline detail::KivBasSrvLogItem<unsigned int> KivLogSize(unsigned int size) { return {KIV_LOG_TAG_SIZE, size}; }
// The writing object's identity: its address as a size item (the low 32 bits
// on a 64-bit build, enough to tell the objects of one log apart).
inline detail::KivBasSrvLogItem<unsigned int> KivLogObject(const void* object)
{
    return {KIV_LOG_TAG_SIZE, static_cast<unsigned int>(reinterpret_cast<unsigned long long>(object))};
}
inline detail::KivBasSrvLogItem<long long> KivLogFileSize(long long size) { return {KIV_LOG_TAG_FILESIZE, size}; }
inline detail::KivBasSrvLogItem<int> KivLogInt8(int value) { return {KIV_LOG_TAG_INT8, value}; }
inline detail::KivBasSrvLogItem<int> KivLogByte(int value) { return {KIV_LOG_TAG_BYTE, value}; }
inline detail::KivBasSrvLogItem<int> KivLogInt16(int value) { return {KIV_LOG_TAG_INT16, value}; }
inline detail::KivBasSrvLogItem<int> KivLogWord(int value) { return {KIV_LOG_TAG_WORD, value}; }
inline detail::KivBasSrvLogItem<int> KivLogInt32(int value) { return {KIV_LOG_TAG_INT32, value}; }
inline detail::KivBasSrvLogItem<unsigned int> KivLogDWord(unsigned int value) { return {KIV_LOG_TAG_DWORD, value}; }
inline detail::KivBasSrvLogItem<long long> KivLogInt64(long long value) { return {KIV_LOG_TAG_INT64, value}; }
inline detail::KivBasSrvLogItem<unsigned long long> KivLogQWord(unsigned long long value)
{
    return {KIV_LOG_TAG_QWORD, value};
}
inline detail::KivBasSrvLogItem<int> KivLogBool(bool value) { return {KIV_LOG_TAG_BOOL, value ? 1 : 0}; }
inline detail::KivBasSrvLogItem<double> KivLogDouble(double value) { return {KIV_LOG_TAG_DOUBLE, value}; }
inline detail::KivBasSrvLogItem<int> KivLogChar(char value)
{
    return {KIV_LOG_TAG_CHAR, static_cast<int>(static_cast<unsigned char>(value))};
}
inline detail::KivBasSrvLogItem<const char*> KivLogString(const char* text) { return {KIV_LOG_TAG_STR, text}; }
inline detail::KivBasSrvLogItem<const char*> KivLogTime(const char* text) { return {KIV_LOG_TAG_TIME, text}; }
inline detail::KivBasSrvLogCountedString KivLogCountedString(const char* text, int length) { return {text, length}; }

// Writes a record when a logger is at hand and admits the level; the items are
// evaluated only then. Usage:
//   KIV_SRV_LOG(logger, KIV_LOG_SOURCE_COMM_INTERNALS, KIV_LOG_LEVEL_ERROR,
//               KivLogObject(this), KivLogString(path), KivLogErrorCode(result));
#define KIV_SRV_LOG(logger, sourceId, level, ...)                                                        \
    do {                                                                                                 \
        KivBasLoggerBase* kivSrvLogger = (logger);                                                       \
        const int kivSrvLevel = (level);                                                                 \
        if (kivSrvLogger != nullptr && kivSrvLogger->IsEnabled(kivSrvLevel))                             \
            ::detail::KivBasSrvWriteLogRecord(kivSrvLogger, sourceId, __LINE__, kivSrvLevel __VA_OPT__(, ) \
                                                  __VA_ARGS__);                                          \
    } while (0)
