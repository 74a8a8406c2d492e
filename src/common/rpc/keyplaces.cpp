#include <common/rpc/keyplaces.h>

#include <common/keys/base58.h>
#include <common/keys/key.h>
#include <common/keys/key_ext.h>
#include <crypto/memory/cleanse.h>
#include <util/strings/ascii_forms.h>
#include <util/strings/utf8.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

//! A parameter that takes a key or a descriptor whole, by its position and
//! its name.
struct KeyParameter
{
    std::string_view m_method;
    int m_position;
    std::string_view m_name;
};

constexpr std::array KEY_PARAMETERS{
    KeyParameter{"addhdkey", 0, "hdkey"},
    KeyParameter{"deriveaddresses", 0, "descriptor"},
    KeyParameter{"descriptorprocesspsbt", 1, "descriptors"},
    KeyParameter{"generatetodescriptor", 1, "descriptor"},
    KeyParameter{"getdescriptoractivity", 1, "scanobjects"},
    KeyParameter{"getdescriptorinfo", 0, "descriptor"},
    KeyParameter{"scanblocks", 1, "scanobjects"},
    KeyParameter{"scantxoutset", 1, "scanobjects"},
    KeyParameter{"signmessagewithprivkey", 0, "privkey"},
    KeyParameter{"signrawtransactionwithkey", 1, "privkeys"},
    KeyParameter{"utxoupdatepsbt", 1, "descriptors"},
};

//! A member of a JSON parameter that holds a descriptor, wherever it stands
//! in the method's values.
struct KeyMember
{
    std::string_view m_method;
    std::string_view m_member;
};

constexpr std::array KEY_MEMBERS{
    KeyMember{"importdescriptors", "desc"},
    KeyMember{"fundrawtransaction", "descriptors"},
    KeyMember{"walletcreatefundedpsbt", "descriptors"},
    KeyMember{"send", "descriptors"},
    KeyMember{"sendall", "descriptors"},
};

//! Decoded bytes, wiped when they go: a window may be a key.
struct WipedBytes
{
    std::vector<unsigned char> m_bytes;
    ~WipedBytes() { SecureWipe(m_bytes.data(), m_bytes.size()); }
};

bool IsBase58Character(char c) { return BASE58_ALPHABET.find(c) != std::string_view::npos; }

//! The sizes of the payloads (the bytes before the four of the checksum) of
//! a private key's Base58Check text, whatever network or program made it: a
//! WIF key is one version byte and the 32 bytes of the secret (and 0x01 for
//! a compressed key); an extended private key is four version bytes, the
//! depth, the parent's fingerprint, the child number, the chain code, 0x00
//! and the secret. No other Base58Check text of the node's has these sizes
//! (an address's payload is 21 bytes; an extended public key's 78 bytes
//! hold 0x02 or 0x03 where a private one holds 0x00).
constexpr size_t WIF_PAYLOAD{1 + 32}, WIF_COMPRESSED_PAYLOAD{1 + 32 + 1};
constexpr size_t EXTENDED_PAYLOAD{4 + VIP32_EXTKEY_SIZE};
//! Where the extended key's 0x00 before the secret stands, and the secret.
constexpr size_t EXTENDED_KEY_MARK{4 + 1 + 4 + 4 + 32};
constexpr std::array KEY_PAYLOADS{WIF_PAYLOAD, WIF_COMPRESSED_PAYLOAD, EXTENDED_PAYLOAD};
constexpr size_t CHECKSUM_SIZE{4};

//! Whether the 32 bytes at `at` of `payload` are a secret a key may have.
bool IsSecretAt(const std::vector<unsigned char>& payload, size_t at)
{
    CKey key;
    key.Set(std::span{payload}.subspan(at, 32), true);
    return key.IsValid();
}

//! Whether the decoded payload is a private key's by its structure, whatever
//! its version bytes say (a wallet's "zprv" or "vprv", another program's).
bool IsPrivateKeyPayload(const std::vector<unsigned char>& payload)
{
    if (payload.size() == WIF_PAYLOAD || (payload.size() == WIF_COMPRESSED_PAYLOAD && payload.back() == 0x01))
        return IsSecretAt(payload, 1);
    if (payload.size() == EXTENDED_PAYLOAD && payload[EXTENDED_KEY_MARK] == 0x00)
        return IsSecretAt(payload, EXTENDED_KEY_MARK + 1);
    return false;
}

//! Whether the Base58 text `window` is Base58Check of a private key's payload.
bool IsPrivateKeyText(std::string_view window)
{
    WipedBytes payload;
    return Base58CheckDecode(std::string{window}, payload.m_bytes, static_cast<int>(EXTENDED_PAYLOAD)) &&
           IsPrivateKeyPayload(payload.m_bytes);
}

//! log2(58): the bits of one Base58 digit.
const double BITS_PER_DIGIT{std::log2(58.0)};

//! The base-2 logarithm of the number the Base58 digits `digits` (the first
//! not '1') stand for, from their first few (enough for a double).
double Log2OfDigits(std::string_view digits)
{
    double leading{0};
    const size_t used{std::min<size_t>(digits.size(), 8)};
    for (size_t i{0}; i < used; ++i)
        leading = leading * 58 + static_cast<double>(BASE58_ALPHABET.find(digits[i]));
    return std::log2(leading) + static_cast<double>(digits.size() - used) * BITS_PER_DIGIT;
}

//! Whether a run of Base58 characters holds a key anywhere in it: a key
//! run into words on either side or both ("my<key>x", "savings<key>2027")
//! has no other mark. A window is decoded only where its text can be
//! Base58Check of a key's payload (of `KEY_PAYLOADS`, plus the checksum):
//! its leading '1's are that many leading zero bytes, and the number of the
//! digits after them must have exactly the remaining bytes, which bounds
//! their count to one or two lengths and their first digits. Every start
//! and every such length is looked at; a window's text decoded once is not
//! decoded again (a run of one repeated character has one window text per
//! length), so a long word costs about as much as its distinct windows.
bool RunHoldsPrivateKey(std::string_view run)
{
    std::unordered_set<std::string_view> decoded;
    size_t ones{0}; // the '1's from `at` on
    for (size_t at{0}; at < run.size(); ++at) {
        if (ones == 0) {
            while (at + ones < run.size() && run[at + ones] == '1')
                ++ones;
        } else {
            --ones;
        }
        for (const size_t payload : KEY_PAYLOADS) {
            const size_t total{payload + CHECKSUM_SIZE};
            if (ones >= total) continue;
            // The number after the zero bytes has `bytes` bytes, the first
            // not zero: 256^(bytes - 1) <= n < 256^bytes.
            const double low_bits{8.0 * static_cast<double>(total - ones - 1)};
            const double high_bits{8.0 * static_cast<double>(total - ones)};
            const size_t shortest{static_cast<size_t>(low_bits / BITS_PER_DIGIT) + 1};
            const size_t longest{static_cast<size_t>(high_bits / BITS_PER_DIGIT) + 1};
            for (size_t digits{shortest}; digits <= longest; ++digits) {
                if (at + ones + digits > run.size()) break;
                const std::string_view window{run.substr(at, ones + digits)};
                // A margin for the rounding of the first digits: the
                // decode decides.
                const double bits{Log2OfDigits(window.substr(ones))};
                if (bits < low_bits - 0.01 || bits >= high_bits + 0.01) continue;
                if (!decoded.insert(window).second) continue;
                if (IsPrivateKeyText(window)) return true;
            }
        }
    }
    return false;
}

//! HoldsPrivateKey for one reading of the text.
bool ReadingHoldsPrivateKey(std::string_view text)
{
    size_t at{0};
    while (at < text.size()) {
        const auto begin{std::find_if(text.begin() + at, text.end(), IsBase58Character)};
        const auto end{std::find_if_not(begin, text.end(), IsBase58Character)};
        if (RunHoldsPrivateKey(text.substr(begin - text.begin(), end - begin))) return true;
        at = end - text.begin();
    }
    return false;
}

//! The UTF-8 of the code point `value` an escape names; nothing for one
//! that names none.
std::string Utf8OfValue(unsigned long value)
{
    return value <= 0x10FFFF ? Utf8FromCodePoint(static_cast<char32_t>(value)) : std::string{};
}

//! The value of the `digits` hexadecimal (or, without `hex`, decimal)
//! digits at `at`, when they are all such digits and some.
std::optional<unsigned long> NumberAt(std::string_view text, size_t at, size_t digits, bool hex)
{
    if (digits == 0 || at + digits > text.size() || digits > 8) return std::nullopt;
    unsigned long value{0};
    for (size_t i{at}; i < at + digits; ++i) {
        const unsigned char c{static_cast<unsigned char>(text[i])};
        if (!(hex ? std::isxdigit(c) : std::isdigit(c))) return std::nullopt;
        value = value * (hex ? 16 : 10) +
                static_cast<unsigned long>(std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10);
    }
    return value;
}

//! The longest markup a reading takes out as one: a tag (`<wbr>`, `<br/>`,
//! `<span class="k">`) or a character reference. Bounded, so that a text of
//! many "<" or "&" without an end costs no more than its length times this.
constexpr size_t LONGEST_MARKUP{64};

//! The reading the key check judges: the text's ASCII forms (AsciiForms, or
//! without `tags_as_ascii` AsciiFormsWithoutTags) with everything but ASCII
//! letters and digits left out.
std::string JoinedReading(std::string_view text, bool tags_as_ascii = true)
{
    std::string joined{tags_as_ascii ? AsciiForms(text) : AsciiFormsWithoutTags(text)};
    std::erase_if(joined, [](char c) {
        const unsigned char byte{static_cast<unsigned char>(c)};
        return byte >= 0x80 || std::isalnum(byte) == 0;
    });
    return joined;
}

bool IsKeyMember(std::string_view method, std::string_view member)
{
    return std::any_of(KEY_MEMBERS.begin(), KEY_MEMBERS.end(), [&](const KeyMember& place) {
        return place.m_method == method && place.m_member == member;
    });
}

//! Whether the text may hold a tag character (U+E0000..U+E0FFF begin with
//! these two bytes): only then does the reading without tags differ.
bool MayHoldTags(std::string_view text) { return text.find("\xF3\xA0") != std::string_view::npos; }

} // namespace

std::string WithoutMarkup(std::string_view text)
{
    std::string plain;
    plain.reserve(text.size());
    size_t at{0};
    while (at < text.size()) {
        const char c{text[at]};
        if (c == '\\' && at + 1 < text.size()) {
            if (text[at + 1] == 'u' || text[at + 1] == 'x') {
                const size_t digits{text[at + 1] == 'u' ? 4U : 2U};
                if (const auto value{NumberAt(text, at + 2, digits, true)}) {
                    plain += Utf8OfValue(*value);
                    at += 2 + digits;
                    continue;
                }
            }
            // "\n", "\t", "\r", "\/" and the like: a separator, no letter.
            plain += ' ';
            at += 2;
            continue;
        }
        if (c == '%') {
            if (const auto value{NumberAt(text, at + 1, 2, true)}) {
                plain += static_cast<char>(*value);
                at += 3;
                continue;
            }
        }
        if (c == '<' || c == '&') {
            const size_t end{text.substr(at, LONGEST_MARKUP).find(c == '<' ? '>' : ';')};
            if (end != std::string_view::npos && end > 1) {
                const std::string_view inner{text.substr(at + 1, end - 1)};
                if (c == '&' && inner.starts_with('#')) {
                    const bool hex{inner.size() > 1 && (inner[1] == 'x' || inner[1] == 'X')};
                    const size_t skip{hex ? 2U : 1U};
                    if (const auto value{NumberAt(inner, skip, inner.size() - skip, hex)})
                        plain += Utf8OfValue(*value);
                } else if (c == '&' && inner == "nbsp") {
                    plain += ' ';
                }
                // A tag or any other reference stands for no letter.
                at += end + 1;
                continue;
            }
        }
        plain += c;
        ++at;
    }
    return plain;
}

bool HoldsPrivateKey(std::string_view text)
{
    // A key parted by anything that is no ASCII letter or digit (a blank, a
    // line end, a mark, a control, a character no table knows: a pasted key
    // broken over lines, or by what a page or a document put in it) reads as
    // the key once those are gone; AsciiForms first writes the forms that
    // stand for ASCII letters and digits as those. One reading does: each
    // run of Base58 characters of the text as typed, and of its ASCII forms,
    // stands whole in it (only what parts runs is left out).
    if (ReadingHoldsPrivateKey(JoinedReading(text))) return true;
    // Once more with the escapes and markup written as what they stand for:
    // a key copied from a JSON dump, a page or a link ("<key>\u200b<key>",
    // "&shy;", "<wbr>", "%20") reads as the key to a person.
    const std::string plain{WithoutMarkup(text)};
    if (plain != text && ReadingHoldsPrivateKey(JoinedReading(plain))) return true;
    // The tags are read as the ASCII they name (a key written in tags is
    // the key to a program that decodes them); tags put between a key's
    // visible characters are unseen, and the key reads whole without them.
    if (!MayHoldTags(plain) && !MayHoldTags(text)) return false;
    return ReadingHoldsPrivateKey(JoinedReading(text, /*tags_as_ascii=*/false)) ||
           (plain != text && ReadingHoldsPrivateKey(JoinedReading(plain, /*tags_as_ascii=*/false)));
}

bool IsPrivateKeyPlace(std::string_view method, int position, std::string_view name)
{
    return std::any_of(KEY_PARAMETERS.begin(), KEY_PARAMETERS.end(), [&](const KeyParameter& place) {
        return place.m_method == method &&
               ((position >= 0 && place.m_position == position) || (!name.empty() && place.m_name == name));
    });
}

bool HoldsPrivateKeyOutOfPlace(std::string_view method, const UniValue& value)
{
    if (value.is_string()) return HoldsPrivateKey(value.get_str());
    if (!value.is_object() && !value.is_array()) return false;
    const auto values{value.element_values()};
    for (size_t i{0}; i < values.size(); ++i) {
        if (value.is_object()) {
            const std::string& member{value.member_names()[i]};
            if (HoldsPrivateKey(member)) return true;
            if (IsKeyMember(method, member)) continue;
        }
        if (HoldsPrivateKeyOutOfPlace(method, values[i])) return true;
    }
    return false;
}
