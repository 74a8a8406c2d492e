#include <common/script/key_text_mask.h>

#include <common/chainparams/chainparams.h>
#include <common/keys/base58.h>
#include <common/keys/key_ext.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

constexpr std::string_view BASE58_DIGITS{"123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"};
constexpr std::string_view PUNCTUATION{"()[]{},/#:<>;'*\""};
constexpr std::string_view HEX_DIGITS{"0123456789abcdefABCDEF"};
constexpr size_t CHECKSUM_SIZE{4};

/** How every Base58Check text of one payload shape begins: the characters
 *  all of them share, then the range (inclusive, in digit order) of the
 *  character after those. */
struct TextStart
{
    std::string common;
    size_t low{0};
    size_t high{BASE58_DIGITS.size() - 1};

    bool Matches(std::string_view token) const
    {
        if (token.size() <= common.size() || !token.starts_with(common)) return false;
        const size_t digit{BASE58_DIGITS.find(token[common.size()])};
        return digit != std::string_view::npos && digit >= low && digit <= high;
    }
};

/** The start of the texts of `version` followed by `body_size` bytes of any
 *  value, then `tail` and the checksum. Equal-length Base58 texts without
 *  leading zero bytes order as their numbers do, so the smallest and the
 *  largest payload bound every other one digit by digit. */
TextStart StartOfShape(const std::vector<unsigned char>& version, size_t body_size,
                       const std::vector<unsigned char>& tail)
{
    std::vector<unsigned char> smallest{version};
    std::vector<unsigned char> largest{version};
    smallest.insert(smallest.end(), body_size, 0x00);
    largest.insert(largest.end(), body_size, 0xff);
    smallest.insert(smallest.end(), tail.begin(), tail.end());
    largest.insert(largest.end(), tail.begin(), tail.end());
    smallest.insert(smallest.end(), CHECKSUM_SIZE, 0x00);
    largest.insert(largest.end(), CHECKSUM_SIZE, 0xff);
    const std::string low{Base58Encode(smallest)};
    const std::string high{Base58Encode(largest)};
    // Texts of two lengths share no order; every token is then suspect,
    // which hides too much but never a key.
    if (low.size() != high.size() || version.empty() || version.front() == 0) return {};
    const auto [low_end, high_end]{std::mismatch(low.begin(), low.end(), high.begin())};
    TextStart start;
    start.common.assign(low.begin(), low_end);
    start.low = BASE58_DIGITS.find(*low_end);
    start.high = BASE58_DIGITS.find(*high_end);
    return start;
}

void AddStartsOf(const AddressPrefixes& prefixes, std::vector<TextStart>& starts)
{
    const std::vector<unsigned char>& wif{prefixes.Base58VersionBytes(Base58Kind::WifSecret)};
    starts.push_back(StartOfShape(wif, 32, {}));
    starts.push_back(StartOfShape(wif, 32, {0x01}));
    starts.push_back(StartOfShape(prefixes.Base58VersionBytes(Base58Kind::ExtPrivVersion), VIP32_EXTKEY_SIZE, {}));
}

/** The starts of every network's private key texts, worked out once. */
const std::vector<TextStart>& PrivateKeyStarts()
{
    static const std::vector<TextStart> starts{[] {
        std::vector<TextStart> all;
        const std::unique_ptr<const CChainParams> networks[]{
            CChainParams::MakeMain({}), CChainParams::MakeTestNet({}), CChainParams::MakeTestNet4({}),
            CChainParams::MakeSigNet({}), CChainParams::MakeRegTest({})};
        for (const auto& params : networks)
            AddStartsOf(params->Prefixes(), all);
        return all;
    }()};
    return starts;
}

bool IsPunctuation(char c)
{
    const auto byte{static_cast<unsigned char>(c)};
    return byte <= 0x20 || byte == 0x7f || PUNCTUATION.find(c) != std::string_view::npos;
}

bool StartsLikePrivateKey(std::string_view token)
{
    if (token.size() < MIN_MASKED_TOKEN_LENGTH) return false;
    // A Base58 key is never all hexadecimal digits; hex public keys and
    // hashes stay quoted.
    if (token.find_first_not_of(HEX_DIGITS) == std::string_view::npos) return false;
    const std::vector<TextStart>& starts{PrivateKeyStarts()};
    return std::any_of(starts.begin(), starts.end(), [&](const TextStart& start) { return start.Matches(token); });
}

} // namespace

std::string MaskPrivateKeyText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    size_t pos{0};
    while (pos < text.size()) {
        if (IsPunctuation(text[pos])) {
            out += text[pos++];
            continue;
        }
        size_t end{pos};
        while (end < text.size() && !IsPunctuation(text[end]))
            ++end;
        const std::string_view token{text.substr(pos, end - pos)};
        if (StartsLikePrivateKey(token)) {
            out += PRIVATE_KEY_MARKER;
        } else {
            out += token;
        }
        pos = end;
    }
    return out;
}
