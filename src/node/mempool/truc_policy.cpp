/*
 * Checks the version-3 topology rules for a new transaction, alone against the mempool or as a
 * member of a package, and reports the first broken rule as text. TrucSingleCheck and
 * TrucPackageCheck both test sizes and ancestor counts before looking at the one parent that can
 * then remain, and they leave the mempool unchanged. Ancestry comes from the pool's counts, which
 * include the transaction itself, while parents inside a package come from InPackageParents. Only
 * the single check weighs conflicts and can name a sibling to evict.
 */
#include <node/mempool/truc_policy.h>

#include <util/base/check.h>
#include <util/format/tinyformat.h>

#include <algorithm>
#include <unordered_set>

namespace {

bool IsTruc(const CTransaction& tx) { return tx.version == TRUC_VERSION; }

std::string Ids(const CTransaction& tx)
{
    return tinyformat::FormatToString("%s (wtxid=%s)", tx.GetHash().ToReversedHex(),
                                      tx.GetWitnessHash().ToReversedHex());
}

// Callers must already know that the two versions differ; only the direction is decided here, from
// the spender.
std::string SpendsAcrossVersions(const CTransaction& tx, const CTransaction& parent)
{
    if (IsTruc(tx)) {
        return tinyformat::FormatToString("version=3 tx %s cannot spend from non-version=3 tx %s", Ids(tx),
                                          Ids(parent));
    }
    return tinyformat::FormatToString("non-version=3 tx %s cannot spend from version=3 tx %s", Ids(tx),
                                      Ids(parent));
}

std::string TooBig(const CTransaction& tx, int64_t vsize)
{
    return tinyformat::FormatToString("version=3 tx %s (wtxid=%s) is too big: %u > %u virtual bytes",
                                      tx.GetHash().ToReversedHex(), tx.GetWitnessHash().ToReversedHex(),
                                      vsize, TRUC_MAX_VSIZE);
}

std::string ChildTooBig(const CTransaction& tx, int64_t vsize)
{
    return tinyformat::FormatToString("version=3 child tx %s (wtxid=%s) is too big: %u > %u virtual bytes",
                                      tx.GetHash().ToReversedHex(), tx.GetWitnessHash().ToReversedHex(),
                                      vsize, TRUC_CHILD_MAX_VSIZE);
}

std::string TooManyAncestors(const CTransaction& tx)
{
    return tinyformat::FormatToString("tx %s would have too many ancestors", Ids(tx));
}

// Names the parent, since it is the parent's descendant limit that the new child would break.
std::string TooManyDescendants(const CTransaction& parent)
{
    return tinyformat::FormatToString("tx %s would exceed descendant count limit", Ids(parent));
}

} // namespace

std::vector<size_t> InPackageParents(const Package& package, const CTransactionRef& ptx)
{
    // As a set, it makes a parent count once even when several of its outputs are spent.
    std::unordered_set<Txid, SaltedSipHasherState> funding;
    for (const CTxIn& in : ptx->vin)
        funding.insert(in.prevout.hash);
    std::vector<size_t> parents;
    // The stop compares pointers, so `ptx` must be the same shared object the package holds;
    // otherwise the whole package is scanned.
    for (size_t i = 0; i < package.size() && package[i] != ptx; ++i) {
        if (funding.count(package[i]->GetHash()) != 0) parents.push_back(i);
    }
    return parents;
}

std::optional<std::pair<std::string, CTransactionRef>>
TrucSingleCheck(const CTxMemPool& pool, const CTransactionRef& ptx,
                const std::vector<CTxMemPool::EntryRef>& mempool_parents,
                const std::set<Txid>& direct_conflicts, int64_t vsize)
{
    const CTransaction& tx{*ptx};
    const auto failure{[](std::string text, CTransactionRef sibling = nullptr) {
        return std::make_optional(std::make_pair(std::move(text), std::move(sibling)));
    }};
    const bool truc{IsTruc(tx)};
    for (const CTxMemPoolEntry& parent : mempool_parents) {
        // Runs for both kinds of transaction, so mixing is refused in either direction before any
        // size or count rule.
        if (IsTruc(parent.GetTx()) != truc) return failure(SpendsAcrossVersions(tx, parent.GetTx()));
    }
    if (!truc) return std::nullopt;

    if (vsize > TRUC_MAX_VSIZE) return failure(TooBig(tx, vsize));
    // Two direct parents already give 2 + 1 = 3 > 2, so past this line there is at most one and
    // front() is the whole list.
    if (mempool_parents.size() + 1 > TRUC_ANCESTOR_LIMIT) return failure(TooManyAncestors(tx));
    if (mempool_parents.empty()) return std::nullopt;

    const CTxMemPoolEntry& parent{mempool_parents.front().get()};
    // Catches a grandparent: a parent with one ancestor of its own counts 2, and 2 + 1 exceeds the
    // limit of 2.
    if (pool.AncestorCount(parent) + 1 > TRUC_ANCESTOR_LIMIT) return failure(TooManyAncestors(tx));
    if (vsize > TRUC_CHILD_MAX_VSIZE) return failure(ChildTooBig(tx, vsize));

    const CTxMemPool::txiter parent_it{*Assert(pool.FindEntryIter(parent.GetTx().GetHash()))};
    CTxMemPool::EntrySet descendants;
    pool.CollectDescendants(parent_it, descendants);
    // CollectDescendants puts the parent itself in the set too; it must go so that only real
    // descendants are compared with the conflicts.
    descendants.erase(parent_it);
    // A child about to be replaced by this transaction frees its place.
    const bool replaces_child{
        std::any_of(descendants.begin(), descendants.end(), [&](const CTxMemPool::txiter& it) {
            return direct_conflicts.count(it->GetTx().GetHash()) != 0;
        })};
    // Must come before the count below, which still includes the child about to be replaced.
    if (replaces_child) return std::nullopt;

    const size_t parent_descendants{pool.DescendantCount(parent)};
    // A childless parent counts 1, and 1 + 1 = 2 passes; with one child it is 2 + 1 = 3 and fails.
    if (parent_descendants + 1 > TRUC_DESCENDANT_LIMIT) {
        // Evicting the one existing child makes room only when it hangs on
        // this parent alone.
        CTransactionRef sibling;
        if (parent_descendants == 2 && descendants.size() == 1) {
            const CTxMemPoolEntry& child{**descendants.begin()};
            // A count of 2 is the child plus this parent; with any other ancestor the sibling
            // stays null and no eviction is offered.
            if (pool.AncestorCount(child) == 2) sibling = child.GetSharedTx();
        }
        return failure(TooManyDescendants(parent.GetTx()), std::move(sibling));
    }
    return std::nullopt;
}

std::optional<std::string> TrucPackageCheck(const CTxMemPool& pool, const CTransactionRef& ptx, int64_t vsize,
                                            const Package& package,
                                            const std::vector<CTxMemPool::EntryRef>& mempool_parents)
{
    const CTransaction& tx{*ptx};
    const std::vector<size_t> package_parents{InPackageParents(package, ptx)};
    if (!IsTruc(tx)) {
        for (const CTxMemPoolEntry& parent : mempool_parents) {
            if (IsTruc(parent.GetTx())) return SpendsAcrossVersions(tx, parent.GetTx());
        }
        for (const size_t index : package_parents) {
            if (IsTruc(*package[index])) return SpendsAcrossVersions(tx, *package[index]);
        }
        return std::nullopt;
    }

    if (vsize > TRUC_MAX_VSIZE) return TooBig(tx, vsize);
    if (mempool_parents.size() + package_parents.size() + 1 > TRUC_ANCESTOR_LIMIT)
        return TooManyAncestors(tx);
    // The previous test leaves no package parent beside a mempool parent, so this one in effect
    // looks for a grandparent in the mempool.
    if (!mempool_parents.empty() &&
        pool.AncestorCount(mempool_parents.front()) + package_parents.size() + 1 > TRUC_ANCESTOR_LIMIT) {
        return TooManyAncestors(tx);
    }
    if (mempool_parents.empty() && package_parents.empty()) return std::nullopt;
    // Applies whether the parent is in the mempool or in the package: 1000 passes, 1001 does not.
    if (vsize > TRUC_CHILD_MAX_VSIZE) return ChildTooBig(tx, vsize);

    const CTransaction* parent;
    bool parent_has_mempool_descendant{false};
    if (!mempool_parents.empty()) {
        const CTxMemPoolEntry& entry{mempool_parents.front().get()};
        parent = &entry.GetTx();
        // The count includes the parent itself, so anything above 1 means it already has a child
        // in the mempool.
        parent_has_mempool_descendant = pool.DescendantCount(entry) > 1;
    } else {
        parent = package[package_parents.front()].get();
    }
    // The counts above left exactly one parent, so one version test is enough; a size or ancestor
    // failure is reported ahead of a version mismatch.
    if (!IsTruc(*parent)) return SpendsAcrossVersions(tx, *parent);

    for (const CTransactionRef& other : package) {
        if (other == ptx) continue;
        for (const CTxIn& in : other->vin) {
            if (in.prevout.hash == parent->GetHash()) return TooManyDescendants(*parent);
            // This transaction already has a parent, so a package member spending it would have
            // two unconfirmed ancestors; the message names that member.
            if (in.prevout.hash == tx.GetHash()) return TooManyAncestors(*other);
        }
    }
    if (parent_has_mempool_descendant) return TooManyDescendants(*parent);
    return std::nullopt;
}
