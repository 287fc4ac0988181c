// INI documents in memory: items, sections, the document's lookups, merging
// and copying, the enumerators and the written form of values.
#include "base/daemon/KivBasIniFile.h"

#include <new>

namespace {

// Enumerator over one of the document's maps: current, first and end.
template <class Map, class Element>
class MapEnumerator : public KivBasEnumerator<Element> {
public:
    // Starts on the first element, so GetValue works before any MoveNext. The iterators point into
    // the caller's map and no copy is taken, so the section or document that owns the map must
    // outlive the enumerator.
    MapEnumerator(const Map& map, bool emptyResetIsEnd)
        : m_current(map.Begin()), m_first(map.Begin()), m_end(map.End()), m_emptyResetIsEnd(emptyResetIsEnd)
    {
    }
    int GetValue(Element& value) override
    {
        if (m_current == m_end) {
            return KIV_E_NO_CURRENT_ITEM;
        }
        value = (*m_current).Value;
        return KIV_OK;
    }
    // Stepping off the last element already reports the end: with two elements the first call
    // gives KIV_OK and the second KIV_I_NO_MORE_ITEMS. Further calls stay at the end, because the
    // iterator is not advanced past it.
    int MoveNext() override
    {
        if (m_current == m_end) {
            return KIV_I_NO_MORE_ITEMS;
        }
        ++m_current;
        return m_current == m_end ? KIV_I_NO_MORE_ITEMS : KIV_OK;
    }
    // Returns to the first element. The flag only matters for an empty map: the sections
    // enumerator then answers KIV_I_NO_MORE_ITEMS, the items enumerator KIV_OK.
    int Reset() override
    {
        m_current = m_first;
        return m_emptyResetIsEnd && m_current == m_end ? KIV_I_NO_MORE_ITEMS : KIV_OK;
    }

private:
    typename Map::ConstIterator m_current;
    typename Map::ConstIterator m_first;
    typename Map::ConstIterator m_end;
    bool m_emptyResetIsEnd;
};

// Shares the object stored under name; KIV_E_INI_NOT_FOUND when none is.
template <class Map, class Pointer>
int FindShared(const Map& map, const char* name, Pointer& out)
{
    KivBasIniString key;
    const int r = key.Assign(name);
    if (r < 0) {
        return r;
    }
    const typename Map::ConstIterator found = map.Find(key);
    if (found == map.End()) {
        return KIV_E_INI_NOT_FOUND;
    }
    // Copies the pointer, not the object, so a change made through out is seen by the document and
    // by other holders. On the failure paths above, out keeps its previous value.
    out = (*found).Value;
    return KIV_OK;
}

bool NeedsQuotes(char c)
{
    return c == ' ' || c == '\t' || c == ',' || c == ';' || c == '\\' || c == '"';
}

}  // namespace

class KivBasIniFileSection::KivBasIniFileItemsEnumeratorImpl
    : public MapEnumerator<KivBasIniFileSection::ItemMap, KivBasIniFileItemPointer> {
public:
    explicit KivBasIniFileItemsEnumeratorImpl(const ItemMap& map) : MapEnumerator(map, false) {}
};

class KivBasIniFile::KivBasIniFileSectionsEnumeratorImpl
    : public MapEnumerator<KivBasIniFile::SectionMap, KivBasIniFileSectionPointer> {
public:
    explicit KivBasIniFileSectionsEnumeratorImpl(const SectionMap& map) : MapEnumerator(map, true) {}
};

// Builds the result in a separate string and swaps it in at the end, which is what leaves text
// unchanged on failure. With text a"b", find " and replacement \", the first match is at 1 and the
// second at 3, giving a\"b\".
int KivBasStringReplaceAll(KivBasIniString& text, const char* find, const char* replacement, unsigned int start,
                           unsigned int findLength, unsigned int replacementLength)
{
    KivBasIniString needle;
    int r = needle.Assign(find, findLength);
    // An empty needle must leave here, since the loop below advances by the needle's length and
    // would never move on.
    if (r < 0 || needle.IsEmpty()) {
        return r;
    }
    KivBasIniString insert;
    r = insert.Assign(replacement, replacementLength);
    if (r < 0) {
        return r;
    }
    unsigned int found = text.Find(needle, start);
    if (found == KIV_STRING_NPOS) {
        return KIV_OK;
    }
    // Searching the original after each occurrence is the same as searching
    // the copy after the inserted replacement.
    KivBasIniString result;
    // Takes everything before the first match, including the part in front of start that is not
    // searched. The first pass of the loop then appends zero characters before its replacement,
    // because from equals found.
    r = result.Assign(text.GetValue(), found);
    unsigned int from = found;
    while (r >= 0 && found != KIV_STRING_NPOS) {
        r = result.Append(text.GetValue() + from, found - from);
        if (r >= 0) {
            r = result.Append(insert);
        }
        from = found + needle.GetSizeInElements();
        found = text.Find(needle, from);
    }
    if (r >= 0) {
        // Appends what follows the last match; from is at most the text's length, so a match at
        // the very end appends nothing.
        r = result.Append(text.GetValue() + from, text.GetSizeInElements() - from);
    }
    if (r < 0) {
        return r;
    }
    text.Swap(result);
    return KIV_OK;
}

// ---- items

namespace {

// A new item in out, then its texts set by set(item); out keeps the item
// even when setting fails.
template <class Set>
int CreateItem(KivBasIniFileItemPointer& out, Set set)
{
    KivBasIniFileItem* item = new (std::nothrow) KivBasIniFileItem;
    if (item == nullptr) {
        return KIV_E_OUT_OF_MEMORY;
    }
    // The item goes into out before its texts are set, so a failing set leaves a partly filled
    // item there. Callers must check the result and not just whether out is empty.
    const int r = out.Attach(item);
    return r < 0 ? r : set(*item);
}

}  // namespace

int KivBasIniFileItem::Create(KivBasIniFileItemPointer& out, const char* name, const char* valueText,
                              const char* comment, const char* endOfLineComment)
{
    return CreateItem(out, [&](KivBasIniFileItem& item) {
        return item.Set(name, valueText, comment, endOfLineComment);
    });
}

int KivBasIniFileItem::CreateList(KivBasIniFileItemPointer& out, const char* name, const KivBasIniStringVector& values,
                                  const char* comment, const char* endOfLineComment)
{
    return CreateItem(out, [&](KivBasIniFileItem& item) { return item.Set(name, values, comment, endOfLineComment); });
}

// Stops at the first failure, and the fields assigned before it keep their new values. Both Set
// overloads run this before touching the value, so a failure here leaves the old value in place.
int KivBasIniFileItem::SetNameAndComments(const char* name, const char* comment, const char* endOfLineComment)
{
    int r = SetName(name);
    if (r >= 0) {
        r = SetComment(comment);
    }
    if (r >= 0) {
        r = SetEndOfLineComment(endOfLineComment);
    }
    return r;
}

int KivBasIniFileItem::Set(const char* name, const char* valueText, const char* comment, const char* endOfLineComment)
{
    const int r = SetNameAndComments(name, comment, endOfLineComment);
    return r < 0 ? r : SetValueText(valueText);
}

int KivBasIniFileItem::Set(const char* name, const KivBasIniStringVector& values, const char* comment,
                           const char* endOfLineComment)
{
    const int r = SetNameAndComments(name, comment, endOfLineComment);
    return r < 0 ? r : SetValueList(values);
}

int KivBasIniFileItem::SetValueText(const char* text)
{
    const int r = m_valueText.Assign(text);
    if (r >= 0) {
        // Only the flags are reset; the strings of an earlier list stay in m_valueList, so IsList
        // has to be asked before GetValueList is used.
        m_isList = 0;
        m_writtenForm = false;
    }
    return r;
}

// Keeps the list and its text together, so that GetValueText also works for a list. If copying the
// list or joining fails, the value text is still the previous one, and m_writtenForm becomes
// false.
int KivBasIniFileItem::SetValueList(const KivBasIniStringVector& values)
{
    int r = m_valueList.Assign(values);
    if (r >= 0) {
        r = KivBasIniFile::JoinValues(m_valueText, values);
    }
    m_isList = 1;
    m_writtenForm = r >= 0;
    return r;
}

int KivBasIniFileItem::CopyFrom(const KivBasIniFileItem& other)
{
    const int r = Set(other.m_name.GetValue(), other.m_valueText.GetValue(), other.m_comment.GetValue(),
                      other.m_endOfLineComment.GetValue());
    if (r >= 0) {
        // Has to follow Set, which goes through SetValueText and clears the flag. Without this
        // line a copied text that is already quoted would count as a raw one.
        m_writtenForm = other.m_writtenForm;
    }
    return r;
}

// ---- sections

int KivBasIniFileSection::Create(KivBasIniFileSectionPointer& out, const char* name)
{
    // Works on a local pointer, so out is replaced only once the section exists and has its name.
    // This differs from item creation, where out receives the item even on failure.
    KivBasIniFileSectionPointer fresh;
    KivBasIniFileSection* section = new (std::nothrow) KivBasIniFileSection;
    if (section == nullptr) {
        return KIV_E_OUT_OF_MEMORY;
    }
    int r = fresh.Attach(section);
    if (r >= 0) {
        r = section->SetName(name);
    }
    if (r >= 0) {
        out = fresh;
    }
    return r;
}

int KivBasIniFileSection::Clone(KivBasIniFileSectionPointer& out, const KivBasIniFileSection* source)
{
    if (source == nullptr) {
        return KIV_E_INVALID_ARG;
    }
    KivBasIniFileSectionPointer fresh;
    // The name is only a placeholder here, as CopyFrom assigns the source's name next.
    int r = Create(fresh, nullptr);
    if (r >= 0) {
        r = fresh->CopyFrom(*source);
    }
    if (r >= 0) {
        out = fresh;
    }
    return r;
}

// Copies in three steps without rollback, so a failure can leave this section with a new name and
// old items. Clone avoids exposing that state by filling a fresh section and dropping it on
// failure.
int KivBasIniFileSection::CopyFrom(const KivBasIniFileSection& source)
{
    int r = m_name.Assign(source.m_name);
    if (r >= 0) {
        r = m_comment.Assign(source.m_comment);
    }
    if (r >= 0) {
        r = m_items.Assign(source.m_items);
    }
    return r;
}

// A key that cannot be copied into a string also gives false, so false does not strictly prove
// that the item is absent.
bool KivBasIniFileSection::HasItem(const char* key) const
{
    KivBasIniString name;
    return name.Assign(key) >= 0 && m_items.Exists(name);
}

int KivBasIniFileSection::GetItem(const char* key, KivBasIniFileItemPointer& out) const
{
    return FindShared(m_items, key, out);
}

// An existing item is changed in place. Since cloned and merged sections share item objects, the
// new value also shows up in every other section that holds the same item.
int KivBasIniFileSection::SetValue(const char* key, const char* value)
{
    KivBasIniString written;
    int r = KivBasIniFile::QuoteValue(written, value);
    if (r < 0) {
        return r;
    }
    KivBasIniFileItemPointer item;
    if (GetItem(key, item) >= 0) {
        r = item->SetValueText(written.GetValue());
    } else {
        r = KivBasIniFileItem::Create(item, key, written.GetValue(), nullptr, nullptr);
        if (r >= 0) {
            r = SetItem(item);
        }
    }
    if (r >= 0) {
        // Must come last: both branches store the text through SetValueText, which clears the
        // flag. The item is already in the map at this point, but item points to the same object.
        item->SetHoldsWrittenForm(true);
    }
    // Folds informational success codes, such as one from SetItem, into KIV_OK. SetValueList below
    // passes SetItem's result through instead.
    return r < 0 ? r : KIV_OK;
}

int KivBasIniFileSection::SetValueList(const char* key, const KivBasIniStringVector& values)
{
    KivBasIniFileItemPointer item;
    if (GetItem(key, item) >= 0) {
        return item->SetValueList(values);
    }
    const int r = KivBasIniFileItem::CreateList(item, key, values, nullptr, nullptr);
    return r < 0 ? r : SetItem(item);
}

int KivBasIniFileSection::SetItem(const KivBasIniFileItemPointer& item)
{
    if (item.IsEmpty()) {
        return KIV_E_INVALID_ARG;
    }
    // The key is the item's name at this moment. Calling SetName on the item later does not move
    // its entry in the map.
    return m_items.Insert(item->GetName(), item);
}

int KivBasIniFileSection::AddItem(const KivBasIniFileItemPointer& item)
{
    if (item.IsEmpty()) {
        return KIV_E_INVALID_ARG;
    }
    if (m_items.Exists(item->GetName())) {
        return KIV_E_INI_ITEM_EXISTS;
    }
    return SetItem(item);
}

int KivBasIniFileSection::RemoveItem(const char* key)
{
    KivBasIniString name;
    const int r = name.Assign(key);
    return r < 0 ? r : m_items.Remove(name);
}

// Removes by the item's current name and does not compare objects, so a different item stored
// under that name is the one removed. An empty pointer counts as nothing to do.
int KivBasIniFileSection::RemoveItem(const KivBasIniFileItemPointer& item)
{
    return item.IsEmpty() ? KIV_OK : RemoveItem(item->GetName().GetValue());
}

int KivBasIniFileSection::RemoveAllItems()
{
    m_items.Clear();
    return KIV_OK;
}

int KivBasIniFileSection::GetItemsEnumerator(KivBasAutoPointer<ItemsEnumerator>& out) const
{
    KivBasAutoPointer<ItemsEnumerator> fresh(new (std::nothrow) KivBasIniFileItemsEnumeratorImpl(m_items));
    if (fresh.IsEmpty()) {
        return KIV_E_OUT_OF_MEMORY;
    }
    // Reached only with a valid enumerator, so out keeps its old one when allocation fails.
    out.Swap(fresh);
    return KIV_OK;
}

// ---- documents

int KivBasIniFile::Clear()
{
    m_parseErrors.Resize(0);
    m_sections.Clear();
    m_lineNumber = 0;
    // Gives up the document's extra share of the section last being read; otherwise that section
    // would stay alive although it has left the map.
    m_currentSection = KivBasIniFileSectionPointer();
    return KIV_OK;
}

int KivBasIniFile::GetSection(const char* name, KivBasIniFileSectionPointer& out) const
{
    return FindShared(m_sections, name, out);
}

int KivBasIniFile::GetItem(KivBasIniFileItemPointer& out, const char* section, const char* key,
                           const char* defaultValue) const
{
    KivBasIniFileSectionPointer found;
    int r = GetSection(section, found);
    if (r < 0) {
        return r;
    }
    r = found->GetItem(key, out);
    // The default replaces only a missing key. A missing section has already returned its error
    // above, and other failures of the lookup are passed on even when a default is given.
    if (r == KIV_E_INI_NOT_FOUND && defaultValue != nullptr) {
        return KivBasIniFileItem::Create(out, key, defaultValue, nullptr, nullptr);
    }
    return r;
}

int KivBasIniFile::AddSection(const KivBasIniFileSectionPointer& section)
{
    if (section.IsEmpty()) {
        return KIV_E_INVALID_ARG;
    }
    if (m_sections.Exists(section->GetName())) {
        return KIV_E_INI_SECTION_EXISTS;
    }
    return m_sections.Insert(section->GetName(), section);
}

// The section object is new, but its item map points to the same items as the original, so editing
// an item through either section affects both.
int KivBasIniFile::AddSection(const KivBasIniFileSection& section)
{
    KivBasIniFileSectionPointer copy;
    const int r = KivBasIniFileSection::Clone(copy, &section);
    return r < 0 ? r : AddSection(copy);
}

int KivBasIniFile::RemoveSection(const char* name)
{
    KivBasIniString key;
    const int r = key.Assign(name);
    if (r < 0) {
        return r;
    }
    // The result of the removal is dropped on purpose of the return value: a name the document
    // does not hold still gives KIV_OK.
    m_sections.Remove(key);
    return KIV_OK;
}

int KivBasIniFile::RemoveSection(const KivBasIniFileSectionPointer& section)
{
    return section.IsEmpty() ? KIV_OK : RemoveSection(section->GetName().GetValue());
}

// Builds a complete new map and swaps it in last, which makes it all or nothing. If this document
// has x=1, y=2 in a section and other has y=3, z=4 there, the result holds x=1, y=3, z=4. Section
// pointers obtained earlier keep referring to the old section objects, not to the merged ones.
int KivBasIniFile::Merge(const KivBasIniFile& other)
{
    SectionMap merged;
    for (SectionMap::ConstIterator it = m_sections.Begin(); it != m_sections.End(); ++it) {
        KivBasIniFileSectionPointer copy;
        int r = KivBasIniFileSection::Clone(copy, (*it).Value.Get());
        if (r >= 0) {
            r = merged.Insert((*it).Key, copy);
        }
        if (r < 0) {
            return r;
        }
    }
    for (SectionMap::ConstIterator it = other.m_sections.Begin(); it != other.m_sections.End(); ++it) {
        const KivBasIniFileSection& theirs = *(*it).Value;
        const SectionMap::ConstIterator mine = m_sections.Find((*it).Key);
        KivBasIniFileSectionPointer copy;
        // Starts from this document's section when both have the name, so its section comment
        // survives and only items are overlaid. Otherwise other's section is cloned whole and the
        // item loop is skipped.
        int r = KivBasIniFileSection::Clone(copy, mine != m_sections.End() ? (*mine).Value.Get() : &theirs);
        if (r >= 0 && mine != m_sections.End()) {
            const KivBasIniFileSection::ItemMap& items = theirs.GetItems();
            for (KivBasIniFileSection::ItemMap::ConstIterator item = items.Begin(); r >= 0 && item != items.End();
                 ++item) {
                r = copy->SetItem((*item).Value);
            }
        }
        if (r >= 0) {
            // For a name both documents hold, this replaces the plain clone that the first loop
            // put in.
            r = merged.Insert((*it).Key, copy);
        }
        if (r < 0) {
            return r;
        }
    }
    m_sections.Swap(merged);
    return KIV_OK;
}

// Unlike Merge, this changes the document directly: a name that is already taken ends it with
// KIV_E_INI_SECTION_EXISTS, and the sections added before that remain.
int KivBasIniFile::Append(const KivBasIniFile& other)
{
    for (SectionMap::ConstIterator it = other.m_sections.Begin(); it != other.m_sections.End(); ++it) {
        KivBasIniFileSectionPointer copy;
        int r = KivBasIniFileSection::Clone(copy, (*it).Value.Get());
        if (r >= 0) {
            r = AddSection(copy);
        }
        if (r < 0) {
            return r;
        }
    }
    return KIV_OK;
}

int KivBasIniFile::GetSectionsEnumerator(KivBasAutoPointer<SectionsEnumerator>& out) const
{
    KivBasAutoPointer<SectionsEnumerator> fresh(new (std::nothrow) KivBasIniFileSectionsEnumeratorImpl(m_sections));
    if (fresh.IsEmpty()) {
        return KIV_E_OUT_OF_MEMORY;
    }
    out.Swap(fresh);
    return KIV_OK;
}

// Works on a local copy and fills out only on success. The value a "b" has 5 characters, grows to
// 7 when its two quotes are escaped, and ends as the 9 characters "a \"b\"". A value without any
// special character is returned as it is.
int KivBasIniFile::QuoteValue(KivBasIniString& out, const char* value)
{
    KivBasIniString text;
    int r = text.Assign(value);
    if (r < 0) {
        return r;
    }
    bool quote = false;
    bool escape = false;
    for (const char* p = text.GetValue(); *p != '\0'; ++p) {
        quote = quote || NeedsQuotes(*p);
        escape = escape || *p == '"';
    }
    // Escaping comes before the outer quotes are added, or those would be escaped too. A double
    // quote sets both flags, so an escaped text always gets its outer quotes.
    if (escape) {
        r = KivBasStringReplaceAll(text, "\"", "\\\"");
    }
    if (r >= 0 && quote) {
        KivBasIniString quoted;
        r = quoted.Reserve(text.GetSizeInElements() + 2);
        if (r >= 0) {
            r = quoted.Append('"');
        }
        if (r >= 0) {
            r = quoted.Append(text);
        }
        if (r >= 0) {
            r = quoted.Append('"');
        }
        if (r >= 0) {
            text.Swap(quoted);
        }
    }
    if (r >= 0) {
        out.Swap(text);
    }
    return r;
}

int KivBasIniFile::JoinValues(KivBasIniString& out, const KivBasIniStringVector& values)
{
    KivBasIniString joined;
    for (unsigned int i = 0; i < values.GetSize(); ++i) {
        KivBasIniString written;
        int r = QuoteValue(written, values[i].GetValue());
        if (r >= 0) {
            r = joined.Append(written);
        }
        if (r >= 0) {
            r = joined.Append(' ');
        }
        if (r < 0) {
            return r;
        }
    }
    // Each value was followed by a blank, so the last one is cut off: a and b c give 8 characters,
    // and erasing index 7 leaves a "b c". The check matters for an empty list, where the unsigned
    // size minus 1 would wrap around.
    if (!joined.IsEmpty()) {
        joined.Erase(joined.GetSizeInElements() - 1, 1);
    }
    out.Swap(joined);
    return KIV_OK;
}
