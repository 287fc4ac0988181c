// KivStringBase: the string for code that reports failures by exception (the
// anti-spam engine, the statistics text). It wraps one KivBasStringBase and
// throws KivException where the wrapped member returns a failure code.
#pragma once

#include <cstdarg>

#include "base/KivBasCodePageConversion.h"
#include "base/KivBasFormat.h"
#include "base/KivBasStringBase.h"
#include "base/KivException.h"

template <class T, KivCodePage CP = static_cast<KivCodePage>(0),
          class A = KivBasBufAllocator<T, 16u, KivBasProcessHeapAllocator<T>>>
class KivStringBase {
public:
    using BaseString = KivBasStringBase<T, CP, A>;

    KivStringBase() = default;

    // A null text gives the empty string.
    KivStringBase(const T* text) { KivThrowOnFailure(m_string.Assign(text, 0xFFFFFFFFu)); }

    template <class A2>
    KivStringBase(const KivBasStringBase<T, CP, A2>& other)
    {
        KivThrowOnFailure(m_string.Assign(other));
    }

    // The text from position on, length elements (0xFFFFFFFF: up to the first
    // zero element). Not checked: position must not pass other's length.
    template <class A2>
    KivStringBase(const KivStringBase<T, CP, A2>& other, unsigned position, unsigned length)
    {
        KivThrowOnFailure(m_string.Assign(other.GetValue() + position, length));
    }

    // Copies can fail, so they are made with operator=, which throws.
    KivStringBase(const KivStringBase&) = delete;

    BaseString& GetInternalString() { return m_string; }
    const BaseString& GetInternalString() const { return m_string; }

    const T* GetValue() const { return m_string.GetValue(); }
    bool IsEmpty() const { return m_string.IsEmpty(); }
    unsigned GetSizeInElements() const { return m_string.GetSizeInElements(); }
    void Clear() { m_string.Clear(); }
    T& operator[](unsigned position) { return m_string[position]; }

    int Compare(const T* text, unsigned length = 0xFFFFFFFFu) const { return m_string.Compare(text, length); }
    template <class A2>
    int Compare(const KivStringBase<T, CP, A2>& other) const
    {
        return m_string.Compare(other.GetInternalString());
    }
    void Swap(KivStringBase& other) { m_string.Swap(other.m_string); }
    unsigned Find(T element, unsigned start = 0) const { return m_string.Find(element, start); }
    unsigned FindRight(const T* text, unsigned last = 0xFFFFFFFFu, unsigned length = 0xFFFFFFFFu) const
    {
        return m_string.FindRight(text, last, length);
    }

    // A null text clears.
    KivStringBase& operator=(const T* text)
    {
        KivThrowOnFailure(m_string.Assign(text, 0xFFFFFFFFu));
        return *this;
    }
    KivStringBase& operator=(const KivStringBase& other)
    {
        KivThrowOnFailure(m_string.Assign(other.m_string));
        return *this;
    }
    template <class A2>
    KivStringBase& operator=(const KivStringBase<T, CP, A2>& other)
    {
        KivThrowOnFailure(m_string.Assign(other.GetInternalString()));
        return *this;
    }
    template <class A2>
    KivStringBase& operator=(const KivBasStringBase<T, CP, A2>& other)
    {
        KivThrowOnFailure(m_string.Assign(other));
        return *this;
    }

    // The text must not be null.
    KivStringBase& operator+=(const T* text)
    {
        KivThrowOnFailure(m_string.Append(text, 0xFFFFFFFFu));
        return *this;
    }
    // Appending a string to itself doubles it.
    template <class A2>
    KivStringBase& operator+=(const KivStringBase<T, CP, A2>& other)
    {
        KivThrowOnFailure(m_string.Append(other.GetInternalString()));
        return *this;
    }
    template <class A2>
    KivStringBase& operator+=(const KivBasStringBase<T, CP, A2>& other)
    {
        KivThrowOnFailure(m_string.Append(other));
        return *this;
    }

    // Replaces the text with the formatted one; on failure the text stays.
    KivStringBase& Format(const char* format, ...) KIV_PRINTF_FORMAT(2, 3)
    {
        va_list arguments;
        va_start(arguments, format);
        const int r = KivBasFormatV(m_string, format, KivGetStringSizeInElements(format), arguments);
        va_end(arguments);
        KivThrowOnFailure(r);
        return *this;
    }

    KivStringBase& ResizeElements(unsigned n)
    {
        KivThrowOnFailure(m_string.ResizeElements(n));
        return *this;
    }
    KivStringBase& TrimRight()
    {
        KivThrowOnFailure(m_string.TrimRight());
        return *this;
    }
    KivStringBase& Erase(unsigned position, unsigned count)
    {
        KivThrowOnFailure(m_string.Erase(position, count));
        return *this;
    }

    // Room for the current length (n = 0xFFFFFFFF) or for n elements, and
    // the terminator.
    T* GetBuffer(unsigned n)
    {
        if (n != 0xFFFFFFFFu)
            ResizeElements(n);
        return m_string.GetBuffer(0xFFFFFFFFu);
    }

    KivStringBase Left(unsigned n) const
    {
        const unsigned length = GetSizeInElements();
        return KivStringBase(*this, 0, n < length ? n : length);
    }

private:
    BaseString m_string;
};

template <class T>
struct KivBasCompare;

template <>
struct KivBasCompare<KivStringBase<char>> {
    static int Compare(const KivStringBase<char>& a, const KivStringBase<char>& b) { return a.Compare(b); }
};

// The throwing KivBasConvertString from text in code page 0.
inline void KivConvertString(KivStringBase<char>& target, const char* source, unsigned length = 0xFFFFFFFFu)
{
    KivThrowOnFailure(KivBasConvertString(target.GetInternalString(), source, length));
}
