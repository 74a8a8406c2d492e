// Miniscript nodes: one fragment with its arguments and its children, and
// the figures computed once when it is built (op counts, stack and witness
// bounds, type, script size). One template serves the descriptor side's key
// numbers and the signing side's public and x-only keys. Every operation over
// a whole tree (destruction, copying, evaluation, the checks, the script)
// keeps its pending work on an explicit heap stack and never recurses, so a
// tree as deep as the script size limit allows cannot exhaust a thread's
// stack.
//
// Satisfaction lives in miniscript_satisfy.h and decoding a script in
// miniscript_decode.h.
#ifndef ZARNOCK_COMMON_SCRIPT_MINISCRIPT_H
#define ZARNOCK_COMMON_SCRIPT_MINISCRIPT_H

#include <common/script/miniscript_bounds.h>
#include <common/script/miniscript_stack.h>
#include <common/script/miniscript_types.h>
#include <consensus/script/script.h>
#include <util/base/check.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace miniscript {

template<typename Key> struct Node;

namespace internal {

/** Reads the hash argument name(hex) off the front of in (which moves past
 *  the argument whatever follows): the bytes when the hex text decodes to
 *  exactly size bytes, else nothing. */
std::optional<std::vector<unsigned char>> ParseHexArgument(std::string_view name, std::span<const char>& in,
                                                           size_t size);

/** Replaces the last two nodes of constructed by one node of kind over them:
 *  (last, the one before) when reverse, else (the one before, last). There
 *  must be at least two. */
template<typename Key>
void WrapTopTwo(MiniscriptContext ms_ctx, Fragment kind, std::vector<Node<Key>>& constructed, bool reverse)
{
    Node<Key> child = std::move(constructed.back());
    constructed.pop_back();
    std::vector<Node<Key>> subs;
    subs.reserve(2);
    if (reverse) {
        subs.push_back(std::move(child));
        subs.push_back(std::move(constructed.back()));
    } else {
        subs.push_back(std::move(constructed.back()));
        subs.push_back(std::move(child));
    }
    constructed.back() = Node<Key>(ms_ctx, kind, std::move(subs));
}

//! The state of walks that need none.
struct DummyState
{
};

} // namespace internal

template<typename Key> struct Node
{
    // Set by the constructor and never changed afterwards, except
    // duplicate_keys, which DuplicateKeyCheck fills.
    Fragment kind;
    uint32_t k{0};
    std::vector<Key> key_args;
    std::vector<unsigned char> hash_arg;
    std::vector<Node> subs;
    MiniscriptContext ms_ctx;
    internal::OpCounts op_counts;
    internal::StackBounds stack_bounds;
    internal::WitnessBounds witness_bounds;
    Type type;
    uint64_t script_size{0};
    //! Unset until DuplicateKeyCheck runs: whether some key occurs twice in
    //! this subtree. A cache written through read-only access.
    mutable std::optional<bool> duplicate_keys;

    Node(MiniscriptContext ctx, Fragment nt, std::vector<Node> sub, std::vector<Key> keys,
         std::vector<unsigned char> arg, uint32_t val)
        : kind{nt}, k{val}, key_args{std::move(keys)}, hash_arg{std::move(arg)}, subs{std::move(sub)},
          ms_ctx{ctx}
    {
        op_counts = DeriveOpCounts();
        stack_bounds = DeriveStackBounds();
        witness_bounds = DeriveWitnessBounds();
        type = DeriveType();
        uint64_t subsize = 0;
        for (const auto& sub_node : subs)
            subsize += sub_node.script_size;
        script_size = internal::ComputeFragmentScriptSize(kind, subs.empty() ? Type{} : subs[0].type, subsize,
                                                          k, subs.size(), key_args.size(), ms_ctx);
    }
    Node(MiniscriptContext ctx, Fragment nt, uint32_t val = 0) : Node(ctx, nt, {}, {}, {}, val) {}
    Node(MiniscriptContext ctx, Fragment nt, std::vector<unsigned char> arg)
        : Node(ctx, nt, {}, {}, std::move(arg), 0)
    {}
    Node(MiniscriptContext ctx, Fragment nt, std::vector<Key> keys, uint32_t val = 0)
        : Node(ctx, nt, {}, std::move(keys), {}, val)
    {}
    Node(MiniscriptContext ctx, Fragment nt, std::vector<Node> sub, uint32_t val = 0)
        : Node(ctx, nt, std::move(sub), {}, {}, val)
    {}

    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    Node(Node&&) noexcept = default;

    Node& operator=(Node&& other) noexcept
    {
        std::vector<Node> old_subs = std::move(subs);
        kind = other.kind;
        k = other.k;
        key_args = std::move(other.key_args);
        hash_arg = std::move(other.hash_arg);
        subs = std::move(other.subs);
        ms_ctx = other.ms_ctx;
        op_counts = other.op_counts;
        stack_bounds = other.stack_bounds;
        witness_bounds = other.witness_bounds;
        type = other.type;
        script_size = other.script_size;
        duplicate_keys = other.duplicate_keys;
        DestroySubtrees(std::move(old_subs));
        return *this;
    }

    ~Node() { DestroySubtrees(std::move(subs)); }

    uint64_t ScriptSize() const { return script_size; }

    /** Post-order evaluation with a state handed down: downfn(state of the
     *  parent, parent, child index) gives a child's state just before it is
     *  entered; upfn(state, node, results of its children in order) gives
     *  the node's result, and nothing ends the whole walk with nothing. */
    template<typename Result, typename State, typename DownFn, typename UpFn>
    std::optional<Result> TreeEvalMaybe(State root_state, DownFn downfn, UpFn upfn) const
    {
        struct StackElem
        {
            const Node& node;
            size_t expanded;
            State state;
        };
        std::vector<StackElem> stack;
        std::vector<Result> results;
        stack.push_back(StackElem{*this, 0, std::move(root_state)});
        while (!stack.empty()) {
            const Node& node = stack.back().node;
            if (stack.back().expanded < node.subs.size()) {
                const size_t child_index = stack.back().expanded++;
                State child_state = downfn(stack.back().state, node, child_index);
                stack.push_back(StackElem{node.subs[child_index], 0, std::move(child_state)});
                continue;
            }
            Assert(results.size() >= node.subs.size());
            std::optional<Result> result{
                upfn(std::move(stack.back().state), node, std::span<Result>{results}.last(node.subs.size()))};
            if (!result) return {};
            results.erase(results.end() - node.subs.size(), results.end());
            results.push_back(std::move(*result));
            stack.pop_back();
        }
        Assert(results.size() >= 1);
        CHECK_NONFATAL(results.size() == 1);
        return std::move(results[0]);
    }

    /** Post-order evaluation without state; upfn(node, results of its
     *  children) always gives a result. */
    template<typename Result, typename UpFn> Result TreeEval(UpFn upfn) const
    {
        return std::move(*TreeEvalMaybe<Result>(
            internal::DummyState{},
            [](internal::DummyState, const Node&, size_t) { return internal::DummyState{}; },
            [&upfn](internal::DummyState, const Node& node, std::span<Result> subs) {
                Result res{upfn(node, subs)};
                return std::optional<Result>(std::move(res));
            }));
    }

    //! A deep copy; its figures are computed again and duplicate_keys unset.
    Node Clone() const
    {
        return TreeEval<Node>([](const Node& node, std::span<Node> children) {
            std::vector<Node> new_subs;
            new_subs.reserve(children.size());
            for (auto& child : children)
                new_subs.push_back(std::move(child));
            return Node{node.ms_ctx, node.kind, std::move(new_subs), node.key_args, node.hash_arg, node.k};
        });
    }

    //! The op counts of this node from its children's.
    internal::OpCounts DeriveOpCounts() const;
    //! The stack effects of this node from its children's.
    internal::StackBounds DeriveStackBounds() const;
    //! The witness sizes of this node from its children's.
    internal::WitnessBounds DeriveWitnessBounds() const;
    //! The sanitised type of this node from its children's.
    Type DeriveType() const
    {
        std::vector<Type> sub_types;
        if (kind == Fragment::THRESH) {
            sub_types.reserve(subs.size());
            for (const auto& sub : subs)
                sub_types.push_back(sub.type);
        }
        const Type x = subs.size() > 0 ? subs[0].type : Type{};
        const Type y = subs.size() > 1 ? subs[1].type : Type{};
        const Type z = subs.size() > 2 ? subs[2].type : Type{};
        return internal::SanitizeType(internal::ComputeType(kind, x, y, z, sub_types, k, hash_arg.size(),
                                                            subs.size(), key_args.size(), ms_ctx));
    }

    // Checks. They read the stored figures only.

    //! Valid and within the context's script size limit.
    bool IsWellFormed() const
    {
        return !(type == Type{}) && script_size <= internal::ScriptSizeLimit(ms_ctx);
    }
    bool IsWellFormedTopLevel() const { return IsWellFormed() && type << "B"_mst; }
    //! In P2WSH, count plus what the satisfying multisigs add is at most 201.
    bool OpsWithinLimit() const
    {
        if (IsTapscript(ms_ctx)) return true;
        if (!op_counts.satisfy.valid) return true;
        return static_cast<uint32_t>(op_counts.count + op_counts.satisfy.value) <= 201;
    }
    //! Witness items (P2WSH) or execution stack (tapscript) within limits.
    bool StackWithinLimit() const
    {
        if (!stack_bounds.satisfy.valid) return true;
        const uint32_t extra = (type << "B"_mst || type << "K"_mst || type << "W"_mst) ? 1 : 0;
        if (IsTapscript(ms_ctx)) return static_cast<uint32_t>(stack_bounds.satisfy.peak) + extra <= 1000;
        return static_cast<uint32_t>(stack_bounds.satisfy.net) + extra <= 100;
    }
    bool SatisfactionsWithinLimits() const
    {
        return IsWellFormed() && OpsWithinLimit() && StackWithinLimit();
    }
    //! Within limits, non-malleable, no timelock mix, no repeated key.
    bool IsSaneAsSub() const
    {
        return SatisfactionsWithinLimits() && type << "mk"_mst && duplicate_keys.has_value() &&
               !*duplicate_keys;
    }
    //! Sane, type B, and every satisfaction needs a signature.
    bool IsSaneTopLevel() const { return IsWellFormedTopLevel() && IsSaneAsSub() && type << "s"_mst; }

    /** The first node in post-order, searching earlier children first, that
     *  is not sane as a sub-expression while its children are; null when all
     *  are. */
    const Node* FindInsaneSub() const
    {
        return TreeEval<const Node*>([](const Node& node, std::span<const Node*> subs) -> const Node* {
            for (const Node* sub : subs) {
                if (sub != nullptr) return sub;
            }
            return node.IsSaneAsSub() ? nullptr : &node;
        });
    }

    /** Fills duplicate_keys of every node, ordering keys by
     *  ctx.KeyCompare(a, b) (true when a orders before b). */
    template<typename Ctx> void DuplicateKeyCheck(const Ctx& ctx) const
    {
        struct Comp
        {
            const Ctx* ctx;
            bool operator()(const Key& a, const Key& b) const { return ctx->KeyCompare(a, b); }
        };
        using KeySet = std::set<Key, Comp>;
        TreeEval<std::optional<KeySet>>(
            [&ctx](const Node& node, std::span<std::optional<KeySet>> sub_sets) -> std::optional<KeySet> {
                if (node.duplicate_keys.has_value() && *node.duplicate_keys) return std::nullopt;
                for (const auto& sub_set : sub_sets) {
                    if (!sub_set) {
                        node.duplicate_keys = true;
                        return std::nullopt;
                    }
                }
                if (node.key_args.empty() && sub_sets.size() == 1) {
                    // Nothing to merge: the child's keys are this node's.
                    node.duplicate_keys = false;
                    return std::move(sub_sets[0]);
                }
                KeySet keys(node.key_args.begin(), node.key_args.end(), Comp{&ctx});
                if (keys.size() != node.key_args.size()) {
                    node.duplicate_keys = true;
                    return std::nullopt;
                }
                size_t count = node.key_args.size();
                for (auto& sub_set : sub_sets) {
                    count += sub_set->size();
                    if (keys.size() < sub_set->size()) std::swap(keys, *sub_set);
                    keys.merge(*sub_set);
                    if (keys.size() < count) {
                        node.duplicate_keys = true;
                        return std::nullopt;
                    }
                }
                node.duplicate_keys = false;
                return std::optional<KeySet>(std::move(keys));
            });
    }

    /** The script of the tree, with key bytes from ctx.KeyBytes(key) and key
     *  hashes from ctx.KeyHash(key). Written left to right into one script,
     *  so a deep tree costs time linear in its script. */
    template<typename Ctx> CScript ToScript(const Ctx& ctx) const;

    /** The canonical text of the tree, keys written by ctx.ToString(key,
     *  has_priv_key) (miniscript_text.h); nothing when a key cannot be
     *  written. has_priv_key is only ever set. */
    template<typename Ctx> std::optional<std::string> ToString(const Ctx& ctx, bool& has_priv_key) const;

    /** The best dissatisfaction and satisfaction of the tree from what ctx
     *  supplies (miniscript_satisfy.h). */
    template<typename Ctx> internal::InputResult ProduceInput(const Ctx& ctx) const;

    //! Same fragments, arguments and context at every node.
    bool operator==(const Node& other) const
    {
        // Compare iteratively: pairs of nodes still to compare.
        std::vector<std::pair<const Node*, const Node*>> todo{{this, &other}};
        while (!todo.empty()) {
            const auto [a, b] = todo.back();
            todo.pop_back();
            if (a->kind != b->kind || a->k != b->k || a->ms_ctx != b->ms_ctx || a->key_args != b->key_args ||
                a->hash_arg != b->hash_arg || a->subs.size() != b->subs.size()) {
                return false;
            }
            for (size_t i = 0; i < a->subs.size(); ++i)
                todo.emplace_back(&a->subs[i], &b->subs[i]);
        }
        return true;
    }

private:
    /** Destroys the nodes of trees one level at a time: every node's
     *  children are moved out before it goes, so no destructor descends. */
    static void DestroySubtrees(std::vector<Node>&& trees)
    {
        if (trees.empty()) return;
        std::vector<std::vector<Node>> queue;
        queue.push_back(std::move(trees));
        while (!queue.empty()) {
            std::vector<Node> level = std::move(queue.back());
            queue.pop_back();
            for (Node& node : level) {
                if (!node.subs.empty()) queue.push_back(std::move(node.subs));
            }
        }
    }

    /** Appends the part of this node's script that comes at phase (0, 1, ...)
     *  of its walk; gives the child to write next with its verify flag, or
     *  nothing when the node is complete. */
    template<typename Ctx>
    std::optional<std::pair<size_t, bool>> WriteScriptPart(const Ctx& ctx, uint32_t phase, bool verify,
                                                           CScript& out) const;
};

template<typename Key> internal::OpCounts Node<Key>::DeriveOpCounts() const
{
    using internal::CheckedCount;
    using internal::MaxCheckedCounts;
    const CheckedCount none{};
    const uint32_t n = static_cast<uint32_t>(key_args.size());
    switch (kind) {
    case Fragment::JUST_0:
        return {0, none, 0};
    case Fragment::JUST_1:
        return {0, 0, none};
    case Fragment::PK_K:
        return {0, 0, 0};
    case Fragment::PK_H:
        return {3, 0, 0};
    case Fragment::OLDER:
    case Fragment::AFTER:
        return {1, 0, none};
    case Fragment::SHA256:
    case Fragment::HASH256:
    case Fragment::RIPEMD160:
    case Fragment::HASH160:
        return {4, 0, none};
    case Fragment::MULTI:
        return {1, n, n};
    case Fragment::MULTI_A:
        return {n + 1, 0, 0};
    case Fragment::THRESH: {
        uint32_t count = 0;
        std::vector<internal::ChildFigures<CheckedCount>> children;
        children.reserve(subs.size());
        for (const auto& sub : subs) {
            count += sub.op_counts.count + 1;
            children.emplace_back(sub.op_counts.satisfy, sub.op_counts.dissatisfy);
        }
        const auto [sat, dsat] = internal::ThreshCounts(children, k);
        return {count, sat, dsat};
    }
    default:
        break;
    }
    const internal::OpCounts& x = subs[0].op_counts;
    switch (kind) {
    case Fragment::WRAP_A:
        return {x.count + 2, x.satisfy, x.dissatisfy};
    case Fragment::WRAP_S:
    case Fragment::WRAP_C:
    case Fragment::WRAP_N:
        return {x.count + 1, x.satisfy, x.dissatisfy};
    case Fragment::WRAP_D:
        return {x.count + 3, x.satisfy, 0};
    case Fragment::WRAP_V:
        return {x.count + (subs[0].type << "x"_mst ? 1u : 0u), x.satisfy, none};
    case Fragment::WRAP_J:
        return {x.count + 4, x.satisfy, 0};
    default:
        break;
    }
    const internal::OpCounts& y = subs[1].op_counts;
    switch (kind) {
    case Fragment::AND_V:
        return {x.count + y.count, x.satisfy + y.satisfy, none};
    case Fragment::AND_B:
        return {x.count + y.count + 1, x.satisfy + y.satisfy, x.dissatisfy + y.dissatisfy};
    case Fragment::OR_B:
        return {x.count + y.count + 1, MaxCheckedCounts(x.satisfy + y.dissatisfy, y.satisfy + x.dissatisfy),
                x.dissatisfy + y.dissatisfy};
    case Fragment::OR_C:
        return {x.count + y.count + 2, MaxCheckedCounts(x.satisfy, y.satisfy + x.dissatisfy), none};
    case Fragment::OR_D:
        return {x.count + y.count + 3, MaxCheckedCounts(x.satisfy, y.satisfy + x.dissatisfy),
                x.dissatisfy + y.dissatisfy};
    case Fragment::OR_I:
        return {x.count + y.count + 3, MaxCheckedCounts(x.satisfy, y.satisfy),
                MaxCheckedCounts(x.dissatisfy, y.dissatisfy)};
    case Fragment::ANDOR: {
        const internal::OpCounts& z = subs[2].op_counts;
        return {x.count + y.count + z.count + 3,
                MaxCheckedCounts(y.satisfy + x.satisfy, x.dissatisfy + z.satisfy),
                x.dissatisfy + z.dissatisfy};
    }
    default:
        break;
    }
    Assert(false);
    return {};
}

template<typename Key> internal::WitnessBounds Node<Key>::DeriveWitnessBounds() const
{
    using internal::CheckedCount;
    using internal::MaxCheckedCounts;
    const bool tapscript = IsTapscript(ms_ctx);
    const uint32_t sig_size = tapscript ? 1 + 65 : 1 + 72;
    const uint32_t pubkey_size = tapscript ? 1 + 32 : 1 + 33;
    const CheckedCount none{};
    const uint32_t n = static_cast<uint32_t>(key_args.size());
    switch (kind) {
    case Fragment::JUST_0:
        return {none, 0};
    case Fragment::JUST_1:
    case Fragment::OLDER:
    case Fragment::AFTER:
        return {0, none};
    case Fragment::PK_K:
        return {sig_size, 1};
    case Fragment::PK_H:
        return {sig_size + pubkey_size, 1 + pubkey_size};
    case Fragment::SHA256:
    case Fragment::HASH256:
    case Fragment::RIPEMD160:
    case Fragment::HASH160:
        return {1 + 32, none};
    case Fragment::MULTI:
        return {k * sig_size + 1, k + 1};
    case Fragment::MULTI_A:
        return {k * sig_size + n - k, n};
    case Fragment::THRESH: {
        std::vector<internal::ChildFigures<CheckedCount>> children;
        children.reserve(subs.size());
        for (const auto& sub : subs)
            children.emplace_back(sub.witness_bounds.satisfy, sub.witness_bounds.dissatisfy);
        const auto [sat, dsat] = internal::ThreshCounts(children, k);
        return {sat, dsat};
    }
    default:
        break;
    }
    const internal::WitnessBounds& x = subs[0].witness_bounds;
    switch (kind) {
    case Fragment::WRAP_A:
    case Fragment::WRAP_S:
    case Fragment::WRAP_C:
    case Fragment::WRAP_N:
        return x;
    case Fragment::WRAP_D:
        return {CheckedCount{2} + x.satisfy, 1};
    case Fragment::WRAP_V:
        return {x.satisfy, none};
    case Fragment::WRAP_J:
        return {x.satisfy, 1};
    default:
        break;
    }
    const internal::WitnessBounds& y = subs[1].witness_bounds;
    switch (kind) {
    case Fragment::AND_V:
        return {x.satisfy + y.satisfy, none};
    case Fragment::AND_B:
        return {x.satisfy + y.satisfy, x.dissatisfy + y.dissatisfy};
    case Fragment::OR_B:
        return {MaxCheckedCounts(x.dissatisfy + y.satisfy, x.satisfy + y.dissatisfy),
                x.dissatisfy + y.dissatisfy};
    case Fragment::OR_C:
        return {MaxCheckedCounts(x.satisfy, x.dissatisfy + y.satisfy), none};
    case Fragment::OR_D:
        return {MaxCheckedCounts(x.satisfy, x.dissatisfy + y.satisfy), x.dissatisfy + y.dissatisfy};
    case Fragment::OR_I:
        return {MaxCheckedCounts(x.satisfy + CheckedCount{2}, y.satisfy + CheckedCount{1}),
                MaxCheckedCounts(x.dissatisfy + CheckedCount{2}, y.dissatisfy + CheckedCount{1})};
    case Fragment::ANDOR: {
        const internal::WitnessBounds& z = subs[2].witness_bounds;
        return {MaxCheckedCounts(x.satisfy + y.satisfy, x.dissatisfy + z.satisfy),
                x.dissatisfy + z.dissatisfy};
    }
    default:
        break;
    }
    Assert(false);
    return {};
}

template<typename Key> internal::StackBounds Node<Key>::DeriveStackBounds() const
{
    using internal::StackEffect;
    using internal::UnionStackSizes;
    const StackEffect none{};
    const StackEffect push{-1, 0};
    const StackEffect consume{1, 1};
    const int32_t n = static_cast<int32_t>(key_args.size());
    const int32_t kk = static_cast<int32_t>(k);
    switch (kind) {
    case Fragment::JUST_0:
        return {none, push};
    case Fragment::JUST_1:
    case Fragment::OLDER:
    case Fragment::AFTER:
        return {push, none};
    case Fragment::PK_K:
        return {push, push};
    case Fragment::PK_H:
        return {StackEffect{0, 2}, StackEffect{0, 2}};
    case Fragment::SHA256:
    case Fragment::HASH256:
    case Fragment::RIPEMD160:
    case Fragment::HASH160:
        return {StackEffect{0, 2}, none};
    case Fragment::MULTI:
        return {StackEffect{kk, kk + n + 2}, StackEffect{kk, kk + n + 2}};
    case Fragment::MULTI_A:
        return {StackEffect{n - 1, n}, StackEffect{n - 1, n}};
    case Fragment::THRESH: {
        std::vector<internal::ChildFigures<StackEffect>> children;
        children.reserve(subs.size());
        for (const auto& sub : subs)
            children.emplace_back(sub.stack_bounds.satisfy, sub.stack_bounds.dissatisfy);
        const auto [sat, dsat] = internal::ThreshEffects(children, k);
        return {sat + push + consume, dsat + push + consume};
    }
    default:
        break;
    }
    const internal::StackBounds& x = subs[0].stack_bounds;
    switch (kind) {
    case Fragment::WRAP_A:
    case Fragment::WRAP_S:
    case Fragment::WRAP_N:
        return x;
    case Fragment::WRAP_C:
        return {x.satisfy + consume, x.dissatisfy + consume};
    case Fragment::WRAP_D:
    case Fragment::WRAP_J:
        return {StackEffect{0, 1} + x.satisfy, StackEffect{0, 1}};
    case Fragment::WRAP_V:
        return {x.satisfy + consume, none};
    default:
        break;
    }
    const internal::StackBounds& y = subs[1].stack_bounds;
    switch (kind) {
    case Fragment::AND_V:
        return {x.satisfy + y.satisfy, none};
    case Fragment::AND_B:
        return {x.satisfy + y.satisfy + consume, x.dissatisfy + y.dissatisfy + consume};
    case Fragment::OR_B:
        return {UnionStackSizes(x.satisfy + y.dissatisfy, x.dissatisfy + y.satisfy) + consume,
                x.dissatisfy + y.dissatisfy + consume};
    case Fragment::OR_C:
        return {UnionStackSizes(x.satisfy + consume, x.dissatisfy + consume + y.satisfy), none};
    case Fragment::OR_D:
        return {UnionStackSizes(x.satisfy + push + consume,
                                x.dissatisfy + StackEffect{0, 0} + consume + y.satisfy),
                x.dissatisfy + StackEffect{0, 0} + consume + y.dissatisfy};
    case Fragment::OR_I:
        return {consume + UnionStackSizes(x.satisfy, y.satisfy),
                consume + UnionStackSizes(x.dissatisfy, y.dissatisfy)};
    case Fragment::ANDOR: {
        const internal::StackBounds& z = subs[2].stack_bounds;
        return {UnionStackSizes(x.satisfy + consume + y.satisfy, x.dissatisfy + consume + z.satisfy),
                x.dissatisfy + consume + z.dissatisfy};
    }
    default:
        break;
    }
    Assert(false);
    return {};
}

template<typename Key>
template<typename Ctx>
std::optional<std::pair<size_t, bool>> Node<Key>::WriteScriptPart(const Ctx& ctx, uint32_t phase, bool verify,
                                                                  CScript& out) const
{
    using Visit = std::optional<std::pair<size_t, bool>>;
    const auto visit = [](size_t child, bool child_verify) {
        return Visit{std::in_place, child, child_verify};
    };
    const auto push = [&out](const std::vector<unsigned char>& bytes) {
        out << std::span<const unsigned char>{bytes};
    };
    const auto hash_check = [&](::Opcode hash_op) {
        out << OP_SIZE;
        out.PushNumber(32);
        out << OP_EQUALVERIFY << hash_op;
        push(hash_arg);
        out << (verify ? OP_EQUALVERIFY : OP_EQUAL);
    };
    switch (kind) {
    case Fragment::JUST_0:
        out << OP_0;
        return {};
    case Fragment::JUST_1:
        out << OP_1;
        return {};
    case Fragment::PK_K:
        push(ctx.KeyBytes(key_args[0]));
        return {};
    case Fragment::PK_H:
        out << OP_DUP << OP_HASH160;
        push(ctx.KeyHash(key_args[0]));
        out << OP_EQUALVERIFY;
        return {};
    case Fragment::OLDER:
        out.PushNumber(k);
        out << OP_CHECKSEQUENCEVERIFY;
        return {};
    case Fragment::AFTER:
        out.PushNumber(k);
        out << OP_CHECKLOCKTIMEVERIFY;
        return {};
    case Fragment::SHA256:
        hash_check(OP_SHA256);
        return {};
    case Fragment::HASH256:
        hash_check(OP_HASH256);
        return {};
    case Fragment::RIPEMD160:
        hash_check(OP_RIPEMD160);
        return {};
    case Fragment::HASH160:
        hash_check(OP_HASH160);
        return {};
    case Fragment::WRAP_A:
        if (phase == 0) {
            out << OP_TOALTSTACK;
            return visit(0, false);
        }
        out << OP_FROMALTSTACK;
        return {};
    case Fragment::WRAP_S:
        if (phase == 0) {
            out << OP_SWAP;
            return visit(0, verify);
        }
        return {};
    case Fragment::WRAP_C:
        if (phase == 0) return visit(0, false);
        out << (verify ? OP_CHECKSIGVERIFY : OP_CHECKSIG);
        return {};
    case Fragment::WRAP_D:
        if (phase == 0) {
            out << OP_DUP << OP_IF;
            return visit(0, false);
        }
        out << OP_ENDIF;
        return {};
    case Fragment::WRAP_V:
        if (phase == 0) return visit(0, true);
        if (subs[0].type << "x"_mst) out << OP_VERIFY;
        return {};
    case Fragment::WRAP_J:
        if (phase == 0) {
            out << OP_SIZE << OP_0NOTEQUAL << OP_IF;
            return visit(0, false);
        }
        out << OP_ENDIF;
        return {};
    case Fragment::WRAP_N:
        if (phase == 0) return visit(0, false);
        out << OP_0NOTEQUAL;
        return {};
    case Fragment::AND_V:
        if (phase == 0) return visit(0, false);
        if (phase == 1) return visit(1, verify);
        return {};
    case Fragment::AND_B:
    case Fragment::OR_B:
        if (phase < 2) return visit(phase, false);
        out << (kind == Fragment::AND_B ? OP_BOOLAND : OP_BOOLOR);
        return {};
    case Fragment::OR_C:
        if (phase == 0) return visit(0, false);
        if (phase == 1) {
            out << OP_NOTIF;
            return visit(1, false);
        }
        out << OP_ENDIF;
        return {};
    case Fragment::OR_D:
        if (phase == 0) return visit(0, false);
        if (phase == 1) {
            out << OP_IFDUP << OP_NOTIF;
            return visit(1, false);
        }
        out << OP_ENDIF;
        return {};
    case Fragment::OR_I:
        if (phase == 0) {
            out << OP_IF;
            return visit(0, false);
        }
        if (phase == 1) {
            out << OP_ELSE;
            return visit(1, false);
        }
        out << OP_ENDIF;
        return {};
    case Fragment::ANDOR:
        // X NOTIF Z ELSE Y ENDIF: the third child is written before the second.
        if (phase == 0) return visit(0, false);
        if (phase == 1) {
            out << OP_NOTIF;
            return visit(2, false);
        }
        if (phase == 2) {
            out << OP_ELSE;
            return visit(1, false);
        }
        out << OP_ENDIF;
        return {};
    case Fragment::THRESH:
        if (phase >= 2) out << OP_ADD;
        if (phase < subs.size()) return visit(phase, false);
        out.PushNumber(k);
        out << (verify ? OP_EQUALVERIFY : OP_EQUAL);
        return {};
    case Fragment::MULTI:
        CHECK_NONFATAL(!IsTapscript(ms_ctx));
        out.PushNumber(k);
        for (const auto& key : key_args)
            push(ctx.KeyBytes(key));
        out.PushNumber(static_cast<int64_t>(key_args.size()));
        out << (verify ? OP_CHECKMULTISIGVERIFY : OP_CHECKMULTISIG);
        return {};
    case Fragment::MULTI_A:
        CHECK_NONFATAL(IsTapscript(ms_ctx));
        for (size_t i = 0; i < key_args.size(); ++i) {
            push(ctx.KeyBytes(key_args[i]));
            out << (i == 0 ? OP_CHECKSIG : OP_CHECKSIGADD);
        }
        out.PushNumber(k);
        out << (verify ? OP_NUMEQUALVERIFY : OP_NUMEQUAL);
        return {};
    }
    Assert(false);
    return {};
}

template<typename Key> template<typename Ctx> CScript Node<Key>::ToScript(const Ctx& ctx) const
{
    struct Frame
    {
        const Node* node;
        bool verify;
        uint32_t phase;
    };
    CScript out;
    std::vector<Frame> todo{Frame{this, false, 0}};
    while (!todo.empty()) {
        const Frame frame = todo.back();
        ++todo.back().phase;
        const auto next = frame.node->WriteScriptPart(ctx, frame.phase, frame.verify, out);
        if (next) {
            todo.push_back(Frame{&frame.node->subs[next->first], next->second, 0});
        } else {
            todo.pop_back();
        }
    }
    return out;
}

} // namespace miniscript

#endif // ZARNOCK_COMMON_SCRIPT_MINISCRIPT_H
