// Text utilities without locale or global state: trimming, splitting,
// replacement, a bounded line reader over a byte buffer, byte prefixes and
// the decimal text of integers.
#ifndef ZARNOCK_UTIL_STRINGS_STRING_H
#define ZARNOCK_UTIL_STRINGS_STRING_H

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <locale>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

//! Space, form feed, line feed, carriage return, tab and vertical tab.
constexpr std::string_view WHITESPACE_CHARS{" \f\n\r\t\v"};

//! The text without leading and trailing characters of `chars`.
constexpr std::string_view TrimView(std::string_view text, std::string_view chars = WHITESPACE_CHARS)
{
    const size_t front = text.find_first_not_of(chars);
    if (front == std::string_view::npos) return {};
    const size_t back = text.find_last_not_of(chars);
    return text.substr(front, back - front + 1);
}

//! Splits at every character of `separators`: n separators give n + 1
//! items, empty ones included. With `include_sep` each item but the last
//! keeps its separator. R is std::string (copies), std::string_view or
//! std::span<const char> (views into `text`).
template <typename R = std::string>
std::vector<R> SplitText(std::span<const char> text, std::string_view separators, bool include_sep = false)
{
    std::vector<R> items;
    auto item_start = text.begin();
    for (auto it = text.begin(); it != text.end(); ++it) {
        if (separators.find(*it) == std::string_view::npos) continue;
        items.emplace_back(item_start, include_sep ? it + 1 : it);
        item_start = it + 1;
    }
    items.emplace_back(item_start, text.end());
    return items;
}

template <typename R = std::string, typename Text>
    requires std::convertible_to<const Text&, std::string_view>
std::vector<R> SplitText(const Text& text, std::string_view separators, bool include_sep = false)
{
    const std::string_view view{text};
    return SplitText<R>(std::span<const char>{view.data(), view.size()}, separators, include_sep);
}

//! Replaces every occurrence of `search`, left to right without overlap;
//! substituted text is not searched again. An empty `search` does nothing.
void ReplaceAllInPlace(std::string& in, std::string_view search, std::string_view substitute);

/** The number of edits (a letter inserted, left out, replaced, or two
 *  neighbours swapped) that turn one name into the other, ASCII letters
 *  compared without case. */
size_t EditDistance(std::string_view a, std::string_view b);

//! True when `bytes` holds at least six bytes and starts with `prefix`.
//! `bytes` is any byte container with size() and data().
template <typename Bytes>
bool StartsWithBytes(const Bytes& bytes, const std::array<uint8_t, 6>& prefix)
{
    return bytes.size() >= prefix.size() && std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

//! Decimal text of an int or unsigned int, without digit grouping.
template <typename T>
    requires(std::same_as<T, int> || std::same_as<T, unsigned int>)
std::string IntegerToText(T value)
{
    std::ostringstream stream;
    stream.imbue(std::locale::classic());
    stream << value;
    return stream.str();
}

//! Reads lines from a byte buffer that it does not own. Lines and byte runs
//! are views into the buffer, which must outlive the reader.
class LineReader
{
public:
    LineReader(std::span<const std::byte> buffer, size_t max_line_length);

    //! The next line without its line feed (and without a carriage return
    //! before it); no value at the end of the buffer or when the rest has no
    //! line feed, which then stays unread. Throws std::runtime_error when a
    //! line grows beyond max_line_length bytes; the position is then unchanged.
    std::optional<std::string_view> NextLine();

    //! The next `count` bytes; throws std::runtime_error when fewer remain.
    std::string_view TakeBytes(size_t count);

    size_t BytesRemaining() const { return static_cast<size_t>(m_end - m_it); }
    size_t BytesConsumed() const { return static_cast<size_t>(m_it - m_start); }

private:
    const std::byte* m_start;
    const std::byte* m_end;
    const size_t m_max_line_length;
    const std::byte* m_it;
};

#endif // ZARNOCK_UTIL_STRINGS_STRING_H
