// The messages of the command protocol: keyword, fields in wire order for
// formats 1 and 2, accessors and debug records. Most classes are one of a few
// shapes (a name, a result, an argument, nothing) under their own keyword.
#pragma once

#include "base/KivBasMemoryStream.h"
#include "base/KivBasStringBase.h"
#include "base/KivBasVector.h"
#include "component/KivCommandProtocol.h"
#include "component/KivStatistic.h"

using KivCommandProtocolMessage = KivCommandProtocol::Message;
using KivCommandArgumentList = KivBasVector<KivBasStringBase<char>>;

// The source of the messages' debug records.
constexpr const char* KIV_LOG_SOURCE_COMMAND_PROTOCOL = "KIV8.LINUX.CMDPROT";

namespace detail {

// Formats 1 and 2 exist; every store and load refuses any other with
// KIV_E_INVALID_ARG before it touches the stream.
bool KivCommandFormatKnown(unsigned short format);

// One shape under one keyword.
template <class Shape, KivCommandProtocolKeywords Keyword>
class KivCommandMessageOf : public Shape {
public:
    KivCommandMessageOf() : Shape(Keyword) {}
};

// No fields.
class KivCommandEmptyMessage : public KivCommandProtocolMessage {
public:
    explicit KivCommandEmptyMessage(unsigned short keyword) : KivCommandProtocolMessage(keyword) {}
    int StoreParameters(KivBasCommStream& stream, unsigned short format) const override;
    int LoadParameters(KivBasCommStream& stream, unsigned short format) override;
    void Log(KivBasLoggerBase* logger, const char* prefix) const override;
};

// A component's name.
class KivCommandNameMessage : public KivCommandProtocolMessage {
public:
    explicit KivCommandNameMessage(unsigned short keyword) : KivCommandProtocolMessage(keyword) {}
    const KivBasStringBase<char>& GetName() const { return m_name; }
    int SetName(const char* name) { return m_name.Assign(name); }
    int StoreParameters(KivBasCommStream& stream, unsigned short format) const override;
    int LoadParameters(KivBasCommStream& stream, unsigned short format) override;
    void Log(KivBasLoggerBase* logger, const char* prefix) const override;

private:
    KivBasStringBase<char> m_name;
};

// A result code alone.
class KivCommandResultMessage : public KivCommandProtocolMessage {
public:
    explicit KivCommandResultMessage(unsigned short keyword) : KivCommandProtocolMessage(keyword) {}
    int SetResult(int result)
    {
        m_result = result;
        return KIV_OK;
    }
    int GetResult() const { return m_result; }
    int StoreParameters(KivBasCommStream& stream, unsigned short format) const override;
    int LoadParameters(KivBasCommStream& stream, unsigned short format) override;
    void Log(KivBasLoggerBase* logger, const char* prefix) const override;

private:
    int m_result = KIV_OK;
};

// A signed 32-bit argument, carried unchanged.
class KivCommandArgumentMessage : public KivCommandProtocolMessage {
public:
    explicit KivCommandArgumentMessage(unsigned short keyword) : KivCommandProtocolMessage(keyword) {}
    void SetArgument(int argument) { m_argument = argument; }
    int GetArgument() const { return m_argument; }
    int StoreParameters(KivBasCommStream& stream, unsigned short format) const override;
    int LoadParameters(KivBasCommStream& stream, unsigned short format) override;
    void Log(KivBasLoggerBase* logger, const char* prefix) const override;

private:
    int m_argument = 0;
};

// A list of argument texts: joined by single spaces into one text in format 1
// (read back as one argument), a count and the texts in format 2; the flag
// follows in both formats when the message has one. Loads append to the list.
class KivCommandArgumentListMessage : public KivCommandProtocolMessage {
public:
    KivCommandArgumentListMessage(unsigned short keyword, bool withFlag)
        : KivCommandProtocolMessage(keyword), m_withFlag(withFlag)
    {
    }
    const KivCommandArgumentList& GetArguments() const { return m_arguments; }
    // The format of the last load.
    unsigned short GetFormat() const { return m_format; }
    int StoreParameters(KivBasCommStream& stream, unsigned short format) const override;
    int LoadParameters(KivBasCommStream& stream, unsigned short format) override;
    void Log(KivBasLoggerBase* logger, const char* prefix) const override;

protected:
    // The caller's list and the message's change places.
    void SwapArguments(KivCommandArgumentList& arguments) { m_arguments.Swap(arguments); }
    // A null text appends nothing.
    int AppendArgument(const char* argument);

    bool m_flag = false;

private:
    const bool m_withFlag;
    KivCommandArgumentList m_arguments;
    unsigned short m_format = 0;
};

}  // namespace detail

using KivCommandProtocolStopMessage = detail::KivCommandMessageOf<detail::KivCommandNameMessage, KIV_COMMAND_STOP>;
using KivCommandProtocolStopResponse =
    detail::KivCommandMessageOf<detail::KivCommandResultMessage, KIV_COMMAND_STOP_RESPONSE>;
using KivCommandProtocolStartMessage = detail::KivCommandMessageOf<detail::KivCommandNameMessage, KIV_COMMAND_START>;
using KivCommandProtocolStartResponse =
    detail::KivCommandMessageOf<detail::KivCommandResultMessage, KIV_COMMAND_START_RESPONSE>;
using KivCommandProtocolStatisticMessage =
    detail::KivCommandMessageOf<detail::KivCommandEmptyMessage, KIV_COMMAND_STATISTIC>;
using KivCommandProtocolKillResponse =
    detail::KivCommandMessageOf<detail::KivCommandResultMessage, KIV_COMMAND_KILL_RESPONSE>;
using KivCommandProtocolRunUpdateResponse =
    detail::KivCommandMessageOf<detail::KivCommandResultMessage, KIV_COMMAND_RUN_UPDATE_RESPONSE>;
using KivCommandProtocolRestartMessage =
    detail::KivCommandMessageOf<detail::KivCommandNameMessage, KIV_COMMAND_RESTART>;
using KivCommandProtocolRestartResponse =
    detail::KivCommandMessageOf<detail::KivCommandResultMessage, KIV_COMMAND_RESTART_RESPONSE>;
using KivCommandProtocolRunPrevalenceResponse =
    detail::KivCommandMessageOf<detail::KivCommandResultMessage, KIV_COMMAND_RUN_PREVALENCE_RESPONSE>;
using KivReloadJOVMessage = detail::KivCommandMessageOf<detail::KivCommandNameMessage, KIV_COMMAND_RELOAD_JOV>;
using KivReloadJOVResponse =
    detail::KivCommandMessageOf<detail::KivCommandResultMessage, KIV_COMMAND_RELOAD_JOV_RESPONSE>;
using KivJOVVersionMessage = detail::KivCommandMessageOf<detail::KivCommandEmptyMessage, KIV_COMMAND_JOV_VERSION>;
using KivCommandProtocolUbodLoadMessage =
    detail::KivCommandMessageOf<detail::KivCommandArgumentMessage, KIV_COMMAND_UBOD_LOAD>;
using KivCommandProtocolUbodLoadResponse =
    detail::KivCommandMessageOf<detail::KivCommandResultMessage, KIV_COMMAND_UBOD_LOAD_RESPONSE>;
using KivCommandProtocolUbodUnloadMessage =
    detail::KivCommandMessageOf<detail::KivCommandArgumentMessage, KIV_COMMAND_UBOD_UNLOAD>;
using KivCommandProtocolUbodUnloadResponse =
    detail::KivCommandMessageOf<detail::KivCommandResultMessage, KIV_COMMAND_UBOD_UNLOAD_RESPONSE>;
using KivCommandProtocolUbodReloadMessage =
    detail::KivCommandMessageOf<detail::KivCommandArgumentMessage, KIV_COMMAND_UBOD_RELOAD>;
using KivCommandProtocolUbodReloadResponse =
    detail::KivCommandMessageOf<detail::KivCommandResultMessage, KIV_COMMAND_UBOD_RELOAD_RESPONSE>;
using KivCommandProtocolUbodUboVersionMessage =
    detail::KivCommandMessageOf<detail::KivCommandArgumentMessage, KIV_COMMAND_UBOD_UBO_VERSION>;
using KivCommandProtocolUbodShmGetMessage =
    detail::KivCommandMessageOf<detail::KivCommandArgumentMessage, KIV_COMMAND_UBOD_SHM_GET>;

// A name and an unsigned value, carried unchanged.
class KivCommandProtocolKillMessage : public KivCommandProtocolMessage {
public:
    KivCommandProtocolKillMessage() : KivCommandProtocolMessage(KIV_COMMAND_KILL) {}
    const KivBasStringBase<char>& GetName() const { return m_name; }
    unsigned int GetValue() const { return m_value; }
    // The value is stored even when the name's copy fails.
    int SetParameters(const char* name, unsigned int value);
    int StoreParameters(KivBasCommStream& stream, unsigned short format) const override;
    int LoadParameters(KivBasCommStream& stream, unsigned short format) override;
    void Log(KivBasLoggerBase* logger, const char* prefix) const override;

private:
    KivBasStringBase<char> m_name;
    unsigned int m_value = 0;
};

// The result, and after a result that is not negative the statistic blob
// (what KivStatistic::Store writes).
class KivCommandProtocolStatisticResponse : public KivCommandProtocolMessage {
public:
    KivCommandProtocolStatisticResponse() : KivCommandProtocolMessage(KIV_COMMAND_STATISTIC_RESPONSE) {}
    // A result that is not negative has the statistic (then required) write
    // itself as the blob, and returns what that returned; a negative one
    // leaves the blob empty.
    int SetParameters(int result, KivStatistic* statistic);
    int GetResult() const { return m_result; }
    // The blob, positioned at its start after a load.
    KivBasMemoryStream& GetStatisticStream() { return m_statistic; }
    int StoreParameters(KivBasCommStream& stream, unsigned short format) const override;
    int LoadParameters(KivBasCommStream& stream, unsigned short format) override;
    void Log(KivBasLoggerBase* logger, const char* prefix) const override;

private:
    int m_result = KIV_OK;
    KivBasMemoryStream m_statistic;
};

class KivCommandProtocolRunUpdateMessage : public detail::KivCommandArgumentListMessage {
public:
    KivCommandProtocolRunUpdateMessage() : KivCommandArgumentListMessage(KIV_COMMAND_RUN_UPDATE, true) {}
    // The caller's vector receives the message's previous list.
    int SetParameters(KivCommandArgumentList& arguments, bool flag)
    {
        m_flag = flag;
        SwapArguments(arguments);
        return KIV_OK;
    }
    // A null argument appends nothing.
    int SetParameters(const char* argument, bool flag)
    {
        m_flag = flag;
        return AppendArgument(argument);
    }
    bool GetFlag() const { return m_flag; }
};

class KivCommandProtocolRunPrevalenceMessage : public detail::KivCommandArgumentListMessage {
public:
    KivCommandProtocolRunPrevalenceMessage() : KivCommandArgumentListMessage(KIV_COMMAND_RUN_PREVALENCE, false) {}
    int SetArguments(KivCommandArgumentList& arguments)
    {
        SwapArguments(arguments);
        return KIV_OK;
    }
    int AddArgument(const char* argument) { return AppendArgument(argument); }
};

// The result and a time value, present also with a negative result.
class KivJOVVersionResponse : public KivCommandProtocolMessage {
public:
    KivJOVVersionResponse() : KivCommandProtocolMessage(KIV_COMMAND_JOV_VERSION_RESPONSE) {}
    int SetParameters(int result, unsigned long long version)
    {
        m_result = result;
        m_version = version;
        return KIV_OK;
    }
    int GetParameters(unsigned long long& version) const
    {
        version = m_version;
        return m_result;
    }
    int StoreParameters(KivBasCommStream& stream, unsigned short format) const override;
    int LoadParameters(KivBasCommStream& stream, unsigned short format) override;
    void Log(KivBasLoggerBase* logger, const char* prefix) const override;

private:
    int m_result = KIV_OK;
    unsigned long long m_version = 0;
};

class KivCommandProtocolUbodUboVersionResponse : public KivCommandProtocolMessage {
public:
    KivCommandProtocolUbodUboVersionResponse() : KivCommandProtocolMessage(KIV_COMMAND_UBOD_UBO_VERSION_RESPONSE) {}
    // Stops at the first text whose copy fails.
    int SetParameters(int result, const char* firstText, const char* secondText);
    int GetResult() const { return m_result; }
    const KivBasStringBase<char>& GetFirstText() const { return m_firstText; }
    const KivBasStringBase<char>& GetSecondText() const { return m_secondText; }
    int StoreParameters(KivBasCommStream& stream, unsigned short format) const override;
    int LoadParameters(KivBasCommStream& stream, unsigned short format) override;
    void Log(KivBasLoggerBase* logger, const char* prefix) const override;

private:
    int m_result = KIV_OK;
    KivBasStringBase<char> m_firstText;
    KivBasStringBase<char> m_secondText;
};

// The result and a counted array of signed values; the array is replaced
// only as a whole.
class KivCommandProtocolUbodShmGetResponse : public KivCommandProtocolMessage {
public:
    KivCommandProtocolUbodShmGetResponse() : KivCommandProtocolMessage(KIV_COMMAND_UBOD_SHM_GET_RESPONSE) {}
    int SetParameters(int result, const int* values, unsigned int count);
    int GetResult() const { return m_result; }
    // KIV_E_BUFFER_TOO_SMALL, nothing copied, when capacity is below the count.
    int GetValues(int* buffer, unsigned int capacity, unsigned int& count) const;
    int StoreParameters(KivBasCommStream& stream, unsigned short format) const override;
    int LoadParameters(KivBasCommStream& stream, unsigned short format) override;
    void Log(KivBasLoggerBase* logger, const char* prefix) const override;

private:
    int m_result = KIV_OK;
    KivBasVector<int> m_values;
};
