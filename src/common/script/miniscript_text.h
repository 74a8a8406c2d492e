// The text form of miniscript: the parser from text to a tree and the
// printer from a tree to canonical text. Both keep their pending work on
// explicit stacks, so nesting is bounded by the script size limit, never by
// the call stack.
//
// The key context offers:
//   using Key = ...;
//   MiniscriptContext MsContext() const;
//   std::optional<Key> FromString(std::span<const char>) const;  (parser)
//   bool KeyCompare(const Key&, const Key&) const;               (parser)
//   std::optional<std::string> ToString(const Key&, bool& has_priv_key) const;  (printer)
#ifndef ZARNOCK_COMMON_SCRIPT_MINISCRIPT_TEXT_H
#define ZARNOCK_COMMON_SCRIPT_MINISCRIPT_TEXT_H

#include <common/script/descriptor_scan.h>
#include <common/script/miniscript.h>
#include <consensus/script/script.h>
#include <crypto/bytes/hex_base.h>
#include <util/base/check.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace miniscript {
namespace internal {

/** The index of the first m in sp, the search stopping at the first ')'
 *  (found only when m is ')'); -1 when there is none. */
int FindNextChar(std::span<const char> sp, char m);

/** sp as one signed 64-bit decimal number: an optional '-' and digits. */
std::optional<int64_t> ParseWholeInt64(std::span<const char> sp);

/** The steps of the parser's work list. */
enum class ParseStep {
    // WRAPPED_EXPR, EXPR, COMMA and CLOSE_BRACKET read text, and THRESH both reads and builds. The
    // steps from WRAP_S to OR_I read nothing: they only turn the newest finished nodes into one.
    WRAPPED_EXPR,
    EXPR,
    WRAP_S,
    WRAP_A,
    WRAP_C,
    WRAP_D,
    WRAP_V,
    WRAP_J,
    WRAP_N,
    WRAP_U,
    WRAP_T,
    AND_N,
    AND_V,
    AND_B,
    ANDOR,
    OR_B,
    OR_C,
    OR_D,
    OR_I,
    THRESH,
    COMMA,
    CLOSE_BRACKET,
};

// Moves the node in through push_back, because a braced list hands out const elements that can
// only be copied.
template<typename Key> std::vector<Node<Key>> OneNode(Node<Key> node)
{
    std::vector<Node<Key>> nodes;
    nodes.push_back(std::move(node));
    return nodes;
}

/** Bytes of the minimal push of a positive number n (n >= 1). */
inline size_t NumberPushLength(int64_t n)
{
    // 1 to 16 have opcodes of their own. Above that comes a length byte and the number in minimal
    // signed bytes, whose top bit is the sign: 127 takes 2 bytes in all, 128 takes 3. The result
    // is exact up to 0x7fffffff. A larger thresh count never reaches the final size comparison,
    // since its k > n check fails first.
    if (n <= 16) return 1;
    return 2 + (n > 127) + (n > 32767) + (n > 8388607);
}

/** The tree of in (the whole text) in ctx's script context, or nothing.
 *  Types and sanity are not judged here; duplicate keys are marked. */
template<typename Ctx> std::optional<Node<typename Ctx::Key>> Parse(std::span<const char> in, const Ctx& ctx)
{
    using Key = typename Ctx::Key;
    using NodeT = Node<Key>;
    const MiniscriptContext ms = ctx.MsContext();
    const bool tapscript = IsTapscript(ms);
    const size_t max_size = ScriptSizeLimit(ms);
    // Each expression is counted one byte short; the start makes up for the root.
    size_t script_size = 1;
    // A stack whose last entry runs next, so steps are pushed in reverse order. The two numbers
    // matter to THRESH alone (children so far, threshold); the other steps carry -1.
    std::vector<std::tuple<ParseStep, int64_t, int64_t>> todo{{ParseStep::WRAPPED_EXPR, -1, -1}};
    // Finished nodes, with the operands of an unfinished call in text order and the last on top.
    // Each building step takes its operands off the end and leaves one node there.
    std::vector<NodeT> constructed;

    // Needs in to start at the call's name, which is why the callers test for the name without
    // consuming it.
    const auto parse_key = [&](const char* name) -> std::optional<Key> {
        std::span<const char> expr = TakeExpression(in);
        if (!MatchCall(name, expr)) return std::nullopt;
        return ctx.FromString(expr);
    };
    const auto parse_lock = [&](const char* name) -> std::optional<uint32_t> {
        std::span<const char> expr = TakeExpression(in);
        if (!MatchCall(name, expr)) return std::nullopt;
        const std::optional<int64_t> num = ParseWholeInt64(expr);
        // The value is parsed as 64 bits first, so 4294967297 is refused here rather than wrapped
        // to 1. older(0) and after(2147483648) fail too.
        if (!num || *num < 1 || *num > 0x7fffffff) return std::nullopt;
        return static_cast<uint32_t>(*num);
    };
    // Reads the rest of a multi call after its opening bracket. For 2,A,B) it takes the 2, then A
    // up to the comma, then B up to the bracket, and leaves in behind the bracket. On false, in
    // may be partly consumed, so the caller must give up the parse.
    const auto parse_multi = [&](Fragment kind) -> bool {
        const bool is_multi_a = kind == Fragment::MULTI_A;
        if (is_multi_a != tapscript) return false;
        const int comma = FindNextChar(in, ',');
        // -1 means no comma before the closing bracket, 0 an empty count.
        if (comma < 1) return false;
        const std::optional<int64_t> k = ParseWholeInt64(in.first(comma));
        if (!k) return false;
        in = in.subspan(comma + 1);
        std::vector<Key> keys;
        while (true) {
            int end = FindNextChar(in, ',');
            // The comma search gives up at the first ')', so the last key gets -1 there and ends
            // at the bracket instead. An empty key has end 0 and is refused, as in multi(1,A,,B).
            if (end == -1) end = FindNextChar(in, ')');
            if (end < 1) return false;
            std::optional<Key> key = ctx.FromString(in.first(end));
            if (!key) return false;
            keys.push_back(std::move(*key));
            // Read before in is cut, since the index counts from the old start.
            const char separator = in[end];
            in = in.subspan(end + 1);
            if (separator != ',') break;
        }
        const int64_t n = static_cast<int64_t>(keys.size());
        const int64_t max_keys = is_multi_a ? MAX_PUBKEYS_PER_MULTI_A : MAX_PUBKEYS_PER_MULTISIG;
        // Bounds k by n, and n by the limit for the kind, before the cast to 32 bits below.
        if (n < 1 || *k < 1 || *k > n || n > max_keys) return false;
        if (is_multi_a) {
            // Each key costs 34 bytes, a 33-byte push and one signature opcode, and the final
            // OP_NUMEQUAL is the byte left out: 2 of 3 keys add 34 * 3 + 1 = 103 for a script of
            // 104.
            script_size += 34 * n + NumberPushLength(*k);
        } else {
            // Here the 34 bytes are the push of a 33-byte key. Each count takes one byte, or two
            // above 16, and OP_CHECKMULTISIG is the byte left out: 2 of 3 keys add 104 for a
            // script of 105.
            script_size += 34 * n + 2 + (*k > 16) + (n > 16);
        }
        constructed.emplace_back(ms, kind, std::move(keys), static_cast<uint32_t>(*k));
        return true;
    };
    // Pushed last to first: the steps run as X, comma, Y, closing bracket, build.
    const auto push_pair = [&](ParseStep build) {
        todo.emplace_back(build, -1, -1);
        todo.emplace_back(ParseStep::CLOSE_BRACKET, -1, -1);
        todo.emplace_back(ParseStep::WRAPPED_EXPR, -1, -1);
        todo.emplace_back(ParseStep::COMMA, -1, -1);
        todo.emplace_back(ParseStep::WRAPPED_EXPR, -1, -1);
    };
    // The wrapper is built from the moved-out child first and then takes the child's slot, so the
    // number of nodes stays the same.
    const auto replace_top = [&](Fragment kind) {
        constructed.back() = NodeT(ms, kind, OneNode(std::move(constructed.back())));
    };

    while (!todo.empty()) {
        // Tested before each step, so deeply nested text stops growing the two stacks soon after
        // its script passes the limit.
        if (script_size > max_size) return {};
        // A copy, not a reference: pop_back destroys the entry, and the cases below push new ones.
        const auto [step, n, k] = todo.back();
        todo.pop_back();
        switch (step) {
        case ParseStep::WRAPPED_EXPR: {
            size_t colon = 0;
            // A colon ends a run of wrapper letters only if lower-case letters alone lead to it
            // from index 1 on; pk(K) stops at '(' and keeps colon at 0, meaning no wrappers. The
            // first character isn't checked here but in the switch below, which refuses unknown
            // letters.
            if (in.size() >= 2) {
                for (size_t i = 1; i < in.size(); ++i) {
                    if (in[i] == ':') {
                        colon = i;
                        break;
                    }
                    if (in[i] < 'a' || in[i] > 'z') break;
                }
            }
            char last = 0;
            // Pushes the letters left to right, so the one nearest the colon runs first: dv:X
            // builds X, then v around it, then d around that. The sizes are the bytes each wrapper
            // adds; the byte its own node leaves out and the byte its child left out cancel.
            for (size_t j = 0; j < colon; ++j) {
                // The outer test runs once per step, while this one step may hold a very long run
                // of letters.
                if (j > 0 && script_size > max_size) return {};
                const char letter = in[j];
                switch (letter) {
                case 'a':
                    script_size += 2;
                    todo.emplace_back(ParseStep::WRAP_A, -1, -1);
                    break;
                case 's':
                    script_size += 1;
                    todo.emplace_back(ParseStep::WRAP_S, -1, -1);
                    break;
                case 'c':
                    script_size += 1;
                    todo.emplace_back(ParseStep::WRAP_C, -1, -1);
                    break;
                case 'd':
                    script_size += 3;
                    todo.emplace_back(ParseStep::WRAP_D, -1, -1);
                    break;
                case 'v':
                    // v adds nothing to the size at this point, so without this a run of v would
                    // slip past the limit test.
                    if (last == 'v') return {};
                    // Whether v costs a byte depends on the child's type, which is known once the
                    // child is built, so the WRAP_V step settles the size.
                    todo.emplace_back(ParseStep::WRAP_V, -1, -1);
                    break;
                case 'j':
                    script_size += 4;
                    todo.emplace_back(ParseStep::WRAP_J, -1, -1);
                    break;
                case 'n':
                    script_size += 1;
                    todo.emplace_back(ParseStep::WRAP_N, -1, -1);
                    break;
                case 'u':
                    script_size += 4;
                    todo.emplace_back(ParseStep::WRAP_U, -1, -1);
                    break;
                case 't':
                    script_size += 1;
                    todo.emplace_back(ParseStep::WRAP_T, -1, -1);
                    break;
                case 'l':
                    // or_i(0, X): the constant goes below the operand now.
                    script_size += 4;
                    // With ll:X the stack becomes 0, 0, X, and each OR_I then takes the top two:
                    // first or_i(0,X), then or_i(0,or_i(0,X)).
                    constructed.emplace_back(ms, Fragment::JUST_0);
                    todo.emplace_back(ParseStep::OR_I, -1, -1);
                    break;
                default:
                    return {};
                }
                last = letter;
            }
            todo.emplace_back(ParseStep::EXPR, -1, -1);
            // Behind the colon an EXPR must follow, so a second group of letters as in v:v:X is
            // refused.
            if (colon) in = in.subspan(colon + 1);
            break;
        }
        case ParseStep::EXPR: {
            // The bracket is part of each call name tested, so pk( can't match pkh( or pk_k(. With
            // false the name stays in the text for the helper that parses the whole call.
            if (ConsumeLiteral("0", in)) {
                constructed.emplace_back(ms, Fragment::JUST_0);
            } else if (ConsumeLiteral("1", in)) {
                constructed.emplace_back(ms, Fragment::JUST_1);
            } else if (ConsumeLiteral("pk(", in, false)) {
                std::optional<Key> key = parse_key("pk");
                if (!key) return {};
                constructed.emplace_back(ms, Fragment::WRAP_C,
                                         OneNode(NodeT(ms, Fragment::PK_K, std::vector<Key>{std::move(*key)})));
                // The push of a 32- or 33-byte key plus OP_CHECKSIG makes 34 or 35 bytes, counted
                // one short.
                script_size += tapscript ? 33 : 34;
            } else if (ConsumeLiteral("pkh(", in, false)) {
                std::optional<Key> key = parse_key("pkh");
                if (!key) return {};
                constructed.emplace_back(ms, Fragment::WRAP_C,
                                         OneNode(NodeT(ms, Fragment::PK_H, std::vector<Key>{std::move(*key)})));
                // OP_DUP, OP_HASH160, the 21-byte push of a hash, OP_EQUALVERIFY and OP_CHECKSIG
                // make 25, less one.
                script_size += 24;
            } else if (ConsumeLiteral("pk_k(", in, false)) {
                std::optional<Key> key = parse_key("pk_k");
                if (!key) return {};
                constructed.emplace_back(ms, Fragment::PK_K, std::vector<Key>{std::move(*key)});
                script_size += tapscript ? 32 : 33;
            } else if (ConsumeLiteral("pk_h(", in, false)) {
                std::optional<Key> key = parse_key("pk_h");
                if (!key) return {};
                constructed.emplace_back(ms, Fragment::PK_H, std::vector<Key>{std::move(*key)});
                script_size += 23;
            } else if (ConsumeLiteral("sha256(", in, false)) {
                auto hash = ParseHexArgument("sha256", in, 32);
                if (!hash) return {};
                constructed.emplace_back(ms, Fragment::SHA256, std::move(*hash));
                // The length check takes 4 bytes (OP_SIZE, a 2-byte push of 32, OP_EQUALVERIFY),
                // then come the hash opcode, a 33-byte push and OP_EQUAL: 39, less one. The
                // 20-byte hashes come to 27, less one.
                script_size += 38;
            } else if (ConsumeLiteral("ripemd160(", in, false)) {
                auto hash = ParseHexArgument("ripemd160", in, 20);
                if (!hash) return {};
                constructed.emplace_back(ms, Fragment::RIPEMD160, std::move(*hash));
                script_size += 26;
            } else if (ConsumeLiteral("hash256(", in, false)) {
                auto hash = ParseHexArgument("hash256", in, 32);
                if (!hash) return {};
                constructed.emplace_back(ms, Fragment::HASH256, std::move(*hash));
                script_size += 38;
            } else if (ConsumeLiteral("hash160(", in, false)) {
                auto hash = ParseHexArgument("hash160", in, 20);
                if (!hash) return {};
                constructed.emplace_back(ms, Fragment::HASH160, std::move(*hash));
                script_size += 26;
            } else if (ConsumeLiteral("after(", in, false) || ConsumeLiteral("older(", in, false)) {
                // The test above consumed nothing, so it can be asked again to tell the two names
                // apart.
                const bool after = ConsumeLiteral("after(", in, false);
                const std::optional<uint32_t> num = parse_lock(after ? "after" : "older");
                if (!num) return {};
                constructed.emplace_back(ms, after ? Fragment::AFTER : Fragment::OLDER, *num);
                // The time-lock opcode is the byte left out: older(144) needs a 3-byte push plus
                // the opcode, and 3 is added.
                script_size += *num <= 16 ? 1 : NumberPushLength(*num);
            } else if (ConsumeLiteral("multi(", in)) {
                if (!parse_multi(Fragment::MULTI)) return {};
            } else if (ConsumeLiteral("multi_a(", in)) {
                if (!parse_multi(Fragment::MULTI_A)) return {};
            } else if (ConsumeLiteral("thresh(", in)) {
                const int comma = FindNextChar(in, ',');
                if (comma < 1) return {};
                const std::optional<int64_t> threshold = ParseWholeInt64(in.first(comma));
                // Only the lower bound can be judged yet; the number of children is known at the
                // closing bracket.
                if (!threshold || *threshold < 1) return {};
                in = in.subspan(comma + 1);
                // One child is already counted, the one the next step reads.
                todo.emplace_back(ParseStep::THRESH, 1, *threshold);
                todo.emplace_back(ParseStep::WRAPPED_EXPR, -1, -1);
                // OP_EQUAL and the push of the threshold; the byte the first child left out
                // cancels this node's own.
                script_size += 1 + NumberPushLength(*threshold);
            } else if (ConsumeLiteral("andor(", in)) {
                // Runs as X, comma, Y, comma, Z, closing bracket, build.
                todo.emplace_back(ParseStep::ANDOR, -1, -1);
                todo.emplace_back(ParseStep::CLOSE_BRACKET, -1, -1);
                todo.emplace_back(ParseStep::WRAPPED_EXPR, -1, -1);
                todo.emplace_back(ParseStep::COMMA, -1, -1);
                todo.emplace_back(ParseStep::WRAPPED_EXPR, -1, -1);
                todo.emplace_back(ParseStep::COMMA, -1, -1);
                todo.emplace_back(ParseStep::WRAPPED_EXPR, -1, -1);
                // Three opcodes, plus one byte for each of the three children counted short, less
                // one for this node: 3 + 3 - 1 = 5. The two-operand calls below follow the same
                // sum, such as and_b with 1 + 2 - 1 = 2.
                script_size += 5;
            } else if (ConsumeLiteral("and_n(", in)) {
                push_pair(ParseStep::AND_N);
                // Two children are read but three end up in the node: 3 opcodes, 1 byte for the
                // added 0, 2 for the children, less one.
                script_size += 5;
            } else if (ConsumeLiteral("and_b(", in)) {
                push_pair(ParseStep::AND_B);
                script_size += 2;
            } else if (ConsumeLiteral("and_v(", in)) {
                push_pair(ParseStep::AND_V);
                // No opcode joins the two halves, which leaves 2 - 1.
                script_size += 1;
            } else if (ConsumeLiteral("or_b(", in)) {
                push_pair(ParseStep::OR_B);
                script_size += 2;
            } else if (ConsumeLiteral("or_c(", in)) {
                push_pair(ParseStep::OR_C);
                script_size += 3;
            } else if (ConsumeLiteral("or_d(", in)) {
                push_pair(ParseStep::OR_D);
                script_size += 4;
            } else if (ConsumeLiteral("or_i(", in)) {
                push_pair(ParseStep::OR_I);
                script_size += 4;
            } else {
                return {};
            }
            break;
        }
        case ParseStep::WRAP_A: replace_top(Fragment::WRAP_A); break;
        case ParseStep::WRAP_S: replace_top(Fragment::WRAP_S); break;
        case ParseStep::WRAP_C: replace_top(Fragment::WRAP_C); break;
        case ParseStep::WRAP_D: replace_top(Fragment::WRAP_D); break;
        case ParseStep::WRAP_J: replace_top(Fragment::WRAP_J); break;
        case ParseStep::WRAP_N: replace_top(Fragment::WRAP_N); break;
        case ParseStep::WRAP_V:
            // Without a VERIFY form of its last opcode the child needs OP_VERIFY.
            if (constructed.back().type << "x"_mst) script_size += 1;
            // Comes last, because the size test above reads the type of the child, which is no
            // longer on top after this.
            replace_top(Fragment::WRAP_V);
            break;
        case ParseStep::WRAP_U: {
            // Builds u:X as or_i(X,0), with the constant second, where l:X has it first.
            std::vector<NodeT> subs = OneNode(std::move(constructed.back()));
            subs.emplace_back(ms, Fragment::JUST_0);
            constructed.back() = NodeT(ms, Fragment::OR_I, std::move(subs));
            break;
        }
        case ParseStep::WRAP_T: {
            // Builds t:X as and_v(X,1); the byte charged for the letter is the constant.
            std::vector<NodeT> subs = OneNode(std::move(constructed.back()));
            subs.emplace_back(ms, Fragment::JUST_1);
            constructed.back() = NodeT(ms, Fragment::AND_V, std::move(subs));
            break;
        }
        case ParseStep::AND_V: WrapTopTwo(ms, Fragment::AND_V, constructed, false); break;
        case ParseStep::AND_B: WrapTopTwo(ms, Fragment::AND_B, constructed, false); break;
        case ParseStep::OR_B: WrapTopTwo(ms, Fragment::OR_B, constructed, false); break;
        case ParseStep::OR_C: WrapTopTwo(ms, Fragment::OR_C, constructed, false); break;
        case ParseStep::OR_D: WrapTopTwo(ms, Fragment::OR_D, constructed, false); break;
        case ParseStep::OR_I: WrapTopTwo(ms, Fragment::OR_I, constructed, false); break;
        case ParseStep::AND_N: {
            // Y was finished last and lies on top of X. The result is andor(X,Y,0); ToString
            // recognizes the 0 and prints and_n again.
            NodeT y = std::move(constructed.back());
            constructed.pop_back();
            std::vector<NodeT> subs = OneNode(std::move(constructed.back()));
            subs.push_back(std::move(y));
            subs.emplace_back(ms, Fragment::JUST_0);
            constructed.back() = NodeT(ms, Fragment::ANDOR, std::move(subs));
            break;
        }
        case ParseStep::ANDOR: {
            // Taken off the stack in reverse text order, then put into subs as X, Y, Z.
            NodeT z = std::move(constructed.back());
            constructed.pop_back();
            NodeT y = std::move(constructed.back());
            constructed.pop_back();
            std::vector<NodeT> subs = OneNode(std::move(constructed.back()));
            subs.push_back(std::move(y));
            subs.push_back(std::move(z));
            constructed.back() = NodeT(ms, Fragment::ANDOR, std::move(subs));
            break;
        }
        case ParseStep::THRESH: {
            // Runs after each child. For thresh(2,A,B,C) the entries are (1,2), (2,2) and (3,2):
            // two commas each ask for one more child, then the bracket takes the last 3 nodes.
            if (in.empty()) return {};
            if (in[0] == ',') {
                in = in.subspan(1);
                todo.emplace_back(ParseStep::THRESH, n + 1, k);
                todo.emplace_back(ParseStep::WRAPPED_EXPR, -1, -1);
                // OP_ADD for the further child, and the byte by which that child is counted short.
                script_size += 2;
            } else if (in[0] == ')') {
                // Together with the earlier lower bound this gives 1 <= k <= n, where n counts
                // children really parsed, so the cast of k below loses nothing.
                if (k > n) return {};
                in = in.subspan(1);
                std::vector<NodeT> subs;
                subs.reserve(static_cast<size_t>(n));
                // Moves the children over in text order; the emptied nodes must then be erased
                // before the new node takes their place.
                for (auto it = constructed.end() - n; it != constructed.end(); ++it)
                    subs.push_back(std::move(*it));
                constructed.erase(constructed.end() - n, constructed.end());
                constructed.emplace_back(ms, Fragment::THRESH, std::move(subs), static_cast<uint32_t>(k));
            } else {
                return {};
            }
            break;
        }
        case ParseStep::COMMA:
            // A call with too few arguments ends here: in and_v(X) a ')' stands where the comma
            // must be.
            if (in.empty() || in[0] != ',') return {};
            in = in.subspan(1);
            break;
        case ParseStep::CLOSE_BRACKET:
            // A call with too many arguments ends here, as and_v(X,Y,Z) does at its second comma.
            if (in.empty() || in[0] != ')') return {};
            in = in.subspan(1);
            break;
        }
    }
    Assert(constructed.size() >= 1);
    CHECK_NONFATAL(constructed.size() == 1);
    // Ties the sizes charged above to the built tree. A fragment whose charge differs from its
    // ScriptSize stops here, so the two must be changed together.
    Assert(constructed[0].ScriptSize() == script_size);
    // The tree is complete, but text may still follow it, as in 0) or 1,0.
    if (!in.empty()) return {};
    // Run on the finished root, since two equal keys may sit in different branches.
    constructed[0].DuplicateKeyCheck(ctx);
    return std::optional<NodeT>(std::move(constructed[0]));
}

} // namespace internal

template<typename Key>
template<typename Ctx>
std::optional<std::string> Node<Key>::ToString(const Ctx& ctx, bool& has_priv_key) const
{
    const auto is_wrapper = [](Fragment f) {
        return f == Fragment::WRAP_A || f == Fragment::WRAP_S || f == Fragment::WRAP_C || f == Fragment::WRAP_D ||
               f == Fragment::WRAP_V || f == Fragment::WRAP_J || f == Fragment::WRAP_N;
    };
    // Tells the children of node whether they print right after a wrapper letter. t, l and u count
    // as letters although their nodes are and_v and or_i.
    const auto downfn = [&is_wrapper](bool, const Node& node, size_t) {
        return is_wrapper(node.kind) || (node.kind == Fragment::AND_V && node.subs[1].kind == Fragment::JUST_1) ||
               (node.kind == Fragment::OR_I &&
                (node.subs[0].kind == Fragment::JUST_0 || node.subs[1].kind == Fragment::JUST_0));
    };
    // has_priv_key is raised here but never lowered, so it speaks for this tree alone only if the
    // caller starts it at false.
    const auto key_text = [&](const Key& key) -> std::optional<std::string> {
        bool fragment_priv = false;
        std::optional<std::string> text = ctx.ToString(key, fragment_priv);
        if (text && fragment_priv) has_priv_key = true;
        return text;
    };
    // Prints a node from the finished texts of its children. The colon comes from the first node
    // that isn't a letter: for dv:older(144), older gives ":older(144)", then v and d each put
    // their letter in front. A key without text makes the whole result empty.
    const auto upfn = [&](bool wrapped, const Node& node, std::span<std::string> subs) -> std::optional<std::string> {
        const std::string prefix = wrapped ? ":" : "";
        switch (node.kind) {
        case Fragment::WRAP_A: return "a" + std::move(subs[0]);
        case Fragment::WRAP_S: return "s" + std::move(subs[0]);
        case Fragment::WRAP_D: return "d" + std::move(subs[0]);
        case Fragment::WRAP_V: return "v" + std::move(subs[0]);
        case Fragment::WRAP_J: return "j" + std::move(subs[0]);
        case Fragment::WRAP_N: return "n" + std::move(subs[0]);
        case Fragment::WRAP_C:
            // c:pk_k(K) prints as pk(K), which parses to the same tree. The child's own text is
            // dropped and this node's prefix is used, so a v around it gives v:pk(K).
            if (node.subs[0].kind == Fragment::PK_K || node.subs[0].kind == Fragment::PK_H) {
                std::optional<std::string> key = key_text(node.subs[0].key_args[0]);
                if (!key) return {};
                return prefix + (node.subs[0].kind == Fragment::PK_K ? "pk(" : "pkh(") + *key + ")";
            }
            return "c" + std::move(subs[0]);
        case Fragment::AND_V:
            // subs is moved from only in a return, so a break leaves the texts whole for the
            // second switch.
            if (node.subs[1].kind == Fragment::JUST_1) return "t" + std::move(subs[0]);
            break;
        case Fragment::OR_I:
            // Tested before u, so or_i(0,0) prints as l:0.
            if (node.subs[0].kind == Fragment::JUST_0) return "l" + std::move(subs[1]);
            if (node.subs[1].kind == Fragment::JUST_0) return "u" + std::move(subs[0]);
            break;
        default:
            break;
        }
        const auto pair = [&](const char* name) { return prefix + name + "(" + subs[0] + "," + subs[1] + ")"; };
        const auto hash = [&](const char* name) {
            return prefix + name + "(" + BytesToHex(std::span<const uint8_t>{node.hash_arg}) + ")";
        };
        switch (node.kind) {
        case Fragment::JUST_0: return prefix + "0";
        case Fragment::JUST_1: return prefix + "1";
        case Fragment::PK_K:
        case Fragment::PK_H: {
            std::optional<std::string> key = key_text(node.key_args[0]);
            if (!key) return {};
            return prefix + (node.kind == Fragment::PK_K ? "pk_k(" : "pk_h(") + *key + ")";
        }
        case Fragment::OLDER: return prefix + "older(" + std::to_string(node.k) + ")";
        case Fragment::AFTER: return prefix + "after(" + std::to_string(node.k) + ")";
        case Fragment::SHA256: return hash("sha256");
        case Fragment::HASH256: return hash("hash256");
        case Fragment::RIPEMD160: return hash("ripemd160");
        case Fragment::HASH160: return hash("hash160");
        case Fragment::AND_V: return pair("and_v");
        case Fragment::AND_B: return pair("and_b");
        case Fragment::OR_B: return pair("or_b");
        case Fragment::OR_C: return pair("or_c");
        case Fragment::OR_D: return pair("or_d");
        case Fragment::OR_I: return pair("or_i");
        case Fragment::ANDOR:
            // pair leaves out the third text, the 0 that Parse puts back for and_n.
            if (node.subs[2].kind == Fragment::JUST_0) return pair("and_n");
            return prefix + "andor(" + subs[0] + "," + subs[1] + "," + subs[2] + ")";
        case Fragment::THRESH: {
            std::string text = prefix + "thresh(" + std::to_string(node.k);
            for (const std::string& sub : subs)
                text += "," + sub;
            return text + ")";
        }
        case Fragment::MULTI:
        case Fragment::MULTI_A: {
            const bool is_tapscript = IsTapscript(node.ms_ctx);
            // Parse keeps the same rule, building multi only outside tapscript and multi_a only
            // inside it; otherwise the printed text could not be parsed again in the node's
            // context.
            if (node.kind == Fragment::MULTI) {
                CHECK_NONFATAL(!is_tapscript);
            } else {
                CHECK_NONFATAL(is_tapscript);
            }
            std::string text = prefix + (node.kind == Fragment::MULTI ? "multi(" : "multi_a(") + std::to_string(node.k);
            for (const Key& key : node.key_args) {
                std::optional<std::string> key_str = key_text(key);
                if (!key_str) return {};
                text += "," + *key_str;
            }
            return text + ")";
        }
        default:
            break;
        }
        // Reached only by a kind that neither switch handles, so a new fragment needs a case
        // above.
        Assert(false);
        return {};
    };
    // The root starts as not wrapped, so a plain expression gets no leading colon.
    return TreeEvalMaybe<std::string>(false, downfn, upfn);
}

} // namespace miniscript

#endif // ZARNOCK_COMMON_SCRIPT_MINISCRIPT_TEXT_H
