#include <util/json/univalue.h>

#include <util/json/univalue_tokenizer.h>

#include <cstdint>

namespace {

// At most this many containers may be open at once. It also bounds the depth
// of every tree the reader builds, which the recursive copy, destruction and
// writing rely on.
constexpr size_t JSON_NESTING_LIMIT = 512;

// What the next token may be.
enum : uint32_t {
    EXPECT_MEMBER_NAME = 1, // a member name or }
    EXPECT_COLON = 2,       // :
    EXPECT_ARRAY_VALUE = 4, // a value or ]
    EXPECT_VALUE = 8,       // a value
    EXPECT_NO_VALUE = 16,   // anything but a value
};

bool OpensOrIsValue(JsonTokenKind kind)
{
    return kind == JT_OBJECT_OPEN || kind == JT_ARRAY_OPEN || IsJsonValueToken(kind);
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

bool UniValue::parse_json_tree(std::string_view text)
{
    reset();
    uint32_t expect = 0;
    // The containers that are open, innermost last. Nothing is appended to a
    // container while one of its children is open, so these stay valid.
    std::vector<UniValue*> stack;
    std::string token_text;
    JsonTokenKind token = JT_NONE;
    JsonTokenKind last_token;
    const char* pos = text.data();
    const char* const end = pos + text.size();

    do {
        last_token = token;
        unsigned int consumed;
        token = ReadJsonToken(token_text, consumed, pos, end);
        if (token == JT_NONE || token == JT_ERROR) return false;
        pos += consumed;

        const bool value_token = OpensOrIsValue(token);
        if (expect & EXPECT_VALUE) {
            if (!value_token) return false;
            expect &= ~EXPECT_VALUE;
        } else if (expect & EXPECT_ARRAY_VALUE) {
            if (!value_token && token != JT_ARRAY_CLOSE) return false;
            expect &= ~EXPECT_ARRAY_VALUE;
        } else if (expect & EXPECT_MEMBER_NAME) {
            if (token != JT_OBJECT_CLOSE && token != JT_STRING) return false;
        } else if (expect & EXPECT_COLON) {
            if (token != JT_COLON) return false;
            expect &= ~EXPECT_COLON;
        } else if (token == JT_COLON) {
            return false;
        }
        if (expect & EXPECT_NO_VALUE) {
            if (value_token) return false;
            expect &= ~EXPECT_NO_VALUE;
        }

        UniValue scalar;
        switch (token) {
        case JT_OBJECT_OPEN:
        case JT_ARRAY_OPEN: {
            const VType kind = token == JT_OBJECT_OPEN ? JOBJ : JARR;
            if (stack.empty()) {
                m_kind = kind;
                stack.push_back(this);
            } else {
                UniValue* top = stack.back();
                top->m_values.emplace_back(kind);
                stack.push_back(&top->m_values.back());
            }
            if (stack.size() > JSON_NESTING_LIMIT) return false;
            expect |= kind == JOBJ ? EXPECT_MEMBER_NAME : EXPECT_ARRAY_VALUE;
            continue;
        }
        case JT_OBJECT_CLOSE:
        case JT_ARRAY_CLOSE: {
            if (stack.empty() || last_token == JT_COMMA) return false;
            const VType kind = token == JT_OBJECT_CLOSE ? JOBJ : JARR;
            if (stack.back()->m_kind != kind) return false;
            stack.pop_back();
            expect &= ~EXPECT_MEMBER_NAME;
            expect |= EXPECT_NO_VALUE;
            continue;
        }
        case JT_COLON:
            if (stack.empty() || stack.back()->m_kind != JOBJ) return false;
            expect |= EXPECT_VALUE;
            continue;
        case JT_COMMA:
            if (stack.empty() || last_token == JT_COMMA || last_token == JT_ARRAY_OPEN) return false;
            expect |= stack.back()->m_kind == JOBJ ? EXPECT_MEMBER_NAME : EXPECT_ARRAY_VALUE;
            continue;
        case JT_NULL:
            break;
        case JT_TRUE:
        case JT_FALSE:
            scalar.assign_bool(token == JT_TRUE);
            break;
        case JT_NUMBER:
            scalar = UniValue(JNUM, std::move(token_text));
            break;
        case JT_STRING:
            if (expect & EXPECT_MEMBER_NAME) {
                stack.back()->m_keys.push_back(std::move(token_text));
                expect &= ~EXPECT_MEMBER_NAME;
                expect |= EXPECT_COLON | EXPECT_NO_VALUE;
                continue;
            }
            scalar = UniValue(JSTR, std::move(token_text));
            break;
        default:
            return false;
        }

        if (stack.empty()) {
            *this = std::move(scalar);
        } else {
            stack.back()->m_values.push_back(std::move(scalar));
            expect |= EXPECT_NO_VALUE;
        }
    } while (!stack.empty());

    unsigned int consumed;
    return ReadJsonToken(token_text, consumed, pos, end) == JT_NONE;
}
