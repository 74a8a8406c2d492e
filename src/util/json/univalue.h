// The JSON value type: RPC parameters and results, REST replies, the settings
// file and the ban list are all UniValue trees.
//
// A value owns its whole tree, copies deeply and moves cheaply. Numbers are
// kept as their exact JSON text and converted only when read. Objects are
// ordered lists of members; a name may occur more than once, and every lookup
// by name returns the first member of that name (exact byte comparison, linear
// search). The type holds no locks: concurrent reads are fine, any change
// needs the caller's own exclusion.
#ifndef ZARNOCK_UTIL_JSON_UNIVALUE_H
#define ZARNOCK_UTIL_JSON_UNIVALUE_H

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

class UniValue
{
public:
    // The kind of a value. The codes are fixed: objects and arrays are 1 and 2.
    enum VType : uint32_t { JNULL = 0, JOBJ = 1, JARR = 2, JSTR = 3, JNUM = 4, JBOOL = 5 };

    // Raised when a value is used as a kind it is not. The message is
    // "JSON value of type <actual> is not of expected type <expected>".
    class type_error : public std::runtime_error
    {
    public:
        using std::runtime_error::runtime_error;
    };

    // The values or the names of a container, in order, as a read-only span
    // over the container's own storage; it stays valid until the container
    // next changes. It compares equal to a vector of the same entries and
    // converts to a copy of them.
    template <typename T>
    class EntryList : public std::span<const T>
    {
    public:
        using const_iterator = typename std::span<const T>::iterator;

        constexpr EntryList() = default;
        EntryList(const T* data, size_t size, size_t capacity)
            : std::span<const T>{data, size}, m_capacity{capacity}
        {}
        // The entries the container holds room for.
        size_t capacity() const { return m_capacity; }
        // Throws std::out_of_range past the end.
        const T& at(size_t index) const
        {
            if (index >= this->size()) throw std::out_of_range("JSON entry index out of range");
            return (*this)[index];
        }
        friend bool operator==(const EntryList& list, const std::vector<T>& other)
        {
            return std::ranges::equal(list, other);
        }
        // A copy, for code that keeps the entries as a vector of its own.
        operator std::vector<T>() const { return {this->begin(), this->end()}; }

    private:
        size_t m_capacity{0};
    };

    // --- construction -------------------------------------------------------

    constexpr UniValue() = default; // null

    // The given kind and text, stored without any test (numbers whose text is
    // already formatted, empty objects and arrays).
    UniValue(VType kind, std::string text = {}) : m_kind{kind}, m_text{std::move(text)} {}

    UniValue(bool value) { assign_bool(value); }
    template <std::signed_integral T>
    UniValue(T value) : m_kind{JNUM}
    {
        // The magnitude of the most negative value is only representable unsigned.
        const auto wide{static_cast<int64_t>(value)};
        set_integer_text(wide < 0 ? 0 - static_cast<uint64_t>(wide) : static_cast<uint64_t>(wide), wide < 0);
    }
    template <std::unsigned_integral T>
        requires(!std::same_as<T, bool>)
    UniValue(T value) : m_kind{JNUM}
    {
        set_integer_text(static_cast<uint64_t>(value), false);
    }
    // Throws std::runtime_error for a value that is not finite.
    UniValue(double value) { assign_double(value); }
    UniValue(const std::string& text) : m_kind{JSTR}, m_text{text} {}
    UniValue(std::string&& text) : m_kind{JSTR}, m_text{std::move(text)} {}
    UniValue(const char* text) : m_kind{JSTR}, m_text{text} {}

    UniValue(const UniValue& other);
    UniValue& operator=(const UniValue& other);
    // The source keeps its kind and is left with an empty text and empty lists.
    UniValue(UniValue&& other) noexcept;
    UniValue& operator=(UniValue&& other) noexcept;
    ~UniValue() = default;

    // --- setters: each first empties text and lists (keeping their capacity) --

    void reset();
    void reset_to_null() { reset(); }
    void reset_to_array();
    void reset_to_object();
    void assign_string(std::string text);
    // Text "1" for true, empty for false.
    void assign_bool(bool value);
    // Decimal text, with a minus sign for negative values.
    void assign_int64(int64_t value);
    void assign_uint64(uint64_t value);
    // General form with 16 significant digits (as "%.16g" writes it). Throws
    // std::runtime_error, leaving the value unchanged, for a non-finite value.
    void assign_double(double value);
    // Makes the value a number with this text when the text begins with a valid
    // JSON number (what follows it is not looked at); else throws
    // std::runtime_error "The string '<text>' is not a valid JSON number" and
    // leaves the value unchanged.
    void assign_number_text(std::string text);

    // --- containers: the kind test comes first, before anything changes -------

    // Array only: the value becomes the last element.
    void append(UniValue value);
    // Array only: copies of all elements are appended in order.
    void append_all(std::span<const UniValue> values);
    // Object only: a new last member, whether or not the name exists already.
    void append_pair(std::string name, UniValue value);
    // The same for a name given as characters (a literal, as most are) and
    // a value given as anything a value is made from: while the object has
    // room, both are made in their places, with no temporary moved in.
    template <typename V>
        requires std::constructible_from<UniValue, V&&>
    void append_pair(const char* name, V&& value)
    {
        const NamedSlot slot{free_named_slot()};
        if (!slot.value) {
            // Growing moves the entries, and the arguments may lie among
            // them: both are made before the block changes.
            append_pair(std::string{name}, UniValue(std::forward<V>(value)));
            return;
        }
        new (slot.value) UniValue(std::forward<V>(value));
        try {
            new (slot.name) std::string(name);
        } catch (...) {
            slot.value->~UniValue();
            throw;
        }
        ++m_entries->size;
    }
    // Object only: replaces the value of the first member of that name in
    // place, or appends a new member.
    void set_member(std::string name, UniValue value);
    // This value, then `other`, must be objects; every member of `other` is
    // appended in order without looking for existing names.
    void merge_members(UniValue other);
    // Room for n values (and for an object n names). Throws std::length_error
    // beyond the largest possible block, leaving the value unchanged.
    void reserve_values(size_t n);

    // --- access -------------------------------------------------------------

    VType kind() const { return m_kind; }
    bool is_null() const { return m_kind == JNULL; }
    bool is_bool() const { return m_kind == JBOOL; }
    bool is_number() const { return m_kind == JNUM; }
    bool is_string() const { return m_kind == JSTR; }
    bool is_array() const { return m_kind == JARR; }
    bool is_object() const { return m_kind == JOBJ; }

    // The stored text of any kind.
    const std::string& text() const { return m_text; }
    // Number of elements or members (0 for scalars).
    size_t size() const { return m_entries ? m_entries->size : 0; }
    bool empty() const { return size() == 0; }

    // Throws type_error unless the kind is `expected`.
    void require_type(VType expected) const;

    // Typed getters; each throws type_error for another kind.
    const std::string& get_str() const;
    // True exactly when the text is "1".
    bool read_bool() const;
    // Throws std::runtime_error "JSON double out of range" when the text does
    // not convert.
    double read_double() const;
    // The whole text as a decimal integer of T: digits, with one leading minus
    // sign only for signed T. Throws std::runtime_error "JSON integer out of
    // range" for anything else or a value outside T.
    template <typename T>
        requires(std::same_as<T, uint8_t> || std::same_as<T, int> || std::same_as<T, uint32_t> ||
                 std::same_as<T, uint16_t> || std::same_as<T, int64_t> || std::same_as<T, uint64_t>)
    T read_int() const;
    const UniValue& as_object() const;
    const UniValue& as_array() const;
    EntryList<std::string> member_names() const;
    // Throws std::runtime_error "JSON value is not an object or array as
    // expected" unless an object or an array.
    EntryList<UniValue> element_values() const;

    // Lookups: when there is nothing to return they give g_null_univalue.
    // For an object, the value of the first member of that name.
    const UniValue& operator[](const std::string& name) const;
    // The value of the first member of that name (kind not tested).
    const UniValue& lookup_key(std::string_view name) const;
    // For an array or object, the entry at that position.
    const UniValue& operator[](size_t index) const;
    // True and the position of the first member of that name; false leaves
    // `index` untouched.
    bool find_key_index(const std::string& name, size_t& index) const;
    // True when this is an object and every name of the map names a member
    // whose first occurrence has the given kind.
    bool has_member_kinds(const std::map<std::string, VType>& kinds) const;
    // For an object, empties the map and copies every member in (of repeated
    // names the last wins); other kinds leave the map untouched.
    void copy_members_to_map(std::map<std::string, UniValue>& out) const;

    // --- taking values out: for owners that read a tree once and keep parts --

    // For an object, the value of the first member of that name, moved out;
    // the member stays, with a null value, so that later lookups of the name
    // give null. Null (and nothing changes) when there is no such member or
    // this is not an object.
    UniValue take_member(std::string_view name);
    // For an array or object, the entry at that position, moved out and a
    // null left in its place. Null (and nothing changes) past the end or for
    // other kinds.
    UniValue take_entry(size_t index);

    // --- text forms -----------------------------------------------------------

    // Replaces the value with the one read from JSON text: true on success;
    // on any error false with the value null. Only memory exhaustion throws.
    bool parse_json(std::string_view text);
    // Builds the tree of `text` into this (empty) value; leaves a partial tree
    // on failure, which parse_json discards.
    bool parse_json_tree(std::string_view text);

    // JSON text of the value: compact for indent width 0, else pretty with
    // that many spaces per level. Callers leave `indent_level` at 0.
    std::string to_json(unsigned int indent_width = 0, unsigned int indent_level = 0) const;
    // Appends the text to_json gives to `out`, for writers that put many
    // values into one buffer.
    void append_json(std::string& out, unsigned int indent_width = 0) const
    {
        write_json(indent_width, 0, out);
    }
    // Append an object's or array's text to `out`; the level is at least 1.
    void write_object_json(unsigned int indent_width, unsigned int indent_level, std::string& out) const;
    void write_array_json(unsigned int indent_width, unsigned int indent_level, std::string& out) const;

private:
    // The entries of a container live in one block, made on the first entry:
    // this header, then room for `capacity` values and, when `named`, as
    // many names. Scalars (most values of a tree) stay small, and a
    // container costs one allocation, not one per list. When `named`, every
    // value below `size` has its name (arrays whose block came from an
    // object give theirs empty names).
    struct Entries
    {
        size_t size;
        size_t capacity;
        bool named;
    };
    struct FreeEntries
    {
        void operator()(Entries* entries) const noexcept;
    };
    using EntriesPtr = std::unique_ptr<Entries, FreeEntries>;

    VType m_kind{JNULL};
    std::string m_text;
    // Null stands for empty lists.
    EntriesPtr m_entries;

    // An empty block with room for `capacity` entries; std::length_error
    // beyond the largest block.
    static EntriesPtr make_entries(size_t capacity, bool named);
    // The bytes before the values: the header, padded to the values'
    // alignment (defined below the class, where the value's size is known).
    static constexpr size_t entries_header_bytes();
    // Defined here, with the slot test below: every member appended asks
    // for its place, and a call per member cost more than the test.
    static UniValue* values_of(Entries& entries);
    static std::string* names_of(Entries& entries);
    // The values, null without a block; the names, null unless an object
    // with a block.
    const UniValue* value_data() const;
    const std::string* name_data() const;
    // Moves the entries into a block with room for `capacity` of them (at
    // least the present number), with names when `named`.
    void regrow(size_t capacity, bool named);
    // Room for one more entry, with a name when `named`.
    Entries& room_for_one(bool named);
    // The places of an object's next value and name when its block has
    // room for them, else nulls; throws type_error unless an object.
    struct NamedSlot
    {
        UniValue* value;
        std::string* name;
    };
    NamedSlot free_named_slot();

    // Sets the (empty) text to the decimal text of an integer: a fresh
    // number needs neither the emptying nor the kind change of the setters.
    void set_integer_text(uint64_t magnitude, bool negative);
    // Empties text and lists, keeping their capacity.
    void clear_contents();
    // Appends the value's JSON text to `out` (the body of to_json).
    void write_json(unsigned int indent_width, unsigned int indent_level, std::string& out) const;
    // The shared body of write_object_json (with names) and write_array_json.
    void write_entries_json(unsigned int indent_width, unsigned int indent_level, bool with_names,
                            std::string& out) const;
    [[noreturn]] void throw_type_error(VType expected) const;
};

constexpr size_t UniValue::entries_header_bytes()
{
    return (sizeof(Entries) + alignof(UniValue) - 1) / alignof(UniValue) * alignof(UniValue);
}

inline UniValue* UniValue::values_of(Entries& entries)
{
    return std::launder(
        reinterpret_cast<UniValue*>(reinterpret_cast<unsigned char*>(&entries) + entries_header_bytes()));
}

inline std::string* UniValue::names_of(Entries& entries)
{
    return std::launder(reinterpret_cast<std::string*>(reinterpret_cast<unsigned char*>(&entries) +
                                                       entries_header_bytes() +
                                                       entries.capacity * sizeof(UniValue)));
}

inline UniValue::NamedSlot UniValue::free_named_slot()
{
    if (m_kind != JOBJ) throw_type_error(JOBJ);
    Entries* const entries{m_entries.get()};
    if (!entries || entries->size == entries->capacity || !entries->named) return {nullptr, nullptr};
    return {values_of(*entries) + entries->size, names_of(*entries) + entries->size};
}

// The type name of a kind: "null", "object", "array", "string", "number",
// "bool"; nullptr for any other code.
const char* ValueTypeName(UniValue::VType kind);

// The shared null value that lookups return when there is nothing to return.
extern const UniValue g_null_univalue;

// Escapes a text for a JSON string literal (without the quotation marks).
std::string JsonEscape(const std::string& text);

#endif // ZARNOCK_UTIL_JSON_UNIVALUE_H
