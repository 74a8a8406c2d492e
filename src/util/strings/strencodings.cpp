/*
 * Converts between text and bytes or numbers, mostly by lookup tables built at compile time and by
 * std::from_chars. Base32 passes through one bit regrouper in both directions, while Base64 works
 * on whole groups; its one-shot encoder and its block writer share the same routine, so their
 * texts agree. The strict integer parser also reads the ports of the host splitter, and the scaled
 * decimal parser collects a mantissa and an exponent before it multiplies. Decoders refuse a text
 * as soon as a character or the leftover bits do not fit.
 */
#include <util/strings/strencodings.h>

#include <crypto/bytes/hex_base.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <charconv>
#include <limits>
#include <system_error>

namespace {

bool IsWhitespace(char c) { return WHITESPACE_CHARS.find(c) != std::string_view::npos; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A character's position is its value, so the order of both alphabets is the encoding itself.
constexpr std::string_view BASE64_ALPHABET{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"};
constexpr std::string_view BASE32_ALPHABET{"abcdefghijklmnopqrstuvwxyz234567"};

// Inverts an alphabet: indexed by byte, the table gives the position of the character, or -1
// outside the alphabet. With fold_case a lower-case letter's value is stored for its upper-case
// form too, so in Base32 both 'b' and 'B' give 1.
constexpr std::array<int8_t, 256> MakeDecodeTable(std::string_view alphabet, bool fold_case)
{
    std::array<int8_t, 256> table{};
    // Zero is a real value (the first character of the alphabet), so absence needs a negative
    // mark. Decoders rely on the sign to test several values with one OR.
    for (auto& entry : table) entry = -1;
    for (size_t i = 0; i < alphabet.size(); ++i) {
        const auto c = static_cast<unsigned char>(alphabet[i]);
        table[c] = static_cast<int8_t>(i);
        if (fold_case && c >= 'a' && c <= 'z') table[c - 'a' + 'A'] = static_cast<int8_t>(i);
    }
    return table;
}

// Base64 gives 'A' and 'a' different values (0 and 26), so folding would overwrite one with the
// other. The Base32 alphabet has letters of one case and can fold.
constexpr std::array<int8_t, 256> BASE64_DECODE{MakeDecodeTable(BASE64_ALPHABET, false)};
constexpr std::array<int8_t, 256> BASE32_DECODE{MakeDecodeTable(BASE32_ALPHABET, true)};

//! Regroups a stream of FROM-bit values into TO-bit values, most significant
//! bit first. The accumulator never holds more than FROM + TO - 1 bits.
template <int FROM, int TO>
class BitRegrouper
{
public:
    // Appends FROM bits and calls `out` for each complete group of TO bits. With FROM 8 and TO 5,
    // pushing 0xff emits 31 and keeps three bits; Flush then emits 0b11100, which is 28, so the
    // Base32 text is "74".
    template <typename Out>
    void Push(uint32_t value, Out&& out)
    {
        // At most TO - 1 bits are pending before a push, so FROM + TO - 1 bits hold everything
        // still needed; the mask drops older bits.
        m_acc = ((m_acc << FROM) | value) & ((uint32_t{1} << (FROM + TO - 1)) - 1);
        m_bits += FROM;
        while (m_bits >= TO) {
            m_bits -= TO;
            // Bits already emitted may still sit above the pending ones, hence the mask to TO
            // bits.
            out((m_acc >> m_bits) & ((uint32_t{1} << TO) - 1));
        }
    }
    //! Emits the pending bits shifted up to a whole group, if any are left.
    template <typename Out>
    void Flush(Out&& out)
    {
        if (m_bits > 0) out((m_acc << (TO - m_bits)) & ((uint32_t{1} << TO) - 1));
        m_bits = 0;
    }
    int PendingBits() const { return m_bits; }
    // Looks at the pending bits alone, since m_acc can still hold emitted ones above them; true
    // when nothing is pending.
    bool PendingBitsZero() const { return (m_acc & ((uint32_t{1} << m_bits) - 1)) == 0; }

private:
    uint32_t m_acc{0};
    int m_bits{0};
};

// Decodes text whose padding the caller has already stripped; an "=" still present has no table
// entry and fails like any other foreign character.
template <int BITS>
std::optional<std::vector<unsigned char>> DecodeGroups(std::string_view str, const std::array<int8_t, 256>& table)
{
    std::vector<unsigned char> ret;
    ret.reserve(str.size() * BITS / 8);
    BitRegrouper<BITS, 8> regroup;
    for (const char c : str) {
        // Plain char may be signed; without the cast a byte above 127 could become a negative
        // index.
        const int8_t value{table[static_cast<unsigned char>(c)]};
        if (value < 0) return std::nullopt;
        regroup.Push(static_cast<uint32_t>(value), [&](uint32_t byte) { ret.push_back(static_cast<unsigned char>(byte)); });
    }
    // BITS or more leftover bits mean the last character added nothing to any byte: three Base32
    // characters carry 15 bits, one byte and 7 over. Non-zero leftovers are refused so that two
    // texts cannot decode to the same bytes.
    if (regroup.PendingBits() >= BITS || !regroup.PendingBitsZero()) return std::nullopt;
    return ret;
}

// Emits the characters without padding. `alphabet` must have 2^BITS entries, as the group value
// indexes it directly; `reserve` affects capacity only.
template <int BITS>
std::string EncodeGroups(std::span<const unsigned char> input, std::string_view alphabet, size_t reserve)
{
    std::string str;
    str.reserve(reserve);
    BitRegrouper<8, BITS> regroup;
    const auto emit = [&](uint32_t v) { str += alphabet[v]; };
    for (const unsigned char byte : input) regroup.Push(byte, emit);
    regroup.Flush(emit);
    return str;
}

} // namespace

// Stricter than ParseHexOptional, which also takes whitespace and the empty text.
bool IsHexString(std::string_view str)
{
    for (const char c : str) {
        if (HexCharValue(c) < 0) return false;
    }
    return !str.empty() && str.size() % 2 == 0;
}

std::optional<std::vector<unsigned char>> ParseHexOptional(std::string_view str)
{
    // An upper bound, since two characters give at most one byte; whitespace makes the result
    // shorter, and the resize at the end trims it.
    std::vector<unsigned char> bytes(str.size() / 2);
    unsigned char* out{bytes.data()};
    const size_t size{str.size()};
    for (size_t i = 0; i < size;) {
        // A pair of digits comes first: hex without whitespace (the
        // transactions and scripts of requests) never reaches the
        // whitespace test.
        if (i + 1 < size) {
            const int8_t high{HexCharValue(str[i])};
            const int8_t low{HexCharValue(str[i + 1])};
            // The OR is negative if either value is, so one comparison checks both digits.
            if ((high | low) >= 0) {
                *out++ = static_cast<unsigned char>((high << 4) | low);
                i += 2;
                continue;
            }
        }
        // Reached when no pair starts here. "12 34" skips the space and goes on, while "1 2" fails
        // at '1', as does a single digit left at the end.
        if (!IsWhitespace(str[i])) return std::nullopt;
        ++i;
    }
    bytes.resize(static_cast<size_t>(out - bytes.data()));
    return bytes;
}

// An empty result stands for bad input as well as for text without digits; callers that must tell
// them apart need ParseHexOptional.
std::vector<unsigned char> HexToBytes(std::string_view str) { return ParseHexOptional(str).value_or(std::vector<unsigned char>{}); }

// Base64 moves whole groups of three bytes and four characters at a time:
// PSBTs travel as Base64 and run to megabytes.
namespace {
//! The two characters of every 12-bit value: a group of three bytes is two
//! lookups and two 2-byte stores instead of four lookups and four stores.
constexpr std::array<std::array<char, 2>, 4096> MakeBase64PairTable()
{
    // The upper six bits of the index pick the first character and the lower six the second: 0x4d6
    // is 19 and 22, giving "TW".
    std::array<std::array<char, 2>, 4096> table{};
    for (size_t i = 0; i < table.size(); ++i)
        table[i] = {BASE64_ALPHABET[i >> 6], BASE64_ALPHABET[i & 63]};
    return table;
}
constexpr std::array<std::array<char, 2>, 4096> BASE64_PAIRS{MakeBase64PairTable()};

//! Writes the (size + 2) / 3 * 4 characters of the input's text, padding
//! included, at `out`.
void EncodeBase64Into(std::span<const unsigned char> input, char* out)
{
    const unsigned char* in{input.data()};
    // Splits 24 bits into two 12-bit lookups and moves `out` on by four: the bytes of "Man",
    // 0x4d616e, give 0x4d6 and 0x16e, hence "TW" and "Fu".
    const auto put_group{[&](uint32_t group) {
        std::memcpy(out, BASE64_PAIRS[group >> 12].data(), 2);
        std::memcpy(out + 2, BASE64_PAIRS[group & 0xfff].data(), 2);
        out += 4;
    }};
    size_t left{input.size()};
    // Twelve bytes a step: four independent groups keep the loads and
    // lookups of one step from waiting on each other.
    for (; left >= 12; left -= 12, in += 12) {
        for (int g = 0; g < 4; ++g)
            put_group(uint32_t{in[3 * g]} << 16 | uint32_t{in[3 * g + 1]} << 8 | in[3 * g + 2]);
    }
    for (; left >= 3; left -= 3, in += 3)
        put_group(uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8 | in[2]);
    // Eight bits are widened with four zero bits to one 12-bit lookup: 0x4d becomes 0x4d0, and the
    // text is "TQ==".
    if (left == 1) {
        std::memcpy(out, BASE64_PAIRS[uint32_t{in[0]} << 4].data(), 2);
        out[2] = '=';
        out[3] = '=';
    }
    // Sixteen bits fill two characters and four bits of a third, whose low two bits stay zero:
    // 0x4d 0x61 gives "TWE=".
    if (left == 2) {
        const uint32_t group{uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8};
        std::memcpy(out, BASE64_PAIRS[group >> 12].data(), 2);
        out[2] = BASE64_ALPHABET[(group >> 6) & 63];
        out[3] = '=';
    }
}
} // namespace

std::string Base64Encode(std::span<const unsigned char> input)
{
    std::string str((input.size() + 2) / 3 * 4, '=');
    EncodeBase64Into(input, str.data());
    return str;
}

// Copies up to the free space and encodes whenever the block is full, so m_count is below the
// block size again on return. write() depends on that when it compares sizes, and sends an exact
// fit here so that the block is emptied at once.
void Base64Writer::WriteFilling(std::span<const std::byte> bytes)
{
    while (!bytes.empty()) {
        const size_t taken{std::min(bytes.size(), m_held.size() - m_count)};
        std::memcpy(m_held.data() + m_count, bytes.data(), taken);
        m_count += taken;
        bytes = bytes.subspan(taken);
        if (m_count == m_held.size()) Encode();
    }
}

// The remainder may not be a multiple of three, so this is where "=" can appear; later writes
// would put text behind the padding. With nothing held it appends nothing.
void Base64Writer::Finish() { Encode(); }

void Base64Writer::Encode()
{
    const size_t at{m_out.size()};
    // The resize may move the string's storage, so the target pointer is taken after it.
    m_out.resize(at + (m_count + 2) / 3 * 4);
    EncodeBase64Into(std::span{m_held.data(), m_count}, m_out.data() + at);
    m_count = 0;
}

std::optional<std::vector<unsigned char>> Base64Decode(std::string_view str)
{
    if (str.size() % 4 != 0) return std::nullopt;
    // At most two "=" are taken off; a third stays in the text and fails the table lookup.
    if (str.ends_with('=')) str.remove_suffix(1);
    if (str.ends_with('=')) str.remove_suffix(1);
    // A last group of one character leaves six bits, never a byte.
    const size_t tail{str.size() % 4};
    if (tail == 1) return std::nullopt;
    // Four characters give three bytes; a tail of two gives one more byte and a tail of three
    // gives two.
    std::vector<unsigned char> ret(str.size() / 4 * 3 + (tail == 0 ? 0 : tail - 1));
    unsigned char* out{ret.data()};
    const auto value{[](char c) { return BASE64_DECODE[static_cast<unsigned char>(c)]; }};
    size_t i{0};
    for (; i + 4 <= str.size(); i += 4) {
        const int8_t a{value(str[i])}, b{value(str[i + 1])}, c{value(str[i + 2])}, d{value(str[i + 3])};
        if ((a | b | c | d) < 0) return std::nullopt;
        const uint32_t group{uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d)};
        *out++ = static_cast<unsigned char>(group >> 16);
        *out++ = static_cast<unsigned char>(group >> 8);
        *out++ = static_cast<unsigned char>(group);
    }
    if (tail == 0) return ret;
    // Two or three characters: one or two bytes, and the bits left over
    // past them must be zero.
    const int8_t a{value(str[i])}, b{value(str[i + 1])}, c{tail == 3 ? value(str[i + 2]) : int8_t{0}};
    if ((a | b | c) < 0) return std::nullopt;
    const uint32_t group{uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6};
    // Two characters fill the top 12 of 24 bits and one byte uses 8, so the low 16 must be zero;
    // with three characters it is the low 8. "TQ==" gives 0x4d0000 and passes, "TR==" gives
    // 0x4d1000 and fails.
    if ((group & (tail == 2 ? 0xffffU : 0xffU)) != 0) return std::nullopt;
    *out++ = static_cast<unsigned char>(group >> 16);
    if (tail == 3) *out = static_cast<unsigned char>(group >> 8);
    return ret;
}

std::string Base32Encode(std::span<const unsigned char> input, bool pad)
{
    // Five bytes are 40 bits, exactly eight characters; the reserve rounds up to whole groups so
    // that padding needs no further allocation.
    std::string str{EncodeGroups<5>(input, BASE32_ALPHABET, (input.size() + 4) / 5 * 8)};
    if (pad) {
        while (str.size() % 8 != 0) str += '=';
    }
    return str;
}

std::string Base32Encode(std::string_view str, bool pad)
{
    return Base32Encode(std::span{reinterpret_cast<const unsigned char*>(str.data()), str.size()}, pad);
}

std::optional<std::vector<unsigned char>> Base32Decode(std::string_view str)
{
    // Text encoded with `pad` false is refused here unless its length happens to be a multiple of
    // 8.
    if (str.size() % 8 != 0) return std::nullopt;
    // Four fixed steps strip the RFC 4648 paddings of 1, 3, 4 and 6 "=";
    // a padding of 2, 5 or 7 leaves either too many bits or an "=" behind.
    if (str.ends_with('=')) str.remove_suffix(1);
    if (str.ends_with("==")) str.remove_suffix(2);
    if (str.ends_with('=')) str.remove_suffix(1);
    if (str.ends_with("==")) str.remove_suffix(2);
    return DecodeGroups<5>(str, BASE32_DECODE);
}

// std::from_chars skips no whitespace and takes no "+", and it takes "-" for signed types only.
// Comparing ptr with the end refuses trailing text such as "12x"; "256" as uint8_t fails through
// ec.
template <typename T>
std::optional<T> ParseIntegerExact(std::string_view str, int base)
{
    T result{};
    const char* const end{str.data() + str.size()};
    const auto [ptr, ec] = std::from_chars(str.data(), end, result, base);
    if (ec != std::errc{} || ptr != end) return std::nullopt;
    return result;
}

// The template body is in this source file, so a type used elsewhere links only if it is
// instantiated here.
template std::optional<uint8_t> ParseIntegerExact<uint8_t>(std::string_view, int);
template std::optional<uint16_t> ParseIntegerExact<uint16_t>(std::string_view, int);
template std::optional<int32_t> ParseIntegerExact<int32_t>(std::string_view, int);
template std::optional<uint32_t> ParseIntegerExact<uint32_t>(std::string_view, int);
template std::optional<int64_t> ParseIntegerExact<int64_t>(std::string_view, int);
template std::optional<uint64_t> ParseIntegerExact<uint64_t>(std::string_view, int);

template <typename T>
T ParseDecimalSaturating(std::string_view str)
{
    str = TrimView(str);
    if (str.empty()) return 0;
    if (str.front() == '+') {
        // Once the "+" is gone, from_chars would accept the "-" of "+-5" and return -5; this makes
        // it 0.
        if (str.size() > 1 && str[1] == '-') return 0;
        str.remove_prefix(1);
    }
    T result{};
    const auto [ptr, ec] = std::from_chars(str.data(), str.data() + str.size(), result, 10);
    // from_chars leaves `result` unchanged when out of range, so the limit is chosen by the sign:
    // as int8_t, "300" gives 127 and "-300" gives -128. For unsigned types a "-" is no number at
    // all and ends as 0 below.
    if (ec == std::errc::result_out_of_range) {
        return str.front() == '-' ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    }
    if (ec != std::errc{}) return 0;
    return result;
}

template int8_t ParseDecimalSaturating<int8_t>(std::string_view);
template uint8_t ParseDecimalSaturating<uint8_t>(std::string_view);
template int16_t ParseDecimalSaturating<int16_t>(std::string_view);
template uint16_t ParseDecimalSaturating<uint16_t>(std::string_view);
template int32_t ParseDecimalSaturating<int32_t>(std::string_view);
template uint32_t ParseDecimalSaturating<uint32_t>(std::string_view);
template int64_t ParseDecimalSaturating<int64_t>(std::string_view);
template uint64_t ParseDecimalSaturating<uint64_t>(std::string_view);

namespace {

//! Mantissas and exponents may only be multiplied by ten up to this value.
constexpr int64_t UPPER_BOUND{99'999'999'999'999'999LL};
//! The largest magnitude a scaled decimal can have.
constexpr int64_t WHOLE_BOUND{999'999'999'999'999'999LL};

//! One mantissa digit: zeros are only counted until a non-zero digit needs them.
bool ProcessMantissaDigit(char ch, int64_t& mantissa, int64_t& pending_zeros)
{
    // Trailing zeros must not use up the mantissa's range: "1.500" leaves mantissa 15 and two
    // pending zeros, which the caller adds back to the exponent.
    if (ch == '0') {
        ++pending_zeros;
        return true;
    }
    // One multiplication per pending zero and one for the digit itself: in "105" the 5 turns 1
    // into 100, then 105. Testing before multiplying keeps the mantissa within 18 digits, well
    // inside int64_t.
    for (int64_t i = 0; i <= pending_zeros; ++i) {
        if (mantissa > UPPER_BOUND) return false;
        mantissa *= 10;
    }
    mantissa += ch - '0';
    pending_zeros = 0;
    return true;
}

// No value for a digit, which lets the default multiplier apply; an unknown letter also gives none
// and then fails the number parse.
std::optional<uint64_t> SuffixMultiplier(char suffix)
{
    switch (suffix) {
    case 'k': return 1000ULL;
    case 'K': return 1ULL << 10;
    case 'm': return 1000'000ULL;
    case 'M': return 1ULL << 20;
    case 'g': return 1000'000'000ULL;
    case 'G': return 1ULL << 30;
    case 't': return 1000'000'000'000ULL;
    case 'T': return 1ULL << 40;
    default: return std::nullopt;
    }
}

} // namespace

// Worked example: "1.50" with decimals 8 gives mantissa 15, two fraction digits and one pending
// zero, so the final exponent is 8 - 2 + 1 = 7 and the amount 150000000. On failure `amount_out`
// is not written.
bool ParseScaledDecimal(std::string_view val, int decimals, int64_t* amount_out)
{
    int64_t mantissa{0};
    int64_t exponent{0};
    int64_t pending_zeros{0};
    int64_t fraction_digits{0};
    bool negative{false};
    size_t ptr{0};
    const size_t end{val.size()};

    if (ptr < end && val[ptr] == '-') {
        negative = true;
        ++ptr;
    }
    if (ptr >= end) return false;
    // A leading zero must stand alone: after it only a fraction or an exponent may follow, so "01"
    // fails at the end check.
    if (val[ptr] == '0') {
        ++ptr;
    } else if (val[ptr] >= '1' && val[ptr] <= '9') {
        while (ptr < end && IsDigit(val[ptr])) {
            if (!ProcessMantissaDigit(val[ptr], mantissa, pending_zeros)) return false;
            ++ptr;
        }
    } else {
        return false;
    }
    if (ptr < end && val[ptr] == '.') {
        ++ptr;
        if (ptr >= end || !IsDigit(val[ptr])) return false;
        while (ptr < end && IsDigit(val[ptr])) {
            if (!ProcessMantissaDigit(val[ptr], mantissa, pending_zeros)) return false;
            ++ptr;
            ++fraction_digits;
        }
    }
    if (ptr < end && (val[ptr] == 'e' || val[ptr] == 'E')) {
        ++ptr;
        bool exponent_negative{false};
        if (ptr < end && val[ptr] == '+') {
            ++ptr;
        } else if (ptr < end && val[ptr] == '-') {
            exponent_negative = true;
            ++ptr;
        }
        if (ptr >= end || !IsDigit(val[ptr])) return false;
        while (ptr < end && IsDigit(val[ptr])) {
            // Keeps the exponent below 10^18, so neither this step nor the sum for final_exponent
            // can overflow.
            if (exponent > UPPER_BOUND) return false;
            exponent = exponent * 10 + val[ptr] - '0';
            ++ptr;
        }
        if (exponent_negative) exponent = -exponent;
    }
    if (ptr != end) return false;

    const int64_t final_exponent{decimals + exponent - fraction_digits + pending_zeros};
    // Below zero the text is finer than one unit: with decimals 2, "0.001" is refused but "0.010"
    // passes, its last zero being pending. Above 17 even a mantissa of 1 would reach 10^18; zero
    // gets no exception, so "0e20" fails too.
    if (final_exponent < 0 || final_exponent > 17) return false;
    if (negative) mantissa = -mantissa;
    for (int64_t i = 0; i < final_exponent; ++i) {
        if (mantissa > UPPER_BOUND || mantissa < -UPPER_BOUND) return false;
        mantissa *= 10;
    }
    if (mantissa > WHOLE_BOUND || mantissa < -WHOLE_BOUND) return false;
    if (amount_out != nullptr) *amount_out = mantissa;
    return true;
}

std::optional<uint64_t> ParseByteSize(std::string_view str, uint64_t default_multiplier)
{
    if (str.empty()) return std::nullopt;
    uint64_t multiplier{default_multiplier};
    // A suffix replaces the default multiplier rather than adding to it: "10k" is 10000 and "10K"
    // is 10240 whatever the default.
    if (const auto suffix{SuffixMultiplier(str.back())}) {
        multiplier = *suffix;
        str.remove_suffix(1);
    }
    uint64_t number{0};
    const char* const end{str.data() + str.size()};
    const auto [ptr, ec] = std::from_chars(str.data(), end, number, 10);
    // The text is empty here when it was a bare suffix such as "k".
    if (str.empty() || ec != std::errc{} || ptr != end) return std::nullopt;
    // Dividing the maximum tests the product without overflowing: "16777215T" passes and
    // "16777216T", which is 2^64, does not. A zero default must be refused first, as it would be
    // the divisor.
    if (multiplier == 0 || number > std::numeric_limits<uint64_t>::max() / multiplier) return std::nullopt;
    return number * multiplier;
}

// Must stay above ALLOWED_CHAR_SETS, which is built from it: objects in one source file are
// initialised in the order of their definitions.
const std::string ALPHANUMERIC_CHARS{"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"};

// The order must match the values of AllowedCharsRule, which index this array.
const std::array<std::string, 4> ALLOWED_CHAR_SETS{
    ALPHANUMERIC_CHARS + " .,;-_/:?@()",
    ALPHANUMERIC_CHARS + " .,;-_?@",
    ALPHANUMERIC_CHARS + ".-_",
    ALPHANUMERIC_CHARS + "!*'();:@&=+$,/?#[]-_.~%",
};

std::string FilterAllowedChars(std::string_view str, AllowedCharsRule rule)
{
    const std::string& allowed{ALLOWED_CHAR_SETS.at(rule)};
    std::string out;
    for (const char c : str) {
        // Works byte by byte on ASCII sets, so a multi-byte UTF-8 character disappears entirely.
        if (allowed.find(c) != std::string::npos) out.push_back(c);
    }
    return out;
}

std::string ToLowerAscii(std::string_view str)
{
    std::string out;
    out.reserve(str.size());
    for (const char c : str) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return out;
}

std::string ToUpperAscii(std::string_view str)
{
    std::string out;
    out.reserve(str.size());
    for (const char c : str) out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    return out;
}

std::string CapitalizeFirst(std::string str)
{
    if (!str.empty() && str[0] >= 'a' && str[0] <= 'z') str[0] = static_cast<char>(str[0] - 32);
    return str;
}

bool EqualsIgnoreCaseAscii(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    // Folds letters only, so pairs such as '[' and '{', which also differ by 32, remain different.
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

// Worked example: "aaa bbb ccc" with width 7 and indent 2 breaks at the space at index 7, then has
// 5 columns left for "ccc", giving "aaa bbb", a newline and "  ccc".
std::string WrapParagraph(std::string_view in, size_t width, size_t indent)
{
    // `indented` is 0 or `indent`, so this keeps the unsigned subtraction for remaining_width from
    // wrapping round.
    assert(width >= indent);
    std::string out;
    size_t ptr{0};
    size_t indented{0};
    while (ptr < in.size()) {
        size_t line_end{in.find('\n', ptr)};
        if (line_end == std::string_view::npos) line_end = in.size();
        const size_t line_length{line_end - ptr};
        const size_t remaining_width{width - indented};
        if (line_length <= remaining_width) {
            // The extra character is the source's newline; substr stops at the end of the text
            // when there is none.
            out.append(in.substr(ptr, line_length + 1));
            ptr = line_end + 1;
            indented = 0;
            continue;
        }
        // The search includes the position just past the available width, since a space there
        // still lets a full line fit.
        size_t break_at{in.find_last_of(" \n", ptr + remaining_width)};
        // A hit before `ptr` belongs to text already written, so the word is longer than the line;
        // it is kept whole up to the next separator.
        if (break_at == std::string_view::npos || break_at < ptr) {
            break_at = in.find_first_of(" \n", ptr);
            if (break_at == std::string_view::npos) {
                out.append(in.substr(ptr));
                break;
            }
        }
        out.append(in.substr(ptr, break_at - ptr)).push_back('\n');
        // A newline of the source starts a fresh line without indentation; only breaks made at a
        // space are indented.
        if (in[break_at] == '\n') {
            indented = 0;
        } else if (indent > 0) {
            out.append(indent, ' ');
            indented = indent;
        }
        ptr = break_at + 1;
    }
    return out;
}

bool ParseHostPort(std::string_view in, uint16_t& port_out, std::string& host_out)
{
    bool valid{true};
    const size_t colon{in.rfind(':')};
    if (colon != std::string_view::npos) {
        const bool bracketed{in.front() == '[' && colon > 0 && in[colon - 1] == ']'};
        // Several colons without brackets are read as a bare IPv6 address, so "::1" is all host
        // and no port is looked for.
        const bool multi_colon{colon > 0 && in.find_last_of(':', colon - 1) != std::string_view::npos};
        if (colon == 0 || bracketed || !multi_colon) {
            // On failure `in` keeps its full length: "host:x" and "host:" come back whole as the
            // host with `port_out` untouched. "host:0" is split and stores 0, yet the result is
            // false.
            if (const auto port{ParseIntegerExact<uint16_t>(in.substr(colon + 1))}) {
                in = in.substr(0, colon);
                port_out = *port;
                valid = *port != 0;
            } else {
                valid = false;
            }
        }
    }
    // Brackets come off after the port has been cut, so "[::1]:80" and "[::1]" both give the host
    // "::1".
    if (in.size() >= 2 && in.front() == '[' && in.back() == ']') {
        host_out = in.substr(1, in.size() - 2);
    } else {
        host_out = in;
    }
    return valid;
}
