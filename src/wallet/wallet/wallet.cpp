/*
 * Holds the wallet's basic state and the queries that rest on it: its database and chain handles,
 * its flags, and the last block it processed. Flag changes go to the database through a batch,
 * either the caller's or one made for the call. The height and hash of the last block are set
 * together, and confirmation depth, coinbase maturity and expiry are all counted from that height.
 * The wallet mutex guards this state and is taken again by nested calls, as when
 * SetLastBlockProcessed calls its in-memory part.
 */
#include <wallet/wallet/wallet.h>

#include <util/base/check.h>
#include <util/random/random.h>
#include <util/strings/translation.h>

#include <algorithm>
#include <stdexcept>

namespace wallet {

namespace {
//! Coinbase outputs need this many blocks on top of the including one.
constexpr int COINBASE_MATURITY = 100;
//! Bits above 35 are flags no version knows.
constexpr uint64_t INTOLERABLE_FLAG_BITS = ~uint64_t{0} << 36;
} // namespace

// The result lies between 12 and just under 36 hours from now. 47 bits reach about 140.7 trillion
// nanoseconds, some 39 hours, so roughly six draws in ten are accepted.
NodeClock::time_point NextResubmitTime()
{
    // A 47-bit draw covers the 24 hours in nanoseconds; redraw above them so
    // the delay stays uniform.
    constexpr uint64_t DAY_NS_MAX = 86'399'999'999'999;
    FastRandomContext rng;
    uint64_t delay;
    do {
        delay = rng.NextBits(47);
    } while (delay > DAY_NS_MAX);
    return NodeClock::now() + std::chrono::hours{12} + std::chrono::nanoseconds{delay};
}

// Takes ownership of the database but reads nothing from it. The chain may be null: IsTxExpired
// allows for that, while chain() insists on one.
CWallet::CWallet(interfaces::Chain* chain, const std::string& name, std::unique_ptr<WalletDatabase> database)
    : m_next_resubmit_time{NextResubmitTime()}, m_chain{chain}, m_name{name}, m_database{std::move(database)}
{}

CWallet::~CWallet()
{
    // Every listener for the unload must have disconnected before the wallet is destroyed.
    Assert(NotifyUnload.empty());
    // A scan that outlived the unload may have kept blocks from pruning again.
    LockGuard lock{m_wallet_mutex};
    ReleaseBlocksHold();
}

std::string CWallet::DisplayName() const { return m_name.empty() ? "default wallet" : m_name; }

// A wallet can be without a database, for instance after a storage migration that could not move
// the legacy file back; calling this then fails the assertion.
WalletDatabase& CWallet::Database() const
{
    Assert(static_cast<bool>(m_database));
    return *m_database;
}

interfaces::Chain& CWallet::chain() const
{
    Assert(m_chain);
    return *m_chain;
}

void CWallet::CloseDatabase() { Database().Close(); }

// Any state other than a failed passphrase change gets the encryption text, so ask IsOutOfUse
// first, as CheckInUse does.
bilingual_str CWallet::OutOfUseError() const
{
    if (m_out_of_use == OutOfUse::PassphraseChange) {
        return BilingualFromText(
            "Error: The wallet's passphrase change failed, and whether the wallet file holds "
            "the new passphrase is not known; the wallet is out of use. Unload the wallet and "
            "load it again");
    }
    return BilingualFromText("Error: Wallet encryption failed, and whether the wallet file holds it is not "
                             "known; the wallet is out of use. Unload the wallet and load it again");
}

void CWallet::CheckInUse() const
{
    if (IsOutOfUse()) throw std::runtime_error(OutOfUseError().untranslated);
}

// ---- Flags ---------------------------------------------------------------

bool CWallet::IsWalletFlagSet(uint64_t flag) const { return (m_wallet_flags & flag) != 0; }

// Writes the whole flag word as it stands in memory, so the caller changes m_wallet_flags first.
// The name passed in only labels the exception.
void CWallet::WriteFlagsOrThrow(WalletBatch& batch, const char* what) const
{
    if (!batch.WriteWalletFlags(m_wallet_flags)) {
        throw std::runtime_error(tinyformat::FormatToString("%s: writing wallet flags failed", what));
    }
}

void CWallet::SetWalletFlag(uint64_t flag)
{
    WalletBatch batch{Database()};
    SetWalletFlagWithDB(batch, flag);
}

void CWallet::SetWalletFlagWithDB(WalletBatch& batch, uint64_t flag)
{
    // Checked before anything changes, so a wallet out of use keeps its flags as they were.
    CheckInUse();
    LockGuard lock{m_wallet_mutex};
    m_wallet_flags |= flag;
    WriteFlagsOrThrow(batch, "SetWalletFlagWithDB");
}

void CWallet::UnsetWalletFlag(uint64_t flag)
{
    WalletBatch batch{Database()};
    UnsetWalletFlagWithDB(batch, flag);
}

void CWallet::UnsetWalletFlagWithDB(WalletBatch& batch, uint64_t flag)
{
    CheckInUse();
    LockGuard lock{m_wallet_mutex};
    // Clears only the given bits: 0b110 without 0b010 leaves 0b100. Clearing a bit that is not set
    // changes nothing but still writes the record.
    m_wallet_flags &= ~flag;
    WriteFlagsOrThrow(batch, "UnsetWalletFlagWithDB");
}

void CWallet::ClearBlankFlag(WalletBatch& batch) { UnsetWalletFlagWithDB(batch, WALLET_FLAG_BLANK); }

void CWallet::InitWalletFlags(uint64_t flags)
{
    LockGuard lock{m_wallet_mutex};
    // Only the upper 32 bits are compared. A flag at bit 40 missing from the known ones would give
    // 0 on the left and 256 on the right, and fail.
    Assert(((flags & KNOWN_WALLET_FLAGS) >> 32) == (flags >> 32));
    Assert(m_wallet_flags == 0);
    WalletBatch batch{Database()};
    // Written before memory is changed, so a failed write leaves the flags at zero.
    if (!batch.WriteWalletFlags(flags))
        throw std::runtime_error("InitWalletFlags: writing wallet flags failed");
    m_wallet_flags = flags;
}

// Takes flags into memory without writing them. A refusal leaves the current flags alone: bit 35
// passes, bit 36 does not.
bool CWallet::LoadWalletFlags(uint64_t flags)
{
    LockGuard lock{m_wallet_mutex};
    if ((flags & INTOLERABLE_FLAG_BITS) != 0) return false;
    m_wallet_flags = flags;
    return true;
}

// ---- Chain position ------------------------------------------------------

void CWallet::updatedBlockTip()
{
    if (m_attach_refused) return;
    m_last_tip_time =
        std::chrono::duration_cast<std::chrono::seconds>(NodeClock::now().time_since_epoch()).count();
}

void CWallet::SetLastBlockProcessed(int height, const uint256& hash)
{
    LockGuard lock{m_wallet_mutex};
    // Memory must be updated first, because WriteBestBlock reads the new position from the
    // members.
    SetLastBlockProcessedInMemory(height, hash);
    WriteBestBlock();
}

void CWallet::SetLastBlockProcessedInMemory(int height, const uint256& hash)
{
    LockGuard lock{m_wallet_mutex};
    m_last_block_processed_height = height;
    m_last_block_processed = hash;
    // Depths, maturity and expiry all count from here; the settled balance
    // index moves its height ranges along by itself.
    MarkBalanceResultsDirty();
}

// The height is negative until a position is set, so every depth query needs one set beforehand.
int CWallet::GetLastBlockHeight() const
{
    Assert(m_last_block_processed_height >= 0);
    return m_last_block_processed_height;
}

uint256 CWallet::GetLastBlockHash() const
{
    LockGuard lock{m_wallet_mutex};
    return m_last_block_processed;
}

void CWallet::WriteBestBlock() const
{
    // Blocks a stopped scan left unscanned may hold the wallet's
    // transactions: the record stays before them until a scan covers them,
    // so that a load rescans them meanwhile. (After a reorganisation below
    // them the last processed block is the lower one, and is written.)
    const bool behind_gap = m_unscanned && m_unscanned->anchor_height <= m_last_block_processed_height;
    // With an anchor at height 90 and the last block at 100, the anchor is written. After a
    // reorganisation down to 85 the last processed block is.
    const uint256& best = behind_gap ? m_unscanned->anchor : m_last_block_processed;
    if (best.IsNull()) return;
    CBlockLocator locator;
    chain().findBlock(best, interfaces::FoundBlock().locator(locator));
    // A block the chain cannot locate leaves the stored record as it is.
    if (locator.IsNull()) return;
    WalletBatch batch{Database()};
    batch.WriteBestBlock(locator);
}

std::optional<int> CWallet::UnscannedFromHeight() const
{
    LockGuard lock{m_wallet_mutex};
    if (!m_unscanned) return std::nullopt;
    return m_unscanned->from_height;
}

// The hash is copied and the mutex released before waiting. Waiting with it held would block any
// thread that needs it to process those notifications, such as one in SetLastBlockProcessed.
void CWallet::WaitForChainSync()
{
    uint256 last;
    {
        LockGuard lock{m_wallet_mutex};
        last = m_last_block_processed;
    }
    chain().waitForNotificationsAfterTipChange(last);
}

// ---- Transaction queries -------------------------------------------------

const CWalletTx* CWallet::GetWalletTx(const Txid& txid) const
{
    AssertLockHeld(m_wallet_mutex);
    const auto it = mapWallet.find(txid);
    return it == mapWallet.end() ? nullptr : &it->second;
}

// With the last block at 100, a transaction confirmed at 98 has depth 3, and one in conflict with
// a block at 98 has depth -3. Any other state gives 0.
int CWallet::TxConfirmationDepth(const CWalletTx& wtx) const
{
    if (const auto* conf = wtx.state<TxStateConfirmed>()) {
        Assert(conf->confirmed_block_height >= 0);
        return GetLastBlockHeight() - conf->confirmed_block_height + 1;
    }
    if (const auto* conf = wtx.state<TxStateBlockConflicted>()) {
        Assert(conf->conflicting_block_height >= 0);
        return -1 * (GetLastBlockHeight() - conf->conflicting_block_height + 1);
    }
    return 0;
}

// A coinbase at depth 1 needs 100 more blocks, at depth 100 one more, and at depth 101 none. A
// coinbase must never have a negative depth.
int CWallet::TxBlocksToMaturity(const CWalletTx& wtx) const
{
    if (!wtx.IsCoinBase()) return 0;
    const int chain_depth = TxConfirmationDepth(wtx);
    Assert(chain_depth >= 0);
    return std::max(0, (COINBASE_MATURITY + 1) - chain_depth);
}

bool CWallet::IsImmatureCoinbaseTx(const CWalletTx& wtx) const
{
    if (!wtx.IsCoinBase()) return false;
    const int chain_depth = TxConfirmationDepth(wtx);
    Assert(chain_depth >= 0);
    // Agrees with TxBlocksToMaturity: true exactly while that gives more than 0.
    return chain_depth <= COINBASE_MATURITY;
}

bool CWallet::IsTxExpired(const Txid& txid) const
{
    if (!m_chain) return false;
    const std::optional<int> lifetime = m_chain->getOutputExpiryBlocks();
    const CWalletTx* wtx = GetWalletTx(txid);
    if (!wtx || !lifetime || !wtx->isConfirmed()) return false;
    // With a lifetime of 10 blocks, an output at depth 10 is still live and one at depth 11 has
    // expired.
    return *lifetime < TxConfirmationDepth(*wtx);
}

std::optional<WalletOutput> CWallet::GetWalletOutput(const COutPoint& outpoint) const
{
    const auto it = m_wallet_outputs.find(outpoint);
    if (it == m_wallet_outputs.end()) return std::nullopt;
    return it->second;
}

// An output that is not the wallet's counts as 0, so a result of 0 does not tell whether it was
// found.
CAmount CWallet::FindWalletOutput(const CTxIn& txin) const
{
    LockGuard lock{m_wallet_mutex};
    const auto it = m_wallet_outputs.find(txin.prevout);
    return it == m_wallet_outputs.end() ? 0 : it->second.txout.get().nValue;
}

// Lowers the time without a lock and never raises it. A failed exchange reloads current: when
// lowering 500 to 300 while another thread stores 200, the loop sees 200 and ends, leaving 200.
void CWallet::LowerBirthTime(int64_t time)
{
    int64_t current = m_birth_time.load();
    while (time < current && !m_birth_time.compare_exchange_weak(current, time)) {
    }
}

} // namespace wallet
