#include <util/strings/text_lines.h>

#include <sstream>

bool HoldsOtherLineBreak(std::string_view line)
{
    // NEL is 0xC2 0x85; U+2028 and U+2029 are 0xE2 0x80 0xA8 and 0xA9.
    return line.find_first_of("\v\f") != std::string_view::npos ||
           line.find("\xC2\x85") != std::string_view::npos ||
           line.find("\xE2\x80\xA8") != std::string_view::npos ||
           line.find("\xE2\x80\xA9") != std::string_view::npos;
}

bool HoldsControlCharacter(std::string_view text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte{static_cast<unsigned char>(text[i])};
        if (byte < 0x20 || byte == 0x7f) return true;
        // U+0080 to U+009F, the C1 controls, are 0xC2 0x80 to 0xC2 0x9F.
        if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0)
            return true;
    }
    return HoldsOtherLineBreak(text);
}

std::optional<char> TextLineReader::Peek(size_t ahead)
{
    while (m_ahead.size() <= ahead) {
        const auto byte{m_stream.get()};
        if (byte == std::istream::traits_type::eof()) return std::nullopt;
        m_ahead.push_back(std::istream::traits_type::to_char_type(byte));
    }
    return m_ahead[ahead];
}

void TextLineReader::Skip(size_t count) { m_ahead.erase(0, count); }

bool TextLineReader::Next(std::string& line)
{
    line.clear();
    // The end after the last line's CR, resolved now rather than when that
    // line was given, so that a line ended by a lone CR on a pipe kept open
    // is given at once: a LF is the rest of a CR LF end, and a CR and a LF
    // the rest of a CR CR LF end; a CR followed by anything else ends an
    // empty line.
    bool empty_line{false};
    if (m_after_cr) {
        m_after_cr = false;
        if (Peek(0) == '\n') {
            Skip(1);
        } else if (Peek(0) == '\r') {
            if (Peek(1) == '\n') {
                Skip(2);
            } else {
                Skip(1);
                m_after_cr = true;
                empty_line = true;
            }
        }
    }
    if (!empty_line) {
        if (!Peek(0)) return false;
        for (std::optional<char> byte{Peek(0)}; byte; byte = Peek(0)) {
            Skip(1);
            if (*byte == '\n') break;
            if (*byte == '\r') {
                m_after_cr = true;
                break;
            }
            line.push_back(*byte);
        }
    }
    // At the start of every line, as many as there are: texts joined from
    // files an editor marked (cat a b), or a file marked twice, are no part
    // of a name or a passphrase the user typed.
    while (line.starts_with(UTF8_BYTE_ORDER_MARK))
        line.erase(0, UTF8_BYTE_ORDER_MARK.size());
    ++m_line_number;
    return true;
}

std::vector<std::string> SplitTextLines(std::string_view text)
{
    std::istringstream stream{std::string{text}};
    TextLineReader reader{stream};
    std::vector<std::string> lines;
    for (std::string line; reader.Next(line);)
        lines.push_back(line);
    return lines;
}
