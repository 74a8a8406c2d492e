// Decoding a script into a miniscript tree. The script is split into its
// operations in reverse order and read from its end: the decoder recognises
// the end of each expression first and keeps its pending steps and its built
// nodes on two heap lists, so nesting is bounded by the script size limit,
// never by the call stack.
//
// The context offers:
//   using Key = ...;
//   MiniscriptContext MsContext() const;
//   std::optional<Key> KeyFromBytes(std::span<const unsigned char>) const;
//   std::optional<Key> KeyFromKeyHash(std::span<const unsigned char>) const;
//   bool KeyCompare(const Key&, const Key&) const;  (the key order)
#ifndef ZARNOCK_COMMON_SCRIPT_MINISCRIPT_DECODE_H
#define ZARNOCK_COMMON_SCRIPT_MINISCRIPT_DECODE_H

#include <common/script/miniscript.h>
#include <common/script/miniscript_types.h>
#include <consensus/script/script.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

namespace miniscript::internal {

/** The steps of the decoder's work list. */
enum class DecodeStep : uint32_t {
    // Ends with one more node at the back of constructed and leaves the operations before that
    // expression to whoever pushed the step.
    ONE_EXPR,
    // One expression, then any and_v joins with the expressions that stand before it.
    EXPR_CHAIN,
    // The form of a later operand of and_b, or_b and thresh, which starts with OP_SWAP or lies
    // between the two alt stack operations.
    W_FORM,
    EXPECT_SWAP,
    EXPECT_TOALTSTACK,
    // The steps from here to APPLY_N are turned into an index by their distance from APPLY_C, so
    // they must stay adjacent and in the order of WRAPPERS.
    APPLY_C,
    APPLY_D,
    APPLY_V,
    APPLY_J,
    APPLY_N,
    CHECK_AND_V,
    BUILD_AND_V,
    BUILD_AND_B,
    BUILD_ANDOR,
    BUILD_OR_B,
    BUILD_OR_C,
    BUILD_OR_D,
    // The thresh steps alone use both numbers of a work item: n counts the children found so far
    // and k is the threshold.
    THRESH_NEXT,
    THRESH_BUILD,
    // A conditional is identified in stages, since reading from OP_ENDIF shows the last branch
    // before the operation that tells which fragment it is.
    AFTER_ENDIF,
    AFTER_NOTIF,
    AFTER_ELSE,
};

/** Decodes one expression from the reversed operations at in (advanced past
 *  what it consumed) up to last. Operations may remain; NodeFromScript
 *  refuses that. */
template<typename Ctx, typename I>
std::optional<Node<typename Ctx::Key>> DecodeOpcodes(I& in, I last, const Ctx& ctx)
{
    using Key = typename Ctx::Key;
    using NodeT = Node<Key>;
    const MiniscriptContext ms_ctx = ctx.MsContext();
    // Used as a stack: the step pushed last runs first. Code below therefore pushes the step that
    // builds a fragment before the steps that decode its parts.
    std::vector<std::tuple<DecodeStep, int64_t, int64_t>> to_parse;
    // Nodes waiting for a parent. The script is read from its end, so the back holds the node that
    // stands earliest in the script.
    std::vector<NodeT> constructed;
    // Reading in[i] needs more than i operations left, which is why this test stands first in the
    // conditions below.
    const auto remaining = [&]() { return static_cast<size_t>(last - in); };
    const auto push_step = [&](DecodeStep step, int64_t n = -1, int64_t k = -1) {
        to_parse.emplace_back(step, n, k);
    };
    // Puts a one-child node in the place of the last built one. The caller must make sure that
    // constructed is not empty.
    const auto wrap = [&](Fragment kind) {
        NodeT inner = std::move(constructed.back());
        std::vector<NodeT> subs;
        subs.push_back(std::move(inner));
        constructed.back() = NodeT(ms_ctx, kind, std::move(subs));
    };

    // For a key push followed by OP_CHECKSIG, the chain reads OP_CHECKSIG and queues APPLY_C, the
    // key becomes pk_k, APPLY_C wraps it, and CHECK_AND_V finds no operations left and adds
    // nothing.
    push_step(DecodeStep::EXPR_CHAIN);
    while (!to_parse.empty()) {
        // Stop at the first node that is already no miniscript or too large.
        if (!constructed.empty() && !constructed.back().IsWellFormed()) return {};
        // This is a copy, because pop_back and later pushes would leave a reference dangling.
        const auto [step, n, k] = to_parse.back();
        to_parse.pop_back();
        switch (step) {
        // The tests go from the specific to the general: several fragments share their last
        // operation, and the long patterns must be tried before a lone OP_VERIFY or OP_EQUAL is
        // taken as a wrapper or a thresh.
        case DecodeStep::ONE_EXPR: {
            if (in >= last) return {};
            std::optional<int64_t> num;
            if (in[0].first == OP_1) {
                ++in;
                constructed.emplace_back(ms_ctx, Fragment::JUST_1);
                break;
            }
            if (in[0].first == OP_0) {
                ++in;
                constructed.emplace_back(ms_ctx, Fragment::JUST_0);
                break;
            }
            // The push size alone selects this case; whether the bytes are a key in this context
            // is left to KeyFromBytes.
            if (in[0].second.size() == 32 || in[0].second.size() == 33) {
                auto key = ctx.KeyFromBytes(in[0].second);
                if (!key) return {};
                ++in;
                constructed.emplace_back(ms_ctx, Fragment::PK_K, std::vector<Key>{std::move(*key)});
                break;
            }
            // In script order this is OP_DUP OP_HASH160, the 20-byte hash, OP_EQUAL OP_VERIFY.
            // Tried after the OP_VERIFY wrapper below, it would be misread as a v: around
            // something ending in OP_EQUAL.
            if (remaining() >= 5 && in[0].first == OP_VERIFY && in[1].first == OP_EQUAL &&
                in[3].first == OP_HASH160 && in[4].first == OP_DUP && in[2].second.size() == 20) {
                auto key = ctx.KeyFromKeyHash(in[2].second);
                if (!key) return {};
                in += 5;
                constructed.emplace_back(ms_ctx, Fragment::PK_H, std::vector<Key>{std::move(*key)});
                break;
            }
            if (remaining() >= 2 &&
                (in[0].first == OP_CHECKSEQUENCEVERIFY || in[0].first == OP_CHECKLOCKTIMEVERIFY) &&
                (num = ReadScriptNumber(in[1]))) {
                const Fragment kind =
                    in[0].first == OP_CHECKSEQUENCEVERIFY ? Fragment::OLDER : Fragment::AFTER;
                in += 2;
                // Zero, negative numbers and values of 2^31 or more are refused here, so the cast
                // to uint32_t below loses nothing.
                if (*num < 1 || *num > 0x7FFFFFFFL) return {};
                constructed.emplace_back(ms_ctx, kind, static_cast<uint32_t>(*num));
                break;
            }
            // In script order: OP_SIZE, 32, OP_EQUAL OP_VERIFY, the hash opcode, the digest,
            // OP_EQUAL. The 32 is the size of the preimage and is the same for the 20-byte
            // digests.
            if (remaining() >= 7 && in[0].first == OP_EQUAL && in[3].first == OP_VERIFY &&
                in[4].first == OP_EQUAL && (num = ReadScriptNumber(in[5])) && *num == 32 &&
                in[6].first == OP_SIZE) {
                std::optional<Fragment> kind;
                const size_t hash_size = in[1].second.size();
                if (in[2].first == OP_SHA256 && hash_size == 32) kind = Fragment::SHA256;
                if (in[2].first == OP_RIPEMD160 && hash_size == 20) kind = Fragment::RIPEMD160;
                if (in[2].first == OP_HASH256 && hash_size == 32) kind = Fragment::HASH256;
                if (in[2].first == OP_HASH160 && hash_size == 20) kind = Fragment::HASH160;
                // Without a matching opcode and digest size nothing has been consumed, and the
                // later tests still see the same operations.
                if (kind) {
                    std::vector<unsigned char> hash = in[1].second;
                    in += 7;
                    constructed.emplace_back(ms_ctx, *kind, std::move(hash));
                    break;
                }
            }
            if (remaining() >= 3 && in[0].first == OP_CHECKMULTISIG) {
                if (IsTapscript(ms_ctx)) return {};
                const auto n_keys = ReadScriptNumber(in[1]);
                if (!n_keys || *n_keys < 1 || *n_keys > MAX_PUBKEYS_PER_MULTISIG) return {};
                const size_t count = static_cast<size_t>(*n_keys);
                // Besides the keys there are three operations: the opcode, the key count and the
                // threshold. For 2 of 3 the keys are in[2] to in[4], the threshold is in[5], and 6
                // operations are consumed.
                if (remaining() < count + 3) return {};
                std::vector<Key> keys;
                for (size_t i = 0; i < count; ++i) {
                    if (in[2 + i].second.size() != 33) return {};
                    auto key = ctx.KeyFromBytes(in[2 + i].second);
                    if (!key) return {};
                    keys.push_back(std::move(*key));
                }
                const auto threshold = ReadScriptNumber(in[2 + count]);
                if (!threshold || *threshold < 1 || *threshold > *n_keys) return {};
                in += 3 + count;
                // The keys were collected last to first; the node takes them in script order.
                std::reverse(keys.begin(), keys.end());
                constructed.emplace_back(ms_ctx, Fragment::MULTI, std::move(keys),
                                         static_cast<uint32_t>(*threshold));
                break;
            }
            if (remaining() >= 4 && in[0].first == OP_NUMEQUAL) {
                if (!IsTapscript(ms_ctx)) return {};
                const auto threshold = ReadScriptNumber(in[1]);
                if (!threshold || *threshold < 1 ||
                    *threshold > static_cast<int64_t>(MAX_PUBKEYS_PER_MULTI_A)) {
                    return {};
                }
                // Each key takes two operations and at least threshold keys are needed, so a
                // script too short for them is refused before any key is parsed.
                if (remaining() < 2 + 2 * static_cast<size_t>(*threshold)) return {};
                std::vector<Key> keys;
                size_t pos = 2;
                // No key count is stored in the script. Going backwards, each later key comes with
                // OP_CHECKSIGADD, and the OP_CHECKSIG of the first key ends the loop. With three
                // keys, 2 + 2 * 3 = 8 operations are consumed.
                while (true) {
                    if (remaining() < pos + 2) return {};
                    if (in[pos].first != OP_CHECKSIGADD && in[pos].first != OP_CHECKSIG) return {};
                    if (in[pos + 1].second.size() != 32) return {};
                    auto key = ctx.KeyFromBytes(in[pos + 1].second);
                    if (!key) return {};
                    keys.push_back(std::move(*key));
                    if (keys.size() > MAX_PUBKEYS_PER_MULTI_A) return {};
                    if (in[pos].first == OP_CHECKSIG) break;
                    pos += 2;
                }
                if (keys.size() < static_cast<size_t>(*threshold)) return {};
                in += 2 + 2 * keys.size();
                std::reverse(keys.begin(), keys.end());
                constructed.emplace_back(ms_ctx, Fragment::MULTI_A, std::move(keys),
                                         static_cast<uint32_t>(*threshold));
                break;
            }
            if (in[0].first == OP_CHECKSIG) {
                ++in;
                // The operand is a single expression, not a chain: anything before it is joined by
                // the enclosing chain, giving and_v(X,c:Y) and not c:and_v(X,Y).
                push_step(DecodeStep::APPLY_C);
                push_step(DecodeStep::ONE_EXPR);
                break;
            }
            if (in[0].first == OP_VERIFY) {
                ++in;
                push_step(DecodeStep::APPLY_V);
                push_step(DecodeStep::ONE_EXPR);
                break;
            }
            if (in[0].first == OP_0NOTEQUAL) {
                ++in;
                push_step(DecodeStep::APPLY_N);
                push_step(DecodeStep::ONE_EXPR);
                break;
            }
            // A number before OP_EQUAL ends a thresh. The number of children is not known yet, so
            // the upper bound on the threshold waits for THRESH_BUILD.
            if (remaining() >= 3 && in[0].first == OP_EQUAL && (num = ReadScriptNumber(in[1]))) {
                if (*num < 1) return {};
                in += 2;
                push_step(DecodeStep::THRESH_NEXT, 0, *num);
                break;
            }
            if (in[0].first == OP_ENDIF) {
                ++in;
                push_step(DecodeStep::AFTER_ENDIF);
                // A branch may be a chain, because the OP_ELSE, OP_IF or OP_NOTIF in front of it
                // marks where it starts.
                push_step(DecodeStep::EXPR_CHAIN);
                break;
            }
            if (in[0].first == OP_BOOLAND || in[0].first == OP_BOOLOR) {
                const bool is_and = in[0].first == OP_BOOLAND;
                ++in;
                // In the script the plain operand comes first and the W form second, so the W form
                // is decoded first and the plain operand ends up at the back.
                push_step(is_and ? DecodeStep::BUILD_AND_B : DecodeStep::BUILD_OR_B);
                push_step(DecodeStep::ONE_EXPR);
                push_step(DecodeStep::W_FORM);
                break;
            }
            return {};
        }
        case DecodeStep::EXPR_CHAIN:
            push_step(DecodeStep::CHECK_AND_V);
            push_step(DecodeStep::ONE_EXPR);
            break;
        case DecodeStep::W_FORM:
            if (in >= last) return {};
            if (in[0].first == OP_FROMALTSTACK) {
                ++in;
                push_step(DecodeStep::EXPECT_TOALTSTACK);
            } else {
                // Nothing at the end of the s: form gives it away; the OP_SWAP is only checked
                // once the inner expression has been decoded.
                push_step(DecodeStep::EXPECT_SWAP);
            }
            push_step(DecodeStep::EXPR_CHAIN);
            break;
        case DecodeStep::EXPECT_SWAP:
        case DecodeStep::EXPECT_TOALTSTACK: {
            const bool swap = step == DecodeStep::EXPECT_SWAP;
            if (in >= last || in[0].first != (swap ? OP_SWAP : OP_TOALTSTACK) || constructed.empty())
                return {};
            ++in;
            wrap(swap ? Fragment::WRAP_S : Fragment::WRAP_A);
            break;
        }
        case DecodeStep::APPLY_C:
        case DecodeStep::APPLY_D:
        case DecodeStep::APPLY_V:
        case DecodeStep::APPLY_J:
        case DecodeStep::APPLY_N: {
            if (constructed.empty()) return {};
            static constexpr Fragment WRAPPERS[] = {Fragment::WRAP_C, Fragment::WRAP_D, Fragment::WRAP_V,
                                                    Fragment::WRAP_J, Fragment::WRAP_N};
            wrap(WRAPPERS[static_cast<uint32_t>(step) - static_cast<uint32_t>(DecodeStep::APPLY_C)]);
            break;
        }
        case DecodeStep::CHECK_AND_V:
            // These operations open the construct around the chain, so the chain ends at them, as
            // it does at the start of the script. Anything else must be the end of an earlier
            // expression X, which becomes the first child of and_v. Three expressions in a row, A
            // B C, give and_v(and_v(A,B),C).
            if (in < last && in[0].first != OP_IF && in[0].first != OP_NOTIF && in[0].first != OP_ELSE &&
                in[0].first != OP_TOALTSTACK && in[0].first != OP_SWAP) {
                push_step(DecodeStep::BUILD_AND_V);
                push_step(DecodeStep::EXPR_CHAIN);
            }
            break;
        case DecodeStep::BUILD_AND_V:
        case DecodeStep::BUILD_AND_B:
        case DecodeStep::BUILD_OR_B:
        case DecodeStep::BUILD_OR_C:
        case DecodeStep::BUILD_OR_D: {
            if (constructed.size() < 2) return {};
            const Fragment kind = step == DecodeStep::BUILD_AND_V   ? Fragment::AND_V
                                  : step == DecodeStep::BUILD_AND_B ? Fragment::AND_B
                                  : step == DecodeStep::BUILD_OR_B  ? Fragment::OR_B
                                  : step == DecodeStep::BUILD_OR_C  ? Fragment::OR_C
                                                                    : Fragment::OR_D;
            // The back of constructed is the earlier operand in the script, so the two are taken
            // in reverse to make it the first child.
            WrapTopTwo(ms_ctx, kind, constructed, /*reverse=*/true);
            break;
        }
        case DecodeStep::BUILD_ANDOR: {
            if (constructed.size() < 3) return {};
            // The script is X OP_NOTIF Z OP_ELSE Y OP_ENDIF. Y was built first, then Z, then X, so
            // popping yields X, Z, Y, while the children of andor(X,Y,Z) are stored as X, Y, Z.
            NodeT left = std::move(constructed.back());
            constructed.pop_back();
            NodeT right = std::move(constructed.back());
            constructed.pop_back();
            NodeT mid = std::move(constructed.back());
            std::vector<NodeT> subs;
            subs.reserve(3);
            subs.push_back(std::move(left));
            subs.push_back(std::move(mid));
            subs.push_back(std::move(right));
            constructed.back() = NodeT(ms_ctx, Fragment::ANDOR, std::move(subs));
            break;
        }
        case DecodeStep::THRESH_NEXT:
            if (in >= last) return {};
            // Each OP_ADD closes one later child in W form; the first child has none. With three
            // children, two OP_ADD raise n from 0 to 2, and the first child makes it 3.
            if (in[0].first == OP_ADD) {
                ++in;
                push_step(DecodeStep::THRESH_NEXT, n + 1, k);
                push_step(DecodeStep::W_FORM);
            } else {
                push_step(DecodeStep::THRESH_BUILD, n + 1, k);
                push_step(DecodeStep::ONE_EXPR);
            }
            break;
        case DecodeStep::THRESH_BUILD: {
            // Here the count of children is final, so a threshold above it can be refused.
            if (k < 1 || k > n || constructed.size() < static_cast<size_t>(n)) return {};
            std::vector<NodeT> subs;
            subs.reserve(static_cast<size_t>(n));
            // The back is the first child in the script, so popping puts the children in script
            // order without a reversal.
            for (int64_t i = 0; i < n; ++i) {
                subs.push_back(std::move(constructed.back()));
                constructed.pop_back();
            }
            constructed.emplace_back(ms_ctx, Fragment::THRESH, std::move(subs), static_cast<uint32_t>(k));
            break;
        }
        case DecodeStep::AFTER_ENDIF:
            if (in >= last) return {};
            if (in[0].first == OP_ELSE) {
                ++in;
                push_step(DecodeStep::AFTER_ELSE);
                push_step(DecodeStep::EXPR_CHAIN);
            } else if (in[0].first == OP_IF) {
                // OP_IF without OP_ELSE belongs to a wrapper: d: has OP_DUP before it, j: has
                // OP_SIZE OP_0NOTEQUAL. Their operand is already built, so only the wrapping is
                // left.
                if (remaining() >= 2 && in[1].first == OP_DUP) {
                    in += 2;
                    push_step(DecodeStep::APPLY_D);
                } else if (remaining() >= 3 && in[1].first == OP_0NOTEQUAL && in[2].first == OP_SIZE) {
                    in += 3;
                    push_step(DecodeStep::APPLY_J);
                } else {
                    return {};
                }
            } else if (in[0].first == OP_NOTIF) {
                ++in;
                push_step(DecodeStep::AFTER_NOTIF);
            } else {
                return {};
            }
            break;
        case DecodeStep::AFTER_NOTIF:
            if (in >= last) return {};
            // OP_IFDUP before OP_NOTIF is what tells or_d from or_c. The condition in front of it
            // is still to be decoded and becomes the first child.
            if (in[0].first == OP_IFDUP) {
                ++in;
                push_step(DecodeStep::BUILD_OR_D);
            } else {
                push_step(DecodeStep::BUILD_OR_C);
            }
            push_step(DecodeStep::ONE_EXPR);
            break;
        case DecodeStep::AFTER_ELSE:
            if (in >= last) return {};
            // Both branches are built by now. OP_IF completes or_i, while OP_NOTIF means andor,
            // whose condition is still to be read.
            if (in[0].first == OP_IF) {
                if (constructed.size() < 2) return {};
                ++in;
                WrapTopTwo(ms_ctx, Fragment::OR_I, constructed, /*reverse=*/true);
            } else if (in[0].first == OP_NOTIF) {
                ++in;
                push_step(DecodeStep::BUILD_ANDOR);
                push_step(DecodeStep::ONE_EXPR);
            } else {
                return {};
            }
            break;
        }
    }
    if (constructed.size() != 1) return {};
    NodeT node = std::move(constructed.front());
    constructed.clear();
    // Runs once over the finished tree, not on the partial nodes of the loop.
    node.DuplicateKeyCheck(ctx);
    if (!node.IsWellFormedTopLevel()) return {};
    return std::optional<NodeT>(std::move(node));
}

/** The tree a script decodes to in ctx: nothing when it is longer than the
 *  context's limit, does not split, does not decode, or holds operations
 *  before the decoded expression. */
template<typename Ctx>
std::optional<Node<typename Ctx::Key>> NodeFromScript(const CScript& script, const Ctx& ctx)
{
    // Tested before the split, so the work below is bounded by the context's limit.
    if (script.size() > ScriptSizeLimit(ctx.MsContext())) return {};
    auto decomposed = SplitScriptOpcodes(script);
    if (!decomposed) return {};
    auto it = decomposed->begin();
    auto ret = DecodeOpcodes(it, decomposed->end(), ctx);
    if (!ret) return {};
    // DecodeOpcodes advances it by reference. A script of OP_SWAP OP_1 decodes OP_1, stops its
    // chain at OP_SWAP and is refused here.
    if (it != decomposed->end()) return {};
    return ret;
}

} // namespace miniscript::internal

#endif // ZARNOCK_COMMON_SCRIPT_MINISCRIPT_DECODE_H
