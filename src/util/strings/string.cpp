#include <util/strings/string.h>

#include <stdexcept>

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
