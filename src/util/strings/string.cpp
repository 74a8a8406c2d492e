#include <util/strings/string.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <vector>

void ReplaceAllInPlace(std::string& in, std::string_view search, std::string_view substitute)
{
    if (search.empty()) return;
    size_t pos = in.find(search);
    if (pos == std::string::npos) return;
    std::string out;
    size_t done = 0;
    while (pos != std::string::npos) {
        out.append(in, done, pos - done).append(substitute);
        done = pos + search.size();
        pos = in.find(search, done);
    }
    out.append(in, done);
    in = std::move(out);
}

LineReader::LineReader(std::span<const std::byte> buffer, size_t max_line_length)
    : m_start{buffer.data()}, m_end{buffer.data() + buffer.size()}, m_max_line_length{max_line_length},
      m_it{buffer.data()}
{
}

std::optional<std::string_view> LineReader::NextLine()
{
    if (m_it == m_end) return std::nullopt;
    const std::byte* const line_start{m_it};
    size_t count{0};
    while (m_it != m_end) {
        const char c{static_cast<char>(*m_it)};
        ++m_it;
        if (c == '\n') {
            std::string_view line{reinterpret_cast<const char*>(line_start),
                                  static_cast<size_t>(m_it - 1 - line_start)};
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            return line;
        }
        if (++count > m_max_line_length) {
            m_it = line_start;
            throw std::runtime_error{"max_line_length exceeded by LineReader"};
        }
    }
    m_it = line_start;
    return std::nullopt;
}

std::string_view LineReader::TakeBytes(size_t count)
{
    if (count == 0) return {};
    if (count > BytesRemaining()) throw std::runtime_error{"Not enough data in buffer"};
    std::string_view bytes{reinterpret_cast<const char*>(m_it), count};
    m_it += count;
    return bytes;
}

namespace {
char FoldAsciiCase(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
} // namespace

size_t EditDistance(std::string_view a, std::string_view b)
{
    // Three rows of the table: two back for a swap, one back, and this one.
    std::vector<size_t> before(b.size() + 1), last(b.size() + 1), row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        last[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const bool same{FoldAsciiCase(a[i - 1]) == FoldAsciiCase(b[j - 1])};
            row[j] = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + (same ? 0 : 1)});
            if (i > 1 && j > 1 && FoldAsciiCase(a[i - 1]) == FoldAsciiCase(b[j - 2]) &&
                FoldAsciiCase(a[i - 2]) == FoldAsciiCase(b[j - 1])) {
                row[j] = std::min(row[j], before[j - 2] + 1);
            }
        }
        std::swap(before, last);
        std::swap(last, row);
    }
    return last[b.size()];
}
