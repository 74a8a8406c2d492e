#include <common/policy/packages.h>

#include <common/policy/policy.h>
#include <crypto/hash/sha256.h>
#include <util/base/check.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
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

/** The distinct txids of every transaction of a package but the last, in
 *  an open-addressed table of at least twice as many slots, found by their
 *  first eight stored bytes and then compared whole. A package is small:
 *  the table is cheaper to fill and to ask than a sorted list or a salted
 *  set (which draws fresh random keys each time), and up to 32 parents it
 *  lives on the stack. Each entry also keeps a mark of whether the child
 *  spends it. */
class ParentTable
{
public:
    explicit ParentTable(const Package& package)
    {
        const size_t parents{package.size() - 1};
        size_t slots{8};
        while (slots < 2 * parents)
            slots *= 2;
        if (slots > INLINE_SLOTS) {
            m_heap.resize(slots, Slot{nullptr, false});
            m_slots = m_heap.data();
        } else {
            m_slots = m_inline.data();
        }
        std::fill_n(m_slots, slots, Slot{nullptr, false});
        m_mask = slots - 1;
        for (auto it{package.cbegin()}; it != package.cend() - 1; ++it) {
            Slot& slot{SlotFor((*it)->GetHash())};
            if (slot.txid != nullptr) continue;
            slot.txid = &(*it)->GetHash();
            ++m_distinct;
        }
    }

    //! The number of distinct parent txids.
    size_t Distinct() const { return m_distinct; }

    //! Whether `txid` is a parent's.
    bool Contains(const Txid& txid) const { return SlotFor(txid).txid != nullptr; }

    //! Marks the parent of `txid` as spent by the child: true the first
    //! time a parent is marked.
    bool MarkSpent(const Txid& txid)
    {
        Slot& slot{SlotFor(txid)};
        if (slot.txid == nullptr || slot.spent) return false;
        slot.spent = true;
        return true;
    }

private:
    static constexpr size_t INLINE_SLOTS{64};
    struct Slot
    {
        const Txid* txid;
        bool spent;
    };

    //! The slot holding `txid`, or the empty slot where it would go.
    Slot& SlotFor(const Txid& txid) const
    {
        const uint64_t head{txid.GetUint64(0)};
        for (size_t at{static_cast<size_t>(head) & m_mask};; at = (at + 1) & m_mask) {
            Slot& slot{m_slots[at]};
            if (slot.txid == nullptr) return slot;
            if (slot.txid->GetUint64(0) == head && *slot.txid == txid) return slot;
        }
    }

    std::array<Slot, INLINE_SLOTS> m_inline;
    std::vector<Slot> m_heap;
    Slot* m_slots;
    size_t m_mask;
    size_t m_distinct{0};
};

//! Whether the last transaction spends an output of every parent txid.
bool ChildSpendsAll(const Package& package, ParentTable& parents)
{
    size_t left{parents.Distinct()};
    for (const CTxIn& in : package.back()->vin) {
        if (parents.MarkSpent(in.prevout.hash)) --left;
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
    ParentTable parents{package};
    return ChildSpendsAll(package, parents);
}

bool IsChildAndIndependentParents(const Package& package)
{
    // clang-format off
    Assert(std::all_of(package.cbegin(), package.cend(), [](const auto& tx){return tx != nullptr;}));
    // clang-format on
    if (package.size() < 2) return false;
    ParentTable parents{package};
    if (!ChildSpendsAll(package, parents)) return false;
    return std::none_of(package.cbegin(), package.cend() - 1, [&](const CTransactionRef& tx) {
        return std::any_of(tx->vin.begin(), tx->vin.end(),
                           [&](const CTxIn& in) { return parents.Contains(in.prevout.hash); });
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
