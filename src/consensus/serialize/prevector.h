// A vector that keeps up to N elements inside the object and moves them to a
// heap buffer only when more are needed: the storage of every script.
#ifndef ZARNOCK_CONSENSUS_SERIALIZE_PREVECTOR_H
#define ZARNOCK_CONSENSUS_SERIALIZE_PREVECTOR_H

#include <consensus/serialize/serialize.h>

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

/**
 * Storage: a packed union of N inline elements and a (pointer, capacity)
 * pair for a heap buffer from the C allocator, followed by the size word
 * `_size`. `_size` <= N: the elements are inline, the size is `_size` and the
 * capacity N. `_size` > N: the elements are on the heap, the size is
 * `_size` - (N + 1); an empty vector that keeps its heap buffer therefore has
 * `_size` == N + 1. A heap buffer always holds more than N elements.
 *
 * Growth: inserting and appending grow the capacity to the new size plus
 * half of it; resizing, assignment, copying, construction from a range and
 * reading grow it to exactly the size needed. Clearing and shrinking keep
 * the storage; only set_capacity/shrink_to_fit with at most N elements
 * brings them back inline.
 *
 * Elements are trivially copyable and are moved with memcpy/memmove. An
 * allocation failure ends the process.
 */
template<unsigned int N, typename T>
class prevector
{
    static_assert(std::is_trivially_copyable_v<T>, "prevector holds trivially copyable elements only");

public:
    using value_type = T;
    using size_type = uint32_t;
    using difference_type = int32_t;
    using reference = T&;
    using const_reference = const T&;
    using pointer = T*;
    using const_pointer = const T*;
    using iterator = T*;
    using const_iterator = const T*;

private:
#pragma pack(push, 1)
    union direct_or_indirect {
        char direct[sizeof(T) * N];
        struct {
            char* indirect;
            size_type capacity;
        } indirect_contents;
    };
#pragma pack(pop)
    alignas(char*) direct_or_indirect _union = {};
    size_type _size = 0;

    static_assert(alignof(char*) % alignof(size_type) == 0 && sizeof(char*) % alignof(size_type) == 0,
                  "the size word follows the union without a gap");

    bool is_direct() const { return _size <= N; }
    T* direct_ptr(difference_type pos) { return reinterpret_cast<T*>(_union.direct) + pos; }
    const T* direct_ptr(difference_type pos) const { return reinterpret_cast<const T*>(_union.direct) + pos; }
    T* indirect_ptr(difference_type pos) { return reinterpret_cast<T*>(_union.indirect_contents.indirect) + pos; }
    const T* indirect_ptr(difference_type pos) const
    {
        return reinterpret_cast<const T*>(_union.indirect_contents.indirect) + pos;
    }
    T* item_ptr(difference_type pos) { return is_direct() ? direct_ptr(pos) : indirect_ptr(pos); }
    const T* item_ptr(difference_type pos) const { return is_direct() ? direct_ptr(pos) : indirect_ptr(pos); }

    /** Sets the size, keeping the storage form; n must not exceed the capacity. */
    void set_size(size_type n) { _size = is_direct() ? n : n + N + 1; }

    /** True when p points at one of this vector's elements. */
    bool owns(const T* p) const { return !std::less<const T*>{}(p, data()) && std::less<const T*>{}(p, data() + size()); }

    void free_indirect()
    {
        if (!is_direct()) std::free(_union.indirect_contents.indirect);
    }

    /** Copies n elements from src into fresh storage of exactly n (inline
     *  when they fit); the vector must be empty and inline. */
    void fill_copy(const T* src, size_type n)
    {
        set_capacity(n);
        if (n) std::memcpy(item_ptr(0), src, n * sizeof(T));
        set_size(n);
    }

    template<typename InputIt>
    void fill_range(InputIt first, InputIt last)
    {
        if constexpr (std::contiguous_iterator<InputIt>) {
            fill_copy(std::to_address(first), static_cast<size_type>(last - first));
        } else {
            const std::vector<T> tmp(first, last);
            fill_copy(tmp.data(), static_cast<size_type>(tmp.size()));
        }
    }

public:
    prevector() = default;
    explicit prevector(size_type n) { resize(n); }
    prevector(size_type n, const T& val)
    {
        set_capacity(n);
        for (size_type i = 0; i < n; ++i) item_ptr(i)[0] = val;
        set_size(n);
    }
    template<std::input_iterator InputIt>
    prevector(InputIt first, InputIt last)
    {
        fill_range(first, last);
    }
    /** An exact-fit copy: inline when the elements fit, whatever the source's capacity. */
    prevector(const prevector& other) { fill_copy(other.data(), other.size()); }
    /** Takes the source's storage as it is; the source is left empty and inline. */
    prevector(prevector&& other) noexcept : _union(other._union), _size(other._size) { other._size = 0; }

    ~prevector() { free_indirect(); }

    /** Keeps a heap buffer that is large enough, even when the new contents
     *  would fit inline; otherwise grows to exactly the size needed. */
    prevector& operator=(const prevector& other)
    {
        if (&other == this) return *this;
        assign(other.begin(), other.end());
        return *this;
    }
    prevector& operator=(prevector&& other) noexcept
    {
        if (&other == this) return *this;
        free_indirect();
        _union = other._union;
        _size = other._size;
        other._size = 0;
        return *this;
    }

    template<std::input_iterator InputIt>
    void assign(InputIt first, InputIt last)
    {
        if constexpr (std::contiguous_iterator<InputIt>) {
            const T* src = std::to_address(first);
            const size_type n = static_cast<size_type>(last - first);
            if (n && owns(src)) {
                // A range of our own elements: copy before the storage changes.
                const std::vector<T> tmp(src, src + n);
                assign(tmp.begin(), tmp.end());
                return;
            }
            clear();
            if (capacity() < n) set_capacity(n);
            if (n) std::memcpy(item_ptr(0), src, n * sizeof(T));
            set_size(n);
        } else {
            const std::vector<T> tmp(first, last);
            assign(tmp.begin(), tmp.end());
        }
    }
    void assign(size_type n, const T& val)
    {
        const T v = val;
        clear();
        if (capacity() < n) set_capacity(n);
        for (size_type i = 0; i < n; ++i) item_ptr(i)[0] = v;
        set_size(n);
    }

    size_type size() const { return is_direct() ? _size : _size - N - 1; }
    bool empty() const { return size() == 0; }
    size_type capacity() const { return is_direct() ? N : _union.indirect_contents.capacity; }

    T* data() { return item_ptr(0); }
    const T* data() const { return item_ptr(0); }
    iterator begin() { return data(); }
    iterator end() { return data() + size(); }
    const_iterator begin() const { return data(); }
    const_iterator end() const { return data() + size(); }
    T& operator[](size_type pos) { return *item_ptr(pos); }
    const T& operator[](size_type pos) const { return *item_ptr(pos); }
    T& front() { return *item_ptr(0); }
    const T& front() const { return *item_ptr(0); }
    T& back() { return *item_ptr(size() - 1); }
    const T& back() const { return *item_ptr(size() - 1); }

    /**
     * Changes the storage to hold c elements (callers never ask for less
     * than the size): c <= N moves a heap vector inline and frees the buffer;
     * c > N reallocates a heap buffer or leaves the inline area for a new
     * one of exactly c elements.
     */
    void set_capacity(size_type c)
    {
        if (c <= N) {
            if (!is_direct()) {
                char* indirect = _union.indirect_contents.indirect;
                const size_type n = size();
                std::memcpy(_union.direct, indirect, n * sizeof(T));
                std::free(indirect);
                _size -= N + 1;
            }
        } else if (!is_direct()) {
            _union.indirect_contents.indirect =
                static_cast<char*>(std::realloc(_union.indirect_contents.indirect, sizeof(T) * size_t{c}));
            assert(_union.indirect_contents.indirect);
            _union.indirect_contents.capacity = c;
        } else {
            char* new_indirect = static_cast<char*>(std::malloc(sizeof(T) * size_t{c}));
            assert(new_indirect);
            std::memcpy(new_indirect, _union.direct, size() * sizeof(T));
            _union.indirect_contents.indirect = new_indirect;
            _union.indirect_contents.capacity = c;
            _size += N + 1;
        }
    }

    void reserve(size_type c)
    {
        if (c > capacity()) set_capacity(c);
    }
    void shrink_to_fit() { set_capacity(size()); }

    /** Size 0; the storage (inline or heap) stays. */
    void clear() { set_size(0); }

    /** Shrinking changes only the size; growing beyond the capacity
     *  allocates exactly n, and the new elements are zero. */
    void resize(size_type n)
    {
        const size_type cur = size();
        if (n == cur) return;
        if (n < cur) {
            set_size(n);
            return;
        }
        if (n > capacity()) set_capacity(n);
        std::memset(static_cast<void*>(item_ptr(cur)), 0, (n - cur) * sizeof(T));
        set_size(n);
    }

    /** Like resize, but the new elements are left unwritten (the reader of
     *  a serialized vector fills them at once). */
    void resize_uninitialized(size_type n)
    {
        if (n > capacity()) set_capacity(n);
        set_size(n);
    }

    iterator insert(const_iterator pos, const T& value)
    {
        const T v = value;
        return insert(pos, size_type{1}, v);
    }

    iterator insert(const_iterator pos, size_type count, const T& value)
    {
        const T v = value;
        const size_type p = static_cast<size_type>(pos - begin());
        T* at = make_room(p, count);
        for (size_type i = 0; i < count; ++i) at[i] = v;
        return at;
    }

    template<std::input_iterator InputIt>
    iterator insert(const_iterator pos, InputIt first, InputIt last)
    {
        const size_type p = static_cast<size_type>(pos - begin());
        if constexpr (std::contiguous_iterator<InputIt>) {
            const T* src = std::to_address(first);
            const size_type k = static_cast<size_type>(last - first);
            if (k && owns(src)) {
                const std::vector<T> tmp(src, src + k);
                return insert(begin() + p, tmp.begin(), tmp.end());
            }
            T* at = make_room(p, k);
            if (k) std::memcpy(at, src, k * sizeof(T));
            return at;
        } else {
            const std::vector<T> tmp(first, last);
            return insert(begin() + p, tmp.begin(), tmp.end());
        }
    }

    void push_back(const T& value)
    {
        const T v = value;
        const size_type s = size() + 1;
        if (s > capacity()) set_capacity(s + s / 2);
        *item_ptr(s - 1) = v;
        set_size(s);
    }
    template<typename... Args>
    T& emplace_back(Args&&... args)
    {
        push_back(T(std::forward<Args>(args)...));
        return back();
    }
    void pop_back() { set_size(size() - 1); }

    iterator erase(const_iterator pos) { return erase(pos, pos + 1); }
    /** Removes [first, last); the storage stays. */
    iterator erase(const_iterator first, const_iterator last)
    {
        const size_type p = static_cast<size_type>(first - begin());
        const size_type k = static_cast<size_type>(last - first);
        const size_type n = size();
        T* at = item_ptr(p);
        std::memmove(static_cast<void*>(at), at + k, (n - p - k) * sizeof(T));
        set_size(n - k);
        return at;
    }

    void swap(prevector& other) noexcept
    {
        std::swap(_union, other._union);
        std::swap(_size, other._size);
    }

    /** Heap bytes owned (0 when inline). */
    size_t allocated_memory() const { return is_direct() ? 0 : sizeof(T) * size_t{_union.indirect_contents.capacity}; }

    friend bool operator==(const prevector& a, const prevector& b)
    {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }
    /** The shorter vector is less; equal sizes compare element by element. */
    friend bool operator<(const prevector& a, const prevector& b)
    {
        if (a.size() != b.size()) return a.size() < b.size();
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }
    friend bool operator>(const prevector& a, const prevector& b) { return b < a; }
    friend bool operator<=(const prevector& a, const prevector& b) { return !(b < a); }
    friend bool operator>=(const prevector& a, const prevector& b) { return !(a < b); }

private:
    /** Opens k elements at position p (growing to the new size plus half of
     *  it when the capacity is exceeded) and returns their address. */
    T* make_room(size_type p, size_type k)
    {
        const size_type n = size();
        const size_type s = n + k;
        if (s > capacity()) set_capacity(s + s / 2);
        T* at = item_ptr(p);
        std::memmove(static_cast<void*>(at + k), at, (n - p) * sizeof(T));
        set_size(s);
        return at;
    }
};

/** CompactSize element count, then the raw elements (each by its own rule
 *  when they are not bytes). */
template<typename Stream, unsigned int N, typename T>
void Serialize(Stream& s, const prevector<N, T>& v)
{
    PutCompactSize(s, v.size());
    if constexpr (ByteLike<T>) {
        if (!v.empty()) s.write(std::as_bytes(std::span{v.data(), v.size()}));
    } else {
        for (const T& e : v) Serialize(s, e);
    }
}

/** Reads a script (or any byte prevector): cleared first (storage kept),
 *  then the CompactSize count, then the bytes in blocks of at most
 *  MAX_VECTOR_BATCH_BYTES, so a claimed length allocates at most one block
 *  beyond the bytes the stream really holds. On failure the vector has the
 *  size of the block being read; the caller discards it. */
template<typename Stream, unsigned int N, typename T>
void UnserializeScript(Stream& s, prevector<N, T>& v)
{
    static_assert(ByteLike<T>);
    v.clear();
    const uint64_t n = ReadCompactSize(s);
    for (uint64_t i = 0; i < n;) {
        const auto b = static_cast<uint32_t>(std::min<uint64_t>(n - i, MAX_VECTOR_BATCH_BYTES));
        v.resize_uninitialized(static_cast<uint32_t>(i + b));
        s.read(std::as_writable_bytes(std::span{v.data() + i, b}));
        i += b;
    }
}

template<typename Stream, unsigned int N, typename T>
void Unserialize(Stream& s, prevector<N, T>& v)
{
    if constexpr (ByteLike<T>) {
        UnserializeScript(s, v);
    } else {
        v.clear();
        const uint64_t n = ReadCompactSize(s);
        constexpr uint64_t BATCH = MAX_VECTOR_BATCH_BYTES / sizeof(T);
        for (uint64_t allocated = 0; allocated < n;) {
            allocated = std::min(n, allocated + BATCH);
            v.reserve(static_cast<uint32_t>(allocated));
            while (v.size() < allocated) {
                T e{};
                Unserialize(s, e);
                v.push_back(e);
            }
        }
    }
}

#endif // ZARNOCK_CONSENSUS_SERIALIZE_PREVECTOR_H
