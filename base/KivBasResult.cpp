// The errno conversions of the result codes.
#include "base/KivBasResult.h"

namespace {

// The own codes must match the low 16 bits of KIV_E_FILE_NOT_FOUND (0x003D) and
// KIV_E_INVALID_HANDLE (0x003F), so that a converted errno compares equal to the named code.
struct ErrnoRow {
    int errnoValue;
    unsigned short ownCode;
};

// errno values that stand for one of the system's own codes.
constexpr ErrnoRow kErrnoTable[] = {
    {ENOENT, 0x003D},
    {EBADF, 0x003F},
};

}  // namespace

int KIV_CREATE_ERROR_CODE_FROM_ERRNO(KivErrorCodeSeverity severity, int errnoValue)
{
    for (const ErrnoRow& row : kErrnoTable) {
        if (row.errnoValue == errnoValue)
            return detail::KivMakeResult(severity, detail::KIV_FACILITY_OWN, row.ownCode);
    }
    // An errno without a row keeps its number as the code: EACCES (13) with error severity gives
    // 0xE002000D.
    return detail::KivMakeResult(severity, detail::KIV_FACILITY_ERRNO,
                                 static_cast<unsigned int>(errnoValue));
}

// Call this right after the failing call, before anything else can change errno.
int KIV_CREATE_ERROR_CODE_FROM_ERRNO(KivErrorCodeSeverity severity)
{
    return KIV_CREATE_ERROR_CODE_FROM_ERRNO(severity, errno);
}

bool KIV_GET_ERRNO_FROM_KIV_ERROR_CODE(int& errnoValue, int result)
{
    const unsigned int value = static_cast<unsigned int>(result);
    const unsigned int facility = (value >> 16) & 0xFFFu;
    const unsigned int code = value & 0xFFFFu;
    if (facility == detail::KIV_FACILITY_ERRNO) {
        errnoValue = static_cast<int>(code);
        return true;
    }
    // Severity plays no part here: 0x6001003D and 0xE001003D both give ENOENT. KIV_OK has facility
    // 0 and ends in false.
    if (facility == detail::KIV_FACILITY_OWN && (value & detail::KIV_CUSTOMER_BIT) != 0) {
        for (const ErrnoRow& row : kErrnoTable) {
            if (row.ownCode == code) {
                errnoValue = row.errnoValue;
                return true;
            }
        }
    }
    return false;
}
