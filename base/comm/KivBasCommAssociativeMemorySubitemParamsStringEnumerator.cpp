// Sub-item name enumerator: a copied list of names walked by index.
#include "base/comm/KivBasCommAssociativeMemorySubitemParamsStringEnumerator.h"

namespace detail {

// Builds the list in a local vector and touches the members only at the end, so the early return
// needs no undo.
int KivBasCommAssociativeMemorySubitemParamsStringEnumerator::Initialize(
    const KivBasCommAssociativeMemorySubItemParametersMap& map)
{
    KivBasVector<KivBasStringBase<char>> names;
    int result = names.Reserve(map.GetSize());
    // The result is tested before the iterator, so a failed Reserve skips the loop and a failed
    // PushBack ends it.
    for (KivBasCommAssociativeMemorySubItemMap::ConstIterator it = map.Begin();
         KIV_SUCCEEDED(result) && it != map.End(); ++it) {
        result = names.PushBack(it->Key);
    }
    if (KIV_FAILED(result)) {
        return result;
    }
    m_names.Swap(names);
    m_index = 0;
    return KIV_OK;
}

int KivBasCommAssociativeMemorySubitemParamsStringEnumerator::GetValue(KivBasStringBase<char>& value)
{
    // An empty list ends here too, as index 0 is not below size 0.
    if (m_index >= m_names.GetSize()) {
        return KIV_E_NO_CURRENT_ITEM;
    }
    return value.Assign(m_names[m_index]);
}

int KivBasCommAssociativeMemorySubitemParamsStringEnumerator::GetValue(const char*& value)
{
    if (m_index >= m_names.GetSize()) {
        return KIV_E_NO_CURRENT_ITEM;
    }
    value = m_names[m_index].GetValue();
    return KIV_OK;
}

int KivBasCommAssociativeMemorySubitemParamsStringEnumerator::MoveNext()
{
    // With three names the index goes 0, 1, 2; the next call finds 3 < 3 false and parks it at 3,
    // where GetValue fails until Reset. Further calls leave it at 3.
    if (m_index + 1 < m_names.GetSize()) {
        ++m_index;
        return KIV_OK;
    }
    m_index = m_names.GetSize();
    return KIV_I_NO_MORE_ITEMS;
}

int KivBasCommAssociativeMemorySubitemParamsStringEnumerator::Reset()
{
    if (m_names.GetSize() == 0) {
        return KIV_I_NO_MORE_ITEMS;
    }
    m_index = 0;
    return KIV_OK;
}

}  // namespace detail
