#include <common/policy/packages.h>

#include <common/policy/policy.h>
#include <crypto/hash/sha256.h>
#include <util/base/check.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <vector>

namespace {

using SaltedOutpointSet = std::unordered_set<COutPoint, SaltedSipHasherState>;

//! Whether any input of `tx` spends a txid of `txids`.
template<typename Set> bool SpendsAnyOf(const CTransaction& tx, const Set& txids)
{
    return std::any_of(tx.vin.begin(), tx.vin.end(),
                       [&](const CTxIn& in) { return txids.count(in.prevout.hash) != 0; });
}

//! a < b as 256-bit numbers: the last stored byte is the most significant.
bool NumericallyLess(const Wtxid& a, const Wtxid& b)
{
    const unsigned char* x{a.data()};
    const unsigned char* y{b.data()};
    for (int i = 31; i >= 0; --i) {
        if (x[i] != y[i]) return x[i] < y[i];
    }
    return false;
}

} // namespace

bool CheckPackageShape(const Package& txns, PackageValidationState& state)
{
    if (txns.size() > MAX_PACKAGE_COUNT) {
        return state.Invalid(PackageValidationResult::PACKAGE_POLICY_FAIL, "package-too-many-transactions");
    }
    if (txns.size() > 1) {
        const int64_t total_weight{
            std::accumulate(txns.begin(), txns.end(), int64_t{0}, [](int64_t sum, const CTransactionRef& tx) {
                return sum + TransactionWeight(*tx);
            })};
        if (total_weight > MAX_PACKAGE_WEIGHT) {
            return state.Invalid(PackageValidationResult::PACKAGE_POLICY_FAIL, "package-too-large");
        }
    }
    SaltedTxidSet later;
    for (const CTransactionRef& tx : txns)
        later.insert(tx->GetHash());
    if (later.size() != txns.size()) {
        return state.Invalid(PackageValidationResult::PACKAGE_POLICY_FAIL, "package-contains-duplicates");
    }
    if (!IsParentsFirstPackage(txns, later)) {
        return state.Invalid(PackageValidationResult::PACKAGE_POLICY_FAIL, "package-not-sorted");
    }
    if (!HasNoInternalConflicts(txns)) {
        return state.Invalid(PackageValidationResult::PACKAGE_POLICY_FAIL, "conflict-in-package");
    }
    return true;
}

bool IsParentsFirstPackage(const Package& txns, SaltedTxidSet& later)
{
    for (const CTransactionRef& tx : txns) {
        if (SpendsAnyOf(*tx, later)) return false;
        later.erase(tx->GetHash());
    }
    return true;
}

bool HasNoInternalConflicts(const Package& txns)
{
    SaltedOutpointSet spent;
    for (const CTransactionRef& tx : txns) {
        if (tx->vin.empty()) return false;
        for (const CTxIn& in : tx->vin) {
            if (spent.count(in.prevout) != 0) return false;
        }
        for (const CTxIn& in : tx->vin)
            spent.insert(in.prevout);
    }
    return true;
}

namespace {

//! The order of the sorted parent list: the first eight stored bytes as a
//! number, then the whole ids byte by byte. Txids are hashes, so the number
//! nearly always decides, without comparing 32 bytes through memcmp.
bool ParentOrder(const Txid& a, const Txid& b)
{
    const uint64_t head_a{a.GetUint64(0)};
    const uint64_t head_b{b.GetUint64(0)};
    if (head_a != head_b) return head_a < head_b;
    return a < b;
}

//! The distinct txids of every transaction but the last, in ParentOrder. A
//! package is small: a sorted list is cheaper to make than a salted set,
//! which draws fresh random keys each time.
std::vector<Txid> SortedParentTxids(const Package& package)
{
    std::vector<Txid> parents;
    parents.reserve(package.size() - 1);
    for (auto it{package.cbegin()}; it != package.cend() - 1; ++it)
        parents.push_back((*it)->GetHash());
    std::sort(parents.begin(), parents.end(), ParentOrder);
    parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
    return parents;
}

//! Position of `txid` in the `txids` of SortedParentTxids, or none.
std::optional<size_t> FindSorted(const std::vector<Txid>& txids, const Txid& txid)
{
    const auto it{std::lower_bound(txids.begin(), txids.end(), txid, ParentOrder)};
    if (it == txids.end() || *it != txid) return std::nullopt;
    return static_cast<size_t>(it - txids.begin());
}

//! Whether the last transaction spends an output of every parent txid.
bool ChildSpendsAll(const Package& package, const std::vector<Txid>& parents)
{
    std::vector<bool> spent(parents.size(), false);
    size_t left{parents.size()};
    for (const CTxIn& in : package.back()->vin) {
        const std::optional<size_t> at{FindSorted(parents, in.prevout.hash)};
        if (at && !spent[*at]) {
            spent[*at] = true;
            --left;
        }
    }
    return left == 0;
}

} // namespace

bool IsChildAndParents(const Package& package)
{
    // clang-format off
    Assert(std::all_of(package.cbegin(), package.cend(), [](const auto& tx){return tx != nullptr;}));
    // clang-format on
    if (package.size() < 2) return false;
    return ChildSpendsAll(package, SortedParentTxids(package));
}

bool IsChildAndIndependentParents(const Package& package)
{
    // clang-format off
    Assert(std::all_of(package.cbegin(), package.cend(), [](const auto& tx){return tx != nullptr;}));
    // clang-format on
    if (package.size() < 2) return false;
    const std::vector<Txid> parents{SortedParentTxids(package)};
    if (!ChildSpendsAll(package, parents)) return false;
    return std::none_of(package.cbegin(), package.cend() - 1, [&](const CTransactionRef& tx) {
        return std::any_of(tx->vin.begin(), tx->vin.end(),
                           [&](const CTxIn& in) { return FindSorted(parents, in.prevout.hash).has_value(); });
    });
}

uint256 PackageWtxidDigest(const std::vector<CTransactionRef>& transactions)
{
    std::vector<Wtxid> wtxids;
    wtxids.reserve(transactions.size());
    for (const CTransactionRef& tx : transactions)
        wtxids.push_back(tx->GetWitnessHash());
    std::sort(wtxids.begin(), wtxids.end(), NumericallyLess);
    Sha256Hasher hasher;
    for (const Wtxid& wtxid : wtxids)
        hasher.Append(wtxid.data(), 32);
    uint256 digest;
    hasher.Digest(digest.data());
    return digest;
}
