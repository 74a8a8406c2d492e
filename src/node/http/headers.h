// The header list of an HTTP request or reply, and the reading of a header
// block from received bytes.
#ifndef ZARNOCK_NODE_HTTP_HEADERS_H
#define ZARNOCK_NODE_HTTP_HEADERS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class LineReader;

/** The longest line (request line, header, chunk size, trailer) read. */
inline constexpr size_t MAX_HTTP_LINE_LENGTH{8192};
/** Header and trailer bytes of one request, line ends included. */
inline constexpr uint64_t MAX_HTTP_HEADERS_SIZE{8192};

/** Headers in the order received or written. Names keep their spelling and
 *  may repeat; lookups compare names ASCII case-insensitively. */
class HTTPHeaders
{
public:
    using Pair = std::pair<std::string, std::string>;

    /** Reads header lines until the empty line that ends the block: true
     *  once it is read, false when the buffered bytes end first (the lines
     *  read so far are kept and counted; the next call goes on). With
     *  `store` off the pairs are checked and dropped (trailers). Throws
     *  std::runtime_error on a malformed line or when the lines of this list
     *  pass MAX_HTTP_HEADERS_SIZE bytes. */
    bool Read(LineReader& reader, bool store);

    /** The value of the first pair with this name. */
    std::optional<std::string> Find(std::string_view name) const;
    /** The values of every pair with this name, in order; views into the
     *  list, valid until it changes. */
    std::vector<std::string_view> FindAll(std::string_view name) const;
    /** Removes every pair with this name; the others keep their order. */
    void Remove(std::string_view name);
    /** Appends a pair. */
    void Write(std::string name, std::string value);
    /** "name: value\r\n" for every pair, then "\r\n". */
    std::string Stringify() const;

    const std::vector<Pair>& Pairs() const { return m_pairs; }
    /** Header-line bytes read into this list over all calls of Read. */
    uint64_t BytesRead() const { return m_bytes_read; }

private:
    std::vector<Pair> m_pairs;
    uint64_t m_bytes_read{0};
};

#endif // ZARNOCK_NODE_HTTP_HEADERS_H
