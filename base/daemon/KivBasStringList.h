// Lists of strings from and to text: cutting a text at separator characters,
// and packing a list into one multi-string (each item followed by a NUL, and
// one more NUL at the end).
#pragma once

#include "base/KivBasStringBase.h"
#include "base/KivBasVector.h"

using KivBasStringList = KivBasVector<KivBasStringBase<char>>;

// Split flags.
constexpr unsigned KIV_SPLIT_SKIP_EMPTY = 1;
// Removes blank, tab, LF, CR and vertical tab at both ends of each part, after
// the emptiness test (a part of blanks stays as an empty part).
constexpr unsigned KIV_SPLIT_TRIM = 2;

constexpr int KIV_E_EMPTY_ITEM = static_cast<int>(0xE0010108u);
constexpr int KIV_E_ITEM_HAS_NUL = static_cast<int>(0xE0010109u);

// Replaces parts with the texts before, between and after the separator
// characters. A text without any separator is the only part, as it is (flags
// do not apply). On failure parts holds what was made so far.
int KivBasSplitString(const KivBasStringBase<char>& text, const char* separators, unsigned separatorCount,
                      KivBasStringList& parts, unsigned flags);

// Packs items as item, NUL, ..., item, NUL, NUL (an empty list gives one NUL).
// An empty item fails with KIV_E_EMPTY_ITEM, an item holding a NUL with
// KIV_E_ITEM_HAS_NUL; target changes only on success.
int KivBasMakeMultiString(KivBasStringBase<char>& target, const KivBasStringList& items);
