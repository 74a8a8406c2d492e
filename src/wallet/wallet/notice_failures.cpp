// What the wallet does when the records a node notice brings cannot be
// written (a full disk, a failing file): the notice is delivered on the
// node's own thread, which must go on, so the failure is logged and the
// wallet keeps what lets its next load recover the notice.
#include <wallet/wallet/wallet.h>

#include <exception>
#include <string>

namespace wallet {

void CWallet::LogFailedNotice(const std::string& notice, const std::exception& error) const
{
    // The error's own text names the file and the cause where it was a
    // write that failed.
    WalletLogPrintf("Error: the wallet could not store what %s brought: %s. The wallet goes on without it.\n",
                    notice, error.what());
}

void CWallet::KeepBestBlockBefore(const uint256& block, int height)
{
    AssertLockHeld(m_wallet_mutex);
    // Blocks recorded lower down are still to be scanned, from there.
    if (m_unscanned && m_unscanned->from_height <= height) return;
    // The file's best block is before the block already (the failed commit
    // held its record too). Kept so in memory, no later write moves it past
    // the block, and the next load scans the block again.
    UnscannedBlocks unscanned{UnscannedFrom(block, height)};
    CarryRecordPurpose(unscanned);
    m_unscanned = unscanned;
    SyncBlocksHold();
    WalletLogPrintf("The wallet may lack transactions from block %d on; its best block stays at block %d, "
                    "so that they are rescanned when it is next loaded.\n",
                    unscanned.from_height, unscanned.anchor_height);
}

} // namespace wallet
