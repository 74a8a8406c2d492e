#include <common/script/pubkey_parse.h>

#include <common/keys/key_io.h>
#include <common/script/descriptor_scan.h>
#include <common/script/musig_parse.h>
#include <common/script/quoted_input.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <util/strings/keypath.h>
#include <util/strings/strencodings.h>
#include <util/strings/string.h>

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace {

std::string_view View(std::span<const char> sp) { return {sp.data(), sp.size()}; }

bool IsWhitespace(char ch) { return WHITESPACE_CHARS.find(ch) != std::string_view::npos; }

// One step of a path: its child number with bit 31 for a hardened step,
// which also records its marker in apostrophe.
std::optional<uint32_t> ParseStep(std::span<const char> item, bool& apostrophe, bool& has_hardened,
                                  std::string& error)
{
    const auto elem = ParseKeyPathElement(item);
    if (!elem) {
        // The element's own message quotes the whole step; a step too long
        // to quote gets the same message with the step named instead. Such
        // a step is not empty, and it fails as a number out of range only
        // when its digits make a 32-bit number, which that message shows.
        std::string_view digits{View(item)};
        if (!digits.empty() && (digits.back() == '\'' || digits.back() == 'h')) digits.remove_suffix(1);
        if (item.size() <= MAX_QUOTED_INPUT_LENGTH || ParseIntegerExact<uint32_t>(digits)) {
            error = ResultErrorMessage(elem).untranslated;
        } else {
            error = tinyformat::FormatToString("Key path value %s is not a valid uint32", QuoteInput(item));
        }
        return std::nullopt;
    }
    const auto [value, hardened] = *elem;
    if (!hardened) return value;
    has_hardened = true;
    apostrophe = item.back() == '\'';
    return value | HARDENED_BIT;
}

// The hex form of a key: 33 or 65 bytes as written, or 32 x-only bytes
// under taproot. A hex text never goes on to the other forms.
std::vector<std::unique_ptr<PubkeyProvider>> ParseHexKey(uint32_t& key_exp_index, std::span<const char> text,
                                                         ParseScriptContext ctx, std::string& error)
{
    const std::string_view str{View(text)};
    std::vector<std::unique_ptr<PubkeyProvider>> ret;
    const std::vector<unsigned char> data = HexToBytes(str);
    CPubKey pubkey;
    if (!data.empty() && CPubKey::LengthOfHeader(data[0]) == data.size()) {
        if (data[0] == 0x06 || data[0] == 0x07) {
            error = "Hybrid public keys are not allowed";
            return ret;
        }
        pubkey.Set(data);
    }
    if (pubkey.IsValidPoint()) {
        if (ctx != ParseScriptContext::TOP && ctx != ParseScriptContext::P2SH && !pubkey.IsCompressed()) {
            error = "Uncompressed keys are not allowed";
            return ret;
        }
        ret.push_back(std::make_unique<ConstPubkeyProvider>(key_exp_index, pubkey, /*xonly=*/false));
        ++key_exp_index;
        return ret;
    }
    if (ctx == ParseScriptContext::P2TR && data.size() == XOnlyPubKey::SIZE) {
        std::vector<unsigned char> full{0x02};
        full.insert(full.end(), data.begin(), data.end());
        const CPubKey xonly_full{full};
        if (xonly_full.IsValidPoint()) {
            ret.push_back(std::make_unique<ConstPubkeyProvider>(key_exp_index, xonly_full, /*xonly=*/true));
            ++key_exp_index;
            return ret;
        }
    }
    error = tinyformat::FormatToString("Pubkey %s is invalid", QuoteInput(text));
    return ret;
}

} // namespace

DeriveType ParseDeriveType(std::vector<std::span<const char>>& split, bool& apostrophe)
{
    const std::string_view last = View(split.back());
    if (last == "*") {
        split.pop_back();
        return DeriveType::UNHARDENED_RANGED;
    }
    if (last == "*'" || last == "*h") {
        apostrophe = last == "*'";
        split.pop_back();
        return DeriveType::HARDENED_RANGED;
    }
    return DeriveType::NON_RANGED;
}

bool ParseDescriptorKeyPath(const std::vector<std::span<const char>>& split, std::vector<KeyPath>& out,
                            bool& apostrophe, std::string& error, bool allow_multipath, bool& has_hardened)
{
    has_hardened = false;
    if (split.size() < 2) {
        out.emplace_back();
        return true;
    }
    KeyPath path;
    std::optional<size_t> multipath_index;
    std::vector<uint32_t> alternatives;
    for (size_t i = 1; i < split.size(); ++i) {
        const std::span<const char> item = split[i];
        if (!item.empty() && item.front() == '<' && item.back() == '>') {
            if (!allow_multipath) {
                error = tinyformat::FormatToString(
                    "Key path value %s specifies multipath in a section where multipath is not allowed",
                    QuoteInput(item));
                return false;
            }
            if (multipath_index) {
                error = "Multiple multipath key path specifiers found";
                return false;
            }
            const auto values = SplitText<std::span<const char>>(item.subspan(1, item.size() - 2), ";");
            if (values.size() < 2) {
                error = "Multipath key path specifiers must have at least two items";
                return false;
            }
            // Each alternative becomes a whole key expression: a bound keeps
            // a short text from asking for unbounded numbers of them.
            if (values.size() > MAX_MULTIPATH_ALTERNATIVES) {
                error = tinyformat::FormatToString("Multipath key path specifiers must have at most %u items",
                                                   MAX_MULTIPATH_ALTERNATIVES);
                return false;
            }
            std::unordered_set<uint32_t> seen;
            for (const auto& value_text : values) {
                const std::optional<uint32_t> value = ParseStep(value_text, apostrophe, has_hardened, error);
                if (!value) return false;
                if (!seen.insert(*value).second) {
                    error = tinyformat::FormatToString("Duplicated key path value %u in multipath specifier",
                                                       *value);
                    return false;
                }
                alternatives.push_back(*value);
            }
            multipath_index = path.size();
            path.push_back(0); // placeholder, filled per alternative below
        } else {
            const std::optional<uint32_t> value = ParseStep(item, apostrophe, has_hardened, error);
            if (!value) return false;
            path.push_back(*value);
        }
    }
    if (!multipath_index) {
        out.push_back(std::move(path));
        return true;
    }
    for (const uint32_t value : alternatives) {
        path[*multipath_index] = value;
        out.push_back(path);
    }
    return true;
}

std::vector<std::unique_ptr<PubkeyProvider>>
ParsePubkeyInner(uint32_t& key_exp_index, std::span<const char> sp, ParseScriptContext ctx,
                 FlatSigningProvider& out, bool& apostrophe, std::string& error)
{
    std::vector<std::unique_ptr<PubkeyProvider>> ret;
    auto split = SplitText<std::span<const char>>(sp, "/");
    // The key text as a part of the caller's text: errors name it by place.
    const std::span<const char> key_text = split[0];
    const std::string str{View(key_text)};
    if (str.empty()) {
        error = "No key provided";
        return ret;
    }
    if (IsWhitespace(str.front()) || IsWhitespace(str.back())) {
        error = tinyformat::FormatToString("Key %s is invalid due to whitespace", QuoteInput(key_text));
        return ret;
    }
    if (split.size() == 1) {
        if (IsHexString(str)) return ParseHexKey(key_exp_index, key_text, ctx, error);
        const CKey key = ParseSecret(str);
        if (key.IsValid()) {
            if (ctx != ParseScriptContext::TOP && ctx != ParseScriptContext::P2SH && !key.IsCompressed()) {
                error = "Uncompressed keys are not allowed";
                return ret;
            }
            const CPubKey pubkey = key.DerivePubKey();
            RecordPrivKey(out, key);
            ret.push_back(std::make_unique<ConstPubkeyProvider>(key_exp_index, pubkey,
                                                                ctx == ParseScriptContext::P2TR));
            ++key_exp_index;
            return ret;
        }
    }

    // A text carries one version prefix and a network's public and private
    // prefixes differ, so at most one of the two decodings succeeds: trying
    // the public one first gives the same result and spares the common case
    // a second decoding.
    ExtPubKey extpubkey = ParseExtPubKey(str);
    CExtKey extkey;
    if (!extpubkey.pubkey.IsValid()) {
        extkey = ParseExtKey(str);
        if (!extkey.key.IsValid()) {
            error = tinyformat::FormatToString("key %s is not valid", QuoteInput(key_text));
            return ret;
        }
    }
    const DeriveType derive = ParseDeriveType(split, apostrophe);
    std::vector<KeyPath> paths;
    bool has_hardened = false;
    if (!ParseDescriptorKeyPath(split, paths, apostrophe, error, /*allow_multipath=*/true, has_hardened))
        return ret;
    if (extkey.key.IsValid()) {
        extpubkey = extkey.ToExtPubKey();
        RecordPrivKey(out, extkey.key);
    }
    for (KeyPath& path : paths) {
        ret.push_back(std::make_unique<VIP32PubkeyProvider>(key_exp_index, extpubkey, std::move(path), derive,
                                                            apostrophe));
    }
    ++key_exp_index;
    return ret;
}

std::vector<std::unique_ptr<PubkeyProvider>> ParsePubkey(uint32_t& key_exp_index, std::span<const char> sp,
                                                         ParseScriptContext ctx, FlatSigningProvider& out,
                                                         std::string& error)
{
    std::vector<std::unique_ptr<PubkeyProvider>> ret;
    if (std::span<const char> probe = sp; ConsumeLiteral("musig(", probe, /*skip=*/false)) {
        return ParseMuSigPubkey(key_exp_index, sp, ctx, out, error);
    }
    const auto origin_split = SplitText<std::span<const char>>(sp, "]");
    if (origin_split.size() > 2) {
        error = "Multiple ']' characters found for a single pubkey";
        return ret;
    }
    bool apostrophe = false;
    if (origin_split.size() == 1) return ParsePubkeyInner(key_exp_index, sp, ctx, out, apostrophe, error);

    const std::span<const char> origin_text = origin_split[0];
    if (origin_text.empty() || origin_text.front() != '[') {
        error = tinyformat::FormatToString(
            "Key origin start '[ character expected but not found, got '%c' instead",
            origin_text.empty() ? ']' : origin_text.front());
        return ret;
    }
    const auto slash_split = SplitText<std::span<const char>>(origin_text.subspan(1), "/");
    const std::string_view fpr_text = View(slash_split[0]);
    if (fpr_text.size() != 8) {
        error = tinyformat::FormatToString(
            "Fingerprint is not 4 bytes (%u characters instead of 8 characters)", fpr_text.size());
        return ret;
    }
    if (!IsHexString(fpr_text)) {
        error = tinyformat::FormatToString("Fingerprint %s is not hex", QuoteInput(slash_split[0]));
        return ret;
    }
    const std::vector<unsigned char> fpr_bytes = HexToBytes(fpr_text);
    Assert(fpr_bytes.size() == 4);
    KeyOrigin origin;
    std::copy(fpr_bytes.begin(), fpr_bytes.end(), origin.fingerprint);
    std::vector<KeyPath> paths;
    bool has_hardened = false;
    if (!ParseDescriptorKeyPath(slash_split, paths, apostrophe, error, /*allow_multipath=*/false,
                                has_hardened)) {
        return ret;
    }
    origin.path = std::move(paths.at(0));

    auto inner = ParsePubkeyInner(key_exp_index, origin_split[1], ctx, out, apostrophe, error);
    if (inner.empty()) return ret;
    ret.reserve(inner.size());
    for (auto& provider : inner) {
        const uint32_t index = provider->m_key_expr_index;
        ret.push_back(std::make_unique<OriginPubkeyProvider>(index, origin, std::move(provider), apostrophe));
    }
    return ret;
}
