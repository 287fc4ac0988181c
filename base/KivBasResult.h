// Result codes: the signed 32-bit value through which every operation reports
// its outcome, the errno conversions and the named codes of the base runtime.
// Layout: severity (bits 31-30), customer bit 29, facility (27-16), code (15-0).
#pragma once

#include <cerrno>
#include <cstdint>

// The severity fills the top two bits, so its upper bit is the sign of the result. Warning (2) and
// error (3) set that bit and come out negative, while success (0) and information (1) do not.
// KIV_SUCCEEDED and KIV_FAILED rest on this, so these values cannot be renumbered.
enum KivErrorCodeSeverity : unsigned int {
    KIV_SEVERITY_SUCCESS = 0,
    KIV_SEVERITY_INFORMATION = 1,
    KIV_SEVERITY_WARNING = 2,
    KIV_SEVERITY_ERROR = 3,
};

namespace detail {
// Set in every value KivMakeResult builds. KIV_GET_ERRNO_FROM_KIV_ERROR_CODE also requires it
// before it looks up an own code.
constexpr unsigned int KIV_CUSTOMER_BIT = 0x20000000u;
constexpr unsigned int KIV_FACILITY_OWN = 1;
// For this facility the code field holds the errno value itself, so the way back needs no table.
constexpr unsigned int KIV_FACILITY_ERRNO = 2;

// Facility and code are masked to their fields, so an oversized value loses its upper bits instead
// of spilling into the neighbouring field. Error severity, facility 1 and code 0x3D give
// 0xC0000000 | 0x20000000 | 0x00010000 | 0x3D = 0xE001003D, which is KIV_E_FILE_NOT_FOUND.
constexpr int KivMakeResult(KivErrorCodeSeverity severity, unsigned int facility, unsigned int code)
{
    return static_cast<int>((static_cast<unsigned int>(severity) << 30) | KIV_CUSTOMER_BIT |
                            ((facility & 0xFFFu) << 16) | (code & 0xFFFFu));
}

// Takes a value with all its fields already in place and changes only its type. The constants
// below must therefore carry severity, customer bit and facility themselves; nothing is added or
// checked here.
constexpr int KivOwn(unsigned int value) { return static_cast<int>(value); }
}  // namespace detail

// Any value of 0 or more is success; warnings and errors are negative.
constexpr bool KIV_SUCCEEDED(int result) { return result >= 0; }
// Warnings count as failures too: KIV_W_TIMEOUT (0xA0010004) is negative and takes the error path
// of a caller that tests with this.
constexpr bool KIV_FAILED(int result) { return result < 0; }

// Turns an errno value into a result code; ENOENT and EBADF map to own codes.
int KIV_CREATE_ERROR_CODE_FROM_ERRNO(KivErrorCodeSeverity severity, int errnoValue);
// The same with the calling thread's current errno.
int KIV_CREATE_ERROR_CODE_FROM_ERRNO(KivErrorCodeSeverity severity);
// Gives back the errno value a result code stands for; false (and errnoValue
// untouched) when the code stands for none.
bool KIV_GET_ERRNO_FROM_KIV_ERROR_CODE(int& errnoValue, int result);

// The codes of the base runtime, the server framework and the store client.
constexpr int KIV_OK = 0;

// Information codes start with 0x6 (severity 1 plus the customer bit) and are positive, so
// KIV_SUCCEEDED accepts them. A caller that must tell them from KIV_OK has to compare the value,
// not just test for success.
constexpr int KIV_I_ALREADY_MEMBER = detail::KivOwn(0x60010005u);
constexpr int KIV_I_NOT_MEMBER = detail::KivOwn(0x60010006u);
constexpr int KIV_I_WAIT_SET_OVER_LIMIT = detail::KivOwn(0x60010007u);
constexpr int KIV_I_NO_MORE_ITEMS = detail::KivOwn(0x6001000Eu);
// The low 16 bits do not identify an outcome by themselves: KIV_E_ALREADY_REGISTERED has the same
// 0x0021. Compare whole values.
constexpr int KIV_I_KEY_REPLACED = detail::KivOwn(0x60010021u);
constexpr int KIV_I_NOT_NEEDED = detail::KivOwn(0x60010054u);
constexpr int KIV_I_UNDEFINED_TIME = detail::KivOwn(0x60010064u);
constexpr int KIV_I_ENV_NOT_SET = detail::KivOwn(0x6001006Au);
constexpr int KIV_I_INITIALIZED_OFFLINE = detail::KivOwn(0x60010127u);
constexpr int KIV_I_PATH_CONNECTION_EXISTS = detail::KivOwn(0x60010134u);
constexpr int KIV_I_PENDING = detail::KivOwn(0x60010187u);
// Shares code 0x018A with KIV_W_CANCELLED, but this one passes KIV_SUCCEEDED and the warning does
// not.
constexpr int KIV_I_CANCELLED = detail::KivOwn(0x6001018Au);
// A success code: a stream read that returns it may still have delivered bytes.
// KIV_E_END_OF_STREAM has the same code 0x018B with error severity.
constexpr int KIV_I_END_OF_STREAM = detail::KivOwn(0x6001018Bu);

// Warnings start with 0xA: severity 2 plus the customer bit.
constexpr int KIV_W_TIMEOUT = detail::KivOwn(0xA0010004u);
constexpr int KIV_W_NOTHING_TO_WAIT_FOR = detail::KivOwn(0xA0010008u);
constexpr int KIV_W_STILL_RUNNING = detail::KivOwn(0xA001000Au);
constexpr int KIV_W_NEGATIVE_TIME_DIFFERENCE = detail::KivOwn(0xA001005Bu);
constexpr int KIV_W_CANCELLED = detail::KivOwn(0xA001018Au);

// Errors start with 0xE: severity 3 plus the customer bit.
constexpr int KIV_E_OUT_OF_MEMORY = detail::KivOwn(0xE0010001u);
constexpr int KIV_E_INVALID_ARG = detail::KivOwn(0xE0010002u);
constexpr int KIV_E_TOO_MANY_OBJECTS = detail::KivOwn(0xE0010007u);
constexpr int KIV_E_VALUE_OVERFLOW = detail::KivOwn(0xE001000Bu);
constexpr int KIV_E_TIME_FIELD_RANGE = detail::KivOwn(0xE001000Du);
constexpr int KIV_E_NO_CURRENT_ITEM = detail::KivOwn(0xE001000Eu);
constexpr int KIV_E_FAILED = detail::KivOwn(0xE0010020u);
constexpr int KIV_E_ALREADY_REGISTERED = detail::KivOwn(0xE0010021u);
constexpr int KIV_E_BAD_GUID = detail::KivOwn(0xE0010027u);
constexpr int KIV_E_NOT_SUPPORTED = detail::KivOwn(0xE001003Cu);
// The errno conversion yields this value for ENOENT with error severity. Changing its code means
// changing the errno table as well.
constexpr int KIV_E_FILE_NOT_FOUND = detail::KivOwn(0xE001003Du);
constexpr int KIV_E_DIRECTORY_NOT_FOUND = detail::KivOwn(0xE001003Eu);
// Tied to EBADF in the errno table in the same way.
constexpr int KIV_E_INVALID_HANDLE = detail::KivOwn(0xE001003Fu);
constexpr int KIV_E_QUEUE_EMPTY = detail::KivOwn(0xE0010040u);
constexpr int KIV_E_WAKEUP_PIPE_CLOSED = detail::KivOwn(0xE0010042u);
constexpr int KIV_E_BUFFER_TOO_SMALL = detail::KivOwn(0xE0010044u);
constexpr int KIV_E_MALFORMED_INPUT = detail::KivOwn(0xE0010045u);
constexpr int KIV_E_INVALID_DATA = detail::KivOwn(0xE001004Au);
constexpr int KIV_E_NOT_ACTIVE = detail::KivOwn(0xE001004Cu);
constexpr int KIV_E_SEEK_BEFORE_START = detail::KivOwn(0xE0010051u);
constexpr int KIV_E_NOT_AVAILABLE = detail::KivOwn(0xE0010054u);
constexpr int KIV_E_ACCESS_DENIED = detail::KivOwn(0xE0010058u);
constexpr int KIV_E_TIME_NOT_REPRESENTABLE = detail::KivOwn(0xE0010064u);
constexpr int KIV_E_SHUTTING_DOWN = detail::KivOwn(0xE0010067u);
constexpr int KIV_E_CONNECTION_CLOSED = detail::KivOwn(0xE0010068u);
constexpr int KIV_E_HOST_NOT_FOUND = detail::KivOwn(0xE001006Fu);
constexpr int KIV_E_INVALID_UTF16 = detail::KivOwn(0xE0010105u);
constexpr int KIV_E_NOT_UTF16_ENCODABLE = detail::KivOwn(0xE0010106u);
constexpr int KIV_E_UNKNOWN_CONNECTION_KIND = detail::KivOwn(0xE0010120u);
constexpr int KIV_E_NO_PIPE_NAME = detail::KivOwn(0xE0010121u);
constexpr int KIV_E_UNKNOWN_KEYWORD = detail::KivOwn(0xE0010122u);
constexpr int KIV_E_INVALID_ITEM_PATH = detail::KivOwn(0xE0010123u);
constexpr int KIV_E_NOT_REGISTERED = detail::KivOwn(0xE0010124u);
constexpr int KIV_E_NOT_CONNECTED = detail::KivOwn(0xE0010127u);
constexpr int KIV_E_MESSAGE_INCOMPLETE = detail::KivOwn(0xE0010133u);
constexpr int KIV_E_ITEM_EXISTS = detail::KivOwn(0xE0010134u);
constexpr int KIV_E_NO_PROGRESS = detail::KivOwn(0xE0010135u);
constexpr int KIV_E_STREAM_NOT_OWNED = detail::KivOwn(0xE0010181u);
constexpr int KIV_E_ASYNC_NOT_ALLOWED = detail::KivOwn(0xE0010182u);
constexpr int KIV_E_BEYOND_STREAM = detail::KivOwn(0xE0010186u);
constexpr int KIV_E_END_OF_STREAM = detail::KivOwn(0xE001018Bu);
constexpr int KIV_E_WRONG_PROTOCOL = detail::KivOwn(0xE001018Cu);
constexpr int KIV_E_PROTOCOL_VERSION = detail::KivOwn(0xE001018Du);
constexpr int KIV_E_UNEXPECTED_MESSAGE = detail::KivOwn(0xE001018Eu);
constexpr int KIV_E_PARAMETERS_NOT_READ = detail::KivOwn(0xE001018Fu);
constexpr int KIV_E_CONNECT_FAILED = detail::KivOwn(0xE0013002u);
constexpr int KIV_E_NO_SUCH_FOLDER = detail::KivOwn(0xE0018E15u);
constexpr int KIV_E_FOLDER_VARIABLE_EMPTY = detail::KivOwn(0xE0018E16u);
