// Sequence interface through which the file system and the store client hand out
// their items. GetValue reports KIV_E_NO_CURRENT_ITEM without a current element; MoveNext
// and Reset report KIV_I_NO_MORE_ITEMS (a success code) at the end or on an empty sequence.
#pragma once

template <class T>
class KivBasEnumerator {
public:
    virtual ~KivBasEnumerator() {}

    // Copies the current element out; KIV_E_NO_CURRENT_ITEM before the first or past the last.
    virtual int GetValue(T& value) = 0;
    // Steps on; KIV_I_NO_MORE_ITEMS when there is no further element (now past the end).
    virtual int MoveNext() = 0;
    // Back to the first element; KIV_I_NO_MORE_ITEMS when the sequence is empty.
    virtual int Reset() = 0;
};
