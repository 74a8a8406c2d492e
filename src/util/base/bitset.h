// Sets of small positions held in one machine word.
#ifndef ZARNOCK_UTIL_BASE_BITSET_H
#define ZARNOCK_UTIL_BASE_BITSET_H

#include <util/base/check.h>

#include <bit>
#include <concepts>
#include <cstdint>
#include <limits>

namespace bitset_detail {

/// A set of positions 0 .. (bits of I) - 1 in one unsigned word, bit i
/// standing for position i. Every operation is a single-word operation;
/// iteration visits members in ascending order with count-trailing-zeros.
template<std::unsigned_integral I> class IntBitSet
{
    I m_val{0};

    static constexpr unsigned MAX_SIZE{std::numeric_limits<I>::digits};

    constexpr explicit IntBitSet(I val, int) noexcept : m_val{val} {}

public:
    /// Iterator over the members in ascending order.
    class Iterator
    {
        I m_rest;

    public:
        constexpr explicit Iterator(I rest) noexcept : m_rest{rest} {}
        constexpr unsigned operator*() const noexcept { return std::countr_zero(m_rest); }
        constexpr Iterator& operator++() noexcept
        {
            m_rest &= m_rest - 1;
            return *this;
        }
        constexpr bool operator==(const Iterator&) const noexcept = default;
    };

    constexpr IntBitSet() noexcept = default;

    static constexpr unsigned Size() noexcept { return MAX_SIZE; }

    /// Positions 0 .. count - 1; count at most Size().
    static constexpr IntBitSet Fill(unsigned count) noexcept
    {
        if (count >= MAX_SIZE) {
            Assert(count == MAX_SIZE);
            return IntBitSet{~I{0}, 0};
        }
        return IntBitSet{static_cast<I>((I{1} << count) - 1), 0};
    }
    static constexpr IntBitSet Singleton(unsigned pos) noexcept
    {
        IntBitSet ret;
        ret.Set(pos);
        return ret;
    }

    constexpr void Set(unsigned pos) noexcept
    {
        Assert(pos < MAX_SIZE);
        m_val |= I{1} << pos;
    }
    constexpr void Reset(unsigned pos) noexcept
    {
        Assert(pos < MAX_SIZE);
        m_val &= ~(I{1} << pos);
    }
    constexpr bool operator[](unsigned pos) const noexcept { return pos < MAX_SIZE && ((m_val >> pos) & 1); }

    constexpr bool None() const noexcept { return m_val == 0; }
    constexpr bool Any() const noexcept { return m_val != 0; }
    constexpr unsigned Count() const noexcept { return std::popcount(m_val); }
    /// The lowest member; the set must not be empty.
    constexpr unsigned First() const noexcept
    {
        Assert(m_val != 0);
        return std::countr_zero(m_val);
    }
    /// The lowest position that is not a member (Size() when full).
    constexpr unsigned FirstAbsent() const noexcept { return std::countr_one(m_val); }

    constexpr bool Overlaps(const IntBitSet& o) const noexcept { return (m_val & o.m_val) != 0; }
    constexpr bool IsSupersetOf(const IntBitSet& o) const noexcept { return (o.m_val & ~m_val) == 0; }
    constexpr bool IsSubsetOf(const IntBitSet& o) const noexcept { return (m_val & ~o.m_val) == 0; }

    constexpr IntBitSet& operator|=(const IntBitSet& o) noexcept
    {
        m_val |= o.m_val;
        return *this;
    }
    constexpr IntBitSet& operator&=(const IntBitSet& o) noexcept
    {
        m_val &= o.m_val;
        return *this;
    }
    constexpr IntBitSet& operator-=(const IntBitSet& o) noexcept
    {
        m_val &= ~o.m_val;
        return *this;
    }
    friend constexpr IntBitSet operator|(IntBitSet a, const IntBitSet& b) noexcept { return a |= b; }
    friend constexpr IntBitSet operator&(IntBitSet a, const IntBitSet& b) noexcept { return a &= b; }
    friend constexpr IntBitSet operator-(IntBitSet a, const IntBitSet& b) noexcept { return a -= b; }
    friend constexpr bool operator==(const IntBitSet&, const IntBitSet&) noexcept = default;

    constexpr Iterator begin() const noexcept { return Iterator{m_val}; }
    constexpr Iterator end() const noexcept { return Iterator{0}; }

    /// The member at rank `n` (0 = lowest); n must be below Count().
    constexpr unsigned Nth(unsigned n) const noexcept
    {
        Assert(n < Count());
        I rest{m_val};
        for (unsigned i = 0; i < n; ++i)
            rest &= rest - 1;
        return std::countr_zero(rest);
    }
};

} // namespace bitset_detail

#endif // ZARNOCK_UTIL_BASE_BITSET_H
