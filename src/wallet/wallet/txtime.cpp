// The smart time of a wallet transaction: when it was received, unless the
// block that holds it or the transactions before it say otherwise.
#include <wallet/wallet/wallet.h>

#include <algorithm>
#include <cstdint>

namespace wallet {

unsigned int CWallet::ComputeTimeSmart(const CWalletTx& wtx, bool rescanning_old_block) const
{
    const int64_t received = wtx.m_time_received;
    uint256 block_hash;
    if (const auto* conf = wtx.state<TxStateConfirmed>()) {
        block_hash = conf->confirmed_block_hash;
    } else if (const auto* conflict = wtx.state<TxStateBlockConflicted>()) {
        block_hash = conflict->conflicting_block_hash;
    } else {
        return static_cast<unsigned int>(received);
    }

    int64_t block_time{0};
    int64_t block_max_time{0};
    if (!chain().findBlock(block_hash, interfaces::FoundBlock().time(block_time).maxTime(block_max_time))) {
        WalletLogPrintf("%s: found %s in block %s not in index\n", "ComputeTimeSmart",
                        wtx.GetHash().HexText(), block_hash.HexText());
        return static_cast<unsigned int>(received);
    }
    if (rescanning_old_block) return static_cast<unsigned int>(block_max_time);

    // The latest earlier transaction not too far ahead of this one keeps the
    // order monotonic without trusting a clock far in the future.
    const int64_t latest_now = received;
    const int64_t latest_tolerated = latest_now + 300;
    int64_t latest_entry{0};
    for (auto it = m_tx_by_order.rbegin(); it != m_tx_by_order.rend(); ++it) {
        const CWalletTx* other = it->second;
        if (other == &wtx) continue;
        const int64_t time = other->m_time_smart != 0 ? other->m_time_smart : other->m_time_received;
        if (time > latest_tolerated) continue;
        if (time > latest_now) return static_cast<unsigned int>(time);
        latest_entry = time;
        break;
    }
    return static_cast<unsigned int>(std::max(latest_entry, std::min(latest_now, block_time)));
}

} // namespace wallet
