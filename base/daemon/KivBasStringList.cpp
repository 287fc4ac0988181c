// Splitting at separator characters and packing multi-strings.
#include "base/daemon/KivBasStringList.h"

#include <cstring>

#include "base/KivBasResult.h"

namespace {

// Works in two directions. KivBasSplitString first collects the index of each separator, then lets
// AddPart copy the stretch before each index and the one after the last, applying the flags part
// by part. KivBasMakeMultiString checks and measures the items before it builds anything.
bool IsSeparator(char c, const char* separators, unsigned count)
{
    // Without separators the pointer is not looked at; with a count, NUL can be a separator too.
    return count != 0 && std::memchr(separators, c, count) != nullptr;
}

int AddPart(const KivBasStringBase<char>& text, unsigned start, unsigned end, KivBasStringList& parts,
            unsigned flags)
{
    if (start == end && (flags & KIV_SPLIT_SKIP_EMPTY) != 0)
        return KIV_OK;
    KivBasStringBase<char> part;
    int r = part.Assign(text.GetValue() + start, end - start);
    if (KIV_SUCCEEDED(r) && (flags & KIV_SPLIT_TRIM) != 0)
        r = part.Trim();
    return KIV_FAILED(r) ? r : parts.PushBack(part);
}

}  // namespace

int KivBasSplitString(const KivBasStringBase<char>& text, const char* separators, unsigned separatorCount,
                      KivBasStringList& parts, unsigned flags)
{
    parts.Clear();
    const unsigned length = text.GetSizeInElements();
    KivBasVector<unsigned> positions;
    int r = positions.Reserve(length);
    if (KIV_FAILED(r))
        return r;
    for (unsigned i = 0; i < length; ++i)
        if (IsSeparator(text[i], separators, separatorCount))
            (void)positions.PushBack(i);  // within the reserved room
    if (positions.IsEmpty()) {
        KivBasStringBase<char> whole;
        r = whole.Assign(text);
        return KIV_FAILED(r) ? r : parts.PushBack(whole);
    }
    // For "a,,b" cut at commas the positions are 1 and 2, so the parts are [0,1), [2,2) and [3,4):
    // "a", an empty one unless skipped, and "b".
    unsigned start = 0;
    for (unsigned i = 0; i < positions.GetSize(); ++i) {
        r = AddPart(text, start, positions[i], parts, flags);
        if (KIV_FAILED(r))
            return r;
        start = positions[i] + 1;
    }
    return AddPart(text, start, length, parts, flags);
}

int KivBasMakeMultiString(KivBasStringBase<char>& target, const KivBasStringList& items)
{
    // Starts at 1 for the closing NUL: "ab" and "c" give 1 + 3 + 2 = 6. The sum is 64-bit so that
    // it cannot wrap before the limit test.
    unsigned long long total = 1;
    for (unsigned i = 0; i < items.GetSize(); ++i) {
        const KivBasStringBase<char>& item = items[i];
        // An empty item would put two NULs in a row, which reads as the end of the list.
        if (item.IsEmpty())
            return KIV_E_EMPTY_ITEM;
        if (std::strlen(item.GetValue()) != item.GetSizeInElements())
            return KIV_E_ITEM_HAS_NUL;
        total += item.GetSizeInElements() + 1ull;
    }
    // A string's length leaves room for its own terminator.
    if (total >= 0xFFFFFFFEull)
        return KIV_E_OUT_OF_MEMORY;
    KivBasStringBase<char> packed;
    int r = packed.Reserve(static_cast<unsigned>(total));
    for (unsigned i = 0; KIV_SUCCEEDED(r) && i < items.GetSize(); ++i) {
        r = packed.Append(items[i]);
        if (KIV_SUCCEEDED(r))
            r = packed.Append('\0');
    }
    if (KIV_SUCCEEDED(r))
        r = packed.Append('\0');
    if (KIV_FAILED(r))
        return r;
    target.Swap(packed);
    return KIV_OK;
}
