#include <common/rpc/keyplaces.h>

#include <common/chainparams/chainparams.h>
#include <common/keys/key_io.h>
#include <util/names/chaintype.h>
#include <util/strings/ascii_forms.h>

#include <algorithm>
#include <array>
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

//! The lengths of the texts of a key: Base58Check of 37 bytes (an
//! uncompressed WIF key), 38 (a compressed one) and 82 (an extended key).
constexpr std::array<size_t, 3> KEY_TEXT_LENGTHS{51, 52, 111};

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

bool IsBase58Character(char c)
{
    static constexpr std::string_view ALPHABET{"123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"};
    return ALPHABET.find(c) != std::string_view::npos;
}

//! Whether `text` is the whole text of a private key of a known network.
bool IsPrivateKeyText(const std::string& text)
{
    return std::any_of(KnownPrefixes().begin(), KnownPrefixes().end(), [&](const AddressPrefixes& prefixes) {
        return ParseSecret(text, prefixes).IsValid() || ParseExtKey(text, prefixes).key.IsValid();
    });
}

//! Whether the run of Base58 characters is a key, or begins or ends with
//! one: a key run into a word before or after it has no other mark.
bool RunHoldsPrivateKey(std::string_view run)
{
    for (const size_t length : KEY_TEXT_LENGTHS) {
        if (run.size() < length) continue;
        if (IsPrivateKeyText(std::string{run.substr(0, length)}) ||
            IsPrivateKeyText(std::string{run.substr(run.size() - length)})) {
            return true;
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
    if (ReadingHoldsPrivateKey(text)) return true;
    const std::string ascii{AsciiForms(text)};
    return ascii != text && ReadingHoldsPrivateKey(ascii);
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
