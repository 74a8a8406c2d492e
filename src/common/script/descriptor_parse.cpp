/*
 * Reads descriptor text by recursive descent and returns one descriptor tree per multipath
 * alternative; an empty list means failure, with the reason in error. ParseScript takes one
 * expression off the front of its input, matches the function name, checks it against the
 * surrounding context and hands the inside to a helper or to itself. What matches no function goes
 * to the miniscript parser. Where several keys or scripts are combined, their alternative counts
 * are compared and the total is bounded before anything is cloned. One key expression counter
 * passes by reference through the whole parse.
 */
#include <common/script/descriptor_parse.h>

#include <common/keys/key_io.h>
#include <common/script/descriptor_miniscript.h>
#include <common/script/descriptor_scan.h>
#include <common/script/descriptor_types.h>
#include <common/script/miniscript_text.h>
#include <common/script/quoted_input.h>
#include <common/script/taproot.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <util/strings/strencodings.h>

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

namespace {

using Ctx = ParseScriptContext;
using miniscript::operator""_mst;
using KeyAlternatives = std::vector<std::unique_ptr<PubkeyProvider>>;
using DescriptorList = std::vector<std::unique_ptr<DescriptorImpl>>;

constexpr int MAX_TAPROOT_NESTING = 128;
constexpr size_t MAX_MULTISIG_KEYS = 20;
constexpr size_t MAX_MULTI_A_KEYS = 999;
constexpr size_t MAX_BARE_MULTISIG_KEYS = 3;
// A redeem script is pushed as a single stack element, and an element may not exceed 520 bytes.
constexpr int MAX_P2SH_SCRIPT_SIZE = 520;

std::string_view View(std::span<const char> sp) { return {sp.data(), sp.size()}; }

/** Refuses a parse that would build more than MAX_KEY_EXPRESSIONS_BUILT key
 *  expressions once its path alternatives are spread out. Checked before the
 *  copies are made, so a short multipath text cannot exhaust memory. */
bool CheckBuiltKeyCount(size_t per_alternative, size_t alternatives, std::string& error)
{
    // Dividing the limit avoids the overflow that multiplying the two counts could cause. With 3
    // alternatives the quotient is 33333, so 33333 keys pass and 33334 are refused. The zero test
    // guards the division.
    if (alternatives != 0 && per_alternative > MAX_KEY_EXPRESSIONS_BUILT / alternatives) {
        error = tinyformat::FormatToString("Too many key expressions: more than %u would be built",
                                           MAX_KEY_EXPRESSIONS_BUILT);
        return false;
    }
    return true;
}

/** Extends every entry of one alternative to count alternatives by cloning. */
void ExtendKeys(KeyAlternatives& keys, size_t count)
{
    // Needs at least one entry to clone from. Callers have checked that the size is either 1 or
    // count, so cloning happens only for keys without path alternatives.
    while (keys.size() < count)
        keys.push_back(keys[0]->Clone());
}

/** One descriptor per alternative (a key or an inner descriptor). */
template<typename Item, typename Make>
DescriptorList BuildPerKey(std::vector<std::unique_ptr<Item>> keys, Make make)
{
    // An empty input gives an empty list, which is the failure sign of this parser. Callers can
    // therefore pass on a failed key parse without testing for it.
    DescriptorList ret;
    ret.reserve(keys.size());
    for (auto& key : keys)
        ret.push_back(make(std::move(key)));
    return ret;
}

/** The key of a single-key function; its error behind prefix. */
KeyAlternatives ParseFunctionKey(uint32_t& key_exp_index, std::span<const char> sp, Ctx ctx,
                                 FlatSigningProvider& out, std::string& error, const char* prefix)
{
    // Collected apart from error, so that the function name can be put in front and error stays
    // untouched on success.
    std::string key_error;
    KeyAlternatives keys = ParsePubkey(key_exp_index, sp, ctx, out, key_error);
    if (keys.empty()) error = tinyformat::FormatToString("%s(): %s", prefix, key_error);
    return keys;
}

/** A threshold of digits only that fits in 32 bits unsigned. */
std::optional<uint32_t> ParseThreshold(std::span<const char> text)
{
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Tested after each digit, so the 64-bit value cannot overflow however long the text is:
        // 4294967295 passes and 4294967296 fails on its last digit. Leading zeros are accepted;
        // signs and spaces are not.
        if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

// Parses the inside of the four multi functions: a threshold, then a comma and a key, repeated.
// Result i takes alternative i of each key, and a key without alternatives is repeated: one plain
// key and one with two paths give two descriptors.
DescriptorList ParseMulti(uint32_t& key_exp_index, std::span<const char> expr, Ctx ctx, FlatSigningProvider& out,
                          std::string& error, bool multi_a, bool sorted)
{
    const std::span<const char> threshold_text = TakeExpression(expr);
    const std::optional<uint32_t> threshold = ParseThreshold(threshold_text);
    if (!threshold) {
        error = tinyformat::FormatToString("Multi threshold %s is not valid", QuoteInput(threshold_text));
        return {};
    }
    std::vector<KeyAlternatives> entries;
    size_t script_size = 0;
    size_t max_alternatives = 0;
    while (!expr.empty()) {
        // The loop runs only while text is left, so expr[0] exists for the message. A trailing
        // comma is consumed here and leaves an empty key text for ParsePubkey.
        if (!ConsumeLiteral(",", expr)) {
            error = tinyformat::FormatToString("Multi: expected ',', got '%c'", expr[0]);
            return {};
        }
        const std::span<const char> key_text = TakeExpression(expr);
        std::string key_error;
        KeyAlternatives keys = ParsePubkey(key_exp_index, key_text, ctx, out, key_error);
        if (keys.empty()) {
            error = tinyformat::FormatToString("Multi: %s", key_error);
            return {};
        }
        // One byte for the push opcode in front of each key. The first alternative stands for all
        // of them.
        script_size += keys[0]->GetSize() + 1;
        max_alternatives = std::max(max_alternatives, keys.size());
        entries.push_back(std::move(keys));
    }
    const size_t n = entries.size();
    if (multi_a) {
        if (n < 1 || n > MAX_MULTI_A_KEYS) {
            error = tinyformat::FormatToString(
                "Cannot have %u keys in multi_a; must have between 1 and %d keys, inclusive", n, MAX_MULTI_A_KEYS);
            return {};
        }
    } else if (n < 1 || n > MAX_MULTISIG_KEYS) {
        error = tinyformat::FormatToString(
            "Cannot have %u keys in multisig; must have between 1 and %d keys, inclusive", n, MAX_MULTISIG_KEYS);
        return {};
    }
    // The key count was checked first, so from here on n is at least 1 and the threshold has to
    // lie between 1 and n.
    if (*threshold < 1) {
        error = tinyformat::FormatToString("Multisig threshold cannot be %d, must be at least 1", *threshold);
        return {};
    }
    if (*threshold > n) {
        error = tinyformat::FormatToString(
            "Multisig threshold cannot be larger than the number of keys; threshold is %d but only %u keys specified",
            *threshold, n);
        return {};
    }
    if (ctx == Ctx::TOP && n > MAX_BARE_MULTISIG_KEYS) {
        error = tinyformat::FormatToString("Cannot have %u pubkeys in bare multisig; only at most 3 pubkeys", n);
        return {};
    }
    // The 3 covers the threshold, the key count and the final opcode. With 33-byte keys, 15 keys
    // take 15 * 34 + 3 = 513 bytes and fit, while 16 take 547 and are refused.
    if (ctx == Ctx::P2SH && script_size + 3 > MAX_P2SH_SCRIPT_SIZE) {
        error = tinyformat::FormatToString("P2SH script is too large, %d bytes is larger than %d bytes",
                                           script_size + 3, MAX_P2SH_SCRIPT_SIZE);
        return {};
    }
    for (const auto& entry : entries) {
        // Counts of 1, 3 and 3 go together, the first key being repeated; 2 and 3 do not, as there
        // is no way to pair them.
        if (entry.size() != 1 && entry.size() != max_alternatives) {
            error = "multi(): Multipath derivation paths have mismatched lengths";
            return {};
        }
    }
    // Has to come before ExtendKeys, which is where the memory is spent.
    if (!CheckBuiltKeyCount(n, max_alternatives, error)) return {};
    for (auto& entry : entries)
        ExtendKeys(entry, max_alternatives);
    DescriptorList ret;
    for (size_t i = 0; i < max_alternatives; ++i) {
        KeyAlternatives keys;
        keys.reserve(n);
        for (auto& entry : entries)
            keys.push_back(std::move(entry[i]));
        // The checks above bound the threshold by n, so the conversion to int loses nothing.
        const int k = static_cast<int>(*threshold);
        if (multi_a) {
            ret.push_back(std::make_unique<MultiADescriptor>(k, std::move(keys), sorted));
        } else {
            ret.push_back(std::make_unique<MultisigDescriptor>(k, std::move(keys), sorted));
        }
    }
    return ret;
}

// Parses the internal key and the optional script tree of tr(). The tree is kept flat, as leaves
// in reading order with their depths, which is enough to rebuild it. Without a tree both lists
// stay empty.
DescriptorList ParseTr(uint32_t& key_exp_index, std::span<const char> expr, FlatSigningProvider& out,
                       std::string& error)
{
    const std::span<const char> key_text = TakeExpression(expr);
    KeyAlternatives internal_keys = ParseFunctionKey(key_exp_index, key_text, Ctx::P2TR, out, error, "tr");
    if (internal_keys.empty()) return {};
    size_t max_alternatives = internal_keys.size();
    std::vector<DescriptorList> leaves;
    std::vector<int> depths;
    if (!expr.empty()) {
        if (!ConsumeLiteral(",", expr)) {
            error = tinyformat::FormatToString("tr: expected ',', got '%c'", expr[0]);
            return {};
        }
        // One flag per open branch: false inside its left child, true inside
        // its right one. The braces are walked here, not by recursion, so
        // nesting costs no call stack.
        std::vector<bool> branches;
        // For {A,{B,C}}: one open branch gives A depth 1, the comma turns its flag to true, the
        // next brace adds a branch, so B and C get depth 2, and both branches then close together.
        // The depths are 1, 2, 2. A lone leaf without braces gets depth 0 and ends the loop at
        // once.
        do {
            while (ConsumeLiteral("{", expr)) {
                branches.push_back(false);
                // Tested after the push, so 128 open braces are accepted and the next one is
                // refused. It also bounds the vector on hostile nesting.
                if (branches.size() > MAX_TAPROOT_NESTING) {
                    error = tinyformat::FormatToString("tr() supports at most %i nesting levels",
                                                       MAX_TAPROOT_NESTING);
                    return {};
                }
            }
            // ParseScript moves expr past the leaf, so the brace or comma that follows is next in
            // line.
            DescriptorList leaf = ParseScript(key_exp_index, expr, Ctx::P2TR, out, error);
            if (leaf.empty()) return {};
            max_alternatives = std::max(max_alternatives, leaf.size());
            leaves.push_back(std::move(leaf));
            depths.push_back(static_cast<int>(branches.size()));
            // A leaf that ends a right child completes its branch, which may in turn complete the
            // one around it, so several braces can close here.
            while (!branches.empty() && branches.back()) {
                if (!ConsumeLiteral("}", expr)) {
                    error = "tr(): expected '}' after script expression";
                    return {};
                }
                branches.pop_back();
            }
            if (!branches.empty()) {
                // The innermost branch has only its left child so far and must get a second one;
                // {A} is therefore refused.
                if (!ConsumeLiteral(",", expr)) {
                    error = "tr(): expected ',' after script expression";
                    return {};
                }
                branches.back() = true;
            }
        } while (!branches.empty());
        if (!expr.empty()) {
            error = "tr(): expected ')' after script expression";
            return {};
        }
    }
    // The brace walk accepts complete binary trees only, so a failure here would be a bug in the
    // walk and not bad input.
    Assert(TaprootBuilder::ValidDepths(depths));
    // Counts the keys of one alternative: the internal key plus the first alternative of each
    // leaf. A leaf can hold many keys, so counting leaves would understate the cost.
    size_t keys_per_alternative = internal_keys[0]->KeyExpressionCount();
    for (const auto& leaf : leaves) {
        if (leaf.size() != 1 && leaf.size() != max_alternatives) {
            error = "tr(): Multipath subscripts have mismatched lengths";
            return {};
        }
        keys_per_alternative += leaf[0]->KeyExpressionCount();
    }
    // Leaves are compared with the overall maximum first. This test then covers an internal key
    // whose own alternatives are fewer than those of the leaves.
    if (internal_keys.size() > 1 && internal_keys.size() != max_alternatives) {
        error = "tr(): Multipath internal key mismatches multipath subscripts lengths";
        return {};
    }
    if (!CheckBuiltKeyCount(keys_per_alternative, max_alternatives, error)) return {};
    ExtendKeys(internal_keys, max_alternatives);
    for (auto& leaf : leaves) {
        // Runs only for leaves with a single alternative, since every other leaf already has the
        // full count.
        while (leaf.size() < max_alternatives)
            leaf.push_back(leaf[0]->Clone());
    }
    DescriptorList ret;
    for (size_t i = 0; i < max_alternatives; ++i) {
        DescriptorList leaf_descs;
        leaf_descs.reserve(leaves.size());
        for (auto& leaf : leaves)
            leaf_descs.push_back(std::move(leaf[i]));
        // The depths are passed without a move because all alternatives share one tree shape and
        // later rounds need them again.
        ret.push_back(std::make_unique<TRDescriptor>(std::move(internal_keys[i]), std::move(leaf_descs), depths));
    }
    return ret;
}

/** The key of rawtr() or unused(): one expression and nothing after it. */
KeyAlternatives ParseOnlyKey(uint32_t& key_exp_index, std::span<const char> expr, Ctx ctx, FlatSigningProvider& out,
                             std::string& error, const char* name, const char* extra_error)
{
    const std::span<const char> key_text = TakeExpression(expr);
    if (!expr.empty()) {
        error = extra_error;
        return {};
    }
    // A null name leaves the key error without a function prefix, as unused() wants it.
    if (name) return ParseFunctionKey(key_exp_index, key_text, ctx, out, error, name);
    return ParsePubkey(key_exp_index, key_text, ctx, out, error);
}

/** Why a parsed miniscript is refused, naming its first insane part. */
std::string InsaneMiniscriptError(const miniscript::Node<uint32_t>& node, const KeyParser& parser)
{
    const miniscript::Node<uint32_t>* insane = node.FindInsaneSub();
    // With no single part to blame, the whole expression is named.
    const miniscript::Node<uint32_t>& sub = insane ? *insane : node;
    bool has_priv_key = false;
    const std::string text = sub.ToString(parser, has_priv_key).value_or("");
    if (!sub.IsWellFormed()) return text + " is invalid";
    // The reasons are tested in a fixed order and the first that applies is reported, so an
    // expression with several defects shows one of them.
    if (!node.IsSaneTopLevel()) {
        if (!(sub.type << "m"_mst)) return text + " is not sane: malleable witnesses exist";
        // A part without a signature is fine as long as the whole requires one, so this reason
        // counts only when the blamed part is the whole expression.
        if (&sub == &node && !(sub.type << "s"_mst)) return text + " is not sane: witnesses without signature exist";
        if (!(sub.type << "k"_mst)) {
            return text + " is not sane: contains mixes of timelocks expressed in blocks and seconds";
        }
        // An unset value means that distinctness has not been established, and it is treated like
        // a duplicate.
        if (!sub.duplicate_keys.has_value() || *sub.duplicate_keys) {
            return text + " is not sane: contains duplicate public keys";
        }
        if (!sub.SatisfactionsWithinLimits()) {
            return text + " is not sane: needs witnesses that may exceed resource limits";
        }
        return text + " is not sane";
    }
    // The top level is sane here, so the caller's refusal came from its other condition, the
    // missing bound on a satisfaction.
    return text + " is not satisfiable";
}

DescriptorList MiniscriptFallback(uint32_t& key_exp_index, std::span<const char> expr, Ctx ctx,
                                  FlatSigningProvider& out, std::string& error)
{
    // Outside P2WSH the tapscript rules are used even at top level and in P2SH, where the result
    // is refused below anyway. Parsing there only serves to choose the better error message.
    const miniscript::MiniscriptContext ms_ctx =
        ctx == Ctx::P2WSH ? miniscript::MiniscriptContext::P2WSH : miniscript::MiniscriptContext::TAPSCRIPT;
    KeyParser parser(&out, nullptr, ms_ctx, key_exp_index);
    std::optional<miniscript::Node<uint32_t>> node = miniscript::internal::Parse(expr, parser);
    // Looked at before the missing node, because a bad key also makes the parse fail and its own
    // message says more than an unknown function would.
    if (!parser.m_key_parsing_error.empty()) {
        error = std::move(parser.m_key_parsing_error);
        return {};
    }
    if (!node) {
        if (ctx == Ctx::P2SH) {
            error = "A function is needed within P2SH";
        } else if (ctx == Ctx::P2WSH) {
            error = "A function is needed within P2WSH";
        } else {
            error = tinyformat::FormatToString("%s is not a valid descriptor function", QuoteInput(expr));
        }
        return {};
    }
    // Tested after parsing, so that valid miniscript in the wrong place is told apart from text
    // that is no function at all.
    if (ctx != Ctx::P2WSH && ctx != Ctx::P2TR) {
        error = "Miniscript expressions can only be used in wsh or tr.";
        return {};
    }
    // A satisfaction exists exactly when its stack effect is bounded.
    if (!node->IsSaneTopLevel() || !node->stack_bounds.satisfy.valid) {
        error = InsaneMiniscriptError(*node, parser);
        return {};
    }
    // A sane top level requires a signature and so at least one key. The loops below rely on
    // entries being present.
    CHECK_NONFATAL(!parser.m_keys.empty());
    size_t max_alternatives = 1;
    for (const auto& entry : parser.m_keys)
        max_alternatives = std::max(max_alternatives, entry.size());
    for (const auto& entry : parser.m_keys) {
        if (entry.size() != 1 && entry.size() != max_alternatives) {
            error = "Miniscript: Multipath derivation paths have mismatched lengths";
            return {};
        }
    }
    if (!CheckBuiltKeyCount(parser.m_keys.size(), max_alternatives, error)) return {};
    for (auto& entry : parser.m_keys)
        ExtendKeys(entry, max_alternatives);
    DescriptorList ret;
    for (size_t i = 0; i < max_alternatives; ++i) {
        KeyAlternatives keys;
        keys.reserve(parser.m_keys.size());
        for (auto& entry : parser.m_keys)
            keys.push_back(std::move(entry[i]));
        // Each alternative gets its own copy of the tree. The key indexes in the nodes stay right
        // because keys keeps the order of m_keys.
        ret.push_back(std::make_unique<MiniscriptDescriptor>(std::move(keys), node->Clone()));
    }
    return ret;
}

} // namespace

// Takes one expression off the front of sp and leaves sp at whatever follows, which the caller
// must check. The contexts limit recursion to three levels, as in sh(wsh(pk(KEY))), since the
// inner contexts refuse sh, wsh and tr.
DescriptorList ParseScript(uint32_t& key_exp_index, std::span<const char>& sp, Ctx ctx, FlatSigningProvider& out,
                           std::string& error)
{
    std::span<const char> expr = TakeExpression(sp);
    // MatchCall narrows expr to the inside of the call, while the miniscript parser needs the
    // expression with its name and parentheses.
    const std::span<const char> whole = expr;
    if (MatchCall("pk", expr)) {
        KeyAlternatives keys = ParseFunctionKey(key_exp_index, expr, ctx, out, error, "pk");
        const bool xonly = ctx == Ctx::P2TR;
        return BuildPerKey(std::move(keys),
                           [xonly](auto key) { return std::make_unique<PKDescriptor>(std::move(key), xonly); });
    }
    // The context is tested first, so inside tr() a pkh() is not consumed here and goes to the
    // miniscript parser instead.
    if ((ctx == Ctx::TOP || ctx == Ctx::P2SH || ctx == Ctx::P2WSH) && MatchCall("pkh", expr)) {
        KeyAlternatives keys = ParseFunctionKey(key_exp_index, expr, ctx, out, error, "pkh");
        return BuildPerKey(std::move(keys), [](auto key) { return std::make_unique<PKHDescriptor>(std::move(key)); });
    }
    if (MatchCall("combo", expr)) {
        if (ctx != Ctx::TOP) {
            error = "Can only have combo() at top level";
            return {};
        }
        KeyAlternatives keys = ParseFunctionKey(key_exp_index, expr, Ctx::TOP, out, error, "combo");
        return BuildPerKey(std::move(keys),
                           [](auto key) { return std::make_unique<ComboDescriptor>(std::move(key)); });
    }
    // Each test runs only if the earlier ones failed. After a match expr is already the inside of
    // the call, and matching it again could strip a nested function.
    const bool multi = MatchCall("multi", expr);
    const bool sortedmulti = !multi && MatchCall("sortedmulti", expr);
    const bool multi_a = !multi && !sortedmulti && MatchCall("multi_a", expr);
    const bool sortedmulti_a = !multi && !sortedmulti && !multi_a && MatchCall("sortedmulti_a", expr);
    if (multi || sortedmulti) {
        if (ctx != Ctx::TOP && ctx != Ctx::P2SH && ctx != Ctx::P2WSH) {
            error = "Can only have multi/sortedmulti at top level, in sh(), or in wsh()";
            return {};
        }
        return ParseMulti(key_exp_index, expr, ctx, out, error, /*multi_a=*/false, sortedmulti);
    }
    if (multi_a || sortedmulti_a) {
        if (ctx != Ctx::P2TR) {
            error = "Can only have multi_a/sortedmulti_a inside tr()";
            return {};
        }
        return ParseMulti(key_exp_index, expr, ctx, out, error, /*multi_a=*/true, sortedmulti_a);
    }
    if (MatchCall("wpkh", expr)) {
        if (ctx != Ctx::TOP && ctx != Ctx::P2SH) {
            error = "Can only have wpkh() at top level or inside sh()";
            return {};
        }
        // Parsed under P2WPKH and not under ctx, so the key rules of the witness program apply
        // even at top level.
        KeyAlternatives keys = ParseFunctionKey(key_exp_index, expr, Ctx::P2WPKH, out, error, "wpkh");
        return BuildPerKey(std::move(keys), [](auto key) { return std::make_unique<WPKHDescriptor>(std::move(key)); });
    }
    if (MatchCall("sh", expr)) {
        if (ctx != Ctx::TOP) {
            error = "Can only have sh() at top level";
            return {};
        }
        DescriptorList inner = ParseScript(key_exp_index, expr, Ctx::P2SH, out, error);
        if (inner.empty()) return {};
        // The inner call reads a single expression, so in sh(pk(A),pk(B)) the text from the comma
        // on is still here and must be refused, not dropped.
        if (!expr.empty()) {
            error = "sh(): expected ')' after script expression";
            return {};
        }
        // One wrapper per alternative of the inner script, so multipath lists pass through sh()
        // and wsh() with their length and order unchanged.
        return BuildPerKey(std::move(inner), [](auto sub) { return std::make_unique<SHDescriptor>(std::move(sub)); });
    }
    if (MatchCall("wsh", expr)) {
        if (ctx != Ctx::TOP && ctx != Ctx::P2SH) {
            error = "Can only have wsh() at top level or inside sh()";
            return {};
        }
        DescriptorList inner = ParseScript(key_exp_index, expr, Ctx::P2WSH, out, error);
        if (inner.empty()) return {};
        if (!expr.empty()) {
            error = "wsh(): expected ')' after script expression";
            return {};
        }
        return BuildPerKey(std::move(inner),
                           [](auto sub) { return std::make_unique<WSHDescriptor>(std::move(sub)); });
    }
    if (MatchCall("addr", expr)) {
        if (ctx != Ctx::TOP) {
            error = "Can only have addr() at top level";
            return {};
        }
        const CTxDestination dest = ParseDestination(std::string{View(expr)});
        if (!IsValidDestination(dest)) {
            error = "Address is not valid";
            return {};
        }
        // An address has no key paths and so just one alternative.
        DescriptorList ret;
        ret.push_back(std::make_unique<AddressDescriptor>(dest));
        return ret;
    }
    if (MatchCall("tr", expr)) {
        if (ctx != Ctx::TOP) {
            error = "Can only have tr at top level";
            return {};
        }
        return ParseTr(key_exp_index, expr, out, error);
    }
    if (MatchCall("rawtr", expr)) {
        if (ctx != Ctx::TOP) {
            error = "Can only have rawtr at top level";
            return {};
        }
        KeyAlternatives keys =
            ParseOnlyKey(key_exp_index, expr, Ctx::P2TR, out, error, "rawtr", "rawtr(): only one key expected.");
        return BuildPerKey(std::move(keys),
                           [](auto key) { return std::make_unique<RawTRDescriptor>(std::move(key)); });
    }
    if (MatchCall("unused", expr)) {
        if (ctx != Ctx::TOP) {
            error = "Can only have unused at top level";
            return {};
        }
        KeyAlternatives keys =
            ParseOnlyKey(key_exp_index, expr, ctx, out, error, nullptr, "unused(): only one key expected");
        // Each alternative is checked, and one ranged key refuses the whole expression.
        for (const auto& key : keys) {
            if (key->IsRange()) {
                error = "unused(): key cannot be ranged";
                return {};
            }
        }
        return BuildPerKey(std::move(keys),
                           [](auto key) { return std::make_unique<UnusedDescriptor>(std::move(key)); });
    }
    if (MatchCall("raw", expr)) {
        if (ctx != Ctx::TOP) {
            error = "Can only have raw() at top level";
            return {};
        }
        const std::string_view hex = View(expr);
        // Empty text is refused on its own, so raw() cannot stand for an empty script.
        if (hex.empty() || !IsHexString(hex)) {
            error = "Raw script is not hex";
            return {};
        }
        const std::vector<unsigned char> bytes = HexToBytes(hex);
        DescriptorList ret;
        ret.push_back(std::make_unique<RawDescriptor>(CScript(std::span<const unsigned char>{bytes})));
        return ret;
    }
    // Fragments such as older() end up here, and so does plain garbage; the fallback tells them
    // apart.
    return MiniscriptFallback(key_exp_index, whole, ctx, out, error);
}
