// Attaching a wallet to the chain, the reservation of its rescan, and the
// block scanner that rescans, attaching or on request.
#include <wallet/wallet/rescan.h>

#include <common/options/args.h>
#include <node/interfaces/wallet_loader.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <wallet/wallet/grouped_writes.h>
#include <wallet/wallet/wallet.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <functional>
#include <map>
#include <optional>
#include <string_view>

namespace wallet {

namespace {
//! How often a long scan logs its progress and may save it.
constexpr auto PROGRESS_LOG_INTERVAL = std::chrono::seconds{60};
//! A progress signal every this many blocks.
constexpr int PROGRESS_SIGNAL_BLOCKS = 100;

/** The output scripts of the wallet's descriptor managers, to test blocks'
 *  basic filters against; grows as ranged descriptors derive further. */
class FastRescanFilter
{
public:
    explicit FastRescanFilter(const CWallet& wallet) : m_wallet{wallet}
    {
        for (ScriptPubKeyMan* manager : m_wallet.AllManagers()) {
            auto* desc_spkm = dynamic_cast<DescriptorScriptPubKeyMan*>(manager);
            Assert(desc_spkm != nullptr);
            AddScriptPubKeys(*desc_spkm, 0);
            if (desc_spkm->IsRangedHD())
                m_range_ends.emplace(desc_spkm->GetManagerId(), desc_spkm->CachedRangeEnd());
        }
    }

    //! Adds the scripts of ranged managers whose range grew since last time.
    void UpdateIfNeeded()
    {
        for (auto& [id, end] : m_range_ends) {
            auto* desc_spkm = dynamic_cast<DescriptorScriptPubKeyMan*>(m_wallet.ManagerById(id));
            Assert(desc_spkm != nullptr);
            const int32_t current = desc_spkm->CachedRangeEnd();
            if (current <= end) continue;
            AddScriptPubKeys(*desc_spkm, end);
            end = current;
        }
    }

    //! Whether the block's filter may hold a wallet script; empty without an answer.
    std::optional<bool> MatchesBlock(interfaces::Chain& chain, const uint256& block_hash) const
    {
        return chain.blockFilterMatchesAnyElement(BlockFilterType::Basic, block_hash, m_elements);
    }

private:
    void AddScriptPubKeys(const DescriptorScriptPubKeyMan& desc_spkm, int32_t from_index)
    {
        for (const CScript& script : desc_spkm.ScriptPubKeysFrom(from_index))
            m_elements.emplace(script.begin(), script.end());
    }

    const CWallet& m_wallet;
    std::map<uint256, int32_t> m_range_ends;
    FilterElementSet m_elements;
};

//! A block read back as the null block (every header field zero) had no data.
bool HeaderIsNull(const CBlockHeader& header) { return header.nBits == 0; }

int64_t MillisBetween(MockableSteadyClock::time_point from, MockableSteadyClock::time_point to)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

/** What the refusal of the wallet `name` behind pruned blocks adds: the
 *  first block from `needed_from` on that it needs and the node has pruned,
 *  and the height from which the node has every block up to its tip. */
bilingual_str PrunedBlockNeededText(interfaces::Chain& chain, const std::string& name, int needed_from,
                                    int tip_height)
{
    int kept_from{tip_height};
    while (kept_from > 0 && chain.hasBlockDataAtHeight(kept_from - 1))
        --kept_from;
    // The check before the scan reads every block from the rescan height
    // on: when the node keeps every block the wallet lacks, the one it
    // refused for is the last pruned block.
    int pruned{std::min(needed_from, std::max(kept_from - 1, 0))};
    while (pruned < kept_from - 1 && chain.hasBlockDataAtHeight(pruned))
        ++pruned;
    return BilingualFromText(
        tinyformat::FormatToString(". Wallet \"%s\" needs block %d, which this node has pruned (it keeps the "
                                   "blocks from height %d on).",
                                   name, pruned, kept_from));
}
} // namespace

// ---- Texts --------------------------------------------------------------------

namespace {
//! Why a scan could not read the blocks it found without data.
std::string UnreadBlocksCause(const CWallet::ScanResult& result)
{
    if (result.pruned_blocks == 0) return "their data is not on disk (not downloaded yet)";
    if (result.pruned_blocks == result.missing_blocks) return "their data was pruned";
    // Behind a snapshot's base, blocks not downloaded yet below blocks pruned
    // above it: each part named.
    const int first_pruned{*result.first_pruned_height};
    const int last{*result.last_missing_height};
    if (*result.last_pruned_height == last && result.pruned_blocks == last - first_pruned + 1 &&
        result.missing_blocks == last - *result.first_missing_height + 1) {
        return tinyformat::FormatToString("blocks %d to %d are not downloaded yet and %d to %d were pruned",
                                          *result.first_missing_height, first_pruned - 1, first_pruned, last);
    }
    return tinyformat::FormatToString("%d of them were pruned and the others are not downloaded yet",
                                      result.pruned_blocks);
}
} // namespace

bilingual_str BehindPrunedDataError()
{
    return BilingualFromLiteral(TranslatableLiteral{
        "Prune: last wallet synchronisation goes beyond pruned data. You need to -reindex "
        "(download the whole blockchain again in case of a pruned node)"});
}

bool IsBehindPrunedDataError(const bilingual_str& error)
{
    return error.untranslated.starts_with(BehindPrunedDataError().untranslated);
}

namespace {
constexpr const char* BELOW_SNAPSHOT_BASE_START{"Error loading wallet. Wallet requires blocks to be downloaded"};
} // namespace

bilingual_str BelowSnapshotBaseError(int height)
{
    return tinyformat::FormatBilingual(
        TranslatableFormat{"Error loading wallet. Wallet requires blocks to be downloaded, and software does not "
                           "currently support loading wallets while blocks are being downloaded out of order when "
                           "using assumeutxo snapshots. Wallet should be able to load successfully after node sync "
                           "reaches height %s"},
        height);
}

bilingual_str BelowValidatedHistoryError(const std::string& name)
{
    return tinyformat::FormatBilingual(
        TranslatableFormat{
            "Error loading wallet. Wallet requires blocks to be downloaded, and software does not "
            "currently support loading wallets while blocks are being downloaded out of order when "
            "using assumeutxo snapshots. Wallet \"%s\" needs blocks below the snapshot's base, "
            "which the node is still validating in the background: it can be loaded once that "
            "background validation has finished (getchainstates then shows the snapshot's "
            "chainstate as \"validated\": true)"},
        name);
}

bool IsBelowValidatedHistoryError(const bilingual_str& error)
{
    return IsBelowSnapshotBaseError(error) &&
           error.untranslated.find("it can be loaded once that background validation has finished") !=
               std::string::npos;
}

bool IsBelowSnapshotBaseError(const bilingual_str& error)
{
    return error.untranslated.starts_with(BELOW_SNAPSHOT_BASE_START);
}

std::optional<int> BelowSnapshotBaseHeight(const bilingual_str& error)
{
    if (!IsBelowSnapshotBaseError(error) || IsBelowValidatedHistoryError(error)) return std::nullopt;
    constexpr std::string_view before{"after node sync reaches height "};
    const size_t at{error.untranslated.find(before)};
    if (at == std::string::npos) return std::nullopt;
    const std::string_view rest{std::string_view{error.untranslated}.substr(at + before.size())};
    int height{0};
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), height);
    if (ec != std::errc{} || end == rest.data()) return std::nullopt;
    return height;
}

std::optional<bilingual_str> UnreadableBlocksError(interfaces::Chain& chain, const std::string& name,
                                                   int rescan_height, int first_lacking, int tip_height)
{
    if (!chain.hasPrunedBlocks() && !chain.currentChainIsFromSnapshot()) return std::nullopt;
    int block_height = tip_height;
    while (block_height > 0 && chain.hasBlockDataAtHeight(block_height - 1) && rescan_height != block_height)
        --block_height;
    if (rescan_height == block_height) return std::nullopt;
    if (chain.hasPrunedBlocks()) {
        bilingual_str error{BehindPrunedDataError()};
        // Named from the first block the wallet lacks, or from its birth
        // when that comes later.
        error += PrunedBlockNeededText(chain, name, std::max(rescan_height, first_lacking), tip_height);
        return error;
    }
    if (chain.hasBlockDataAtHeight(block_height)) {
        // The tip is past the snapshot's base (the blocks from the one after
        // it on have data): no height the node sync has still to reach lets
        // the wallet load, only the end of the background validation below
        // the base.
        bilingual_str error{BelowValidatedHistoryError(name)};
        if (chain.isPruneMode()) {
            error += BilingualFromText(
                ". " + interfaces::UnloadedWalletPruningText("that background validation has finished"));
        }
        return error;
    }
    bilingual_str error{BelowSnapshotBaseError(block_height)};
    // Left unloaded until then, it holds no blocks from pruning.
    if (chain.isPruneMode()) error += BilingualFromText(". " + interfaces::UnloadedWalletPruningText());
    return error;
}

// ---- Reservation ------------------------------------------------------------

bool WalletRescanReserver::reserve(bool with_passphrase)
{
    LockGuard lock{m_wallet.m_scan_flags_mutex};
    if (byNode()) {
        // The node's catch-up is no longer queued: it runs now, or, while
        // another scan holds the slot, when that scan's reservation ends.
        m_wallet.m_node_catch_up_queued = false;
        // A wallet unloaded catches up no more (it would keep blocks from
        // pruning for no one).
        if (m_wallet.m_catch_ups_ended) return false;
        m_wallet.m_node_catch_up_pending = m_wallet.m_scanning.load();
    }
    if (m_wallet.m_scanning.exchange(true)) return false;
    m_wallet.m_scan_by_node = byNode();
    m_wallet.m_abort_rescan = false;
    m_wallet.m_unlocked_for_scan = with_passphrase;
    m_wallet.m_scan_start_time = now();
    m_wallet.m_scan_progress = 0;
    m_reserved = true;
    return true;
}

bool WalletRescanReserver::isReserved() const { return m_reserved && m_wallet.m_scanning; }

bool WalletRescanReserver::abortRequested() const
{
    return !byNode() && !m_wallet.m_scan_by_node && m_wallet.m_abort_rescan;
}

std::string NodeScanRunningText(const std::string& name)
{
    return tinyformat::FormatToString(
        "Wallet \"%s\" is currently catching up on blocks it has not scanned yet, a scan the node started "
        "itself that abortrescan does not stop. Wait until it has finished (getwalletinfo shows "
        "\"scanning\": false).",
        name);
}

std::string NodeScanDueText(const std::string& name)
{
    return tinyformat::FormatToString(
        "Wallet \"%s\" is waiting for the node to catch it up on blocks it has not scanned yet (after the "
        "scans before it), a scan that abortrescan does not stop. Wait until that scan has run: "
        "getwalletinfo shows \"scanning\" while it runs and \"scanning\": false once it has finished.",
        name);
}

WalletRescanReserver::~WalletRescanReserver()
{
    if (!m_reserved) return;
    std::function<void()> catch_up;
    {
        LockGuard lock{m_wallet.m_scan_flags_mutex};
        m_wallet.m_scan_by_node = false;
        m_wallet.m_scanning = false;
        m_wallet.m_unlocked_for_scan = false;
        if (!m_wallet.m_node_catch_up_pending) return;
        // The node's catch-up that found this reservation in its way runs
        // now, so that the wallet ends caught up whatever held it.
        catch_up = m_wallet.m_catch_up_runner;
    }
    if (catch_up) {
        catch_up();
    } else {
        m_wallet.CatchUpToTip();
    }
}

void CWallet::SetCatchUpRunner(std::function<void()> runner)
{
    LockGuard lock{m_scan_flags_mutex};
    m_catch_up_runner = std::move(runner);
}

void CWallet::EndCatchUps()
{
    LockGuard lock{m_scan_flags_mutex};
    m_catch_ups_ended = true;
    m_node_catch_up_queued = false;
    m_node_catch_up_pending = false;
}

bool CWallet::RequestAbortRescan()
{
    LockGuard lock{m_scan_flags_mutex};
    if (!m_scanning || m_scan_by_node || m_abort_rescan) return false;
    m_abort_rescan = true;
    return true;
}

namespace {
/** While it lives, the scan running is the node's own (a catch-up, or the
 *  scan of blocks that had no data before), whoever holds the reservation:
 *  abortrescan does not stop it, and an abort asked for before it began
 *  waits for the command's own scan after it. */
class NodeScanScope
{
public:
    explicit NodeScanScope(CWallet& wallet) : m_wallet{wallet}
    {
        LockGuard lock{m_wallet.m_scan_flags_mutex};
        m_was_by_node = m_wallet.m_scan_by_node.exchange(true);
    }
    ~NodeScanScope()
    {
        LockGuard lock{m_wallet.m_scan_flags_mutex};
        m_wallet.m_scan_by_node = m_was_by_node;
    }
    NodeScanScope(const NodeScanScope&) = delete;
    NodeScanScope& operator=(const NodeScanScope&) = delete;

private:
    CWallet& m_wallet;
    bool m_was_by_node;
};

/** Runs its function as it goes, unless dismissed first. */
class UnlessDismissed
{
public:
    explicit UnlessDismissed(std::function<void()> run) : m_run{std::move(run)} {}
    ~UnlessDismissed()
    {
        if (m_run) m_run();
    }
    void Dismiss() { m_run = nullptr; }
    UnlessDismissed(const UnlessDismissed&) = delete;
    UnlessDismissed& operator=(const UnlessDismissed&) = delete;

private:
    std::function<void()> m_run;
};
} // namespace

// ---- Attaching --------------------------------------------------------------

bool CWallet::ConnectToChain(const std::shared_ptr<CWallet>& walletInstance, interfaces::Chain& chain,
                             bool rescan_required, bilingual_str& error, std::vector<bilingual_str>& warnings)
{
    (void)warnings;
    // Held through the rescan: the notifications registered below wait
    // behind it, so none is handled before the wallet has caught up.
    LockGuard lock{walletInstance->m_wallet_mutex};
    // An attach that does not complete leaves the wallet as its file holds
    // it: marked refused, so that no notification registered below changes
    // anything (in memory or in the file), its last processed block put
    // back, and no blocks kept from pruning for it. Declared after the lock,
    // it runs before the unlock: a notification waiting on the lock finds
    // the wallet refused.
    walletInstance->m_attach_refused = false;
    const int loaded_height{walletInstance->m_last_block_processed_height};
    const uint256 loaded_block{walletInstance->m_last_block_processed};
    UnlessDismissed refusal{[&] {
        AssertLockHeld(walletInstance->m_wallet_mutex);
        walletInstance->m_attach_refused = true;
        walletInstance->SetLastBlockProcessedInMemory(loaded_height, loaded_block);
        walletInstance->m_load_scan_from.reset();
        if (walletInstance->HaveChain()) walletInstance->ReleaseBlocksHold();
    }};
    Assert(!walletInstance->m_chain || walletInstance->m_chain == &chain);
    walletInstance->m_chain = &chain;

    if (!gArgs.GetBoolOption("-walletcrosschain", false)) {
        CBlockLocator locator;
        if (WalletBatch{walletInstance->Database()}.ReadBestBlock(locator) && !locator.vHave.empty() &&
            chain.getTipHeight()) {
            if (locator.vHave.back() != chain.getBlockHash(0)) {
                error = BilingualFromText(
                    "Wallet files should not be reused across chains. Restart zarnockd with "
                    "-walletcrosschain to override.");
                return false;
            }
        }
    }

    // Registered before the rescan, so that no block connected meanwhile is missed.
    walletInstance->m_notifications_handler.reset();
    walletInstance->m_notifications_handler = chain.registerNotifications(walletInstance);

    int rescan_height = 0;
    // The first block the wallet lacks: the one after its best block (no
    // wallet needs the genesis block's data).
    int first_lacking = 1;
    if (!rescan_required) {
        CBlockLocator locator;
        if (WalletBatch{walletInstance->Database()}.ReadBestBlock(locator)) {
            if (const std::optional<int> fork_height = chain.findLocatorForkHeight(locator)) {
                rescan_height = *fork_height;
                first_lacking = *fork_height + 1;
            }
        }
    }

    const std::optional<int> tip_height = chain.getTipHeight();
    if (!tip_height) {
        walletInstance->SetLastBlockProcessedInMemory(-1, uint256{});
        // No block reached: the blocks come as they are connected.
        walletInstance->ConfirmBlocksReachedSinceLoad();
        refusal.Dismiss();
        return true;
    }
    walletInstance->SetLastBlockProcessedInMemory(*tip_height, chain.getBlockHash(*tip_height));
    // The load judged the transactions' blocks against the chain as it was
    // then; blocks connected since, up to this position, were never told.
    walletInstance->ConfirmBlocksReachedSinceLoad();
    if (*tip_height == rescan_height) {
        refusal.Dismiss();
        return true;
    }

    // Blocks older than the wallet's first key cannot concern it.
    int birth_height = 0;
    if (chain.findFirstBlockAtOrAfter(walletInstance->m_birth_time - BLOCK_TIME_WINDOW, rescan_height,
                                      interfaces::FoundBlock().height(birth_height))) {
        rescan_height = birth_height;
    } else if (chain.hasBlockDataAtHeight(*tip_height)) {
        // Born after every block: only the tip's block is scanned.
        rescan_height = *tip_height;
    } else {
        // Born after every block, and the tip's block has no data yet (a
        // snapshot's base): nothing it could hold concerns the wallet, so
        // the tip becomes its position unread, as for a wallet created now.
        walletInstance->SetLastBlockProcessed(*tip_height, chain.getBlockHash(*tip_height));
        refusal.Dismiss();
        return true;
    }

    // The blocks the rescan reads are kept from pruning from before they are
    // checked until the scan has read them: no prune comes in between.
    walletInstance->m_load_scan_from = rescan_height;
    walletInstance->HoldBlocksFrom(rescan_height);
    if (std::optional<bilingual_str> unreadable{UnreadableBlocksError(
            chain, walletInstance->GetName(), rescan_height, first_lacking, *tip_height)}) {
        error = std::move(*unreadable);
        return false;
    }

    chain.showInitMessage(TranslatableLiteral{"Rescanning…"}.translate());
    walletInstance->WalletLogPrintf("Rescanning last %i blocks (from block %i)...\n",
                                    *tip_height - rescan_height, rescan_height);
    WalletRescanReserver reserver{*walletInstance};
    if (!reserver.reserve()) {
        error = BilingualFromLiteral(
            TranslatableLiteral{"Failed to acquire rescan reserver during wallet initialization"});
        return false;
    }
    const ScanResult result = walletInstance->ScanForWalletTransactions(
        chain.getBlockHash(rescan_height), rescan_height, /*max_height=*/std::nullopt, reserver,
        /*save_progress=*/true);
    if (result.outcome == ScanResult::Outcome::Failure && result.first_missing_height &&
        chain.hasPrunedBlocks()) {
        // The check above found every block there: these were pruned while
        // the scan ran, which is no failure of the files.
        error = BehindPrunedDataError();
        error += BilingualFromText(
            tinyformat::FormatToString(" (blocks %d to %d were pruned while the wallet was being rescanned)",
                                       *result.first_missing_height, *result.last_missing_height));
        error += PrunedBlockNeededText(chain, walletInstance->GetName(),
                                       std::max(*result.first_missing_height, 1), *tip_height);
        return false;
    }
    if (result.outcome != ScanResult::Outcome::Complete) {
        error =
            BilingualFromLiteral(TranslatableLiteral{"Failed to rescan the wallet during initialization"});
        return false;
    }
    // A complete scan records at least its start block.
    walletInstance->SetLastBlockProcessed(*Assert(result.scanned_height), result.scanned_block);
    // Read: only a record of blocks the wallet still scans keeps its hold.
    walletInstance->m_load_scan_from.reset();
    walletInstance->SyncBlocksHold();
    refusal.Dismiss();
    return true;
}

void CWallet::ConfirmBlocksReachedSinceLoad()
{
    AssertLockHeld(m_wallet_mutex);
    // The load kept the states whose blocks were active then; the node may
    // have disconnected those blocks before the attach, which the wallet is
    // never told of. Their transactions are taken back as the disconnection
    // would have taken them back, each block looked up once.
    std::map<uint256, std::optional<int>> active_heights;
    const auto active_height = [&](const uint256& hash) -> std::optional<int> {
        const auto [it, inserted] = active_heights.try_emplace(hash);
        if (inserted) {
            int height{-1};
            bool active{false};
            if (chain().findBlock(hash, interfaces::FoundBlock().height(height).inActiveChain(active)) &&
                active && height <= m_last_block_processed_height) {
                it->second = height;
            }
        }
        return it->second;
    };
    std::vector<Txid> disconnected;
    std::vector<std::pair<Txid, int>> conflicts_undone;
    for (const auto& [txid, wtx] : mapWallet) {
        if (const auto* conf = wtx.state<TxStateConfirmed>()) {
            if (!active_height(conf->confirmed_block_hash)) disconnected.push_back(txid);
        } else if (const auto* conflict = wtx.state<TxStateBlockConflicted>()) {
            if (!active_height(conflict->conflicting_block_hash))
                conflicts_undone.emplace_back(txid, conflict->conflicting_block_height);
        }
    }
    for (const Txid& txid : disconnected) {
        const CWalletTx* wtx = GetWalletTx(txid);
        // Its state may have changed with a transaction taken back before it.
        if (!wtx || !wtx->isConfirmed()) continue;
        // The coinbase of a disconnected block can never be valid again.
        SyncChainTransaction(wtx->GetTx(), TxStateInactive{wtx->IsCoinBase()});
    }
    for (const auto& [txid, height] : conflicts_undone)
        UndoBlockConflicts(txid, height);
    if (!disconnected.empty() || !conflicts_undone.empty()) MarkBalancesDirty();

    std::map<Txid, AwaitedBlockState> awaiting;
    awaiting.swap(m_states_awaiting_block);
    for (const auto& [txid, stored] : awaiting) {
        const auto it = mapWallet.find(txid);
        // Changed since the load (a block or scan confirmed it, the user
        // abandoned it): the stored state tells nothing more.
        if (it == mapWallet.end() || !it->second.isInactive() || it->second.isAbandoned()) continue;
        const uint256 block_hash{TxStateSerializedBlockHash(stored.state)};
        int height{-1};
        bool active{false};
        if (!chain().findBlock(block_hash, interfaces::FoundBlock().height(height).inActiveChain(active)) ||
            !active || height > m_last_block_processed_height) {
            continue;
        }
        if (const auto* conf = std::get_if<TxStateConfirmed>(&stored.state)) {
            SyncChainTransaction(stored.tx, TxStateConfirmed{block_hash, height, conf->position_in_block});
        } else if (std::holds_alternative<TxStateBlockConflicted>(stored.state)) {
            MarkConflicted(block_hash, height, txid);
        }
    }
}

// ---- Scanning ---------------------------------------------------------------

CWallet::ScanResult CWallet::ScanForWalletTransactions(const uint256& start_block, int start_height,
                                                       std::optional<int> max_height,
                                                       const WalletRescanReserver& reserver,
                                                       bool save_progress)
{
    Assert(reserver.isReserved());
    MockableSteadyClock::time_point progress_log_start = reserver.now();
    const MockableSteadyClock::time_point scan_start = reserver.now();
    ScanResult result;

    // With expiring outputs, a pending spend of an output the wallet does
    // not hold may be undone by any block: only reading every block finds
    // where that output came from, so the filters cannot be trusted.
    bool slow_needed = false;
    if (chain().getOutputExpiryBlocks()) {
        LockGuard lock{m_wallet_mutex};
        for (const auto& [txid, wtx] : mapWallet) {
            if (wtx.isConfirmed() || wtx.IsCoinBase()) continue;
            for (const CTxIn& txin : wtx.GetTx()->vin) {
                if (!mapWallet.contains(txin.prevout.hash)) slow_needed = true;
            }
            if (slow_needed) break;
        }
    }
    std::unique_ptr<FastRescanFilter> fast_filter;
    if (!slow_needed && chain().hasBlockFilterIndexFor(BlockFilterType::Basic)) {
        LockGuard lock{m_wallet_mutex};
        fast_filter = std::make_unique<FastRescanFilter>(*this);
    }
    WalletLogPrintf("Rescan started from block %s... (%s)\n", start_block.HexText(),
                    fast_filter ? "fast variant using block filters" : "slow variant inspecting all blocks");

    const std::string title = tinyformat::FormatToString(
        "[%s] %s", m_name.empty() ? TranslatableLiteral{"default wallet"}.translate() : m_name,
        TranslatableLiteral{"Rescanning…"}.translate());
    NotifyScanProgress(title, 0);

    uint256 tip_hash;
    {
        LockGuard lock{m_wallet_mutex};
        tip_hash = GetLastBlockHash();
    }
    uint256 end_hash = tip_hash;
    if (max_height)
        chain().findAncestorByHeight(tip_hash, *max_height, interfaces::FoundBlock().hash(end_hash));
    const double progress_begin = chain().estimateVerificationProgress(start_block);
    double progress_end = chain().estimateVerificationProgress(end_hash);
    double progress_current = progress_begin;
    uint256 block_hash = start_block;
    int block_height = start_height;

    while (!reserver.abortRequested() && !chain().isShutdownRequested()) {
        if (progress_end - progress_begin > 0.0) {
            m_scan_progress = (progress_current - progress_begin) / (progress_end - progress_begin);
            if (block_height % PROGRESS_SIGNAL_BLOCKS == 0) {
                NotifyScanProgress(title, std::clamp(static_cast<int>(m_scan_progress * 100), 1, 99));
            }
        } else {
            m_scan_progress = 0;
        }

        bool save_pass = false;
        if (reserver.now() >= progress_log_start + PROGRESS_LOG_INTERVAL) {
            progress_log_start = reserver.now();
            WalletLogPrintf("Still rescanning. At block %d. Progress=%f\n", block_height, progress_current);
            save_pass = true;
        }

        bool fetch_block = true;
        if (fast_filter) {
            fast_filter->UpdateIfNeeded();
            const std::optional<bool> matches = fast_filter->MatchesBlock(chain(), block_hash);
            if (!matches) {
                LogAtDebug(KzLog::SCAN,
                           "Fast rescan: inspect block %d [%s] (WARNING: block filter not found!)\n",
                           block_height, block_hash.HexText());
            } else if (*matches) {
                LogAtDebug(KzLog::SCAN, "Fast rescan: inspect block %d [%s] (filter matched)\n", block_height,
                           block_hash.HexText());
            } else {
                result.scanned_block = block_hash;
                result.scanned_height = block_height;
                fetch_block = false;
            }
        }

        // Whether the block is still active and its successor are read apart
        // from its data, which is slow to read while a reorganisation may run.
        bool block_still_active = false;
        uint256 next_block_hash;
        interfaces::FoundBlock next_block;
        next_block.hash(next_block_hash);
        chain().findBlock(block_hash,
                          interfaces::FoundBlock().inActiveChain(block_still_active).nextBlock(next_block));
        const bool has_next = next_block.found;

        if (fetch_block) {
            CBlock block;
            CBlockLocator locator;
            interfaces::FoundBlock request;
            request.data(block);
            if (save_pass && save_progress) request.locator(locator);
            chain().findBlock(block_hash, request);

            if (!HeaderIsNull(block)) {
                LockGuard lock{m_wallet_mutex};
                if (!block_still_active) {
                    result.outcome = ScanResult::Outcome::Failure;
                    result.failed_block = block_hash;
                    break;
                }
                // One synced commit for what the block brings, the saved
                // progress with it: a kill leaves the file at a block
                // boundary, and the progress saved never runs ahead of the
                // blocks stored.
                BlockWalletWrites writes{*this};
                for (size_t i = 0; i < block.vtx.size(); ++i) {
                    writes.Before(*block.vtx[i]);
                    SyncChainTransaction(block.vtx[i],
                                         TxStateConfirmed{block_hash, block_height, static_cast<int32_t>(i)},
                                         /*rescanning_old_block=*/true);
                }
                if (!locator.IsNull()) {
                    WalletLogPrintf("Saving scan progress %d.\n", block_height);
                    SaveScanProgress(start_height, block_hash, block_height, locator,
                                     /*read_all=*/result.failed_block.IsNull());
                }
                writes.Commit();
                result.scanned_block = block_hash;
                result.scanned_height = block_height;
            } else {
                // Missing data (a pruned block) does not stop the scan.
                result.outcome = ScanResult::Outcome::Failure;
                result.failed_block = block_hash;
                if (!result.first_missing_height) result.first_missing_height = block_height;
                result.last_missing_height = block_height;
                ++result.missing_blocks;
                if (chain().isBlockDataPruned(block_hash)) {
                    if (!result.first_pruned_height) result.first_pruned_height = block_height;
                    result.last_pruned_height = block_height;
                    ++result.pruned_blocks;
                }
            }
        }

        if (max_height && block_height >= *max_height) break;
        {
            LockGuard lock{m_wallet_mutex};
            if (!has_next || block_height >= GetLastBlockHeight()) break;
        }

        block_hash = next_block_hash;
        ++block_height;
        progress_current = chain().estimateVerificationProgress(block_hash);
        if (!max_height) {
            uint256 last;
            {
                LockGuard lock{m_wallet_mutex};
                last = GetLastBlockHash();
            }
            // Blocks connected meanwhile move the end of the progress.
            if (last != tip_hash) {
                tip_hash = last;
                progress_end = chain().estimateVerificationProgress(tip_hash);
            }
        }
    }

    if (!max_height) {
        WalletLogPrintf("Scanning current mempool transactions.\n");
        LockGuard lock{m_wallet_mutex};
        chain().replayMempoolToNotifications(*this);
    }
    NotifyScanProgress(title, 100);
    // One line for the blocks the scan could not read, not one per block.
    if (result.first_missing_height) {
        WalletLogPrintf("Rescan could not read blocks %d to %d: %s\n", *result.first_missing_height,
                        *result.last_missing_height, UnreadBlocksCause(result));
    }

    bool stopped_by_shutdown{false};
    if (reserver.abortRequested()) {
        WalletLogPrintf("Rescan aborted at block %d. Progress=%f\n", block_height, progress_current);
        result.outcome = ScanResult::Outcome::Stopped;
        result.stopped_height = block_height;
    } else if (chain().isShutdownRequested()) {
        WalletLogPrintf("Rescan interrupted by shutdown request at block %d. Progress=%f\n", block_height,
                        progress_current);
        result.outcome = ScanResult::Outcome::Stopped;
        result.stopped_height = block_height;
        stopped_by_shutdown = true;
    } else {
        WalletLogPrintf("Rescan completed in %15dms\n", MillisBetween(scan_start, reserver.now()));
    }
    NoteScanEnd(start_height, result, stopped_by_shutdown, block_hash, block_height);
    return result;
}

CWallet::UnscannedBlocks CWallet::UnscannedFrom(const uint256& block, int height) const
{
    UnscannedBlocks unscanned{height, block, height};
    if (height > 0 &&
        chain().findAncestorByHeight(block, height - 1, interfaces::FoundBlock().hash(unscanned.anchor))) {
        unscanned.anchor_height = height - 1;
    }
    return unscanned;
}

std::optional<std::pair<uint256, int>> CWallet::FirstBlockFromTime(int64_t start_time) const
{
    std::pair<uint256, int> start;
    if (!chain().findFirstBlockAtOrAfter(start_time - BLOCK_TIME_WINDOW, 0,
                                         interfaces::FoundBlock().hash(start.first).height(start.second))) {
        return std::nullopt;
    }
    return start;
}

bool CWallet::MarkUnscannedFromTime(int64_t start_time)
{
    AssertLockHeld(m_wallet_mutex);
    // The mark starts at the first block the scan is to read even where the
    // node lacks the data of blocks from there on (pruned, or not downloaded
    // yet behind a snapshot): a kill before the import answers then leaves
    // a best block before them, so that the next load refuses as for any
    // wallet behind missing blocks, or rescans them once they are there,
    // and never loads the short history as whole.
    const std::optional<std::pair<uint256, int>> start = FirstBlockFromTime(start_time);
    // No block to scan, or none the wallet has processed: nothing is missing.
    if (!start || start->second > GetLastBlockHeight()) return true;
    return MarkUnscannedFrom(start->first, start->second);
}

bool CWallet::MarkUnscannedFrom(const uint256& block, int height, bool held)
{
    AssertLockHeld(m_wallet_mutex);
    // Blocks recorded lower down are still to be scanned, from there.
    if (m_unscanned && m_unscanned->from_height <= height) return true;
    UnscannedBlocks unscanned = UnscannedFrom(block, height);
    unscanned.held = held;
    // What the record replaced still stands for its blocks: data they
    // await, and their hold.
    CarryRecordPurpose(unscanned);
    CBlockLocator locator;
    chain().findBlock(unscanned.anchor, interfaces::FoundBlock().locator(locator));
    if (locator.IsNull()) return true;
    if (!WalletBatch{Database()}.WriteBestBlock(locator)) return false;
    // Memory follows the file: a commit that fails leaves neither the
    // records nor the mark.
    const auto keep = [this, unscanned] {
        AssertLockHeld(m_wallet_mutex);
        m_unscanned = unscanned;
        SyncBlocksHold();
        WalletLogPrintf("Blocks from %d on are to be scanned; the best block stays at block %d until they are.\n",
                        unscanned.from_height, unscanned.anchor_height);
    };
    if (m_memory_checkpoint) {
        m_memory_checkpoint->RunAfterCommit(keep);
    } else {
        keep();
    }
    return true;
}

void CWallet::SaveScanProgress(int start_height, const uint256& block, int height,
                               const CBlockLocator& locator, bool read_all)
{
    AssertLockHeld(m_wallet_mutex);
    if (!m_unscanned) {
        WalletBatch{Database()}.WriteBestBlock(locator);
        return;
    }
    // The record moves up only past blocks this scan has scanned: one that
    // began above its first block leaves it where it is, and none writes a
    // block past it (nor the tip).
    // One whose data it could not read (a pruned block) leaves it too.
    if (read_all && start_height <= m_unscanned->from_height && height >= m_unscanned->from_height) {
        MoveUnscannedPast(block, height);
    }
    WriteBestBlock();
}

void CWallet::CarryRecordPurpose(UnscannedBlocks& record) const
{
    AssertLockHeld(m_wallet_mutex);
    if (!m_unscanned) return;
    // Data awaited that can no longer come (the validation has ended: the
    // blocks have their data now or were pruned) keeps nothing: the record
    // is for the next load, import or rescan, and holds no block for it.
    if (m_unscanned->awaiting_data && !RecordDataMayCome()) return;
    record.awaiting_data = record.awaiting_data || m_unscanned->awaiting_data;
    record.held = record.held || m_unscanned->held;
}

bool CWallet::NodeCatchUpComing() const
{
    // Between the validation's end and the node queueing the catch-up of
    // each loaded wallet, neither the validation nor the catch-up answers:
    // the node itself says that the catch-up is still to come.
    return NodeCatchUpDue() || chain().catchUpAfterValidationPending();
}

bool CWallet::NodeScansUnscannedNext() const
{
    {
        LockGuard lock{m_wallet_mutex};
        if (!m_unscanned || !m_unscanned->awaiting_data) return false;
    }
    return !chain().historyBeingValidated() && NodeCatchUpComing();
}

bool CWallet::UnreadBlocksToCome(const ScanResult& result) const
{
    return !result.first_pruned_height && (chain().historyBeingValidated() || NodeCatchUpComing());
}

bool CWallet::RecordDataMayCome() const
{
    AssertLockHeld(m_wallet_mutex);
    // A catch-up of the node's own that is still to be queued, queued, or
    // waits for the scan holding the wallet, still reads the blocks (their
    // data came with the validation's end): a scan ending before it
    // (aborted, failed) keeps what they await and their hold until it has
    // run.
    return chain().historyBeingValidated() || NodeCatchUpComing();
}

void CWallet::MoveUnscannedPast(const uint256& block, int height)
{
    AssertLockHeld(m_wallet_mutex);
    // What the record is kept for (data to come, a scan of the wallet's
    // own) stays with the blocks still unscanned, and so does their hold.
    m_unscanned->from_height = height + 1;
    m_unscanned->anchor = block;
    m_unscanned->anchor_height = height;
    SyncBlocksHold();
}

void CWallet::LogUnscannedKept(std::optional<int> last_pruned_height) const
{
    AssertLockHeld(m_wallet_mutex);
    // Pruned blocks among them are read by no load: the node's prune height
    // counts too, except while the history behind a snapshot is validated,
    // when blocks lack data because they are not downloaded yet.
    if (!last_pruned_height && chain().hasPrunedBlocks() && !chain().historyBeingValidated()) {
        last_pruned_height = chain().getPrunedHeight();
    }
    if (last_pruned_height && *last_pruned_height >= m_unscanned->from_height) {
        WalletLogPrintf(
            "The wallet may lack transactions from block %d on; its best block stays at block %d. "
            "Blocks it needs from there on were pruned: its next load is refused until the node "
            "is restarted with -reindex.\n",
            m_unscanned->from_height, m_unscanned->anchor_height);
        return;
    }
    WalletLogPrintf("The wallet may lack transactions from block %d on; its best block stays at block %d, "
                    "so that they are rescanned when it is next loaded.\n",
                    m_unscanned->from_height, m_unscanned->anchor_height);
}

void CWallet::NoteScanEnd(int start_height, const ScanResult& result, bool stopped_by_shutdown,
                          const uint256& stop_block, int stop_height)
{
    LockGuard lock{m_wallet_mutex};
    NoteScanEndRecord(start_height, result, stopped_by_shutdown, stop_block, stop_height);
    // Whatever became of the record, the hold on blocks follows it.
    SyncBlocksHold();
}

void CWallet::NoteScanEndRecord(int start_height, const ScanResult& result, bool stopped_by_shutdown,
                                const uint256& stop_block, int stop_height)
{
    AssertLockHeld(m_wallet_mutex);
    // Whether the scan began at or below the first unscanned block, so that
    // what it scanned, all from its start, counts against the record.
    const bool from_below = m_unscanned && start_height <= m_unscanned->from_height;
    if (result.outcome != ScanResult::Outcome::Stopped) {
        if (!from_below || !result.scanned_height) return;
        // Behind a snapshot, blocks the scan could not read come with the
        // background validation: the record stays before them, so that a
        // load after it rescans them (and one before it refuses, naming the
        // height to wait for) rather than the history staying short unsaid.
        if (result.outcome == ScanResult::Outcome::Failure && UnreadBlocksToCome(result)) {
            LogUnscannedKept();
            m_unscanned->awaiting_data = true;
            // The catch-up scans them once they have data: none of them
            // may be pruned before.
            m_unscanned->held = true;
            WriteBestBlock();
            return;
        }
        // Blocks it could not read at or above the record's first block
        // leave the record before them, whoever began it: a failed scan
        // never makes a short history look whole.
        if (KeepUnreadRecord(result)) return;
        // A pass over the whole unscanned stretch, every block of it read,
        // makes the history whole again.
        if (*result.scanned_height >= m_last_block_processed_height) {
            m_unscanned.reset();
            // At once, before the hold on the blocks ends: the stored best
            // block still stands at the record's start, and a prune then a
            // kill would leave the whole wallet refused for pruned data.
            WriteBestBlock();
            return;
        }
        // A complete scan that ended lower (at its maximum height) covered
        // the record up to there.
        if (result.outcome == ScanResult::Outcome::Complete &&
            *result.scanned_height >= m_unscanned->from_height) {
            MoveUnscannedPast(result.scanned_block, *result.scanned_height);
            WriteBestBlock();
        }
        return;
    }
    // The block the scan stopped at and those after it were not scanned,
    // nor those before it that it found without data (skipped, as behind a
    // snapshot's base or pruned); the others were (each scanned block is
    // committed whole). A user's abort records nothing new, but moves up a
    // record it covered, never past a block it could not read; what the
    // record was kept for (data to come, and the hold on its blocks) stays.
    if (from_below || (!m_unscanned && stopped_by_shutdown)) {
        const auto [first_block, first_height] = FirstUnreadBlock(result, stop_block, stop_height);
        UnscannedBlocks unscanned{UnscannedFrom(first_block, first_height)};
        CarryRecordPurpose(unscanned);
        // Blocks it skipped behind a snapshot's base come with the
        // background validation, as for a scan that ran to its end: the
        // catch-up scans them then, and pruning keeps them until it has.
        // Pruned ones never come: the record is for the next load.
        if (first_height < stop_height && UnreadBlocksToCome(result)) {
            unscanned.awaiting_data = true;
            unscanned.held = true;
        }
        m_unscanned = unscanned;
    }
    if (!m_unscanned) return;
    LogUnscannedKept(result.last_pruned_height);
    // At once: nothing written later (a connected block, the unload) may
    // take the record past the unscanned blocks, and a kill after this
    // point finds it where it belongs.
    WriteBestBlock();
}

bool CWallet::KeepUnreadRecord(const ScanResult& result)
{
    AssertLockHeld(m_wallet_mutex);
    // Unread blocks all below the record: the scan read every block it covers.
    if (result.outcome != ScanResult::Outcome::Failure || !result.last_missing_height ||
        *result.last_missing_height < m_unscanned->from_height) {
        return false;
    }
    // Blocks that never come (pruned) or whose data is missing for another
    // cause leave a record for the next load, which rescans them or refuses:
    // nothing in this session scans them, so it awaits and holds nothing.
    m_unscanned->awaiting_data = false;
    m_unscanned->held = false;
    // Every block from the record's first up to the first unread one was
    // scanned: the record moves up to that block, never past it.
    const int first{std::max(m_unscanned->from_height, *result.first_missing_height)};
    uint256 scanned;
    if (first > m_unscanned->from_height &&
        chain().findAncestorByHeight(m_last_block_processed, first - 1,
                                     interfaces::FoundBlock().hash(scanned))) {
        MoveUnscannedPast(scanned, first - 1);
    }
    LogUnscannedKept(result.last_pruned_height);
    WriteBestBlock();
    return true;
}

std::pair<uint256, int> CWallet::FirstUnreadBlock(const ScanResult& result, const uint256& stop_block,
                                                  int stop_height) const
{
    uint256 first_missing;
    if (result.first_missing_height && *result.first_missing_height < stop_height &&
        chain().findAncestorByHeight(stop_block, *result.first_missing_height,
                                     interfaces::FoundBlock().hash(first_missing))) {
        return {first_missing, *result.first_missing_height};
    }
    return {stop_block, stop_height};
}

// ---- Catching up -------------------------------------------------------------

std::optional<std::pair<uint256, int>> CWallet::TakePassedBlocks(const uint256& target, int target_height)
{
    AssertLockHeld(m_wallet_mutex);
    const int position_height{m_last_block_processed_height};
    if (position_height < 0 || target_height <= position_height) return std::nullopt;
    // Only a target on the active chain that descends from the position:
    // a position off that chain is the disconnections' to move.
    bool target_active{false};
    uint256 ancestor;
    if (!chain().findBlock(target, interfaces::FoundBlock().inActiveChain(target_active)) || !target_active ||
        !chain().findAncestorByHeight(target, position_height, interfaces::FoundBlock().hash(ancestor)) ||
        ancestor != m_last_block_processed) {
        return std::nullopt;
    }
    // While a snapshot's history is being validated, blocks below its base
    // have no data yet: any of them keeps the wallet where it is, also one
    // too old to concern its keys, so that the refusals of scans needing
    // them (an import of keys older than the wallet's) count from there.
    // Afterwards a block without data is a pruned one, which a wallet born
    // after it never needs.
    if (chain().historyBeingValidated() && !chain().hasBlockDataInRange(target, position_height + 1, std::nullopt)) {
        return std::nullopt;
    }
    // Blocks older than the wallet's first key cannot concern it: when every
    // block up to the target is, the target becomes the position unread.
    std::pair<uint256, int> start;
    if (!chain().findFirstBlockAtOrAfter(m_birth_time - BLOCK_TIME_WINDOW, position_height + 1,
                                         interfaces::FoundBlock().hash(start.first).height(start.second)) ||
        start.second > target_height) {
        WalletLogPrintf("The blocks from %d to %d are older than the wallet's keys; its position moves to "
                        "block %d.\n",
                        position_height + 1, target_height, target_height);
        SetLastBlockProcessed(target_height, target);
        return std::make_pair(target, target_height + 1);
    }
    // Kept from pruning before their data is looked at, so that none the
    // check finds goes before the scan has read it.
    HoldBlocksFrom(start.second);
    // Any block to scan without data keeps the wallet where it is (its
    // refusals of scans needing the blocks stay), until it has them all.
    if (!chain().hasBlockDataInRange(target, start.second, std::nullopt)) {
        SyncBlocksHold();
        return std::nullopt;
    }
    // The blocks in between are marked unscanned before the position moves
    // past them: the best block stored stays before them until the scan
    // has covered them, and a kill meanwhile leaves a file whose next load
    // rescans them. The mark holds them until then.
    const bool marked{MarkUnscannedFrom(start.first, start.second, /*held=*/true)};
    // A record from lower down leaves them unheld: a scan that covers it
    // reads them.
    SyncBlocksHold();
    if (!marked) return std::nullopt;
    // From here on the blocks the chain connects follow the wallet's
    // position, during the scan too.
    SetLastBlockProcessedInMemory(target_height, target);
    return start;
}

bool CWallet::CatchUpTo(const uint256& target, int target_height, std::optional<int> max_height,
                        const WalletRescanReserver& reserver)
{
    Assert(reserver.isReserved());
    std::optional<std::pair<uint256, int>> start;
    {
        LockGuard lock{m_wallet_mutex};
        start = TakePassedBlocks(target, target_height);
    }
    if (!start) return false;
    if (start->second > target_height) return true;
    WalletLogPrintf("Catching up on blocks %d to %d, which the chain went on past without the wallet.\n",
                    start->second, target_height);
    // Up to the position, which blocks connected meanwhile move on: the
    // scan covers every block up to where the wallet follows the chain.
    // Only a shutdown stops it, also as a command's first step: its blocks
    // stay kept until it has read them.
    ScanResult result;
    {
        NodeScanScope node_scan{*this};
        result = ScanForWalletTransactions(start->first, start->second, max_height, reserver,
                                           /*save_progress=*/true);
    }
    LockGuard lock{m_wallet_mutex};
    EndOwnScanHold();
    if (result.outcome == ScanResult::Outcome::Failure && result.first_missing_height) {
        // Blocks that lost their data during the scan (pruned meanwhile):
        // the best block stored stays before them, unless the scan's end
        // kept the record already.
        uint256 missing;
        if (!m_unscanned &&
            chain().findAncestorByHeight(target, *result.first_missing_height,
                                         interfaces::FoundBlock().hash(missing)) &&
            MarkUnscannedFrom(missing, *result.first_missing_height) && m_unscanned) {
            LogUnscannedKept(result.last_pruned_height);
        }
    }
    return true;
}

bool CWallet::ScanBlocksNowWithData(const WalletRescanReserver& reserver)
{
    Assert(reserver.isReserved());
    uint256 start_block;
    int start_height{0};
    int position_height{0};
    {
        LockGuard lock{m_wallet_mutex};
        if (!m_unscanned || !m_unscanned->awaiting_data) return false;
        start_height = m_unscanned->from_height;
        position_height = m_last_block_processed_height;
        // Any of them still without data keeps the record as it is, while
        // their data may still come; once the validation has ended, a block
        // without data was pruned and never comes: the record is for the
        // next load, import or rescan, and holds no block for it.
        if (start_height > position_height ||
            !chain().hasBlockDataInRange(m_last_block_processed, start_height, std::nullopt) ||
            !chain().findAncestorByHeight(m_last_block_processed, start_height,
                                          interfaces::FoundBlock().hash(start_block))) {
            if (!RecordDataMayCome()) {
                m_unscanned->awaiting_data = false;
                m_unscanned->held = false;
                SyncBlocksHold();
                LogUnscannedKept();
            }
            return false;
        }
    }
    WalletLogPrintf("Scanning blocks %d to %d, which an earlier scan could not read before they had data.\n",
                    start_height, position_height);
    // From the record's first block up to the position: the scan's end
    // drops the record once it reaches the position. Only a shutdown stops
    // it, also as a command's first step: the blocks stay kept until then.
    {
        NodeScanScope node_scan{*this};
        ScanForWalletTransactions(start_block, start_height, /*max_height=*/std::nullopt, reserver,
                                  /*save_progress=*/true);
    }
    LockGuard lock{m_wallet_mutex};
    EndOwnScanHold();
    return true;
}

bool CWallet::CatchUpToTip(const WalletRescanReserver& reserver)
{
    const std::optional<int> tip_height{chain().getTipHeight()};
    if (!tip_height) return false;
    const bool moved{
        CatchUpTo(chain().getBlockHash(*tip_height), *tip_height, /*max_height=*/std::nullopt, reserver)};
    ScanBlocksNowWithData(reserver);
    return moved;
}

bool CWallet::CatchUpToTip()
{
    WalletRescanReserver reserver{*this, ScanStarter::NODE};
    // A scan running may have caught up before the blocks had data: the
    // catch-up is left due, and runs when that scan's reservation ends.
    if (!reserver.reserve()) {
        if (m_node_catch_up_pending) {
            WalletLogPrintf("Another scan holds the wallet; its catch-up runs once that scan has ended.\n");
        }
        return false;
    }
    return CatchUpToTip(reserver);
}

int64_t CWallet::RescanFromTime(int64_t start_time, const WalletRescanReserver& reserver, ScanResult* scan)
{
    const std::optional<std::pair<uint256, int>> start = FirstBlockFromTime(start_time);
    int count = 0;
    if (start) {
        LockGuard lock{m_wallet_mutex};
        count = GetLastBlockHeight() - start->second + 1;
    }
    WalletLogPrintf("%s: Rescanning last %i blocks\n", "RescanFromTime", count);
    if (!start) return start_time;

    // The progress saved moves the record of what is still unscanned (see
    // MarkUnscannedFromTime) up, so that a kill resumes near where it was.
    const ScanResult result = ScanForWalletTransactions(start->first, start->second, /*max_height=*/std::nullopt,
                                                        reserver, /*save_progress=*/true);
    if (scan) *scan = result;
    if (result.outcome != ScanResult::Outcome::Failure) return start_time;
    int64_t time_max = 0;
    if (!chain().findBlock(result.failed_block, interfaces::FoundBlock().maxTime(time_max))) {
        throw NonFatalCheckError{
            "chain().findBlock(result.last_failed_block, FoundBlock().maxTime(time_max))",
            std::source_location::current()};
    }
    return time_max + BLOCK_TIME_WINDOW + 1;
}

// ---- Holding blocks against pruning ------------------------------------------

std::string CWallet::BlocksHolderName() const
{
    return m_name.empty() ? "default wallet" : "wallet " + m_name;
}

void CWallet::HoldBlocksFrom(int height)
{
    AssertLockHeld(m_wallet_mutex);
    if (m_blocks_held_from && *m_blocks_held_from <= height) return;
    // The wallet lock is taken before the node's block lock, as by every
    // chain call the wallet makes under it.
    chain().holdBlocksFrom(BlocksHolderName(), height);
    m_blocks_held_from = height;
}

void CWallet::SyncBlocksHold()
{
    AssertLockHeld(m_wallet_mutex);
    std::optional<int> from{m_load_scan_from};
    if (m_unscanned && m_unscanned->held) from = std::min(from.value_or(INT_MAX), m_unscanned->from_height);
    if (!from) {
        ReleaseBlocksHold();
        return;
    }
    if (m_blocks_held_from == from) return;
    chain().holdBlocksFrom(BlocksHolderName(), *from);
    m_blocks_held_from = from;
}

void CWallet::ReleaseBlocksHold()
{
    AssertLockHeld(m_wallet_mutex);
    if (!m_blocks_held_from) return;
    chain().releaseBlocks(BlocksHolderName());
    m_blocks_held_from.reset();
}

void CWallet::EndOwnScanHold()
{
    AssertLockHeld(m_wallet_mutex);
    // What an aborted or short scan left is for the next load, import or
    // rescan, which nothing in this session runs by itself: its blocks are
    // not kept.
    if (m_unscanned && !m_unscanned->awaiting_data) m_unscanned->held = false;
    SyncBlocksHold();
}

} // namespace wallet
