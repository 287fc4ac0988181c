// The version counter that a store server attaches to a key's or value's content,
// so that a client can order answers and notifications on a 32-bit circle.
#pragma once

#include "base/KivBasPersistent.h"

// 0 means "no state id"; counting skips it. Copied like a number.
class KivBasCommContentStateId {
public:
    KivBasCommContentStateId() = default;
    explicit KivBasCommContentStateId(unsigned int value) : m_value(value) {}

    void Initialize() { m_value = 1; }
    bool IgnoreStateId() const { return m_value == 0; }
    void SetIgnoreStateId() { m_value = 0; }
    unsigned int GetValue() const { return m_value; }

    KivBasCommContentStateId& operator++()
    {
        m_value = Successor(m_value);
        return *this;
    }
    KivBasCommContentStateId operator++(int)
    {
        const KivBasCommContentStateId old = *this;
        ++*this;
        return old;
    }

    bool operator==(const KivBasCommContentStateId& other) const { return m_value == other.m_value; }
    // Order on the circle: b follows a when it lies less than half the circle ahead.
    bool operator<(const KivBasCommContentStateId& other) const
    {
        const unsigned int a = m_value;
        const unsigned int b = other.m_value;
        if (a < b) {
            return b - a <= 0x7FFFFFFEu;
        }
        return a - b >= 0x80000000u;
    }
    // True when this id is the one that follows other.
    bool IsMyPredecessor(const KivBasCommContentStateId& other) const { return m_value == Successor(other.m_value); }

    int Store(KivBasStream& stream) const { return KivBasPersistent::StoreDWordValue(stream, m_value); }
    int Load(KivBasStream& stream) { return KivBasPersistent::LoadDWordValue(stream, m_value); }

private:
    static unsigned int Successor(unsigned int value) { return value == 0xFFFFFFFFu ? 1u : value + 1u; }

    unsigned int m_value = 0;
};
