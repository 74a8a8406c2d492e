/*
 * Parses header lines pulled from a line reader into an ordered list of name and value pairs, and
 * searches, edits and formats that list. Reading is resumable: the byte count carries over between
 * calls, so a block that arrives in pieces is still held to one size limit.
 */
#include <node/http/headers.h>

#include <util/strings/strencodings.h>
#include <util/strings/string.h>

#include <algorithm>
#include <stdexcept>

namespace {

/** One header line (not the empty one) split into name and trimmed value. */
HTTPHeaders::Pair ParseHeaderLine(std::string_view line)
{
    // The explicit length 3 is needed: built from a plain C string, the view would end at the
    // leading NUL and find nothing.
    if (line.find_first_of(std::string_view{"\0\n\r", 3}) != std::string_view::npos) {
        throw std::runtime_error("Header contains invalid character");
    }
    // Only the first colon splits the line: "Host: a:80" gives "Host" and "a:80".
    const size_t colon{line.find(':')};
    if (colon == std::string_view::npos) throw std::runtime_error("HTTP header missing colon (:)");
    const std::string_view name{line.substr(0, colon)};
    // Also refuses obsolete continuation lines, which begin with whitespace.
    if (name.find_first_of(WHITESPACE_CHARS) != std::string_view::npos) {
        throw std::runtime_error("Invalid header field-name contains whitespace");
    }
    if (name.empty()) throw std::runtime_error("Empty HTTP header name");
    return {std::string{name}, std::string{TrimView(line.substr(colon + 1))}};
}

} // namespace

bool HTTPHeaders::Read(LineReader& reader, bool store)
{
    const size_t start{reader.BytesConsumed()};
    while (true) {
        const std::optional<std::string_view> line{reader.NextLine()};
        // Counts from the start of this call and so covers every line read in it. m_bytes_read is
        // therefore raised only on return; raising it per line would count earlier lines again.
        const size_t consumed{reader.BytesConsumed() - start};
        if (!line) {
            m_bytes_read += consumed;
            return false;
        }
        // Checked before the line is parsed or stored, the closing empty line included. A total of
        // exactly MAX_HTTP_HEADERS_SIZE passes.
        if (m_bytes_read + consumed > MAX_HTTP_HEADERS_SIZE)
            throw std::runtime_error("HTTP headers exceed size limit");
        if (line->empty()) {
            m_bytes_read += consumed;
            return true;
        }
        Pair pair{ParseHeaderLine(*line)};
        if (store) m_pairs.push_back(std::move(pair));
    }
}

std::optional<std::string> HTTPHeaders::Find(std::string_view name) const
{
    for (const auto& [key, value] : m_pairs) {
        if (EqualsIgnoreCaseAscii(key, name)) return value;
    }
    return std::nullopt;
}

std::vector<std::string_view> HTTPHeaders::FindAll(std::string_view name) const
{
    std::vector<std::string_view> values;
    // Bound by reference, so the views point into m_pairs and not into copies that end with the
    // loop.
    for (const auto& [key, value] : m_pairs) {
        if (EqualsIgnoreCaseAscii(key, name)) values.emplace_back(value);
    }
    return values;
}

void HTTPHeaders::Remove(std::string_view name)
{
    std::erase_if(m_pairs, [&](const Pair& pair) { return EqualsIgnoreCaseAscii(pair.first, name); });
}

void HTTPHeaders::Write(std::string name, std::string value)
{
    m_pairs.emplace_back(std::move(name), std::move(value));
}

std::string HTTPHeaders::Stringify() const
{
    std::string out;
    for (const auto& [key, value] : m_pairs) {
        out.append(key).append(": ").append(value).append("\r\n");
    }
    out.append("\r\n");
    return out;
}
