/*
 * Reads a JSON value's kind, text and entries without changing them. The typed getters test the
 * kind first and then work from the stored text, so numbers are converted afresh on each read and
 * a bad number text surfaces there, not when it was stored. Lookups by name or position do not
 * throw on a miss but return the shared null. References to found entries, and the entry lists,
 * point into the value's own block, so they must not be kept across a change to it.
 */
#include <util/json/univalue.h>

#include <charconv>
#include <cstring>
#include <locale>
#include <optional>
#include <sstream>
#include <system_error>

namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads a number text as a double with the classic locale; the whole text
// must be consumed. Values beyond the range of double fail; values too small
// give zero or a subnormal.
std::optional<double> ParseJsonDouble(const std::string& text)
{
    // Extraction with >> skips leading whitespace, so " 1" would convert if it were not refused
    // here.
    if (text.empty() || IsJsonSpace(text.front()) || IsJsonSpace(text.back())) return std::nullopt;
    if (std::strlen(text.c_str()) != text.size()) return std::nullopt; // embedded NUL
    if (text.size() >= 2 && text[0] == '0' && text[1] == 'x') return std::nullopt;
    std::istringstream stream{text};
    stream.imbue(std::locale::classic());
    double result;
    stream >> result;
    // Reaching the end of the stream shows that nothing was left over: "1.5abc" stops at the 'a'
    // with eof unset and is refused, while "1e999" overflows and sets fail.
    if (stream.fail() || !stream.eof()) return std::nullopt;
    return result;
}

} // namespace

const std::string& UniValue::get_str() const
{
    require_type(JSTR);
    return m_text;
}

bool UniValue::read_bool() const
{
    require_type(JBOOL);
    // Any other text reads as false, even "true" stored through the unchecked kind-and-text
    // constructor.
    return m_text == "1";
}

double UniValue::read_double() const
{
    require_type(JNUM);
    const auto value = ParseJsonDouble(m_text);
    if (!value) throw std::runtime_error("JSON double out of range");
    return *value;
}

template <typename T>
    requires(std::same_as<T, uint8_t> || std::same_as<T, int> || std::same_as<T, uint32_t> ||
             std::same_as<T, uint16_t> || std::same_as<T, int64_t> || std::same_as<T, uint64_t>)
T UniValue::read_int() const
{
    require_type(JNUM);
    // from_chars takes exactly the accepted form: digits, a leading minus sign
    // only for signed types, no plus sign, spaces, fraction or exponent.
    T result{};
    const char* const first = m_text.data();
    const char* const last = first + m_text.size();
    const auto [ptr, ec] = std::from_chars(first, last, result);
    // For uint8_t, "300" sets an error code; "1.5" converts the 1 without error but stops at the
    // point, so only the comparison with the end refuses it. Empty text also fails.
    if (ec != std::errc{} || ptr != last) throw std::runtime_error("JSON integer out of range");
    return result;
}

// The template's body is visible only in this source file, so other files link against these
// instantiations. A new type needs a line here as well as a place in both requires lists.
template uint8_t UniValue::read_int<uint8_t>() const;
template int UniValue::read_int<int>() const;
template uint32_t UniValue::read_int<uint32_t>() const;
template uint16_t UniValue::read_int<uint16_t>() const;
template int64_t UniValue::read_int<int64_t>() const;
template uint64_t UniValue::read_int<uint64_t>() const;

const UniValue& UniValue::as_object() const
{
    require_type(JOBJ);
    return *this;
}

const UniValue& UniValue::as_array() const
{
    require_type(JARR);
    return *this;
}

UniValue::EntryList<std::string> UniValue::member_names() const
{
    require_type(JOBJ);
    const std::string* const names{name_data()};
    return names ? EntryList<std::string>{names, size(), m_entries->capacity} : EntryList<std::string>{};
}

UniValue::EntryList<UniValue> UniValue::element_values() const
{
    if (m_kind != JOBJ && m_kind != JARR) throw std::runtime_error("JSON value is not an object or array as expected");
    return m_entries ? EntryList<UniValue>{value_data(), size(), m_entries->capacity} : EntryList<UniValue>{};
}

const UniValue& UniValue::operator[](const std::string& name) const
{
    if (m_kind != JOBJ) return g_null_univalue;
    return lookup_key(name);
}

const UniValue& UniValue::lookup_key(std::string_view name) const
{
    const std::string* const names{name_data()};
    // Names exist only for an object with a block, so this also covers scalars, arrays and empty
    // objects.
    if (!names) return g_null_univalue;
    const size_t count{size()};
    for (size_t i = 0; i < count; ++i) {
        if (names[i] == name) return value_data()[i];
    }
    return g_null_univalue;
}

const UniValue& UniValue::operator[](size_t index) const
{
    if ((m_kind != JOBJ && m_kind != JARR) || index >= size()) return g_null_univalue;
    return value_data()[index];
}

// Unlike lookup_key, this tells a missing member from one whose value is null.
bool UniValue::find_key_index(const std::string& name, size_t& index) const
{
    const std::string* const names{name_data()};
    if (!names) return false;
    const size_t count{size()};
    for (size_t i = 0; i < count; ++i) {
        if (names[i] == name) {
            index = i;
            return true;
        }
    }
    return false;
}

bool UniValue::has_member_kinds(const std::map<std::string, VType>& kinds) const
{
    if (m_kind != JOBJ) return false;
    for (const auto& [name, kind] : kinds) {
        size_t index;
        // The index is read only after a successful search has set it. With members a:1 and a:"x",
        // asking for a string under a gives false, because the first one is a number.
        if (!find_key_index(name, index) || value_data()[index].m_kind != kind) return false;
    }
    return true;
}

void UniValue::copy_members_to_map(std::map<std::string, UniValue>& out) const
{
    if (m_kind != JOBJ) return;
    // Emptied before the test for names, so an object without members yields an empty map and not
    // the caller's old entries.
    out.clear();
    const std::string* const names{name_data()};
    if (!names) return;
    const UniValue* const values{value_data()};
    // Assigning in order lets a repeated name overwrite: a:1, a:2 leaves 2 in the map, whereas
    // lookup_key gives 1.
    for (size_t i = 0; i < size(); ++i)
        out[names[i]] = values[i];
}
