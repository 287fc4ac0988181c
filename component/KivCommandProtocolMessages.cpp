// The command protocol's messages: format checks, fields in wire order and
// the debug records (the prefix, then the message's own items).
#include "component/KivCommandProtocolMessages.h"

#include <new>

#include "base/KivBasPersistent.h"
#include "base/server/KivBasSrvLogRecord.h"

namespace {

// A null prefix is logged as an empty text. __VA_OPT__ drops the comma when a message has no items
// of its own, so the same macro serves records with and without them.
#define KIV_COMMAND_MESSAGE_LOG(logger, prefix, ...)                                                   \
    KIV_SRV_LOG(logger, KIV_LOG_SOURCE_COMMAND_PROTOCOL, KIV_LOG_LEVEL_DEBUG,                         \
                KivLogString(prefix != nullptr ? prefix : "") __VA_OPT__(, ) __VA_ARGS__)

using P = KivBasPersistent;

// A format check, then the fields; the first failure ends the sequence.
template <class... Steps>
int InFormat(unsigned short format, Steps... steps)
{
    if (!detail::KivCommandFormatKnown(format))
        return KIV_E_INVALID_ARG;
    // The fold over the comma operator runs the steps from left to right. After a failure each
    // later step is skipped and the first code is kept, so the order of the lambdas at a call is
    // the order of the fields on the wire. Without steps the result is KIV_OK.
    int result = KIV_OK;
    ((result = KIV_SUCCEEDED(result) ? steps() : result), ...);
    return result;
}

}  // namespace

namespace detail {

bool KivCommandFormatKnown(unsigned short format)
{
    // Formats 0 and 3, for example, are refused. A new format must be admitted here and also given
    // its layout in the argument list's store and load, which treat whatever is not the joined
    // format as the listed one.
    return format == KIV_COMMAND_FORMAT_JOINED || format == KIV_COMMAND_FORMAT_LISTED;
}

int KivCommandEmptyMessage::StoreParameters(KivBasCommStream&, unsigned short format) const
{
    // With no steps this is the format check alone; nothing is written to the stream.
    return InFormat(format);
}

int KivCommandEmptyMessage::LoadParameters(KivBasCommStream&, unsigned short format) { return InFormat(format); }

void KivCommandEmptyMessage::Log(KivBasLoggerBase* logger, const char* prefix) const
{
    KIV_COMMAND_MESSAGE_LOG(logger, prefix);
}

int KivCommandNameMessage::StoreParameters(KivBasCommStream& stream, unsigned short format) const
{
    return InFormat(format, [&] { return P::StoreStringValue(stream, m_name); });
}

int KivCommandNameMessage::LoadParameters(KivBasCommStream& stream, unsigned short format)
{
    return InFormat(format, [&] { return P::LoadStringValue(stream, m_name); });
}

void KivCommandNameMessage::Log(KivBasLoggerBase* logger, const char* prefix) const
{
    KIV_COMMAND_MESSAGE_LOG(logger, prefix, KivLogString(m_name.GetValue()));
}

int KivCommandResultMessage::StoreParameters(KivBasCommStream& stream, unsigned short format) const
{
    return InFormat(format, [&] { return P::StoreErrorCodeValue(stream, m_result); });
}

int KivCommandResultMessage::LoadParameters(KivBasCommStream& stream, unsigned short format)
{
    return InFormat(format, [&] { return P::LoadErrorCodeValue(stream, m_result); });
}

void KivCommandResultMessage::Log(KivBasLoggerBase* logger, const char* prefix) const
{
    KIV_COMMAND_MESSAGE_LOG(logger, prefix, KivLogErrorCode(m_result));
}

int KivCommandArgumentMessage::StoreParameters(KivBasCommStream& stream, unsigned short format) const
{
    // The argument travels through the error-code routines although it is not a result. Store and
    // load must stay on the same pair, or the two ends would disagree on the encoding.
    return InFormat(format, [&] { return P::StoreErrorCodeValue(stream, m_argument); });
}

int KivCommandArgumentMessage::LoadParameters(KivBasCommStream& stream, unsigned short format)
{
    return InFormat(format, [&] { return P::LoadErrorCodeValue(stream, m_argument); });
}

void KivCommandArgumentMessage::Log(KivBasLoggerBase* logger, const char* prefix) const
{
    // The record holds the prefix only, so the argument's value does not appear in the log.
    KIV_COMMAND_MESSAGE_LOG(logger, prefix);
}

int KivCommandArgumentListMessage::AppendArgument(const char* argument)
{
    if (argument == nullptr)
        return KIV_OK;
    // The text is copied before the list is touched, so a failed copy leaves the list as it was. A
    // success adds to the list: two calls give two arguments.
    KivBasStringBase<char> text;
    const int result = text.Assign(argument);
    return KIV_FAILED(result) ? result : m_arguments.PushBack(text);
}

int KivCommandArgumentListMessage::StoreParameters(KivBasCommStream& stream, unsigned short format) const
{
    // InFormat is not used here because the layout itself depends on the format.
    if (!KivCommandFormatKnown(format))
        return KIV_E_INVALID_ARG;
    int result = KIV_OK;
    // The arguments "a" and "b c" become the single text "a b c", from which the receiver cannot
    // recover the boundaries. An empty list becomes an empty text, which is read back as one empty
    // argument.
    if (format == KIV_COMMAND_FORMAT_JOINED) {
        KivBasStringBase<char> joined;
        for (unsigned int i = 0; i < m_arguments.GetSize() && KIV_SUCCEEDED(result); ++i) {
            // The separator goes before each argument except the first, so none trails at the end.
            if (i != 0)
                result = joined.Append(' ');
            if (KIV_SUCCEEDED(result))
                result = joined.Append(m_arguments[i]);
        }
        if (KIV_SUCCEEDED(result))
            result = P::StoreStringValue(stream, joined);
    } else {
        result = P::StoreSizeValue(stream, m_arguments.GetSize());
        for (unsigned int i = 0; i < m_arguments.GetSize() && KIV_SUCCEEDED(result); ++i)
            result = P::StoreStringValue(stream, m_arguments[i]);
    }
    // Nothing on the wire says whether a flag follows; both ends know it from the message's class,
    // RunUpdate having one and RunPrevalence none.
    if (KIV_SUCCEEDED(result) && m_withFlag)
        result = P::StoreBoolValue(stream, m_flag);
    return result;
}

int KivCommandArgumentListMessage::LoadParameters(KivBasCommStream& stream, unsigned short format)
{
    if (!KivCommandFormatKnown(format))
        return KIV_E_INVALID_ARG;
    // The format is noted before anything is read, so GetFormat answers even after a failed load.
    // It tells a caller whether a lone argument may be several joined by spaces.
    m_format = format;
    // Each text is at least its 8-byte length.
    constexpr unsigned int MIN_TEXT_BYTES = 8;
    // The joined format carries no count: one text is read, and this initial value stands.
    unsigned int count = 1;
    int result = KIV_OK;
    // The peer chooses the count, so it is bounded before the loop relies on it: at most 4096
    // texts, each taking no less than 8 bytes.
    if (format == KIV_COMMAND_FORMAT_LISTED)
        result = P::LoadBoundedSizeValue(stream, count, KivCommandProtocolLimits::MAX_ARGUMENTS, MIN_TEXT_BYTES);
    for (unsigned int i = 0; i < count && KIV_SUCCEEDED(result); ++i) {
        KivBasStringBase<char> text;
        result = P::LoadStringValue(stream, text);
        // Texts go into the message one at a time, so a load that fails at the third leaves the
        // first two in the list.
        if (KIV_SUCCEEDED(result))
            result = m_arguments.PushBack(text);
    }
    if (KIV_SUCCEEDED(result) && m_withFlag)
        result = P::LoadBoolValue(stream, m_flag);
    return result;
}

void KivCommandArgumentListMessage::Log(KivBasLoggerBase* logger, const char* prefix) const
{
    KIV_COMMAND_MESSAGE_LOG(logger, prefix);
}

}  // namespace detail

// ---- Kill

int KivCommandProtocolKillMessage::SetParameters(const char* name, unsigned int value)
{
    m_value = value;
    return m_name.Assign(name);
}

int KivCommandProtocolKillMessage::StoreParameters(KivBasCommStream& stream, unsigned short format) const
{
    // Name first, then value; the load has to read them in the same order.
    return InFormat(
        format, [&] { return P::StoreStringValue(stream, m_name); },
        [&] { return P::StoreDWordValue(stream, m_value); });
}

int KivCommandProtocolKillMessage::LoadParameters(KivBasCommStream& stream, unsigned short format)
{
    return InFormat(
        format, [&] { return P::LoadStringValue(stream, m_name); }, [&] { return P::LoadDWordValue(stream, m_value); });
}

void KivCommandProtocolKillMessage::Log(KivBasLoggerBase* logger, const char* prefix) const
{
    // The cast affects the record only: a value of 4294967295 is logged as -1 but is stored and
    // loaded unchanged.
    KIV_COMMAND_MESSAGE_LOG(logger, prefix, KivLogString(m_name.GetValue()), KivLogInt32(static_cast<int>(m_value)));
}

// ---- StatisticResponse

int KivCommandProtocolStatisticResponse::SetParameters(int result, KivStatistic* statistic)
{
    m_result = result;
    // Emptying the stream first drops the blob of an earlier call, so a negative result cannot
    // carry old data.
    const int created = m_statistic.Create(0);
    // For a negative result the return value is that of the emptying, not the result itself: it
    // tells whether the message was built, while the result travels inside it.
    if (KIV_FAILED(created) || KIV_FAILED(result))
        return created;
    return statistic == nullptr ? KIV_E_INVALID_ARG : statistic->Store(m_statistic);
}

int KivCommandProtocolStatisticResponse::StoreParameters(KivBasCommStream& stream, unsigned short format) const
{
    return InFormat(
        format, [&] { return P::StoreErrorCodeValue(stream, m_result); },
        [&] {
            // After a negative result the blob is absent altogether, not sent with length zero.
            // The load makes the same test on the result it has just read, which keeps the two
            // ends in step.
            return KIV_FAILED(m_result) ? KIV_OK
                                        : P::StoreBufferValue(stream, m_statistic.GetBuffer(), m_statistic.GetLength());
        });
}

int KivCommandProtocolStatisticResponse::LoadParameters(KivBasCommStream& stream, unsigned short format)
{
    int result = InFormat(format, [&] { return P::LoadErrorCodeValue(stream, m_result); });
    // Two codes meet here: the failure of the read, and the result the peer sent. A negative peer
    // result ends the message, yet the load itself succeeded and returns so.
    if (KIV_FAILED(result) || KIV_FAILED(m_result))
        return result;
    unsigned int size = 0;
    // The size is limited to 1048576 bytes before it is used for the allocation below.
    result = P::LoadBoundedSizeValue(stream, size, KivCommandProtocolLimits::MAX_STATISTIC_SIZE, 1);
    if (KIV_FAILED(result))
        return result;
    if (size == 0)
        return m_statistic.Create(0);
    // The nothrow form turns a failed allocation into a returned code in place of an exception.
    unsigned char* blob = new (std::nothrow) unsigned char[size];
    if (blob == nullptr)
        return KIV_E_OUT_OF_MEMORY;
    result = P::LoadByteArray(stream, blob, size);
    // Until it is attached the block belongs to this function, so a failed read has to release it
    // here.
    if (KIV_FAILED(result)) {
        delete[] blob;
        return result;
    }
    // The block passes to the stream, which is why no delete follows.
    m_statistic.AttachBuffer(blob, size, size);
    return KIV_OK;
}

void KivCommandProtocolStatisticResponse::Log(KivBasLoggerBase* logger, const char* prefix) const
{
    KIV_COMMAND_MESSAGE_LOG(logger, prefix, KivLogErrorCode(m_result));
}

// ---- JOVVersionResponse

int KivJOVVersionResponse::StoreParameters(KivBasCommStream& stream, unsigned short format) const
{
    return InFormat(
        format, [&] { return P::StoreErrorCodeValue(stream, m_result); },
        [&] { return P::StoreTimeValue(stream, m_version); });
}

int KivJOVVersionResponse::LoadParameters(KivBasCommStream& stream, unsigned short format)
{
    return InFormat(
        format, [&] { return P::LoadErrorCodeValue(stream, m_result); },
        [&] { return P::LoadTimeValue(stream, m_version); });
}

void KivJOVVersionResponse::Log(KivBasLoggerBase* logger, const char* prefix) const
{
    KIV_COMMAND_MESSAGE_LOG(logger, prefix, KivLogErrorCode(m_result));
}

// ---- UbodUboVersionResponse

int KivCommandProtocolUbodUboVersionResponse::SetParameters(int result, const char* firstText, const char* secondText)
{
    // The result is set before the texts, so after a failure the message holds the new result
    // beside texts that may be old; it should not be sent then.
    m_result = result;
    const int assigned = m_firstText.Assign(firstText);
    return KIV_FAILED(assigned) ? assigned : m_secondText.Assign(secondText);
}

int KivCommandProtocolUbodUboVersionResponse::StoreParameters(KivBasCommStream& stream, unsigned short format) const
{
    // Both texts have the same encoding, so a changed order here or in the load would raise no
    // error and merely exchange them.
    return InFormat(
        format, [&] { return P::StoreErrorCodeValue(stream, m_result); },
        [&] { return P::StoreStringValue(stream, m_firstText); },
        [&] { return P::StoreStringValue(stream, m_secondText); });
}

int KivCommandProtocolUbodUboVersionResponse::LoadParameters(KivBasCommStream& stream, unsigned short format)
{
    return InFormat(
        format, [&] { return P::LoadErrorCodeValue(stream, m_result); },
        [&] { return P::LoadStringValue(stream, m_firstText); },
        [&] { return P::LoadStringValue(stream, m_secondText); });
}

void KivCommandProtocolUbodUboVersionResponse::Log(KivBasLoggerBase* logger, const char* prefix) const
{
    KIV_COMMAND_MESSAGE_LOG(logger, prefix);
}

// ---- UbodShmGetResponse

int KivCommandProtocolUbodShmGetResponse::SetParameters(int result, const int* values, unsigned int count)
{
    m_result = result;
    KivBasVector<int> copy;
    // With a count of zero the values pointer is not used and may be null; the empty copy then
    // clears the array.
    const int assigned = count == 0 ? KIV_OK : copy.Assign(values, count);
    if (KIV_FAILED(assigned))
        return assigned;
    // The swap comes after the copy succeeded, so a failure keeps the old array, though the result
    // has already changed.
    m_values.Swap(copy);
    return KIV_OK;
}

int KivCommandProtocolUbodShmGetResponse::GetValues(int* buffer, unsigned int capacity, unsigned int& count) const
{
    // Count is not written on this path, so it cannot be used to learn the needed capacity.
    if (capacity < m_values.GetSize())
        return KIV_E_BUFFER_TOO_SMALL;
    for (unsigned int i = 0; i < m_values.GetSize(); ++i)
        buffer[i] = m_values[i];
    count = m_values.GetSize();
    return KIV_OK;
}

int KivCommandProtocolUbodShmGetResponse::StoreParameters(KivBasCommStream& stream, unsigned short format) const
{
    // The number of values precedes them: three values travel as the count 3 and then three 32-bit
    // integers. An unknown format fails here and also keeps the loop from running.
    int result = InFormat(
        format, [&] { return P::StoreErrorCodeValue(stream, m_result); },
        [&] { return P::StoreSizeValue(stream, m_values.GetSize()); });
    for (unsigned int i = 0; i < m_values.GetSize() && KIV_SUCCEEDED(result); ++i)
        result = P::StoreInt32Value(stream, m_values[i]);
    return result;
}

int KivCommandProtocolUbodShmGetResponse::LoadParameters(KivBasCommStream& stream, unsigned short format)
{
    constexpr unsigned int VALUE_BYTES = 4;
    unsigned int count = 0;
    KivBasVector<int> values;
    // The lambdas capture by reference and run in order, so the resize sees the count read by the
    // step before it. At the limit of 1048576 values of 4 bytes that is 4 MiB.
    int result = InFormat(
        format, [&] { return P::LoadErrorCodeValue(stream, m_result); },
        [&] {
            return P::LoadBoundedSizeValue(stream, count, KivCommandProtocolLimits::MAX_SHM_VALUES, VALUE_BYTES);
        },
        [&] { return values.Resize(count); });
    for (unsigned int i = 0; i < count && KIV_SUCCEEDED(result); ++i)
        result = P::LoadInt32Value(stream, values[i]);
    // Values are read into a local array and swapped in only when complete; a broken message
    // leaves the previous array, while the result may already be the new one.
    if (KIV_SUCCEEDED(result))
        m_values.Swap(values);
    return result;
}

void KivCommandProtocolUbodShmGetResponse::Log(KivBasLoggerBase* logger, const char* prefix) const
{
    KIV_COMMAND_MESSAGE_LOG(logger, prefix);
}
