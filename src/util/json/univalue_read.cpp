#include <util/json/univalue.h>

#include <util/json/univalue_tokenizer.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

// At most this many containers may be open at once. It also bounds the depth
// of every tree the reader builds, which the recursive copy, destruction and
// writing rely on.
constexpr size_t JSON_NESTING_LIMIT = 512;

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The position just past the word `word` (of length n) at p, or nullptr
// when the input does not hold it there in full.
const char* ScanWord(const char* p, const char* end, const char* word, size_t n)
{
    if (static_cast<size_t>(end - p) < n || std::memcmp(p, word, n) != 0) return nullptr;
    return p + n;
}

} // namespace

bool UniValue::parse_json(std::string_view text)
{
    UniValue tree;
    if (!tree.parse_json_tree(text)) {
        reset();
        return false;
    }
    *this = std::move(tree);
    return true;
}

// One pass over the text. Where a value may stand, the next byte picks its
// kind; after a value only a comma or the closing bracket of the innermost
// container may follow; after a comma in an object, a member name and a
// colon. This is the JSON grammar, the same that the token reader's kinds
// spell out. The body of a string or number is decoded straight into the
// value or name it becomes.
//
// The entries of open containers wait in one list of values and one of names,
// the innermost container's last; when a container closes they move into
// lists of exactly their number. No list of the tree grows entry by entry,
// and each entry moves once. The waiting lists belong to the thread and keep
// their room from one document to the next (up to a bound), so that a reader
// of many requests does not allocate them again for each.
bool UniValue::parse_json_tree(std::string_view text)
{
    struct OpenContainer
    {
        VType kind;
        size_t first_value;
        size_t first_name;
    };
    struct Scratch
    {
        std::vector<OpenContainer> stack;
        std::vector<UniValue> values;
        std::vector<std::string> names;
        bool in_use{false};
    };
    // Room kept for the next document; more is given back.
    constexpr size_t KEPT_SCRATCH_BYTES = size_t{1} << 20;

    reset();
    thread_local Scratch t_scratch;
    Scratch own_scratch;
    Scratch& scratch = t_scratch.in_use ? own_scratch : t_scratch;
    struct Release
    {
        Scratch& m_scratch;
        ~Release()
        {
            m_scratch.stack.clear();
            m_scratch.values.clear();
            m_scratch.names.clear();
            if (m_scratch.values.capacity() * sizeof(UniValue) +
                    m_scratch.names.capacity() * sizeof(std::string) >
                KEPT_SCRATCH_BYTES) {
                std::vector<UniValue>{}.swap(m_scratch.values);
                std::vector<std::string>{}.swap(m_scratch.names);
            }
            m_scratch.in_use = false;
        }
    } release{scratch};
    scratch.in_use = true;
    std::vector<OpenContainer>& stack = scratch.stack;
    std::vector<UniValue>& values = scratch.values;
    std::vector<std::string>& names = scratch.names;

    const char* pos = text.data();
    const char* const end = pos + text.size();
    // Where the current token's leading whitespace began: one token with
    // that whitespace must fit a 32-bit count, as for the token reader.
    const char* token_start = pos;
    const auto skip_space = [&] {
        token_start = pos;
        while (pos < end && IsJsonSpace(*pos))
            ++pos;
    };
    const auto token_fits = [&] { return static_cast<size_t>(pos - token_start) <= UINT_MAX; };

    // The value that the current token becomes: the result itself at the top
    // level, else a new last entry of the innermost container.
    const auto new_value = [&](VType kind) -> UniValue& {
        if (stack.empty()) {
            m_kind = kind;
            return *this;
        }
        return values.emplace_back(kind);
    };

    // The innermost container is complete: its entries move into it, and it
    // is a value of its own container.
    const auto close_container = [&] {
        const OpenContainer open = stack.back();
        stack.pop_back();
        EntriesPtr entries;
        const size_t count = values.size() - open.first_value;
        if (count > 0) {
            const bool named = open.kind == JOBJ;
            entries = make_entries(count, named);
            UniValue* const to = values_of(*entries);
            const auto first = values.begin() + static_cast<std::ptrdiff_t>(open.first_value);
            for (size_t i = 0; i < count; ++i)
                new (to + i) UniValue(std::move(first[static_cast<std::ptrdiff_t>(i)]));
            if (named) {
                std::string* const to_names = names_of(*entries);
                const auto first_name = names.begin() + static_cast<std::ptrdiff_t>(open.first_name);
                for (size_t i = 0; i < count; ++i)
                    new (to_names + i) std::string(std::move(first_name[static_cast<std::ptrdiff_t>(i)]));
                names.erase(first_name, names.end());
            }
            entries->size = count;
            values.erase(first, values.end());
        }
        new_value(open.kind).m_entries = std::move(entries);
    };
    const auto closing_bracket = [&] { return stack.back().kind == JOBJ ? '}' : ']'; };

    // What may come next: a value; the first entry of a container just opened
    // (or its closing bracket); a member name with its colon; a comma or the
    // closing bracket after an entry.
    enum class Next { VALUE, FIRST_ENTRY, MEMBER_NAME, AFTER_VALUE };
    Next next = Next::VALUE;
    while (true) {
        skip_space();
        if (pos == end) return false;
        if (next == Next::FIRST_ENTRY) {
            if (*pos == closing_bracket()) {
                ++pos;
                if (!token_fits()) return false;
                close_container();
                if (stack.empty()) break;
                next = Next::AFTER_VALUE;
                continue;
            }
            next = stack.back().kind == JOBJ ? Next::MEMBER_NAME : Next::VALUE;
        }
        switch (next) {
        case Next::MEMBER_NAME:
            // A name, then its colon, then the value.
            if (*pos != '"') return false;
            pos = ScanJsonString(pos + 1, end, names.emplace_back());
            if (!pos || !token_fits()) return false;
            skip_space();
            if (pos == end || *pos != ':') return false;
            ++pos;
            if (!token_fits()) return false;
            next = Next::VALUE;
            continue;
        case Next::AFTER_VALUE: {
            const char c = *pos++;
            if (!token_fits()) return false;
            if (c == ',') {
                next = stack.back().kind == JOBJ ? Next::MEMBER_NAME : Next::VALUE;
                continue;
            }
            if (c != closing_bracket()) return false;
            close_container();
            break;
        }
        case Next::FIRST_ENTRY:
        case Next::VALUE:
            switch (*pos) {
            case '{':
            case '[':
                stack.push_back({*pos == '{' ? JOBJ : JARR, values.size(), names.size()});
                ++pos;
                if (!token_fits() || stack.size() > JSON_NESTING_LIMIT) return false;
                next = Next::FIRST_ENTRY;
                continue;
            case '"':
                pos = ScanJsonString(pos + 1, end, new_value(JSTR).m_text);
                if (!pos) return false;
                break;
            case 'n':
                pos = ScanWord(pos, end, "null", 4);
                if (!pos) return false;
                new_value(JNULL);
                break;
            case 't':
                pos = ScanWord(pos, end, "true", 4);
                if (!pos) return false;
                new_value(JBOOL).m_text.push_back('1');
                break;
            case 'f':
                pos = ScanWord(pos, end, "false", 5);
                if (!pos) return false;
                new_value(JBOOL);
                break;
            case '-':
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9': {
                const char* const number_end = ScanJsonNumber(pos, end);
                if (!number_end) return false;
                if (stack.empty()) {
                    m_kind = JNUM;
                    m_text.assign(pos, number_end);
                } else {
                    values.emplace_back(JNUM, std::string(pos, number_end));
                }
                pos = number_end;
                break;
            }
            default:
                return false;
            }
            if (!token_fits()) return false;
            break;
        }
        // A value is complete: the document ends with the top-level one.
        if (stack.empty()) break;
        next = Next::AFTER_VALUE;
    }

    // Nothing but whitespace may follow.
    while (pos < end && IsJsonSpace(*pos))
        ++pos;
    return pos == end;
}
