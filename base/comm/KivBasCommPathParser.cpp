// Store paths split into items and rebuilt in normal form.
#include "base/comm/KivBasCommPathParser.h"

#include <cstring>

#include "base/KivBasPersistent.h"

namespace detail {

namespace {
constexpr char PATH_SEPARATOR = '/';
}

// Cuts the path at each separator from start on. "/a/b" gives three items: the separator at 0
// yields the empty root item, the one at 2 yields "a", and the rest from 3 yields "b". A failure
// partway leaves the items found so far, so they may be used only after success.
int KivBasCommPathParser::Parse(const KivBasStringBase<char>& path)
{
    m_items.Clear();
    unsigned int start = 0;
    for (;;) {
        const unsigned int separator = path.Find(PATH_SEPARATOR, start);
        KivBasStringBase<char> item;
        if (separator != KIV_STRING_NPOS) {
            if (separator != 0 && start == 0)
                return KIV_E_INVALID_ITEM_PATH;  // not absolute
            int result = path.GetSubString(item, start, separator - start);
            if (KIV_SUCCEEDED(result))
                result = m_items.PushBack(item);
            if (KIV_FAILED(result))
                return result;
            start = separator + 1;
            continue;
        }
        const unsigned int rest = path.GetSizeInElements() - start;
        // No item yet means no separator was found, so the path is either empty or relative.
        if (m_items.GetSize() == 0) {
            if (rest != 0)
                return KIV_E_INVALID_ITEM_PATH;  // an item without the leading separator
            return m_items.PushBack(item);         // the root
        }
        if (rest == 0)
            return KIV_E_INVALID_ITEM_PATH;  // ends with a separator
        int result = path.GetSubStringToEnd(item, start);
        if (KIV_SUCCEEDED(result))
            result = m_items.PushBack(item);
        return KIV_FAILED(result) ? result : KIV_OK;
    }
}

int KivBasCommPathParser::GetPath(unsigned int count, KivBasStringBase<char>& path) const
{
    path.Clear();
    // Starts at 1 because item 0 stands for the root; a count beyond the last item stops at the
    // last.
    for (unsigned int i = 1; i <= count && i < m_items.GetSize(); ++i) {
        int result = path.Append(PATH_SEPARATOR);
        if (KIV_SUCCEEDED(result))
            result = path.Append(m_items[i]);
        if (KIV_FAILED(result))
            return result;
    }
    return KIV_OK;
}

int KivBasCommPathParser::Normalize(const KivBasStringBase<char>& path, KivBasStringBase<char>& normalised)
{
    KivBasCommPathParser parser;
    int result = parser.Parse(path);
    if (KIV_FAILED(result))
        return result;
    KivBasStringBase<char> built;
    // A successful Parse leaves at least one item, so the unsigned subtraction cannot wrap; the
    // root gives 1 - 1 = 0 and so the empty path.
    result = parser.GetPath(parser.GetItemCount() - 1, built);
    if (KIV_FAILED(result))
        return result;
    // GetPath clears its output first, so the result is built apart and swapped in only when
    // complete.
    normalised.Swap(built);
    return KIV_OK;
}

int KivBasCommLoadName(KivBasStream& stream, KivBasStringBase<char>& name)
{
    KivBasStringBase<char> loaded;
    const int result = KivBasPersistent::LoadStringValue(stream, loaded);
    if (KIV_FAILED(result))
        return result;
    // Searches the whole loaded length, since a C string function would stop at the very NUL
    // looked for.
    if (std::memchr(loaded.GetValue(), '\0', loaded.GetSizeInElements()) != nullptr)
        return KIV_E_INVALID_ITEM_PATH;
    name.Swap(loaded);
    return KIV_OK;
}

}  // namespace detail
