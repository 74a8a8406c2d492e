// The witness variants of one wallet transaction, by wtxid.
#ifndef ZARNOCK_WALLET_TRANSACTION_TX_VARIANTS_H
#define ZARNOCK_WALLET_TRANSACTION_TX_VARIANTS_H

#include <consensus/primitives/transaction.h>

#include <cstddef>
#include <iterator>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace wallet {

/**
 * Every known witness variant of one transaction, read as a map from wtxid
 * to variant in byte order of the wtxid. A key is always its variant's own
 * wtxid, so only the variants are kept.
 *
 * Nearly every wallet transaction has exactly one variant: it is held in
 * place, so that the common case costs no allocation. A second variant moves
 * them all into a sorted list on the heap, which then holds them for good.
 */
class TxVariants
{
public:
    //! One entry as a map gives it: the wtxid and its variant.
    using value_type = std::pair<const Wtxid&, const CTransactionRef&>;

    class const_iterator
    {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = TxVariants::value_type;
        using difference_type = std::ptrdiff_t;

        //! Lets `it->first` and `it->second` read an entry made on demand.
        struct Arrow
        {
            value_type entry;
            const value_type* operator->() const { return &entry; }
        };

        const_iterator() = default;
        explicit const_iterator(const CTransactionRef* pos) : m_pos{pos} {}

        value_type operator*() const { return {(*m_pos)->GetWitnessHash(), *m_pos}; }
        Arrow operator->() const { return Arrow{**this}; }
        const_iterator& operator++()
        {
            ++m_pos;
            return *this;
        }
        const_iterator operator++(int)
        {
            const_iterator before{*this};
            ++m_pos;
            return before;
        }
        friend bool operator==(const const_iterator&, const const_iterator&) = default;

    private:
        const CTransactionRef* m_pos{nullptr};
    };
    using iterator = const_iterator;

    TxVariants() = default;
    TxVariants(const TxVariants& other);
    TxVariants& operator=(const TxVariants& other);
    TxVariants(TxVariants&&) noexcept = default;
    TxVariants& operator=(TxVariants&&) noexcept = default;
    ~TxVariants() = default;

    bool empty() const { return Entries().empty(); }
    std::size_t size() const { return Entries().size(); }
    const_iterator begin() const { return const_iterator{Entries().data()}; }
    const_iterator end() const
    {
        const auto entries = Entries();
        return const_iterator{entries.data() + entries.size()};
    }

    const_iterator find(const Wtxid& wtxid) const;
    bool contains(const Wtxid& wtxid) const { return find(wtxid) != end(); }
    /** The variant of `wtxid`; throws std::out_of_range "map::at" when
     *  there is none, as a map does. */
    const CTransactionRef& at(const Wtxid& wtxid) const;

    /** Adds `tx`, which must not be null, under `wtxid`, which must be its
     *  own wtxid; a variant already present is kept. Whether it was added.
     *  A reference is taken only when the variant is added: a load offers
     *  every stored variant of a transaction again, and nearly all of them
     *  are present. */
    bool emplace(const Wtxid& wtxid, const CTransactionRef& tx) { return Insert(wtxid, tx); }
    bool emplace(const Wtxid& wtxid, CTransactionRef&& tx) { return Insert(wtxid, std::move(tx)); }
    //! The same as emplace: a present variant is never replaced.
    bool try_emplace(const Wtxid& wtxid, const CTransactionRef& tx) { return Insert(wtxid, tx); }
    //! Removes the variant of `wtxid`; the number removed (0 or 1).
    std::size_t erase(const Wtxid& wtxid);
    void clear();

    //! The variants in wtxid order; their wtxids are distinct.
    std::span<const CTransactionRef> Entries() const
    {
        if (m_many) return {m_many->data(), m_many->size()};
        if (m_single) return {&m_single, 1};
        return {};
    }

private:
    template<typename Ref> bool Insert(const Wtxid& wtxid, Ref&& tx);

    //! The only variant while there is at most one and m_many is null.
    CTransactionRef m_single;
    //! Every variant, sorted, once a second one came.
    std::unique_ptr<std::vector<CTransactionRef>> m_many;
};

} // namespace wallet

#endif // ZARNOCK_WALLET_TRANSACTION_TX_VARIANTS_H
