#include <util/json/univalue.h>

#include <util/json/univalue_tokenizer.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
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

// The values begin after the block's header, at their own alignment; the
// names follow the values.
constexpr size_t ENTRIES_HEADER_BYTES{(sizeof(size_t) * 2 + sizeof(bool) + alignof(UniValue) - 1) /
                                      alignof(UniValue) * alignof(UniValue)};

size_t EntryBytes(bool named) { return sizeof(UniValue) + (named ? sizeof(std::string) : 0); }

// The room of a full block, doubled as vectors grow.
size_t GrownCapacity(size_t size) { return size + std::max<size_t>(size, 1); }

} // namespace

UniValue::EntriesPtr UniValue::make_entries(size_t capacity, bool named)
{
    static_assert(sizeof(Entries) <= ENTRIES_HEADER_BYTES && alignof(Entries) <= alignof(UniValue) &&
                  sizeof(UniValue) % alignof(std::string) == 0);
    const size_t max_capacity{(static_cast<size_t>(PTRDIFF_MAX) - ENTRIES_HEADER_BYTES) / EntryBytes(named)};
    if (capacity > max_capacity) throw std::length_error("JSON entries beyond the largest block");
    void* const block{::operator new(ENTRIES_HEADER_BYTES + capacity * EntryBytes(named))};
    return EntriesPtr{new (block) Entries{0, capacity, named}};
}

UniValue* UniValue::values_of(Entries& entries)
{
    return std::launder(
        reinterpret_cast<UniValue*>(reinterpret_cast<unsigned char*>(&entries) + ENTRIES_HEADER_BYTES));
}

std::string* UniValue::names_of(Entries& entries)
{
    return std::launder(reinterpret_cast<std::string*>(reinterpret_cast<unsigned char*>(&entries) +
                                                       ENTRIES_HEADER_BYTES +
                                                       entries.capacity * sizeof(UniValue)));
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

UniValue::UniValue(UniValue&& other) noexcept
    : m_kind{other.m_kind}, m_text{std::move(other.m_text)}, m_entries{std::move(other.m_entries)}
{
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

// Decimal text of an integer, as to_chars writes it. Magnitudes that fit 32
// bits (times, counts, sizes: most integers of a result) take the narrower
// divisions, which cost far less than the 64-bit ones.
void WriteIntegerText(std::string& out, uint64_t magnitude, bool negative)
{
    char buf[24];
    char* const digits{buf + (negative ? 1 : 0)};
    buf[0] = '-';
    const auto [end, ec] = magnitude <= UINT32_MAX
                               ? std::to_chars(digits, buf + sizeof(buf), static_cast<uint32_t>(magnitude))
                               : std::to_chars(digits, buf + sizeof(buf), magnitude);
    // Cannot happen at 24 bytes.
    if (ec != std::errc{}) throw std::runtime_error("number does not fit its text buffer");
    out.append(buf, static_cast<size_t>(end - buf));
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

UniValue::NamedSlot UniValue::free_named_slot()
{
    require_type(JOBJ);
    if (!m_entries || m_entries->size == m_entries->capacity || !m_entries->named) return {nullptr, nullptr};
    return {values_of(*m_entries) + m_entries->size, names_of(*m_entries) + m_entries->size};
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
    if (!m_entries || n > m_entries->capacity || (named && !m_entries->named)) {
        regrow(std::max(n, m_entries ? m_entries->capacity : 0), named || (m_entries && m_entries->named));
    }
}
