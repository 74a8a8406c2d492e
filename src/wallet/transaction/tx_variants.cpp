/*
 * Lookups, additions and removals work on two storage forms: one reference held in place, or a
 * heap list ordered by wtxid. A non-null m_many decides which form is in force, and m_single is
 * then null. Binary searches rely on that order, so insertion places each variant at its lower
 * bound. Callers must provide their own locking.
 */
#include <wallet/transaction/tx_variants.h>

#include <util/base/check.h>

#include <algorithm>
#include <stdexcept>

namespace wallet {

namespace {
bool WtxidBefore(const CTransactionRef& variant, const Wtxid& wtxid)
{
    return variant->GetWitnessHash() < wtxid;
}

using VariantList = std::vector<CTransactionRef>;

std::unique_ptr<VariantList> CopyOf(const std::unique_ptr<VariantList>& many)
{
    return many ? std::make_unique<VariantList>(*many) : nullptr;
}
} // namespace

TxVariants::TxVariants(const TxVariants& other) : m_single{other.m_single}, m_many{CopyOf(other.m_many)} {}

TxVariants& TxVariants::operator=(const TxVariants& other)
{
    // The copy is built in full before the move assignment, so a failed allocation leaves this
    // object unchanged.
    if (this != &other) *this = TxVariants{other};
    return *this;
}

TxVariants::const_iterator TxVariants::find(const Wtxid& wtxid) const
{
    const auto entries = Entries();
    const auto it = std::lower_bound(entries.begin(), entries.end(), wtxid, WtxidBefore);
    // The lower bound is only the first wtxid not below the one sought: with 2 and 5 held, a
    // search for 3 lands on 5.
    if (it == entries.end() || (*it)->GetWitnessHash() != wtxid) return end();
    return const_iterator{entries.data() + (it - entries.begin())};
}

const CTransactionRef& TxVariants::at(const Wtxid& wtxid) const
{
    const auto it = find(wtxid);
    if (it == end()) throw std::out_of_range("map::at");
    return (*it).second;
}

template<typename Ref> bool TxVariants::Insert(const Wtxid& wtxid, Ref&& tx)
{
    Assert(tx);
    Assert(tx->GetWitnessHash() == wtxid);
    if (!m_many) {
        if (!m_single) {
            m_single = std::forward<Ref>(tx);
            return true;
        }
        // Tested before the switch to a list, so offering the sole variant again allocates
        // nothing.
        if (m_single->GetWitnessHash() == wtxid) return false;
        auto many = std::make_unique<std::vector<CTransactionRef>>();
        many->reserve(2);
        // Moved only after both allocations succeeded: a throw before this leaves m_single in
        // place, and the reserved second slot spares the insertion below a reallocation.
        many->push_back(std::move(m_single));
        m_many = std::move(many);
        m_single.reset();
    }
    const auto it = std::lower_bound(m_many->begin(), m_many->end(), wtxid, WtxidBefore);
    if (it != m_many->end() && (*it)->GetWitnessHash() == wtxid) return false;
    m_many->insert(it, std::forward<Ref>(tx));
    return true;
}

// The header's inline emplace calls need these two instantiations, as the template body is visible
// only here.
template bool TxVariants::Insert(const Wtxid&, const CTransactionRef&);
template bool TxVariants::Insert(const Wtxid&, CTransactionRef&&);

std::size_t TxVariants::erase(const Wtxid& wtxid)
{
    if (!m_many) {
        if (!m_single || m_single->GetWitnessHash() != wtxid) return 0;
        m_single.reset();
        return 1;
    }
    const auto it = std::lower_bound(m_many->begin(), m_many->end(), wtxid, WtxidBefore);
    if (it == m_many->end() || (*it)->GetWitnessHash() != wtxid) return 0;
    // The list stays even when emptied, so later insertions still go to it.
    m_many->erase(it);
    return 1;
}

void TxVariants::clear()
{
    m_single.reset();
    m_many.reset();
}

} // namespace wallet
