#include <common/rpc/keyplaces.h>

#include <common/chainparams/chainparams.h>
#include <common/keys/base58.h>
#include <common/keys/key_ext.h>
#include <common/keys/key_io.h>
#include <util/names/chaintype.h>
#include <util/strings/ascii_forms.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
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

//! The prefixes of every network the program knows.
const std::vector<AddressPrefixes>& KnownPrefixes()
{
    static const std::vector<AddressPrefixes> prefixes{[] {
        std::vector<AddressPrefixes> all;
        for (const ChainType chain : AllChainTypes())
            all.push_back(ChainPrefixes(chain));
        return all;
    }()};
    return prefixes;
}

//! The texts a private key of one network and form may have: their length
//! and the range of characters (in the alphabet's order) they begin with.
struct KeyShape
{
    size_t m_length;
    size_t m_first_low;
    size_t m_first_high;
};

//! The shapes of the Base58 text of `version` followed by `body_size`
//! bytes and a four-byte checksum: the text of the smallest and of the
//! largest such bytes bound every other one's length and first character.
void AddKeyShapes(std::vector<KeyShape>& shapes, const std::vector<unsigned char>& version, size_t body_size)
{
    std::vector<unsigned char> low{version}, high{version};
    low.resize(version.size() + body_size + 4, 0x00);
    high.resize(version.size() + body_size + 4, 0xFF);
    const std::string low_text{Base58Encode(low)}, high_text{Base58Encode(high)};
    if (low_text.size() == high_text.size()) {
        shapes.push_back(
            {low_text.size(), BASE58_ALPHABET.find(low_text[0]), BASE58_ALPHABET.find(high_text[0])});
        return;
    }
    for (size_t length{low_text.size()}; length <= high_text.size(); ++length)
        shapes.push_back({length, 0, BASE58_ALPHABET.size() - 1});
}

//! The shapes of the private keys of every known network: WIF with and
//! without the compression byte, and extended private keys.
const std::vector<KeyShape>& KeyShapes()
{
    static const std::vector<KeyShape> shapes{[] {
        std::vector<KeyShape> all;
        for (const AddressPrefixes& prefixes : KnownPrefixes()) {
            const auto& wif{prefixes.Base58VersionBytes(Base58Kind::WifSecret)};
            AddKeyShapes(all, wif, 32);
            AddKeyShapes(all, wif, 33);
            AddKeyShapes(all, prefixes.Base58VersionBytes(Base58Kind::ExtPrivVersion), VIP32_EXTKEY_SIZE);
        }
        return all;
    }()};
    return shapes;
}

bool IsBase58Character(char c) { return BASE58_ALPHABET.find(c) != std::string_view::npos; }

//! Whether `text` is the whole text of a private key of a known network.
bool IsPrivateKeyText(const std::string& text)
{
    return std::any_of(KnownPrefixes().begin(), KnownPrefixes().end(), [&](const AddressPrefixes& prefixes) {
        return ParseSecret(text, prefixes).IsValid() || ParseExtKey(text, prefixes).key.IsValid();
    });
}

//! Whether the run of Base58 characters holds a key anywhere in it: a key
//! run into words on either side or both ("my<key>x", "savings<key>2027")
//! has no other mark. Each window of a key's length whose first character
//! a key of that shape can begin with is decoded; the client's words are
//! short, and no length is left unchecked.
bool RunHoldsPrivateKey(std::string_view run)
{
    for (const KeyShape& shape : KeyShapes()) {
        if (run.size() < shape.m_length) continue;
        for (size_t at{0}; at + shape.m_length <= run.size(); ++at) {
            const size_t first{BASE58_ALPHABET.find(run[at])};
            if (first < shape.m_first_low || first > shape.m_first_high) continue;
            if (IsPrivateKeyText(std::string{run.substr(at, shape.m_length)})) return true;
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

bool IsKeyMember(std::string_view method, std::string_view member)
{
    return std::any_of(KEY_MEMBERS.begin(), KEY_MEMBERS.end(), [&](const KeyMember& place) {
        return place.m_method == method && place.m_member == member;
    });
}

} // namespace

bool HoldsPrivateKey(std::string_view text)
{
    // A key parted by anything that is no ASCII letter or digit (a blank, a
    // line end, a mark, a control, a character no table knows: a pasted key
    // broken over lines, or by what a page or a document put in it) reads as
    // the key once those are gone; AsciiForms first writes the forms that
    // stand for ASCII letters and digits as those. One reading does: each
    // run of Base58 characters of the text as typed, and of its ASCII forms,
    // stands whole in it (only what parts runs is left out).
    std::string joined{AsciiForms(text)};
    std::erase_if(joined, [](char c) {
        const unsigned char byte{static_cast<unsigned char>(c)};
        return byte >= 0x80 || std::isalnum(byte) == 0;
    });
    return ReadingHoldsPrivateKey(joined);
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
