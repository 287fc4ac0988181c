// Result-code layout and the errno conversions.
#include "base/KivBasResult.h"

#include <gtest/gtest.h>

namespace {

struct FromErrnoCase {
    KivErrorCodeSeverity severity;
    int errnoValue;
    unsigned int expected;
};

TEST(KivBasResult, CreateFromErrno)
{
    // The errno picks the facility: ENOENT and EBADF become facility 1 with a number of their own
    // (0x3D, 0x3F), while the other rows keep the raw errno under facility 2. EACCES is 13, so
    // severity and customer bits 0xE0000000, facility 0x00020000 and 0x0D give 0xE002000D.
    const FromErrnoCase cases[] = {
        {KIV_SEVERITY_ERROR, ENOENT, 0xE001003Du},
        {KIV_SEVERITY_ERROR, EBADF, 0xE001003Fu},
        {KIV_SEVERITY_ERROR, EACCES, 0xE002000Du},
        {KIV_SEVERITY_ERROR, EINVAL, 0xE0020016u},
        {KIV_SEVERITY_WARNING, EINTR, 0xA0020004u},
        {KIV_SEVERITY_SUCCESS, ENOENT, 0x2001003Du},
        {KIV_SEVERITY_ERROR, 0x12345, 0xE0022345u},  // only the low 16 bits stay
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<unsigned int>(KIV_CREATE_ERROR_CODE_FROM_ERRNO(c.severity, c.errnoValue)),
                  c.expected)
            << "errno " << c.errnoValue;
    }
}

TEST(KivBasResult, CreateFromCurrentErrno)
{
    // Set immediately before the call, because the one-argument form takes the current errno and
    // any library call in between could change it.
    errno = EMSGSIZE;
    EXPECT_EQ(KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR),
              KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, EMSGSIZE));
}

TEST(KivBasResult, ErrnoFromCode)
{
    struct Case {
        unsigned int code;
        bool found;
        int errnoValue;
    };
    const Case cases[] = {
        {0xE001003Du, true, ENOENT},  {0xA001003Fu, true, EBADF},  {0xE002000Du, true, EACCES},
        {0xC002000Du, true, EACCES},  // facility 2 does not look at the customer bit
        {0xE0010001u, false, -7},     {0xC001003Du, false, -7},  // facility 1 without customer bit
    };
    for (const auto& c : cases) {
        // No row expects -7 from a successful lookup, so finding it afterwards shows that a failed
        // conversion leaves the output variable untouched.
        int value = -7;
        EXPECT_EQ(KIV_GET_ERRNO_FROM_KIV_ERROR_CODE(value, static_cast<int>(c.code)), c.found)
            << std::hex << c.code;
        EXPECT_EQ(value, c.errnoValue) << std::hex << c.code;
    }
}

// Warnings count as failed just like errors, while informational codes count as succeeded. A
// caller that tests KIV_FAILED therefore takes its failure branch on a timeout or a cancellation,
// but not at the end of a stream.
TEST(KivBasResult, SignFollowsSeverity)
{
    for (int code : {KIV_W_TIMEOUT, KIV_E_OUT_OF_MEMORY, KIV_E_FOLDER_VARIABLE_EMPTY, KIV_W_CANCELLED})
        EXPECT_TRUE(KIV_FAILED(code)) << std::hex << code;
    for (int code : {KIV_OK, KIV_I_KEY_REPLACED, KIV_I_END_OF_STREAM, KIV_I_PENDING})
        EXPECT_TRUE(KIV_SUCCEEDED(code)) << std::hex << code;
}

}  // namespace
