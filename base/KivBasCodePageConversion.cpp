// Buffer conversions between code pages: sizing, NUL-terminated conversion
// into caller buffers and the two-step path through UTF-16.
#include "base/KivBasCodePageConversion.h"

#include "base/KivBasElement.h"
#include "base/KivBasVector.h"

namespace {

// A byte count of UTF-16 text must stay within 32 bits.
constexpr unsigned KIV_MAX_UTF16_UNITS = 0x7FFFFFFFu;
// Units converted on the stack before the two-step path allocates.
constexpr unsigned KIV_MB2W2MB_STACK_UNITS = 256;

const char* Bytes(const unsigned short* units) { return reinterpret_cast<const char*>(units); }

// The converter's capacity for a buffer of `units` units less its terminator.
unsigned Utf16Capacity(unsigned units)
{
    // Doubling more than 0x7FFFFFFF units would wrap 32 bits, so larger buffers are capped at
    // 0xFFFFFFFE bytes. Otherwise one unit is held back for the terminator: 256 units give 510
    // bytes. A count of 0 would wrap to 0xFFFFFFFE, so the caller must rule it out first.
    return units > KIV_MAX_UTF16_UNITS ? 0xFFFFFFFEu : 2 * units - 2;
}

// Step 3 of the multibyte conversions: convert with one byte kept for the NUL.
int ConvertTerminated(char* target, unsigned targetLength, const char* source, unsigned sourceBytes,
                      KivCodePage sourceCodePage, KivCodePage targetCodePage, unsigned* outLength)
{
    unsigned needed = 0;
    // Without room for the NUL, targetLength - 1 below would wrap to 0xFFFFFFFF and lift the
    // limit. The source is only sized here, so that the caller still learns the length it needs.
    if (targetLength == 0) {
        if (KIV_SUCCEEDED(detail::KivEncConvGetSize(source, sourceBytes, targetCodePage, sourceCodePage, &needed)) &&
            outLength != nullptr) {
            *outLength = needed;
        }
        return KIV_E_BUFFER_TOO_SMALL;
    }
    unsigned written = 0;
    // The two converter calls order the code pages differently: KivEncConvConvert takes the source
    // page first, KivEncConvGetSize the target page first.
    const int result = detail::KivEncConvConvert(source, target, sourceBytes, targetLength - 1, sourceCodePage,
                                                 targetCodePage, &written);
    if (KIV_SUCCEEDED(result)) {
        // The capacity passed was targetLength - 1, so written is at most the index of the last
        // byte.
        target[written] = '\0';
        if (outLength != nullptr) {
            *outLength = written;
        }
    } else if (result == KIV_E_BUFFER_TOO_SMALL) {
        // Partial output is dropped in favour of an empty text, and the whole source is sized for
        // outLength. If that sizing fails too, outLength keeps its old value and the result is
        // still KIV_E_BUFFER_TOO_SMALL.
        target[0] = '\0';
        if (KIV_SUCCEEDED(detail::KivEncConvGetSize(source, sourceBytes, targetCodePage, sourceCodePage, &needed)) &&
            outLength != nullptr) {
            *outLength = needed;
        }
    }
    return result;
}

// An empty source converts to the empty text, which still needs room for its terminator.
template <class T>
int TerminateEmpty(T* target, unsigned targetLength, unsigned* outLength)
{
    // outLength is not set on this failure.
    if (targetLength == 0) {
        return KIV_E_BUFFER_TOO_SMALL;
    }
    target[0] = 0;
    if (outLength != nullptr) {
        *outLength = 0;
    }
    return KIV_OK;
}

}  // namespace

int KivGetMb2MbStringSize(unsigned& size, const char* source, KivCodePage targetCodePage,
                          KivCodePage sourceCodePage, unsigned sourceLength)
{
    if (sourceLength == KIV_LENGTH_TO_NUL) {
        sourceLength = KivGetStringSizeInElements(source);
    }
    if (sourceLength == 0) {
        size = 0;
        return KIV_OK;
    }
    unsigned counted = 0;
    const int result = detail::KivEncConvGetSize(source, sourceLength, targetCodePage, sourceCodePage, &counted);
    if (KIV_SUCCEEDED(result)) {
        size = counted;
    }
    return result;
}

int KivGetMb2WStringSize(unsigned& units, const char* source, KivCodePage sourceCodePage, unsigned sourceLength)
{
    unsigned bytes = 0;
    const int result = KivGetMb2MbStringSize(bytes, source, KivCodePageUtf16, sourceCodePage, sourceLength);
    if (KIV_SUCCEEDED(result)) {
        // The size comes back in bytes, two for each unit: 10 bytes are 5 units.
        units = bytes / 2;
    }
    return result;
}

int KivGetW2MbStringSize(unsigned& size, const unsigned short* source, KivCodePage targetCodePage,
                         unsigned sourceUnits)
{
    if (sourceUnits == KIV_LENGTH_TO_NUL) {
        sourceUnits = KivGetStringSizeInElements(source);
    }
    // The limit keeps the doubling below within 32 bits: 0x7FFFFFFF units become 0xFFFFFFFE bytes,
    // while 0x80000000 would wrap to 0 and pass for an empty source.
    if (sourceUnits > KIV_MAX_UTF16_UNITS) {
        return KIV_E_INVALID_ARG;
    }
    // A doubled count is even and so can't equal KIV_LENGTH_TO_NUL, which would make the callee
    // look for the end byte by byte and stop at the first zero half of a unit.
    return KivGetMb2MbStringSize(size, Bytes(source), targetCodePage, KivCodePageUtf16, 2 * sourceUnits);
}

int KivConvertMb2MbString(char* target, unsigned targetLength, const char* source, KivCodePage targetCodePage,
                          KivCodePage sourceCodePage, unsigned* outLength, unsigned sourceLength)
{
    if (sourceLength == KIV_LENGTH_TO_NUL) {
        sourceLength = KivGetStringSizeInElements(source);
    }
    if (sourceLength == 0) {
        // Even the empty text needs room for its terminator.
        if (outLength != nullptr) {
            *outLength = 0;
        }
        if (targetLength == 0) {
            return KIV_E_BUFFER_TOO_SMALL;
        }
        target[0] = '\0';
        return KIV_OK;
    }
    if (targetCodePage == sourceCodePage) {
        // On this copying path a target without room gives KIV_E_INVALID_ARG and leaves outLength
        // alone, whereas ConvertTerminated answers KIV_E_BUFFER_TOO_SMALL with the size.
        if (targetLength == 0) {
            return KIV_E_INVALID_ARG;
        }
        int result = KIV_E_BUFFER_TOO_SMALL;
        // The comparison is strict because the terminator needs a byte as well: 5 source bytes fit
        // a target of 6 but not one of 5.
        if (sourceLength < targetLength) {
            result = KivBasCopy(source, source + sourceLength, target);
            target[sourceLength] = '\0';
        } else {
            target[0] = '\0';
        }
        // Set whether or not the text fitted, so after a failure the caller can retry with
        // outLength + 1 bytes.
        if (outLength != nullptr) {
            *outLength = sourceLength;
        }
        return result;
    }
    return ConvertTerminated(target, targetLength, source, sourceLength, sourceCodePage, targetCodePage, outLength);
}

int KivConvertMb2WString(unsigned short* target, unsigned targetUnits, const char* source,
                         KivCodePage sourceCodePage, unsigned* outUnits, unsigned sourceLength)
{
    if (sourceLength == KIV_LENGTH_TO_NUL) {
        sourceLength = KivGetStringSizeInElements(source);
    }
    if (sourceLength == 0) {
        return TerminateEmpty(target, targetUnits, outUnits);
    }
    // One unit and its terminator are the least that a source with content can use. The test also
    // keeps a count of 0 away from Utf16Capacity. outUnits is not set here.
    if (targetUnits < 2) {
        return KIV_E_BUFFER_TOO_SMALL;
    }
    unsigned written = 0;
    const int result = detail::KivEncConvConvert(source, reinterpret_cast<char*>(target), sourceLength,
                                                 Utf16Capacity(targetUnits), sourceCodePage, KivCodePageUtf16,
                                                 &written);
    if (KIV_SUCCEEDED(result)) {
        // written counts bytes, the index counts units. For 256 units the converter may write 510
        // bytes, so the terminator lands at index 255 at most.
        target[written / 2] = 0;
        if (outUnits != nullptr) {
            *outUnits = written / 2;
        }
    } else if (result == KIV_E_BUFFER_TOO_SMALL) {
        target[0] = 0;
        unsigned needed = 0;
        // When sizing fails, outUnits keeps the value the caller gave it; ToUtf16 presets 0 and
        // relies on this to notice the failure.
        if (KIV_SUCCEEDED(KivGetMb2WStringSize(needed, source, sourceCodePage, sourceLength)) &&
            outUnits != nullptr) {
            *outUnits = needed;
        }
    }
    return result;
}

int KivConvertW2MbString(char* target, unsigned targetLength, const unsigned short* source,
                         KivCodePage targetCodePage, unsigned* outLength, unsigned sourceUnits)
{
    if (sourceUnits == KIV_LENGTH_TO_NUL) {
        sourceUnits = KivGetStringSizeInElements(source);
    }
    if (sourceUnits == 0) {
        return TerminateEmpty(target, targetLength, outLength);
    }
    if (sourceUnits > KIV_MAX_UTF16_UNITS) {
        return KIV_E_INVALID_ARG;
    }
    // Returns before ConvertTerminated could size the source, so outLength stays unset for a
    // target of length 0.
    if (targetLength == 0) {
        return KIV_E_BUFFER_TOO_SMALL;
    }
    return ConvertTerminated(target, targetLength, Bytes(source), 2 * sourceUnits, KivCodePageUtf16,
                             targetCodePage, outLength);
}

namespace {

// The source of the two-step path as UTF-16: on the stack when it fits, else
// in `heap`. `units` points at the `count` units of the result.
struct Utf16Text {
    unsigned short stack[KIV_MB2W2MB_STACK_UNITS];
    KivBasVector<unsigned short> heap;
    // May point into this object's own stack array, so the object is passed by reference and must
    // outlive every use of units; a copy would still point into the original.
    const unsigned short* units = nullptr;
    unsigned count = 0;
};

// First step of the two-step path.
int ToUtf16(const char* source, KivCodePage sourceCodePage, unsigned sourceLength, Utf16Text& text)
{
    text.count = 0;
    text.units = text.stack;
    int result =
        KivConvertMb2WString(text.stack, KIV_MB2W2MB_STACK_UNITS, source, sourceCodePage, &text.count, sourceLength);
    // Success and every other failure are final, since only lack of room can be cured by a larger
    // buffer. The stack holds up to 255 units plus the terminator.
    if (result != KIV_E_BUFFER_TOO_SMALL) {
        return result;
    }
    // Out of room, the conversion has already counted the units it needs; only
    // when that count failed is the source sized again, for its result code.
    if (text.count == 0) {
        result = KivGetMb2WStringSize(text.count, source, sourceCodePage, sourceLength);
        if (KIV_FAILED(result)) {
            return result;
        }
    }
    // Leaves room for the terminator: count + 1 stays within KIV_MAX_UTF16_UNITS, and its size in
    // bytes within 32 bits.
    if (text.count >= KIV_MAX_UTF16_UNITS) {
        return KIV_E_OUT_OF_MEMORY;
    }
    result = text.heap.Resize(text.count + 1);
    if (KIV_FAILED(result)) {
        return result;
    }
    // Taken only after Resize has succeeded, when the vector has its final storage.
    text.units = text.heap.Begin();
    // The extra unit makes the capacity exact: 300 units needed give a buffer of 301 and a limit
    // of 600 bytes. The source is read afresh, so it must not change between the passes.
    return KivConvertMb2WString(text.heap.Begin(), text.count + 1, source, sourceCodePage, &text.count, sourceLength);
}

}  // namespace

int KivGetMb2W2MbStringSize(unsigned& size, const char* source, KivCodePage targetCodePage,
                            KivCodePage sourceCodePage, unsigned sourceLength)
{
    Utf16Text text;
    const int result = ToUtf16(source, sourceCodePage, sourceLength, text);
    if (KIV_FAILED(result)) {
        return result;
    }
    // Sizing carries out the whole first step, since the second needs real UTF-16 to measure.
    // Passing the count avoids a search for a NUL unit, which would end at one inside the text.
    return KivGetW2MbStringSize(size, text.units, targetCodePage, text.count);
}

int KivConvertMb2W2MbString(char* target, unsigned targetLength, const char* source, KivCodePage targetCodePage,
                            KivCodePage sourceCodePage, unsigned* outLength, unsigned sourceLength)
{
    Utf16Text text;
    // Equal code pages get no shortcut here, unlike in KivConvertMb2MbString: the source is always
    // decoded. If this step fails, neither target nor outLength has been touched.
    const int result = ToUtf16(source, sourceCodePage, sourceLength, text);
    if (KIV_FAILED(result)) {
        return result;
    }
    return KivConvertW2MbString(target, targetLength, text.units, targetCodePage, outLength, text.count);
}
