// A 32-bit set of the bit values of an enumeration, for members that take
// several options at once (thread flags, share modes, access rights, ...).
#pragma once

template <class E>
class KivBasFlags {
public:
    constexpr KivBasFlags() = default;
    constexpr KivBasFlags(E bit) : m_bits(static_cast<unsigned int>(bit)) {}
    constexpr explicit KivBasFlags(unsigned int bits) : m_bits(bits) {}

    // True when every bit of bit is set.
    constexpr bool IsSet(E bit) const
    {
        return (m_bits & static_cast<unsigned int>(bit)) == static_cast<unsigned int>(bit);
    }
    constexpr void Set(E bit) { m_bits |= static_cast<unsigned int>(bit); }
    constexpr void Clear(E bit) { m_bits &= ~static_cast<unsigned int>(bit); }
    constexpr unsigned int GetValue() const { return m_bits; }

    constexpr bool operator==(const KivBasFlags&) const = default;

private:
    unsigned int m_bits = 0;
};
