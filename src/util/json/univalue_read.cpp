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
// spell out.
//
// The entries of open containers wait in a list, the innermost container's
// last, as small records: a kind and where the text lies (in the input for
// numbers and for literals without escapes or bytes from 0x80 up, else in
// one buffer of decoded text); names wait likewise, and the blocks of
// closed containers in a list of their own. When a container closes, its
// block is made with room for exactly its entries and each is built there
// from its record: every text is copied once, straight into its place, and
// no value or name is ever moved. The waiting lists belong to the thread
// and keep their room from one document to the next (up to a bound), so
// that a reader of many requests does not allocate them again for each.
bool UniValue::parse_json_tree(std::string_view text)
{
    struct OpenContainer
    {
        VType kind;
        size_t first_value;
        size_t first_name;
        size_t first_block;
    };
    // Where a text lies: `start` counts from the input's first byte, or from
    // the decoded buffer's when `decoded`. One token fits a 32-bit count.
    struct TextRef
    {
        size_t start;
        uint32_t length;
        bool decoded;
    };
    // An entry waiting for its container to close. Containers take their
    // block from the blocks list in turn; true has a length of 1.
    struct WaitingValue
    {
        TextRef text;
        VType kind;
    };
    struct Scratch
    {
        std::vector<OpenContainer> stack;
        std::vector<WaitingValue> values;
        std::vector<TextRef> names;
        std::vector<EntriesPtr> blocks;
        std::string decoded;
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
            m_scratch.blocks.clear();
            m_scratch.decoded.clear();
            if (m_scratch.values.capacity() * sizeof(WaitingValue) +
                    m_scratch.names.capacity() * sizeof(TextRef) +
                    m_scratch.blocks.capacity() * sizeof(EntriesPtr) + m_scratch.decoded.capacity() >
                KEPT_SCRATCH_BYTES) {
                std::vector<WaitingValue>{}.swap(m_scratch.values);
                std::vector<TextRef>{}.swap(m_scratch.names);
                std::vector<EntriesPtr>{}.swap(m_scratch.blocks);
                std::string{}.swap(m_scratch.decoded);
            }
            m_scratch.in_use = false;
        }
    } release{scratch};
    scratch.in_use = true;
    std::vector<OpenContainer>& stack = scratch.stack;
    std::vector<WaitingValue>& values = scratch.values;
    std::vector<TextRef>& names = scratch.names;
    std::vector<EntriesPtr>& blocks = scratch.blocks;
    std::string& decoded = scratch.decoded;

    const char* const base = text.data();
    const char* pos = base;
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

    const auto input_ref = [&](const char* first, const char* last) {
        return TextRef{static_cast<size_t>(first - base), static_cast<uint32_t>(last - first), false};
    };
    const auto text_of = [&](const TextRef& ref) {
        return (ref.decoded ? decoded.data() : base) + ref.start;
    };

    // The string literal whose opening quotation mark is at pos: pos moves
    // past it, or to nullptr when it is malformed. Literals that hold their
    // text as they stand are only scanned; the rest are decoded into the
    // buffer. A length cut to 32 bits only belongs to a token that fails
    // token_fits.
    const auto read_string = [&]() -> TextRef {
        const char* const body = pos + 1;
        const char* const stop = SkipPlainJsonStringBytes(body, end);
        if (stop != end && *stop == '"') {
            pos = stop + 1;
            return input_ref(body, stop);
        }
        const size_t first = decoded.size();
        decoded.append(body, stop);
        pos = ScanJsonString(stop, end, decoded);
        return TextRef{first, static_cast<uint32_t>(decoded.size() - first), true};
    };

    // Gives `value`, a null, the kind and text of a record; a container's
    // block is the next one of the list from `next_block`.
    const auto build = [&](UniValue& value, const WaitingValue& record, size_t& next_block) {
        value.m_kind = record.kind;
        switch (record.kind) {
        case JOBJ:
        case JARR:
            value.m_entries = std::move(blocks[next_block++]);
            break;
        case JBOOL:
            if (record.text.length != 0) value.m_text.push_back('1');
            break;
        default:
            if (record.text.length != 0) value.m_text.assign(text_of(record.text), record.text.length);
            break;
        }
    };

    // A scalar is complete: it is the result itself at the top level, else
    // a new last entry of the innermost container.
    const auto add_scalar = [&](VType kind, TextRef ref) {
        if (stack.empty()) {
            size_t no_block = 0;
            build(*this, WaitingValue{ref, kind}, no_block);
        } else {
            values.push_back(WaitingValue{ref, kind});
        }
    };

    // The innermost container is complete: its entries are built in its
    // block, and it is the result or an entry of its own container.
    const auto close_container = [&] {
        const OpenContainer open = stack.back();
        stack.pop_back();
        EntriesPtr entries;
        const size_t count = values.size() - open.first_value;
        if (count > 0) {
            const bool named = open.kind == JOBJ;
            entries = make_entries(count, named);
            UniValue* const to = values_of(*entries);
            std::string* const to_names = named ? names_of(*entries) : nullptr;
            const WaitingValue* const records = values.data() + open.first_value;
            const TextRef* const name_refs = names.data() + open.first_name;
            size_t next_block = open.first_block;
            for (size_t i = 0; i < count; ++i) {
                // Made empty and counted first, so that a copy that runs out
                // of memory leaves a block that frees all it holds.
                new (to + i) UniValue();
                if (named) new (to_names + i) std::string();
                entries->size = i + 1;
                build(to[i], records[i], next_block);
                if (named && name_refs[i].length != 0)
                    to_names[i].assign(text_of(name_refs[i]), name_refs[i].length);
            }
            values.resize(open.first_value);
            names.resize(open.first_name);
            blocks.resize(open.first_block);
        }
        if (stack.empty()) {
            m_kind = open.kind;
            m_entries = std::move(entries);
        } else {
            values.push_back(WaitingValue{TextRef{0, 0, false}, open.kind});
            blocks.push_back(std::move(entries));
        }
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
        case Next::MEMBER_NAME: {
            // A name, then its colon, then the value.
            if (*pos != '"') return false;
            const TextRef name = read_string();
            if (!pos || !token_fits()) return false;
            names.push_back(name);
            skip_space();
            if (pos == end || *pos != ':') return false;
            ++pos;
            if (!token_fits()) return false;
            next = Next::VALUE;
            continue;
        }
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
                stack.push_back({*pos == '{' ? JOBJ : JARR, values.size(), names.size(), blocks.size()});
                ++pos;
                if (!token_fits() || stack.size() > JSON_NESTING_LIMIT) return false;
                next = Next::FIRST_ENTRY;
                continue;
            case '"': {
                const TextRef literal = read_string();
                if (!pos || !token_fits()) return false;
                add_scalar(JSTR, literal);
                break;
            }
            case 'n':
                pos = ScanWord(pos, end, "null", 4);
                if (!pos || !token_fits()) return false;
                add_scalar(JNULL, TextRef{0, 0, false});
                break;
            case 't':
                pos = ScanWord(pos, end, "true", 4);
                if (!pos || !token_fits()) return false;
                add_scalar(JBOOL, TextRef{0, 1, false});
                break;
            case 'f':
                pos = ScanWord(pos, end, "false", 5);
                if (!pos || !token_fits()) return false;
                add_scalar(JBOOL, TextRef{0, 0, false});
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
                const char* const number = pos;
                pos = ScanJsonNumber(pos, end);
                if (!pos || !token_fits()) return false;
                add_scalar(JNUM, input_ref(number, pos));
                break;
            }
            default:
                return false;
            }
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
