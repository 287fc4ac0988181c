// Double formatting goes through one narrow scratch text, which the UTF-16
// form widens: every character of it is ASCII.
#include "base/daemon/KivBasNumberConversion.h"

#include <cmath>

#include "base/KivBasFormat.h"
#include "base/KivBasResult.h"

namespace {

// Sign, one digit, the point, 19 digits, "e", the exponent's sign, three
// exponent digits and the NUL.
constexpr unsigned kDoubleTextRoom = 28;
constexpr unsigned kMaxDigitsAfterPoint = 19;
constexpr unsigned kMaxPrecisionWithOwnDigits = 20;

int FormatDouble(char (&scratch)[kDoubleTextRoom], unsigned& length, double value, unsigned precision)
{
    if (std::isnan(value))
        return KivFormatString(KivCodePageDefault, scratch, kDoubleTextRoom, "nan", &length, 0);
    if (std::isinf(value))
        return KivFormatString(KivCodePageDefault, scratch, kDoubleTextRoom, value < 0 ? "-inf" : "inf", &length,
                               0);
    return KivFormatString(KivCodePageDefault, scratch, kDoubleTextRoom, "%.*e", &length, 0,
                           static_cast<int>(KivBasDoublePrecisionDigits(precision)), value);
}

template <typename C>
int ConvertDouble(C* buffer, unsigned bufferLength, double value, unsigned precision, unsigned* outLength)
{
    char scratch[kDoubleTextRoom];
    unsigned length = 0;
    const int r = FormatDouble(scratch, length, value, precision);
    if (KIV_FAILED(r))
        return r;
    if (buffer == nullptr || length >= bufferLength) {
        if (outLength)
            *outLength = length + 1;
        return KIV_E_BUFFER_TOO_SMALL;
    }
    for (unsigned i = 0; i <= length; ++i)
        buffer[i] = static_cast<C>(static_cast<unsigned char>(scratch[i]));
    if (outLength)
        *outLength = length;
    return KIV_OK;
}

}  // namespace

unsigned KivBasDoublePrecisionDigits(unsigned precision)
{
    if (precision == 0)
        return 0;
    return precision <= kMaxPrecisionWithOwnDigits ? precision - 1 : kMaxDigitsAfterPoint;
}

int KivBasConvertNumber2String(KivCodePage, char* buffer, unsigned bufferLength, double value, unsigned precision,
                               unsigned* outLength)
{
    return ConvertDouble(buffer, bufferLength, value, precision, outLength);
}

int KivBasConvertNumber2String(KivCodePage, unsigned short* buffer, unsigned bufferLength, double value,
                               unsigned precision, unsigned* outLength)
{
    return ConvertDouble(buffer, bufferLength, value, precision, outLength);
}
