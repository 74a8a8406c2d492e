// Satisfaction of a miniscript tree: for every node the best
// dissatisfaction and satisfaction, built bottom-up from the children's and
// from what a signing context supplies (signatures, key bytes, preimages,
// time-lock answers), with the checks of each result against the node's
// type.
//
// The context offers:
//   Availability Sign(const Key&, std::vector<unsigned char>& sig) const;
//   std::vector<unsigned char> KeyBytes(const Key&) const;
//   bool CheckOlder(uint32_t) const;  bool CheckAfter(uint32_t) const;
//   Availability LookupSha256Preimage(const std::vector<unsigned char>& hash,
//       std::vector<unsigned char>& preimage) const;  (and Hash256, Ripemd160,
//       Hash160 alike)
//
// Large trees from outside: thresh, multi and multi_a choose among all
// counts of satisfied children with a table whose entries carry only the
// marks and sizes of a stack; the chosen stacks are assembled once at the
// end, and concatenation links element lists instead of copying them. One
// satisfaction may make at most MAX_SATISFACTION_WORK such choices; a tree
// that needs more has no satisfaction (both results are impossible).
#ifndef ZARNOCK_COMMON_SCRIPT_MINISCRIPT_SATISFY_H
#define ZARNOCK_COMMON_SCRIPT_MINISCRIPT_SATISFY_H

#include <common/script/miniscript.h>
#include <common/script/miniscript_stack.h>
#include <util/base/check.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace miniscript {
namespace internal {

//! The most table entries and node steps one satisfaction may compute.
inline constexpr uint64_t MAX_SATISFACTION_WORK = 10'000'000;

/** One step of a choice table: the stack added when the item is left out
 *  and when it is taken. */
struct ChoiceItem
{
    const InputStack* skip;
    const InputStack* take;
};

/** The best stack for every number of taken items: entry j after the items
 *  is the best of (entry j + skip, entry j - 1 + take) at each item, in item
 *  order. Computed on marks and sizes alone; Entry assembles one entry's
 *  elements from the items once. */
class ChoiceTable
{
public:
    ChoiceTable(const InputStack& init, std::vector<ChoiceItem> items);

    //! The number of entries (items + 1).
    size_t size() const { return m_row.size(); }
    //! Entry j without its elements.
    const InputStack& Meta(size_t j) const { return m_row[j]; }
    //! Entry j with its elements.
    InputStack Entry(size_t j) const { return WithElements(m_row[j], j); }
    //! meta (entry j's marks, possibly changed by later choices) with entry
    //! j's elements.
    InputStack WithElements(InputStack meta, size_t j) const;

    //! Table entries that a table over n items computes.
    static uint64_t Work(size_t n) { return (uint64_t{n} + 1) * (uint64_t{n} + 2) / 2; }

private:
    bool Taken(size_t item, size_t j) const { return m_taken[item * (item + 3) / 2 + j]; }

    InputStack m_init;
    std::vector<ChoiceItem> m_items;
    std::vector<InputStack> m_row;
    std::vector<bool> m_taken;
};

/** The work one node's step costs in the satisfaction budget. */
inline uint64_t SatisfactionWork(Fragment kind, size_t n_subs, size_t n_keys)
{
    switch (kind) {
    case Fragment::THRESH:
        return ChoiceTable::Work(n_subs);
    case Fragment::MULTI:
    case Fragment::MULTI_A:
        return ChoiceTable::Work(n_keys);
    default:
        return 1;
    }
}

/** The per-node checks of a result against the node's type. */
void CheckSatisfactionAgainstType(Type type, const InputResult& ret);

} // namespace internal

template<typename Key>
template<typename Ctx>
internal::InputResult Node<Key>::ProduceInput(const Ctx& ctx) const
{
    using namespace internal;
    uint64_t work = 0;
    // One signature stack per key, in key order or last key first.
    const auto sign_keys = [&ctx](const std::vector<Key>& keys, bool last_first) {
        std::vector<InputStack> sigs;
        sigs.reserve(keys.size());
        for (size_t i = 0; i < keys.size(); ++i) {
            std::vector<unsigned char> sig;
            const Availability avail = ctx.Sign(keys[last_first ? keys.size() - 1 - i : i], sig);
            sigs.push_back(std::move(InputStack(std::move(sig)).SetHasSig().SetAvailable(avail)));
        }
        return sigs;
    };
    auto step = [&ctx, &sign_keys](const Node& node, std::span<InputResult> subres) -> InputResult {
        switch (node.kind) {
        case Fragment::PK_K: {
            std::vector<unsigned char> sig;
            const Availability avail = ctx.Sign(node.key_args[0], sig);
            return {ZERO, InputStack(std::move(sig)).SetHasSig().SetAvailable(avail)};
        }
        case Fragment::PK_H: {
            std::vector<unsigned char> key_bytes = ctx.KeyBytes(node.key_args[0]);
            std::vector<unsigned char> sig;
            const Availability avail = ctx.Sign(node.key_args[0], sig);
            return {ZERO + InputStack(key_bytes),
                    (InputStack(std::move(sig)).SetHasSig() + InputStack(key_bytes)).SetAvailable(avail)};
        }
        case Fragment::MULTI_A: {
            // The first key's element ends on top: take the keys last first.
            const std::vector<InputStack> sigs = sign_keys(node.key_args, /*last_first=*/true);
            std::vector<ChoiceItem> items;
            items.reserve(sigs.size());
            for (const auto& sig : sigs)
                items.push_back({&ZERO, &sig});
            const ChoiceTable table(EMPTY, std::move(items));
            CHECK_NONFATAL(node.k != 0);
            Assert(node.k < table.size());
            return {table.Entry(0), table.Entry(node.k)};
        }
        case Fragment::MULTI: {
            const std::vector<InputStack> sigs = sign_keys(node.key_args, /*last_first=*/false);
            std::vector<ChoiceItem> items;
            items.reserve(sigs.size());
            for (const auto& sig : sigs)
                items.push_back({&EMPTY, &sig});
            const ChoiceTable table(ZERO, std::move(items));
            // The extra element the opcode consumes, then one per signature.
            InputStack nsat = ZERO;
            for (uint32_t i = 0; i < node.k; ++i)
                nsat = std::move(nsat) + ZERO;
            Assert(node.k < table.size());
            return {std::move(nsat), table.Entry(node.k)};
        }
        case Fragment::THRESH: {
            // The first child's stack ends on top: take the children last first.
            std::vector<ChoiceItem> items;
            items.reserve(subres.size());
            for (size_t i = subres.size(); i > 0; --i)
                items.push_back({&subres[i - 1].nsat, &subres[i - 1].sat});
            const ChoiceTable table(EMPTY, std::move(items));
            Assert(node.k < table.size());
            // Every count but k dissatisfies; all dissatisfied is the
            // canonical one, the over-complete ones are not.
            InputStack nsat = INVALID;
            std::optional<size_t> nsat_index;
            for (size_t i = 0; i < table.size(); ++i) {
                if (i == node.k) continue;
                InputStack candidate = table.Meta(i);
                if (i != 0) candidate.SetMalleable().SetNonCanon();
                if (InputStack::PrefersSecond(nsat, candidate)) {
                    nsat = std::move(candidate);
                    nsat_index = i;
                }
            }
            if (nsat_index) nsat = table.WithElements(std::move(nsat), *nsat_index);
            return {std::move(nsat), table.Entry(node.k)};
        }
        case Fragment::OLDER:
            return {INVALID, ctx.CheckOlder(node.k) ? EMPTY : INVALID};
        case Fragment::AFTER:
            return {INVALID, ctx.CheckAfter(node.k) ? EMPTY : INVALID};
        case Fragment::SHA256:
        case Fragment::HASH256:
        case Fragment::RIPEMD160:
        case Fragment::HASH160: {
            std::vector<unsigned char> preimage;
            Availability avail = Availability::NO;
            switch (node.kind) {
            case Fragment::SHA256:
                avail = ctx.LookupSha256Preimage(node.hash_arg, preimage);
                break;
            case Fragment::HASH256:
                avail = ctx.LookupHash256Preimage(node.hash_arg, preimage);
                break;
            case Fragment::RIPEMD160:
                avail = ctx.LookupRipemd160Preimage(node.hash_arg, preimage);
                break;
            default:
                avail = ctx.LookupHash160Preimage(node.hash_arg, preimage);
                break;
            }
            return {ZERO32, InputStack(std::move(preimage)).SetAvailable(avail)};
        }
        case Fragment::JUST_0:
            return {EMPTY, INVALID};
        case Fragment::JUST_1:
            return {INVALID, EMPTY};
        case Fragment::WRAP_A:
        case Fragment::WRAP_S:
        case Fragment::WRAP_C:
        case Fragment::WRAP_N:
            return std::move(subres[0]);
        case Fragment::WRAP_D:
            return {ZERO, std::move(subres[0].sat) + ONE};
        case Fragment::WRAP_V:
            return {INVALID, std::move(subres[0].sat)};
        case Fragment::WRAP_J: {
            const InputStack& x_nsat = subres[0].nsat;
            InputStack nsat = ZERO;
            nsat.SetMalleable(x_nsat.available != Availability::NO && !x_nsat.has_sig);
            return {std::move(nsat), std::move(subres[0].sat)};
        }
        case Fragment::AND_V: {
            auto& x = subres[0];
            auto& y = subres[1];
            return {(y.nsat + x.sat).SetNonCanon(), y.sat + x.sat};
        }
        case Fragment::AND_B: {
            auto& x = subres[0];
            auto& y = subres[1];
            return {(y.nsat + x.nsat) | (y.sat + x.nsat).SetMalleable().SetNonCanon() |
                        (y.nsat + x.sat).SetMalleable().SetNonCanon(),
                    y.sat + x.sat};
        }
        case Fragment::OR_B: {
            auto& x = subres[0];
            auto& y = subres[1];
            return {y.nsat + x.nsat,
                    (y.nsat + x.sat) | (y.sat + x.nsat) | (y.sat + x.sat).SetMalleable().SetNonCanon()};
        }
        case Fragment::OR_C: {
            auto& x = subres[0];
            auto& y = subres[1];
            return {INVALID, x.sat | (y.sat + x.nsat)};
        }
        case Fragment::OR_D: {
            auto& x = subres[0];
            auto& y = subres[1];
            return {y.nsat + x.nsat, x.sat | (y.sat + x.nsat)};
        }
        case Fragment::OR_I: {
            auto& x = subres[0];
            auto& y = subres[1];
            return {(x.nsat + ONE) | (y.nsat + ZERO), (x.sat + ONE) | (y.sat + ZERO)};
        }
        case Fragment::ANDOR: {
            auto& x = subres[0];
            auto& y = subres[1];
            auto& z = subres[2];
            return {(y.nsat + x.sat).SetNonCanon() | (z.nsat + x.nsat), (y.sat + x.sat) | (z.sat + x.nsat)};
        }
        }
        Assert(false);
        return {INVALID, INVALID};
    };
    auto upfn = [&](DummyState, const Node& node,
                    std::span<InputResult> subres) -> std::optional<InputResult> {
        const uint64_t cost = SatisfactionWork(node.kind, node.subs.size(), node.key_args.size());
        if (cost > MAX_SATISFACTION_WORK - work) return std::nullopt;
        work += cost;
        InputResult ret = step(node, subres);
        CheckSatisfactionAgainstType(node.type, ret);
        return ret;
    };
    auto result = TreeEvalMaybe<InputResult>(
        DummyState{}, [](DummyState, const Node&, size_t) { return DummyState{}; }, upfn);
    // Only the budget ends the walk early: past it there is no satisfaction.
    if (!result) return InputResult(INVALID, INVALID);
    return std::move(*result);
}

} // namespace miniscript

#endif // ZARNOCK_COMMON_SCRIPT_MINISCRIPT_SATISFY_H
