// The serialization framework: the byte form of every stored and transmitted
// value.
//
// A value is written with `stream << value` and read with `stream >> value`.
// The rule for a type is found by overload resolution on the free functions
// `Serialize(stream, value)` and `Unserialize(stream, value)`:
//  - integers of 8 to 64 bits: fixed width, little-endian, two's complement;
//  - byte arrays and byte spans: their raw bytes, no length;
//  - strings and byte vectors: CompactSize length, then the bytes;
//  - other vectors, sets and maps: CompactSize count, then each element
//    (a map: key, then value) in the container's order;
//  - pairs and composite records: their members in order, nothing between;
//  - a class with members `Serialize(Stream&) const` and `Unserialize(Stream&)`
//    (usually declared with SERIALIZE_FIELDS below) supplies its own rule.
//
// A stream is any object with `write(std::span<const std::byte>)` (output)
// or `read(std::span<std::byte>)` and `ignore(size_t)` (input); `read` fills
// the whole span or throws. Every failure raised here is an
// `std::ios_base::failure` with one of the fixed messages below, and nothing
// is caught: a failure ends the whole read or write. What was read into a
// container before a failure stays there; callers discard the object.
//
// No read allocates more than MAX_VECTOR_BATCH_BYTES ahead of the bytes the
// stream has delivered, whatever length a prefix claims.
#ifndef ZARNOCK_CONSENSUS_SERIALIZE_SERIALIZE_H
#define ZARNOCK_CONSENSUS_SERIALIZE_SERIALIZE_H

#include <consensus/serialize/span.h>

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ios>
#include <limits>
#include <map>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

/** The largest value a range-checked CompactSize read accepts. */
constexpr uint64_t MAX_READ_SIZE = 0x02000000;

/** The most storage that a length-prefixed read allocates ahead of the bytes
 *  actually received. */
constexpr size_t MAX_VECTOR_BATCH_BYTES = 5'000'000;

/** Integer types with a fixed-width form (bool has none). */
template<typename T>
concept SerInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

//
// Fixed-width little-endian integers, the base of every other rule.
//

template<typename Stream, std::unsigned_integral U>
void WriteIntLE(Stream& s, U v)
{
    std::byte buf[sizeof(U)];
    for (size_t i = 0; i < sizeof(U); ++i) buf[i] = std::byte(static_cast<uint8_t>(v >> (8 * i)));
    s.write(std::span<const std::byte>{buf});
}

template<std::unsigned_integral U, typename Stream>
U ReadIntLE(Stream& s)
{
    std::byte buf[sizeof(U)];
    s.read(std::span<std::byte>{buf});
    U v = 0;
    for (size_t i = 0; i < sizeof(U); ++i) v |= static_cast<U>(std::to_integer<uint8_t>(buf[i])) << (8 * i);
    return v;
}

//
// CompactSize: 1, 3, 5 or 9 bytes.
//

/** The number of bytes PutCompactSize writes for n: 1, 3, 5 or 9. */
constexpr unsigned CompactSizeLength(uint64_t n)
{
    if (n < 253) return 1;
    if (n < 0x10000) return 3;
    if (n <= 0xFFFFFFFF) return 5;
    return 9;
}

/** Writes n: below 253 as one byte; else 0xFD and 2 bytes, 0xFE and 4 bytes,
 *  or 0xFF and 8 bytes, little-endian, by the smallest form that holds it. */
template<typename Stream>
void PutCompactSize(Stream& os, uint64_t n)
{
    std::byte buf[9];
    size_t len;
    auto put = [&](uint8_t marker, size_t width) {
        buf[0] = std::byte{marker};
        for (size_t i = 0; i < width; ++i) buf[1 + i] = std::byte(static_cast<uint8_t>(n >> (8 * i)));
        len = 1 + width;
    };
    if (n < 253) {
        buf[0] = std::byte(static_cast<uint8_t>(n));
        len = 1;
    } else if (n < 0x10000) {
        put(0xFD, 2);
    } else if (n <= 0xFFFFFFFF) {
        put(0xFE, 4);
    } else {
        put(0xFF, 8);
    }
    os.write(std::span<const std::byte>{buf, len});
}

/** Reads a CompactSize. Only the shortest form of a value is accepted
 *  ("non-canonical ReadCompactSize()"); after that test, with range_check a
 *  value above MAX_READ_SIZE fails with "ReadCompactSize(): size too large". */
template<typename Stream>
uint64_t ReadCompactSize(Stream& is, bool range_check = true)
{
    const uint8_t marker = ReadIntLE<uint8_t>(is);
    uint64_t v;
    if (marker < 253) return marker;
    if (marker == 253) {
        v = ReadIntLE<uint16_t>(is);
        if (v < 253) throw std::ios_base::failure("non-canonical ReadCompactSize()");
    } else if (marker == 254) {
        v = ReadIntLE<uint32_t>(is);
        if (v < 0x10000) throw std::ios_base::failure("non-canonical ReadCompactSize()");
    } else {
        v = ReadIntLE<uint64_t>(is);
        if (v < 0x100000000ULL) throw std::ios_base::failure("non-canonical ReadCompactSize()");
    }
    if (range_check && v > MAX_READ_SIZE) throw std::ios_base::failure("ReadCompactSize(): size too large");
    return v;
}

//
// VarInt: base-128 digits, most significant first, every digit but the last
// with bit 7 set and stored minus one, so each value has one shortest form.
//

enum class VarIntKind {
    Unsigned,          //!< an unsigned integer type
    NonNegativeSigned, //!< a signed type holding values >= 0 only
};

template<VarIntKind Kind, typename I>
concept VarIntCompatible = std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                           (Kind == VarIntKind::Unsigned ? std::is_unsigned_v<I> : std::is_signed_v<I>);

template<VarIntKind Kind, typename Stream, typename I>
    requires VarIntCompatible<Kind, I>
void PutVarInt(Stream& os, I n)
{
    // Written negative values are a caller error the form cannot express.
    constexpr size_t MAX_LEN = (sizeof(I) * 8 + 6) / 7;
    std::byte buf[MAX_LEN];
    size_t pos = MAX_LEN;
    buf[--pos] = std::byte(static_cast<uint8_t>(n & 0x7F));
    while (n > 0x7F) {
        n = (n >> 7) - 1;
        buf[--pos] = std::byte(static_cast<uint8_t>((n & 0x7F) | 0x80));
    }
    os.write(std::span<const std::byte>{buf + pos, MAX_LEN - pos});
}

/** Reads a VarInt into I; a value above the largest I fails with
 *  "ReadVarInt(): size too large". Reads byte by byte, so an endless
 *  continuation ends with the stream's own end-of-data failure. */
template<VarIntKind Kind, typename I, typename Stream>
    requires VarIntCompatible<Kind, I>
I ReadVarInt(Stream& is)
{
    constexpr I MAX = std::numeric_limits<I>::max();
    I n = 0;
    while (true) {
        const uint8_t c = ReadIntLE<uint8_t>(is);
        if (n > (MAX >> 7)) throw std::ios_base::failure("ReadVarInt(): size too large");
        n = static_cast<I>((n << 7) | (c & 0x7F));
        if ((c & 0x80) == 0) return n;
        if (n == MAX) throw std::ios_base::failure("ReadVarInt(): size too large");
        ++n;
    }
}

//
// Declarations of the container rules, so that rules for nested containers
// find each other whatever their order below.
//

template<typename Stream, SerInteger T> void Serialize(Stream& s, T v);
template<typename Stream, SerInteger T> void Unserialize(Stream& s, T& v);
template<typename Stream, ByteLike B, size_t N> void Serialize(Stream& s, const B (&a)[N]);
template<typename Stream, ByteLike B, size_t N> void Unserialize(Stream& s, B (&a)[N]);
template<typename Stream, typename T, size_t N> void Serialize(Stream& s, const std::array<T, N>& a);
template<typename Stream, typename T, size_t N> void Unserialize(Stream& s, std::array<T, N>& a);
template<typename Stream, ByteLike B, size_t E> void Serialize(Stream& s, std::span<B, E> sp);
template<typename Stream, ByteLike B, size_t E> void Unserialize(Stream& s, std::span<B, E> sp);
template<typename Stream, ByteLike C, typename Tr, typename A>
void Serialize(Stream& s, const std::basic_string<C, Tr, A>& str);
template<typename Stream, ByteLike C, typename Tr, typename A>
void Unserialize(Stream& s, std::basic_string<C, Tr, A>& str);
template<typename Stream, typename T, typename A> void Serialize(Stream& s, const std::vector<T, A>& v);
template<typename Stream, typename T, typename A> void Unserialize(Stream& s, std::vector<T, A>& v);
template<typename Stream, typename K, typename V> void Serialize(Stream& s, const std::pair<K, V>& p);
template<typename Stream, typename K, typename V> void Unserialize(Stream& s, std::pair<K, V>& p);
template<typename Stream, typename K, typename C, typename A> void Serialize(Stream& s, const std::set<K, C, A>& m);
template<typename Stream, typename K, typename C, typename A> void Unserialize(Stream& s, std::set<K, C, A>& m);
template<typename Stream, typename K, typename V, typename C, typename A>
void Serialize(Stream& s, const std::map<K, V, C, A>& m);
template<typename Stream, typename K, typename V, typename C, typename A>
void Unserialize(Stream& s, std::map<K, V, C, A>& m);

//
// Classes with their own rule.
//

template<typename T, typename Stream>
concept HasSerializeMember = requires(const T& t, Stream& s) { t.Serialize(s); };
template<typename T, typename Stream>
concept HasUnserializeMember = requires(T& t, Stream& s) { t.Unserialize(s); };

template<typename Stream, typename T>
    requires HasSerializeMember<T, Stream>
void Serialize(Stream& s, const T& a)
{
    a.Serialize(s);
}

/** Takes rvalues too, so wrappers made on the fly (WithFormatter, a
 *  parameter object's call) can be read into. */
template<typename Stream, typename T>
    requires HasUnserializeMember<std::remove_reference_t<T>, Stream>
void Unserialize(Stream& s, T&& a)
{
    a.Unserialize(s);
}

//
// Integers, byte arrays and spans.
//

template<typename Stream, SerInteger T>
void Serialize(Stream& s, T v)
{
    WriteIntLE(s, static_cast<std::make_unsigned_t<T>>(v));
}

template<typename Stream, SerInteger T>
void Unserialize(Stream& s, T& v)
{
    v = static_cast<T>(ReadIntLE<std::make_unsigned_t<T>>(s));
}

template<typename Stream, ByteLike B, size_t N>
void Serialize(Stream& s, const B (&a)[N])
{
    s.write(std::as_bytes(std::span{a}));
}

template<typename Stream, ByteLike B, size_t N>
void Unserialize(Stream& s, B (&a)[N])
{
    s.read(std::as_writable_bytes(std::span{a}));
}

template<typename Stream, typename T, size_t N>
void Serialize(Stream& s, const std::array<T, N>& a)
{
    if constexpr (ByteLike<T>) {
        s.write(std::as_bytes(std::span{a}));
    } else {
        for (const T& e : a) Serialize(s, e);
    }
}

template<typename Stream, typename T, size_t N>
void Unserialize(Stream& s, std::array<T, N>& a)
{
    if constexpr (ByteLike<T>) {
        s.read(std::as_writable_bytes(std::span{a}));
    } else {
        for (T& e : a) Unserialize(s, e);
    }
}

/** A span of bytes is written as such, without a length. */
template<typename Stream, ByteLike B, size_t E>
void Serialize(Stream& s, std::span<B, E> sp)
{
    s.write(std::as_bytes(sp));
}

/** Reading into a span fills it completely. */
template<typename Stream, ByteLike B, size_t E>
void Unserialize(Stream& s, std::span<B, E> sp)
{
    static_assert(!std::is_const_v<B>, "cannot read into a span of const bytes");
    s.read(std::as_writable_bytes(sp));
}

//
// Length-prefixed byte strings, read in bounded batches.
//

/** Reads n bytes into a byte container, growing it at most
 *  MAX_VECTOR_BATCH_BYTES ahead of the bytes received. The container is
 *  cleared first. */
template<typename Stream, typename Container>
void ReadBytesBatched(Stream& s, Container& c, uint64_t n)
{
    c.clear();
    for (uint64_t i = 0; i < n;) {
        const size_t blk = static_cast<size_t>(std::min<uint64_t>(n - i, MAX_VECTOR_BATCH_BYTES));
        c.resize(static_cast<size_t>(i) + blk);
        s.read(std::as_writable_bytes(std::span{c.data() + i, blk}));
        i += blk;
    }
}

template<typename Stream, ByteLike C, typename Tr, typename A>
void Serialize(Stream& s, const std::basic_string<C, Tr, A>& str)
{
    PutCompactSize(s, str.size());
    if (!str.empty()) s.write(std::as_bytes(std::span{str}));
}

template<typename Stream, ByteLike C, typename Tr, typename A>
void Unserialize(Stream& s, std::basic_string<C, Tr, A>& str)
{
    const uint32_t n = static_cast<uint32_t>(ReadCompactSize(s));
    ReadBytesBatched(s, str, n);
}

//
// Formatters: a field written by a rule other than its type's own.
// A formatter is a stateless class with
//   template<typename Stream, typename T> void Write(Stream&, const T&);
//   template<typename Stream, typename T> void Read(Stream&, T&);
//

/** Refers to a value and applies Formatter to it instead of its own rule. */
template<typename Formatter, typename T>
class FormattedValue
{
    T& m_object;

public:
    explicit FormattedValue(T& obj) : m_object{obj} {}
    template<typename Stream>
    void Serialize(Stream& s) const
    {
        Formatter().Write(s, m_object);
    }
    template<typename Stream>
    void Unserialize(Stream& s)
    {
        Formatter().Read(s, m_object);
    }
};

/** Wraps a value (const for writing, non-const for reading) with a formatter. */
template<typename Formatter, typename T>
FormattedValue<Formatter, T> WithFormatter(T& obj)
{
    return FormattedValue<Formatter, T>(obj);
}

/** The value by its own rule. */
struct PlainFormatter {
    template<typename Stream, typename T>
    void Write(Stream& s, const T& t)
    {
        Serialize(s, t);
    }
    template<typename Stream, typename T>
    void Read(Stream& s, T& t)
    {
        Unserialize(s, t);
    }
};

/** The value as a VarInt of the given kind. */
template<VarIntKind Kind>
struct VarIntValueFormatter {
    template<typename Stream, typename I>
    void Write(Stream& s, I v)
    {
        PutVarInt<Kind>(s, v);
    }
    template<typename Stream, typename I>
    void Read(Stream& s, I& v)
    {
        v = ReadVarInt<Kind, I>(s);
    }
};

/** An unsigned value as a CompactSize; a value read that does not fit the
 *  target type fails with "CompactSize exceeds limit of type". */
template<bool RangeCheck>
struct CompactSizeValueFormatter {
    template<typename Stream, std::unsigned_integral I>
    void Write(Stream& s, I v)
    {
        PutCompactSize(s, v);
    }
    template<typename Stream, std::unsigned_integral I>
    void Read(Stream& s, I& v)
    {
        const uint64_t n = ReadCompactSize(s, RangeCheck);
        if (n > std::numeric_limits<I>::max()) throw std::ios_base::failure("CompactSize exceeds limit of type");
        v = static_cast<I>(n);
    }
};

/** A vector with a CompactSize count whose elements use ElemFormatter. The
 *  read reserves at most MAX_VECTOR_BATCH_BYTES worth of elements (by their
 *  fixed size) ahead of the elements actually read. */
template<typename ElemFormatter>
struct ElementVectorFormatter {
    template<typename Stream, typename V>
    void Write(Stream& s, const V& v)
    {
        PutCompactSize(s, v.size());
        ElemFormatter f;
        for (const auto& e : v) f.Write(s, e);
    }
    template<typename Stream, typename V>
    void Read(Stream& s, V& v)
    {
        using T = typename V::value_type;
        constexpr uint64_t BATCH = std::max<uint64_t>(1, MAX_VECTOR_BATCH_BYTES / sizeof(T));
        v.clear();
        const uint64_t n = ReadCompactSize(s);
        ElemFormatter f;
        for (uint64_t allocated = 0; allocated < n;) {
            allocated = std::min(n, allocated + BATCH);
            v.reserve(static_cast<size_t>(allocated));
            while (v.size() < allocated) {
                v.emplace_back();
                f.Read(s, v.back());
            }
        }
    }
};

/** An unsigned value in exactly Bytes bytes (1 to 8): least significant
 *  byte first, or most significant first when BigEndian. Writing a value that
 *  does not fit fails with "CustomUintFormatter value out of range". */
template<int Bytes, bool BigEndian = false>
struct CustomUintFormatter {
    static_assert(Bytes > 0 && Bytes <= 8, "CustomUintFormatter needs 1 to 8 bytes");
    static constexpr uint64_t MAX = std::numeric_limits<uint64_t>::max() >> (8 * (8 - Bytes));

    template<typename Stream, std::integral I>
    void Write(Stream& s, I v)
    {
        if (std::cmp_less(v, 0) || std::cmp_greater(v, MAX)) {
            throw std::ios_base::failure("CustomUintFormatter value out of range");
        }
        const auto u = static_cast<uint64_t>(v);
        std::byte buf[Bytes];
        for (int i = 0; i < Bytes; ++i) {
            const int shift = 8 * (BigEndian ? Bytes - 1 - i : i);
            buf[i] = std::byte(static_cast<uint8_t>(u >> shift));
        }
        s.write(std::span<const std::byte>{buf});
    }

    template<typename Stream, std::integral I>
    void Read(Stream& s, I& v)
    {
        static_assert(std::in_range<I>(MAX), "CustomUintFormatter target type too small");
        std::byte buf[Bytes];
        s.read(std::span<std::byte>{buf});
        uint64_t u = 0;
        for (int i = 0; i < Bytes; ++i) {
            const int shift = 8 * (BigEndian ? Bytes - 1 - i : i);
            u |= uint64_t{std::to_integer<uint8_t>(buf[i])} << shift;
        }
        v = static_cast<I>(u);
    }
};

/** Shorthands for the two integer-code formatters. */
template<VarIntKind Kind = VarIntKind::Unsigned, typename T>
auto AsVarInt(T& v)
{
    return WithFormatter<VarIntValueFormatter<Kind>>(v);
}
template<bool RangeCheck = true, typename T>
auto AsCompactSize(T& v)
{
    return WithFormatter<CompactSizeValueFormatter<RangeCheck>>(v);
}

//
// Containers.
//

template<typename Stream, typename T, typename A>
void Serialize(Stream& s, const std::vector<T, A>& v)
{
    if constexpr (ByteLike<T>) {
        PutCompactSize(s, v.size());
        if (!v.empty()) s.write(std::as_bytes(std::span{v}));
    } else {
        ElementVectorFormatter<PlainFormatter>().Write(s, v);
    }
}

template<typename Stream, typename T, typename A>
void Unserialize(Stream& s, std::vector<T, A>& v)
{
    if constexpr (ByteLike<T>) {
        v.clear();
        const uint32_t n = static_cast<uint32_t>(ReadCompactSize(s));
        ReadBytesBatched(s, v, n);
    } else {
        ElementVectorFormatter<PlainFormatter>().Read(s, v);
    }
}

template<typename Stream, typename K, typename V>
void Serialize(Stream& s, const std::pair<K, V>& p)
{
    Serialize(s, p.first);
    Serialize(s, p.second);
}

template<typename Stream, typename K, typename V>
void Unserialize(Stream& s, std::pair<K, V>& p)
{
    Unserialize(s, p.first);
    Unserialize(s, p.second);
}

template<typename Stream, typename K, typename C, typename A>
void Serialize(Stream& s, const std::set<K, C, A>& m)
{
    PutCompactSize(s, m.size());
    for (const K& k : m) Serialize(s, k);
}

/** Elements are stored only after they are read, so no batching is needed;
 *  a repeated element is dropped (the first stays). */
template<typename Stream, typename K, typename C, typename A>
void Unserialize(Stream& s, std::set<K, C, A>& m)
{
    m.clear();
    const uint32_t n = static_cast<uint32_t>(ReadCompactSize(s));
    auto hint = m.begin();
    for (uint32_t i = 0; i < n; ++i) {
        K k;
        Unserialize(s, k);
        hint = m.insert(hint, std::move(k));
    }
}

template<typename Stream, typename K, typename V, typename C, typename A>
void Serialize(Stream& s, const std::map<K, V, C, A>& m)
{
    PutCompactSize(s, m.size());
    for (const auto& [k, v] : m) {
        Serialize(s, k);
        Serialize(s, v);
    }
}

template<typename Stream, typename K, typename V, typename C, typename A>
void Unserialize(Stream& s, std::map<K, V, C, A>& m)
{
    m.clear();
    const uint32_t n = static_cast<uint32_t>(ReadCompactSize(s));
    auto hint = m.begin();
    for (uint32_t i = 0; i < n; ++i) {
        std::pair<K, V> item;
        Unserialize(s, item.first);
        Unserialize(s, item.second);
        hint = m.insert(hint, std::move(item));
    }
}

//
// Composite records.
//
// Inside a class:
//     SERIALIZE_FIELDS(CFoo, obj) { SER_FIELDS(obj.a, obj.b, AsVarInt(obj.c)); }
// declares Serialize and Unserialize that write or read the listed fields in
// order. `obj` is const when writing. SER_READ(stmt) / SER_WRITE(stmt) run a
// statement in one direction only.
//

struct SerActionWrite {
    static constexpr bool is_read = false;
    template<typename Stream, typename... Args>
    static void Apply(Stream& s, const Args&... args)
    {
        (Serialize(s, args), ...);
    }
};

struct SerActionRead {
    static constexpr bool is_read = true;
    template<typename Stream, typename... Args>
    static void Apply(Stream& s, Args&&... args)
    {
        (Unserialize(s, args), ...);
    }
};

#define SERIALIZE_FIELDS(cls, obj)                                                                                    \
    template<typename Stream>                                                                                         \
    void Serialize(Stream& s) const                                                                                   \
    {                                                                                                                 \
        static_assert(std::is_same_v<const cls&, decltype(*this)>, "SERIALIZE_FIELDS names the wrong class");        \
        SerializationOps(*this, s, SerActionWrite{});                                                                 \
    }                                                                                                                 \
    template<typename Stream>                                                                                         \
    void Unserialize(Stream& s)                                                                                       \
    {                                                                                                                 \
        static_assert(std::is_same_v<cls&, decltype(*this)>, "SERIALIZE_FIELDS names the wrong class");              \
        SerializationOps(*this, s, SerActionRead{});                                                                  \
    }                                                                                                                 \
    template<typename Stream, typename Type, typename Action>                                                         \
    static void SerializationOps(Type& obj, Stream& s, [[maybe_unused]] Action ser_action)

#define SER_FIELDS(...) ser_action.Apply(s, __VA_ARGS__)
#define SER_READ(code)                                                                                                \
    do {                                                                                                              \
        if constexpr (decltype(ser_action)::is_read) { code; }                                                        \
    } while (0)
#define SER_WRITE(code)                                                                                               \
    do {                                                                                                              \
        if constexpr (!decltype(ser_action)::is_read) { code; }                                                       \
    } while (0)

//
// Serialization parameters: a value paired with a parameter object that its
// rule reads from the stream (GetParams). Wrappers nest; the nearest one that
// carries the asked type answers. Wrapping changes no byte of any form.
//

/** A stream that carries a reference to a parameter object and forwards
 *  read, write and ignore to the wrapped stream. SubStream is a reference type
 *  (the usual case) or a value type (when built around a temporary). */
template<typename SubStream, typename Params>
class WithParamsStream
{
    const Params& m_params;
    SubStream m_substream;

public:
    template<typename S>
    WithParamsStream(S&& s, const Params& params) : m_params{params}, m_substream{std::forward<S>(s)}
    {
    }

    template<typename U>
    WithParamsStream& operator<<(const U& obj)
    {
        Serialize(*this, obj);
        return *this;
    }
    template<typename U>
    WithParamsStream& operator>>(U&& obj)
    {
        Unserialize(*this, obj);
        return *this;
    }

    void write(std::span<const std::byte> src) { m_substream.write(src); }
    void read(std::span<std::byte> dst) { m_substream.read(dst); }
    void ignore(size_t n) { m_substream.ignore(n); }
    /** The wrapped stream's view of its unread bytes, where it has one. */
    std::span<const std::byte> unread() const requires requires(const std::remove_reference_t<SubStream>& sub)
    {
        sub.unread();
    }
    {
        return m_substream.unread();
    }

    /** The nearest parameter object of type P (or of a type derived from P,
     *  so that a record's parameters also serve the records it contains). */
    template<typename P>
    const P& GetParams() const
    {
        if constexpr (std::is_same_v<P, Params> || std::is_base_of_v<P, Params>) {
            return m_params;
        } else {
            static_assert(requires { m_substream.template GetParams<P>(); },
                          "no stream wrapper carries the requested serialization parameter");
            return m_substream.template GetParams<P>();
        }
    }
};

template<typename S, typename P>
WithParamsStream(S&&, const P&) -> WithParamsStream<S, P>;

/** A value with the parameter object its rule needs. */
template<typename Params, typename T>
class ParamsWrapper
{
    const Params& m_params;
    T& m_object;

public:
    ParamsWrapper(const Params& params, T& obj) : m_params{params}, m_object{obj} {}

    template<typename Stream>
    void Serialize(Stream& s) const
    {
        WithParamsStream<Stream&, Params> ps{s, m_params};
        ps << m_object;
    }
    template<typename Stream>
    void Unserialize(Stream& s)
    {
        WithParamsStream<Stream&, Params> ps{s, m_params};
        ps >> m_object;
    }
};

/** Inside a parameter type: `PARAMS(value)` pairs the value with the
 *  parameters, as in `stream << TX_FORM_WITNESS(tx)`. */
#define SER_PARAMS_OPFUNC                                                                                             \
    template<typename T>                                                                                              \
    auto operator()(T&& obj) const                                                                                    \
    {                                                                                                                 \
        return ParamsWrapper<std::remove_cvref_t<decltype(*this)>, std::remove_reference_t<T>>{*this, obj};          \
    }

//
// Counting the serialized size without storing a byte.
//

/** An output stream that only counts. */
class SizeCounter
{
    uint64_t m_size{0};

public:
    void write(std::span<const std::byte> src) { m_size += src.size(); }
    /** What PutCompactSize(n) would write. */
    void AddCompactSizeLength(uint64_t n) { m_size += CompactSizeLength(n); }

    template<typename U>
    SizeCounter& operator<<(const U& obj)
    {
        Serialize(*this, obj);
        return *this;
    }

    uint64_t size() const { return m_size; }
};

/** The CompactSize writer on a SizeCounter adds the length arithmetically. */
inline void PutCompactSize(SizeCounter& s, uint64_t n)
{
    s.AddCompactSizeLength(n);
}

/** The number of bytes the value's byte form takes. */
template<typename T>
uint64_t GetSerializeSize(const T& obj)
{
    SizeCounter counter;
    counter << obj;
    return counter.size();
}

#endif // ZARNOCK_CONSENSUS_SERIALIZE_SERIALIZE_H
