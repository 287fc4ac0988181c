// The enumerator over the names of one sub-item map of a key, on its own copy of
// the names taken when it is initialised.
#pragma once

#include "base/KivBasEnumerator.h"
#include "base/KivBasVector.h"
#include "base/comm/KivBasCommAssociativeMemoryParameters.h"

namespace detail {

// Starts on the first name: GetValue right after Initialize yields it.
class KivBasCommAssociativeMemorySubitemParamsStringEnumerator : public KivBasEnumerator<KivBasStringBase<char>> {
public:
    KivBasCommAssociativeMemorySubitemParamsStringEnumerator() = default;
    ~KivBasCommAssociativeMemorySubitemParamsStringEnumerator() override = default;

    // Copies the map's names in its (ascending) order; on failure the former
    // names and position stay.
    int Initialize(const KivBasCommAssociativeMemorySubItemParametersMap& map);

    int GetValue(KivBasStringBase<char>& value) override;
    int MoveNext() override;
    int Reset() override;
    // Points into the enumerator's own copy, valid until it is re-initialised.
    virtual int GetValue(const char*& value);

private:
    KivBasVector<KivBasStringBase<char>> m_names;
    unsigned int m_index = 0;
};

}  // namespace detail
