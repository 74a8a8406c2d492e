/*
 * Reads the text once, left to right, against the JSON grammar and stores no values.
 * ScanJsonPrefix keeps a stack of open brackets and one state for what may come next; each turn of
 * its loop skips white space and takes one token, which updates them. Text that runs out inside
 * the object gives CutShort, and a token that does not fit the state gives NotJson. A number is
 * first gathered as a run of characters, then judged by NumberFits.
 */
#include <common/options/json_cut_short.h>

#include <string>

namespace common {
namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsNumberChar(char c)
{
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

//! Whether `run`, a number's text, is JSON or the start of it when `at_end`.
bool NumberFits(std::string_view run, bool at_end)
{
    size_t i{0};
    const auto digits{[&] {
        const size_t from{i};
        while (i < run.size() && run[i] >= '0' && run[i] <= '9')
            ++i;
        return i - from;
    }};
    if (i < run.size() && run[i] == '-') ++i;
    if (i == run.size()) return at_end;
    const size_t whole{digits()};
    // "01" gives whole 2 with a leading "0" and is refused; "0" and "-0.5" give whole 1 and pass.
    if (whole == 0 || (whole > 1 && run[i - whole] == '0')) return false;
    if (i < run.size() && run[i] == '.') {
        ++i;
        // "1." passes only where the text ends, since digits could still have followed.
        if (digits() == 0 && !(at_end && i == run.size())) return false;
    }
    if (i < run.size() && (run[i] == 'e' || run[i] == 'E')) {
        ++i;
        if (i < run.size() && (run[i] == '+' || run[i] == '-')) ++i;
        if (digits() == 0 && !(at_end && i == run.size())) return false;
    }
    // Leftover characters spoil the run: "1-2" stops with i at 1, short of its size 3.
    return i == run.size();
}

} // namespace

JsonPrefix ScanJsonPrefix(std::string_view text)
{
    using Kind = JsonPrefix::Kind;
    // What may come next: a value, a member's name (or the close of an
    // empty object), the colon after it, or a comma or a close.
    enum class Next { Value, ValueOrClose, Name, NameOrClose, Colon, CommaOrClose };
    std::string open; // the containers open now, innermost last
    Next next{Next::Value};
    size_t i{0};
    const auto not_json{[&] { return JsonPrefix{Kind::NotJson, i}; }};
    const auto value_done{[&] { next = Next::CommaOrClose; }};
    while (true) {
        while (i < text.size() && IsJsonSpace(text[i]))
            ++i;
        // With nothing open, the text is blank or one complete object; both come back as NotJson,
        // with the offset at the end.
        if (i == text.size()) return open.empty() ? not_json() : JsonPrefix{Kind::CutShort, i};
        if (open.empty() && next == Next::CommaOrClose) return {Kind::GoesOnAfter, i};
        const char c{text[i]};
        if (open.empty() && next == Next::Value && c != '{') return not_json(); // settings are an object
        if (c == '"' && next != Next::Colon && next != Next::CommaOrClose) {
            const bool name{next == Next::Name || next == Next::NameOrClose};
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                // The cast keeps UTF-8 bytes from 0x80 up from comparing as negative where char is
                // signed, which would refuse them as control characters.
                if (static_cast<unsigned char>(text[i]) < 0x20) return not_json();
                // Steps over the escaped character, so that \" does not end the string. After a
                // final backslash i passes text.size() by one, hence the >= below and the offset
                // given as text.size().
                if (text[i] == '\\') ++i;
            }
            if (i >= text.size()) return {Kind::CutShort, text.size()};
            ++i;
            next = name ? Next::Colon : Next::CommaOrClose;
            continue;
        }
        switch (next) {
        case Next::Colon:
            if (c != ':') return not_json();
            ++i;
            next = Next::Value;
            continue;
        case Next::CommaOrClose:
            if (c == ',') {
                ++i;
                // Name and Value, not their OrClose forms, so a close straight after a comma, as
                // in [1,], is NotJson.
                next = open.back() == '{' ? Next::Name : Next::Value;
                continue;
            }
            if ((c == '}' && open.back() == '{') || (c == ']' && open.back() == '[')) {
                ++i;
                open.pop_back();
                value_done();
                continue;
            }
            return not_json();
        case Next::Name:
            return not_json();
        case Next::NameOrClose:
            if (c != '}') return not_json();
            ++i;
            open.pop_back();
            value_done();
            continue;
        case Next::ValueOrClose:
            if (c == ']') {
                ++i;
                open.pop_back();
                value_done();
                continue;
            }
            [[fallthrough]];
        case Next::Value:
            break;
        }
        if (c == '{' || c == '[') {
            open.push_back(c);
            ++i;
            next = c == '{' ? Next::NameOrClose : Next::ValueOrClose;
            continue;
        }
        if (IsNumberChar(c)) {
            const size_t start{i};
            while (i < text.size() && IsNumberChar(text[i]))
                ++i;
            if (!NumberFits(text.substr(start, i - start), i == text.size())) return {Kind::NotJson, start};
            value_done();
            continue;
        }
        bool literal{false};
        for (const std::string_view word : {"true", "false", "null"}) {
            const std::string_view rest{text.substr(i, word.size())};
            if (!word.starts_with(rest)) continue;
            // The rest is shorter than the word only at the end of the text: "tr" there is a cut
            // "true".
            if (rest.size() < word.size()) return {Kind::CutShort, text.size()};
            i += word.size();
            literal = true;
            break;
        }
        if (!literal) return not_json();
        value_done();
    }
}

} // namespace common
