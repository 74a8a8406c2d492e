#include <util/json/univalue.h>

#include <util/json/univalue_tokenizer.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <system_error>
#include <vector>

// Constant-initialised, so it is valid before any other start-up code runs.
// Clang over libstdc++ cannot evaluate the empty string's constructor at
// compile time; there the value is built first among the dynamic
// initialisers instead, which gives the same guarantee to every other one.
#if defined(__clang__) && defined(__GLIBCXX__)
__attribute__((init_priority(101))) const UniValue g_null_univalue{};
#else
constinit const UniValue g_null_univalue{};
#endif

const char* ValueTypeName(UniValue::VType kind)
{
    switch (kind) {
    case UniValue::JNULL: return "null";
    case UniValue::JOBJ: return "object";
    case UniValue::JARR: return "array";
    case UniValue::JSTR: return "string";
    case UniValue::JNUM: return "number";
    case UniValue::JBOOL: return "bool";
    }
    return nullptr;
}

namespace {

size_t EntryBytes(bool named) { return sizeof(UniValue) + (named ? sizeof(std::string) : 0); }

// The room of a full block, doubled as vectors grow.
size_t GrownCapacity(size_t size) { return size + std::max<size_t>(size, 1); }

} // namespace

// The values begin after the block's header, at their own alignment; the
// names follow the values.
UniValue::EntriesPtr UniValue::make_entries(size_t capacity, bool named)
{
    constexpr size_t ENTRIES_HEADER_BYTES{entries_header_bytes()};
    static_assert(sizeof(Entries) <= ENTRIES_HEADER_BYTES && alignof(Entries) <= alignof(UniValue) &&
                  sizeof(UniValue) % alignof(std::string) == 0);
    const size_t max_capacity{(static_cast<size_t>(PTRDIFF_MAX) - ENTRIES_HEADER_BYTES) / EntryBytes(named)};
    if (capacity > max_capacity) throw std::length_error("JSON entries beyond the largest block");
    void* const block{::operator new(ENTRIES_HEADER_BYTES + capacity * EntryBytes(named))};
    return EntriesPtr{new (block) Entries{0, capacity, named}};
}

// Entries go last to first, the reverse of their making. Freed in that
// order, the allocator's per-size caches keep the chunks nearest the heap
// top, so a big tree's memory stays in the heap for the next one; freed
// first to last, it merged into the top and went back to the kernel, and
// the next tree of that size (a large block's JSON, call after call)
// faulted every page in again.
void UniValue::FreeEntries::operator()(Entries* entries) const noexcept
{
    UniValue* const values{values_of(*entries)};
    std::string* const names{entries->named ? names_of(*entries) : nullptr};
    for (size_t i = entries->size; i-- > 0;) {
        if (names) names[i].~basic_string();
        values[i].~UniValue();
    }
    entries->~Entries();
    ::operator delete(static_cast<void*>(entries));
}

const UniValue* UniValue::value_data() const { return m_entries ? values_of(*m_entries) : nullptr; }

const std::string* UniValue::name_data() const
{
    // Only an object's entries have names: an array keeps the empty names
    // of a block it took over from an object only to keep it whole.
    return m_kind == JOBJ && m_entries && m_entries->named ? names_of(*m_entries) : nullptr;
}

void UniValue::regrow(size_t capacity, bool named)
{
    const size_t size{this->size()};
    EntriesPtr fresh{make_entries(std::max(capacity, size), named)};
    if (m_entries) {
        // Moves of values and names never throw.
        UniValue* const from{values_of(*m_entries)};
        UniValue* const to{values_of(*fresh)};
        for (size_t i = 0; i < size; ++i)
            new (to + i) UniValue(std::move(from[i]));
        if (named) {
            std::string* const names{names_of(*fresh)};
            std::string* const old_names{m_entries->named ? names_of(*m_entries) : nullptr};
            for (size_t i = 0; i < size; ++i)
                new (names + i) std::string(old_names ? std::move(old_names[i]) : std::string{});
        }
        fresh->size = size;
    }
    // The old block goes with its moved-from entries.
    m_entries = std::move(fresh);
}

UniValue::Entries& UniValue::room_for_one(bool named)
{
    if (!m_entries || m_entries->size == m_entries->capacity || (named && !m_entries->named)) {
        const size_t size{this->size()};
        const size_t capacity{m_entries && size < m_entries->capacity ? m_entries->capacity
                                                                      : GrownCapacity(size)};
        regrow(capacity, named || (m_entries && m_entries->named));
    }
    return *m_entries;
}

UniValue::UniValue(const UniValue& other) : m_kind{other.m_kind}, m_text{other.m_text}
{
    if (other.empty()) return;
    Entries& from{*other.m_entries};
    m_entries = make_entries(from.size, from.named);
    Entries& to{*m_entries};
    const UniValue* const from_values{values_of(from)};
    UniValue* const to_values{values_of(to)};
    // The count rises with each whole entry, so a copy that throws part way
    // leaves a block that frees exactly what was made.
    for (size_t i = 0; i < from.size; ++i) {
        new (to_values + i) UniValue(from_values[i]);
        if (to.named) {
            try {
                new (names_of(to) + i) std::string(names_of(from)[i]);
            } catch (...) {
                to_values[i].~UniValue();
                throw;
            }
        }
        ++to.size;
    }
}

UniValue& UniValue::operator=(const UniValue& other)
{
    // Copied first: `other` may lie inside this value's own tree.
    if (this != &other) *this = UniValue{other};
    return *this;
}

// An empty text (every container's, the null value's) is left where it is:
// a moved short text is copied with a library call even when empty, and
// containers are moved as often as they are made (into their parents).
UniValue::UniValue(UniValue&& other) noexcept : m_kind{other.m_kind}, m_entries{std::move(other.m_entries)}
{
    if (other.m_text.empty()) return;
    m_text = std::move(other.m_text);
    other.m_text.clear();
}

UniValue& UniValue::operator=(UniValue&& other) noexcept
{
    if (this != &other) {
        // Taken out before the old content goes: `other` may lie inside it.
        const VType kind = other.m_kind;
        std::string text = std::move(other.m_text);
        other.m_text.clear();
        EntriesPtr entries = std::move(other.m_entries);
        m_kind = kind;
        m_text = std::move(text);
        m_entries = std::move(entries);
    }
    return *this;
}

void UniValue::clear_contents()
{
    m_text.clear();
    if (!m_entries) return;
    Entries& entries{*m_entries};
    UniValue* const values{values_of(entries)};
    std::string* const names{entries.named ? names_of(entries) : nullptr};
    // Taken off the count first, so the block never shows a destroyed
    // entry; the order is FreeEntries' own.
    const size_t size{entries.size};
    entries.size = 0;
    for (size_t i = size; i-- > 0;) {
        if (names) names[i].~basic_string();
        values[i].~UniValue();
    }
}

void UniValue::throw_type_error(VType expected) const
{
    // A code outside the table (possible only through the kind-and-text
    // constructor) has no name; it reads as empty rather than crashing.
    const char* actual_name = ValueTypeName(m_kind);
    const char* expected_name = ValueTypeName(expected);
    throw type_error(std::string{"JSON value of type "} + (actual_name ? actual_name : "") +
                     " is not of expected type " + (expected_name ? expected_name : ""));
}

void UniValue::require_type(VType expected) const
{
    if (m_kind != expected) throw_type_error(expected);
}

void UniValue::reset()
{
    clear_contents();
    m_kind = JNULL;
}

void UniValue::reset_to_array()
{
    clear_contents();
    m_kind = JARR;
}

void UniValue::reset_to_object()
{
    clear_contents();
    m_kind = JOBJ;
}

void UniValue::assign_string(std::string text)
{
    clear_contents();
    m_kind = JSTR;
    m_text = std::move(text);
}

void UniValue::assign_bool(bool value)
{
    clear_contents();
    m_kind = JBOOL;
    if (value) m_text.push_back('1'); // the text is empty here
}

namespace {

// Plain decimal or "%.16g" text of a number; to_chars never consults the
// process locale, so the decimal point is always a full stop and digits are
// never grouped.
template <typename T, typename... Format>
void WriteNumberText(std::string& out, T value, Format... format)
{
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value, format...);
    if (ec != std::errc{}) throw std::runtime_error("number does not fit its text buffer"); // cannot happen at 64 bytes
    // Straight into the (emptied) text: most numbers fit its inline room,
    // so a number costs no allocation and a single copy of its digits
    // (assign from a pointer pair builds a temporary string first).
    out.append(buf, static_cast<size_t>(end - buf));
}

// The powers of ten that fit 64 bits, for digit counts.
constexpr auto POWERS_OF_TEN{[] {
    std::array<uint64_t, 20> powers{};
    uint64_t power{1};
    for (uint64_t& p : powers) {
        p = power;
        power *= 10;
    }
    return powers;
}()};

// The number of decimal digits of a value: the bit length gives it to
// within one, one comparison settles it.
// (Zero counts as one, which has the same length; no power of ten above
// one is odd, so setting the low bit changes no count.)
unsigned DecimalLength(uint64_t value)
{
    const uint64_t nonzero{value | 1};
    const unsigned bits{static_cast<unsigned>(std::bit_width(nonzero))};
    const unsigned guess{bits * 1233 >> 12}; // 1233 / 4096 is just above log10(2)
    return guess + (nonzero >= POWERS_OF_TEN[guess] ? 1 : 0);
}

// The two text bytes of each value below 100, a leading zero kept, the
// tens digit in the low byte.
constexpr auto DIGIT_PAIRS{[] {
    std::array<uint16_t, 100> pairs{};
    for (unsigned v = 0; v < pairs.size(); ++v)
        pairs[v] = static_cast<uint16_t>(('0' + v / 10) | ('0' + v % 10) << 8);
    return pairs;
}()};

// The eight decimal digits of a value below 100,000,000, leading zeros
// kept, as eight text bytes in little-endian order (the top digit in the
// lowest byte). Two levels of splits by multiplication give four pairs of
// digits, each looked up at once: a shorter chain of dependent steps than
// splitting lanes down to single digits, which the numbers of large
// results waited on.
uint64_t EightDigitBytes(uint32_t value)
{
    const uint32_t high{value / 10000};
    const uint32_t low{value - high * 10000};
    const uint32_t first{high / 100};
    const uint32_t third{low / 100};
    return DIGIT_PAIRS[first] | uint64_t{DIGIT_PAIRS[high - first * 100]} << 16 |
           uint64_t{DIGIT_PAIRS[third]} << 32 | uint64_t{DIGIT_PAIRS[low - third * 100]} << 48;
}

// The two decimal digits of a value below 100, a leading zero kept, in the
// same order.
uint64_t TwoDigitBytes(uint32_t value) { return DIGIT_PAIRS[value]; }

// Stores the first `count` (at most 8) bytes of a little-endian byte word.
void StoreBytes(char* out, uint64_t bytes, unsigned count)
{
    if constexpr (std::endian::native == std::endian::little) {
        if (count == 8) {
            std::memcpy(out, &bytes, 8);
            return;
        }
        if (count >= 4) {
            // Two overlapping four-byte stores cover any count from 4 to 7.
            const auto head{static_cast<uint32_t>(bytes)};
            const auto tail{static_cast<uint32_t>(bytes >> (8 * (count - 4)))};
            std::memcpy(out, &head, 4);
            std::memcpy(out + count - 4, &tail, 4);
            return;
        }
    }
    for (unsigned i = 0; i < count; ++i)
        out[i] = static_cast<char>(bytes >> (8 * i));
}

// Writes the `length` decimal digits of a value to `out`, eight at a time
// from the lowest.
template <typename T>
void WriteDecimalDigits(char* out, T value, unsigned length)
{
    while (value >= 100000000) {
        const T rest{value / 100000000};
        length -= 8;
        StoreBytes(out + length, EightDigitBytes(static_cast<uint32_t>(value - rest * 100000000)), 8);
        value = rest;
    }
    // Below 100,000,000: its eight digits less the leading zeros.
    StoreBytes(out, EightDigitBytes(static_cast<uint32_t>(value)) >> (8 * (8 - length)), length);
}

// Sets an empty text to the decimal text of a magnitude below 10^14 with
// an optional minus sign (at most 15 bytes, a short text's inline room),
// with no library call: the text's bytes are made in two words and stored
// whole into room of a fixed size, which the compiler fills and sizes
// inline, then cut to length. False, with the text unchanged, for any
// other case; big-endian builds always take the general path.
bool SetShortIntegerText(std::string& out, uint64_t magnitude, bool negative)
{
    if constexpr (std::endian::native != std::endian::little) return false;
    if (!out.empty() || magnitude >= 100'000'000'000'000) return false;
    const unsigned digits{DecimalLength(magnitude)};
    // The text's bytes 0-7 in `low`, 8-15 in `high`.
    uint64_t low;
    uint64_t high{0};
    if (digits <= 8) {
        low = EightDigitBytes(static_cast<uint32_t>(magnitude)) >> (8 * (8 - digits));
    } else {
        const uint64_t top{magnitude / 100'000'000};
        const unsigned top_digits{digits - 8}; // 1 to 6
        const uint64_t rest{EightDigitBytes(static_cast<uint32_t>(magnitude - top * 100'000'000))};
        // Times since the epoch have ten digits: their top two take a
        // shorter way than a second eight-digit word.
        const uint64_t top_bytes{top_digits <= 2 ? TwoDigitBytes(static_cast<uint32_t>(top)) >> (8 * (2 - top_digits))
                                                 : EightDigitBytes(static_cast<uint32_t>(top)) >> (8 * (8 - top_digits))};
        low = top_bytes | rest << (8 * top_digits);
        high = rest >> (64 - 8 * top_digits);
    }
    if (negative) {
        high = high << 8 | low >> 56;
        low = low << 8 | static_cast<uint8_t>('-');
    }
    constexpr size_t ROOM{15};
    out.append(ROOM, '0');
    // Bytes 0-7 and 7-14: two whole stores that stay inside the room.
    const uint64_t tail{low >> 56 | high << 8};
    std::memcpy(out.data(), &low, 8);
    std::memcpy(out.data() + 7, &tail, 8);
    out.resize(digits + (negative ? 1 : 0));
    return true;
}

// Appends the decimal text of an integer, the same as to_chars writes.
// Short texts into an empty text (nearly every number) take the path
// above. Otherwise the text is sized first and the digits written straight
// into it: built in a buffer and then copied, each number paid a library
// copy whose wide reads of the just-written digit bytes stalled on them.
// Magnitudes that fit 32 bits take the narrower divisions, which cost far
// less than the 64-bit ones.
void WriteIntegerText(std::string& out, uint64_t magnitude, bool negative)
{
    if (SetShortIntegerText(out, magnitude, negative)) return;
    const unsigned digits{DecimalLength(magnitude)};
    const size_t start{out.size()};
    out.resize(start + (negative ? 1 : 0) + digits);
    char* text{out.data() + start};
    if (negative) *text++ = '-';
    if (magnitude <= UINT32_MAX) {
        WriteDecimalDigits(text, static_cast<uint32_t>(magnitude), digits);
    } else {
        WriteDecimalDigits(text, magnitude, digits);
    }
}

template <typename T, typename... Format>
std::string NumberText(T value, Format... format)
{
    std::string text;
    WriteNumberText(text, value, format...);
    return text;
}

} // namespace

// Integers and finite doubles as to_chars writes them are always valid JSON
// numbers, so they skip the reader's test that assign_number_text makes;
// numbers are the most common values of large results.
void UniValue::assign_int64(int64_t value)
{
    // A value made by the constructor has no entries: the call is skipped.
    if (m_entries) {
        clear_contents();
    } else {
        m_text.clear();
    }
    m_kind = JNUM;
    // The magnitude of the most negative value is only representable unsigned.
    WriteIntegerText(m_text, value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value),
                     value < 0);
}

void UniValue::set_integer_text(uint64_t magnitude, bool negative)
{
    WriteIntegerText(m_text, magnitude, negative);
}

void UniValue::assign_uint64(uint64_t value)
{
    // A value made by the constructor has no entries: the call is skipped.
    if (m_entries) {
        clear_contents();
    } else {
        m_text.clear();
    }
    m_kind = JNUM;
    WriteIntegerText(m_text, value, false);
}

void UniValue::assign_double(double value)
{
    // Infinities and NaN take the tested path, which refuses their text.
    if (!std::isfinite(value)) {
        assign_number_text(NumberText(value, std::chars_format::general, 16));
        return;
    }
    clear_contents();
    m_kind = JNUM;
    WriteNumberText(m_text, value, std::chars_format::general, 16);
}

void UniValue::assign_number_text(std::string text)
{
    std::string token;
    unsigned int consumed;
    if (ReadJsonToken(token, consumed, text.data(), text.data() + text.size()) != JT_NUMBER) {
        throw std::runtime_error("The string '" + text + "' is not a valid JSON number");
    }
    clear_contents();
    m_kind = JNUM;
    m_text = std::move(text);
}

void UniValue::append(UniValue value)
{
    require_type(JARR);
    Entries& entries{room_for_one(/*named=*/false)};
    new (values_of(entries) + entries.size) UniValue(std::move(value));
    if (entries.named) new (names_of(entries) + entries.size) std::string();
    ++entries.size;
}

void UniValue::append_all(std::span<const UniValue> values)
{
    require_type(JARR);
    const UniValue* const own{value_data()};
    if (own && values.data() >= own && values.data() < own + size()) {
        // The source is this array's own storage, which growing moves;
        // copy it first.
        const std::vector<UniValue> copy(values.begin(), values.end());
        append_all(copy);
        return;
    }
    if (values.empty()) return;
    if (!m_entries || m_entries->capacity - m_entries->size < values.size()) {
        regrow(std::max(size() + values.size(), GrownCapacity(size())), m_entries && m_entries->named);
    }
    Entries& entries{*m_entries};
    UniValue* const to{values_of(entries)};
    for (const UniValue& value : values) {
        new (to + entries.size) UniValue(value);
        if (entries.named) new (names_of(entries) + entries.size) std::string();
        ++entries.size;
    }
}

void UniValue::append_pair(std::string name, UniValue value)
{
    require_type(JOBJ);
    Entries& entries{room_for_one(/*named=*/true)};
    new (values_of(entries) + entries.size) UniValue(std::move(value));
    new (names_of(entries) + entries.size) std::string(std::move(name));
    ++entries.size;
}

void UniValue::set_member(std::string name, UniValue value)
{
    require_type(JOBJ);
    size_t index;
    if (find_key_index(name, index)) {
        values_of(*m_entries)[index] = std::move(value);
    } else {
        append_pair(std::move(name), std::move(value));
    }
}

UniValue UniValue::take_member(std::string_view name)
{
    const std::string* const names{name_data()};
    if (!names) return {};
    const size_t count{size()};
    for (size_t i = 0; i < count; ++i) {
        if (names[i] == name) return take_entry(i);
    }
    return {};
}

UniValue UniValue::take_entry(size_t index)
{
    if ((m_kind != JOBJ && m_kind != JARR) || index >= size()) return {};
    UniValue& slot{values_of(*m_entries)[index]};
    UniValue taken{std::move(slot)};
    // A moved value keeps its kind; the slot is to read as null.
    slot.m_kind = JNULL;
    return taken;
}

void UniValue::merge_members(UniValue other)
{
    require_type(JOBJ);
    other.require_type(JOBJ);
    if (other.empty()) return;
    Entries& from{*other.m_entries};
    reserve_values(size() + from.size);
    UniValue* const values{values_of(from)};
    std::string* const names{names_of(from)};
    for (size_t i = 0; i < from.size; ++i) {
        append_pair(std::move(names[i]), std::move(values[i]));
    }
}

void UniValue::reserve_values(size_t n)
{
    const bool named{m_kind == JOBJ};
    // A value without entries (most reservations: a fresh object or array)
    // has nothing to move.
    if (!m_entries) {
        m_entries = make_entries(n, named);
        return;
    }
    if (n > m_entries->capacity || (named && !m_entries->named)) {
        regrow(std::max(n, m_entries->capacity), named || m_entries->named);
    }
}
