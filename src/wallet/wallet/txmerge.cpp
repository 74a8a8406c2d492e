// Merging a variant and a state into a wallet transaction, and writing the
// result through the wallet's batch. The stored form of a wallet transaction
// lies below the records that store it, so this step, which needs both,
// lives with the wallet object, its only user.
#include <wallet/transaction/transaction.h>

#include <util/base/check.h>
#include <wallet/walletdb/walletdb.h>

#include <cassert>
#include <ios>
#include <system_error>
#include <variant>

namespace wallet {

bool CWalletTx::Update(const CTransactionRef& new_tx, const TxState& new_state, WalletBatch& batch,
                       bool force_write)
{
    Assert(new_tx);
    if (new_tx->GetHash() != GetHash()) return false;

    bool written = false;
    const Wtxid& new_wtxid = new_tx->GetWitnessHash();
    if (!m_txs.contains(new_wtxid)) {
        m_txs.emplace(new_wtxid, new_tx);
        if (!batch.WriteWtxVariant(GetHash().ToUint256(), new_tx)) {
            throw std::ios_base::failure("Unable to write wtxvariant record", std::io_errc::stream);
        }
        written = true;
    }

    // A transaction committed again after it was abandoned (the same
    // payment made anew) is no longer abandoned: the only change of stored
    // pair within one kind that a caller can ask for. Any other one still
    // stops the program below.
    const auto* inactive = state<TxStateInactive>();
    const auto* new_inactive = std::get_if<TxStateInactive>(&new_state);
    const bool abandon_mark_changes{inactive && new_inactive && inactive->abandoned != new_inactive->abandoned};
    if (new_state.index() != m_state.index() || abandon_mark_changes) {
        m_state = new_state;
        if (isConfirmed()) {
            SetCanonical(new_wtxid);
        } else {
            RecomputeCanonical();
        }
    } else {
        assert(TxStateSerializedIndex(m_state) == TxStateSerializedIndex(new_state));
        assert(TxStateSerializedBlockHash(m_state) == TxStateSerializedBlockHash(new_state));
        if (isConfirmed()) {
            if (!force_write) return written;
        } else {
            const Wtxid before = GetWitnessHash();
            RecomputeCanonical();
            if (before == GetWitnessHash() && !force_write) return written;
        }
    }

    if (!batch.WriteTx(*this))
        throw std::ios_base::failure("Unable to write tx record", std::io_errc::stream);
    return true;
}

} // namespace wallet
