#include <util/json/univalue.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace {

// The escape of every byte that needs one; nullptr for bytes copied as they
// are (the slash and 0x80 to 0xFF among them).
constexpr std::array<const char*, 256> MakeEscapeTable()
{
    std::array<const char*, 256> table{};
    constexpr const char* control[32] = {
        "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
        "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
        "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
        "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f",
    };
    for (int i = 0; i < 32; ++i) table[i] = control[i];
    table['"'] = "\\\"";
    table['\\'] = "\\\\";
    table[0x7F] = "\\u007f";
    return table;
}

constexpr std::array<const char*, 256> ESCAPES = MakeEscapeTable();

// True when one of the eight bytes at p needs an escape: below 0x20, the
// quotation mark, the backslash or 0x7F. Each test is exact for the word as
// a whole (a borrow can only start at a byte that matches), so a false
// answer clears all eight; a true one is settled byte by byte.
bool WordNeedsEscape(const char* p)
{
    constexpr uint64_t ONES{0x0101010101010101};
    constexpr uint64_t HIGHS{0x8080808080808080};
    uint64_t word;
    std::memcpy(&word, p, sizeof(word));
    const auto has_zero{[](uint64_t v) { return (v - ONES) & ~v & HIGHS; }};
    const uint64_t below_space{(word - ONES * 0x20) & ~word & HIGHS};
    return (below_space | has_zero(word ^ (ONES * '"')) | has_zero(word ^ (ONES * '\\')) |
            has_zero(word ^ (ONES * 0x7F))) != 0;
}

void AppendEscaped(const std::string& text, std::string& out)
{
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        // Copy the run of bytes that need no escape at once; long texts
        // (hex above all) are scanned a word at a time.
        const char* run = p;
        for (;;) {
            while (end - p >= 8 && !WordNeedsEscape(p))
                p += 8;
            if (p == end || ESCAPES[static_cast<unsigned char>(*p)]) break;
            ++p;
        }
        out.append(run, p);
        if (p == end) break;
        out.append(ESCAPES[static_cast<unsigned char>(*p)]);
        ++p;
    }
}

void AppendIndent(unsigned int width, unsigned int level, std::string& out)
{
    out.append(static_cast<size_t>(width) * level, ' ');
}

} // namespace

std::string JsonEscape(const std::string& text)
{
    std::string out;
    out.reserve(text.size() * 2);
    AppendEscaped(text, out);
    return out;
}

std::string UniValue::to_json(unsigned int indent_width, unsigned int indent_level) const
{
    std::string out;
    out.reserve(1024);
    write_json(indent_width, indent_level, out);
    return out;
}

void UniValue::write_json(unsigned int indent_width, unsigned int indent_level, std::string& out) const
{
    switch (m_kind) {
    case JNULL: out += "null"; break;
    case JOBJ: write_object_json(indent_width, indent_level, out); break;
    case JARR: write_array_json(indent_width, indent_level, out); break;
    case JSTR:
        out += '"';
        AppendEscaped(m_text, out);
        out += '"';
        break;
    case JNUM: out += m_text; break;
    case JBOOL: out += m_text == "1" ? "true" : "false"; break;
    }
}

void UniValue::write_object_json(unsigned int indent_width, unsigned int indent_level, std::string& out) const
{
    write_entries_json(indent_width, indent_level, true, out);
}

void UniValue::write_array_json(unsigned int indent_width, unsigned int indent_level, std::string& out) const
{
    write_entries_json(indent_width, indent_level, false, out);
}

void UniValue::write_entries_json(unsigned int indent_width, unsigned int indent_level, bool with_names,
                                  std::string& out) const
{
    // Level 0 counts as 1: the closing bracket is indented one level less.
    if (indent_level == 0) indent_level = 1;
    out += with_names ? '{' : '[';
    if (indent_width) out += '\n';
    // Written with names, only an object's entries are listed.
    const std::string* const names = name_data();
    const UniValue* const entry_values = value_data();
    const size_t count = with_names && !names ? 0 : size();
    for (size_t i = 0; i < count; ++i) {
        if (indent_width) AppendIndent(indent_width, indent_level, out);
        if (with_names) {
            out += '"';
            AppendEscaped(names[i], out);
            out += "\":";
            if (indent_width) out += ' ';
        }
        entry_values[i].write_json(indent_width, indent_level + 1, out);
        if (i != count - 1) out += ',';
        if (indent_width) out += '\n';
    }
    if (indent_width) AppendIndent(indent_width, indent_level - 1, out);
    out += with_names ? '}' : ']';
}
