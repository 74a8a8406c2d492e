#include <common/script/quoted_input.h>

#include <util/format/tinyformat.h>

#include <functional>
#include <optional>

namespace {

//! The text of the innermost live ParsedInputScope of this thread.
thread_local std::string_view g_parsed_text;

//! Where `part` starts in `whole`, when it lies entirely inside it.
std::optional<size_t> OffsetIn(std::span<const char> part, std::string_view whole)
{
    // std::less orders pointers into different objects too.
    const std::less<const char*> before;
    const char* const begin{whole.data()};
    const char* const end{whole.data() + whole.size()};
    if (begin == nullptr || before(part.data(), begin) || before(end, part.data())) return std::nullopt;
    const auto offset{static_cast<size_t>(part.data() - begin)};
    if (part.size() > whole.size() - offset) return std::nullopt;
    return offset;
}

//! `part` as written in its quotes while it has at most `limit` characters,
//! else by its length.
std::string Quote(std::span<const char> part, InputQuotes quotes, size_t limit)
{
    if (part.size() > limit) return NameByLength(part);
    const std::string_view mark{quotes == InputQuotes::Single   ? "'"
                                : quotes == InputQuotes::Double ? "\""
                                                                : ""};
    std::string quoted{mark};
    quoted.append(part.data(), part.size());
    quoted += mark;
    return quoted;
}

} // namespace

std::string QuoteInput(std::span<const char> part, InputQuotes quotes)
{
    return Quote(part, quotes, MAX_QUOTED_INPUT_LENGTH);
}

std::string QuoteWord(std::span<const char> part, InputQuotes quotes)
{
    return Quote(part, quotes, MAX_QUOTED_WORD_LENGTH);
}

std::string QuoteWordPiece(std::span<const char> piece, std::string_view whole, InputQuotes quotes)
{
    if (whole.size() > MAX_QUOTED_WORD_LENGTH) return NameByLength(piece);
    return Quote(piece, quotes, MAX_QUOTED_WORD_LENGTH);
}

std::string NameByLength(std::span<const char> part)
{
    const char* const noun{part.size() == 1 ? "character" : "characters"};
    if (const std::optional<size_t> offset{OffsetIn(part, g_parsed_text)}) {
        return tinyformat::FormatToString("<%u %s at offset %u>", part.size(), noun, *offset);
    }
    return tinyformat::FormatToString("<%u %s>", part.size(), noun);
}

ParsedInputScope::ParsedInputScope(std::string_view text) : m_previous{g_parsed_text}
{
    g_parsed_text = text;
}

ParsedInputScope::~ParsedInputScope() { g_parsed_text = m_previous; }
