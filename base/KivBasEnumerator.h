// Sequence interface through which the file system and the store client hand out
// their items. GetValue reports 0xE001000E without a current element; MoveNext
// and Reset report 0x6001000E (a success code) at the end or on an empty sequence.
#pragma once

template <class T>
class KivBasEnumerator {
public:
    virtual ~KivBasEnumerator() {}

    // Copies the current element out; 0xE001000E before the first or past the last.
    virtual int GetValue(T& value) = 0;
    // Steps on; 0x6001000E when there is no further element (now past the end).
    virtual int MoveNext() = 0;
    // Back to the first element; 0x6001000E when the sequence is empty.
    virtual int Reset() = 0;
};
