#include <util/json/univalue.h>

#include <util/json/univalue_tokenizer.h>

#include <charconv>
#include <cmath>
#include <system_error>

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

UniValue::UniValue(const UniValue& other)
    : m_kind{other.m_kind}, m_text{other.m_text}, m_entries{other.m_entries
                                                                ? std::make_unique<Entries>(*other.m_entries)
                                                                : nullptr}
{}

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
        std::unique_ptr<Entries> entries = std::move(other.m_entries);
        m_kind = kind;
        m_text = std::move(text);
        m_entries = std::move(entries);
    }
    return *this;
}

const std::vector<std::string>& UniValue::keys() const
{
    static const std::vector<std::string> none;
    return m_entries ? m_entries->keys : none;
}

const std::vector<UniValue>& UniValue::values() const
{
    static const std::vector<UniValue> none;
    return m_entries ? m_entries->values : none;
}

UniValue::Entries& UniValue::entries()
{
    if (!m_entries) m_entries = std::make_unique<Entries>();
    return *m_entries;
}

void UniValue::clear_contents()
{
    m_text.clear();
    if (m_entries) {
        m_entries->keys.clear();
        m_entries->values.clear();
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
std::string NumberText(T value, Format... format)
{
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value, format...);
    if (ec != std::errc{}) throw std::runtime_error("number does not fit its text buffer"); // cannot happen at 64 bytes
    return std::string(buf, end);
}

} // namespace

// Integers and finite doubles as to_chars writes them are always valid JSON
// numbers, so they skip the reader's test that assign_number_text makes;
// numbers are the most common values of large results.
void UniValue::assign_int64(int64_t value)
{
    clear_contents();
    m_kind = JNUM;
    m_text = NumberText(value);
}

void UniValue::assign_uint64(uint64_t value)
{
    clear_contents();
    m_kind = JNUM;
    m_text = NumberText(value);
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
    m_text = NumberText(value, std::chars_format::general, 16);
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
    entries().values.push_back(std::move(value));
}

void UniValue::append_all(const std::vector<UniValue>& values)
{
    require_type(JARR);
    std::vector<UniValue>& own = entries().values;
    if (&values == &own) {
        // Inserting a vector's own range into it is undefined; copy it first.
        const std::vector<UniValue> copy{values};
        own.insert(own.end(), copy.begin(), copy.end());
        return;
    }
    own.insert(own.end(), values.begin(), values.end());
}

void UniValue::append_pair(std::string name, UniValue value)
{
    require_type(JOBJ);
    Entries& e = entries();
    e.keys.push_back(std::move(name));
    try {
        e.values.push_back(std::move(value));
    } catch (...) {
        // Keep names and values paired when memory runs out.
        e.keys.pop_back();
        throw;
    }
}

void UniValue::set_member(std::string name, UniValue value)
{
    require_type(JOBJ);
    size_t index;
    if (find_key_index(name, index)) {
        m_entries->values[index] = std::move(value);
    } else {
        append_pair(std::move(name), std::move(value));
    }
}

void UniValue::merge_members(UniValue other)
{
    require_type(JOBJ);
    other.require_type(JOBJ);
    if (!other.m_entries) return;
    Entries& from = *other.m_entries;
    reserve_values(size() + from.values.size());
    for (size_t i = 0; i < from.values.size(); ++i) {
        append_pair(std::move(from.keys[i]), std::move(from.values[i]));
    }
}

void UniValue::reserve_values(size_t n)
{
    Entries& e = entries();
    e.values.reserve(n);
    if (m_kind == JOBJ) e.keys.reserve(n);
}
