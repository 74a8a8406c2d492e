// The control interface through which a front end that runs the node in its
// own process (a graphical front end, a test harness) starts, queries and
// stops it: start-up and shutdown, settings, port mapping and proxies, peers
// and bans, external signers, traffic and mempool figures, chain queries,
// RPC, transaction broadcast and the user-interface notifications. The
// daemon's own entry point does the same steps directly.
#ifndef ZARNOCK_NODE_INTERFACES_NODE_H
#define ZARNOCK_NODE_INTERFACES_NODE_H

#include <common/interfaces/handler.h>
#include <common/net/ban_entry.h>
#include <common/net/netaddress.h>
#include <common/net/subnet.h>
#include <common/policy/feerate.h>
#include <common/texts/types.h>
#include <consensus/amount/amount.h>
#include <consensus/arith/uint256.h>
#include <consensus/chain/coins.h>
#include <consensus/primitives/transaction.h>
#include <node/interfaces/external_signer.h>
#include <node/kernel/notifications.h>
#include <util/json/univalue.h>
#include <util/logging/logging.h>
#include <util/names/network_kind.h>
#include <util/strings/translation.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

// The connection manager's and the peer manager's records are named only;
// the units that fill or read them include their headers.
class Proxy;
struct LocalServiceInfo;
struct PeerProcessingStats;
struct PeerStats;
//! A connection's id, as the connection manager numbers them.
using NodeId = int64_t;

namespace node {
struct NodeContext;
} // namespace node

namespace interfaces {

class WalletLoader;
//! What a front end's start-up gets back about the tips; filled by the
//! main start-up step.
struct BlockAndHeaderTipInfo;

/** A block or header tip as the tip callbacks see it. */
struct BlockTip
{
    int block_height{0};
    int64_t block_time{0};
    //! All zero for a header tip.
    uint256 block_hash;
};

/**
 * The node seen from a front end. Calls over an absent optional component
 * (connection manager, ban manager, mempool, peer manager) give a neutral
 * answer; the chain queries need the chainstate manager (assertion). Any
 * thread may call; the start-up and shutdown operations belong to the
 * thread that owns the node's lifecycle.
 */
class Node
{
public:
    //! Per peer: its connection statistics, whether the processing
    //! statistics are valid, and those.
    using NodesStats = std::vector<std::tuple<PeerStats, bool, PeerProcessingStats>>;

    virtual ~Node() = default;

    // Start-up and shutdown.
    virtual void initLogging() = 0;
    virtual void initParameterInteraction() = 0;
    //! The active warnings joined by "<hr />".
    virtual bilingual_str getWarnings() = 0;
    virtual int32_t getExitStatus() = 0;
    virtual KzLog::CategoryMask getLogCategories() = 0;
    //! Platform set-up, option checks, the warnings, kernel and signing
    //! contexts, the sanity checks, the directory locks and the node's
    //! interfaces; false at the first step that fails.
    virtual bool baseInitialize() = 0;
    //! The main start-up; a failure sets the exit status to 1.
    virtual bool appInitMain(BlockAndHeaderTipInfo* tip_info = nullptr) = 0;
    virtual void appShutdown() = 0;
    //! Requests shutdown and interrupts the node.
    virtual void startShutdown() = 0;
    virtual bool shutdownRequested() = 0;

    // Settings.
    //! Whether the command line sets `name`, so that a stored value of it
    //! has no effect.
    virtual bool isSettingOverridden(const std::string& name) = 0;
    //! The value from the settings and configuration files only.
    virtual UniValue getPersistentSetting(const std::string& name) = 0;
    //! Stores (null: removes) the setting and writes the settings file;
    //! whether the write succeeded.
    virtual bool updateStoredSetting(const std::string& name, const UniValue& value) = 0;
    //! Forces (null: unforces) the setting in memory.
    virtual void forceSetting(const std::string& name, const UniValue& value) = 0;
    //! Backs the settings file up, then empties the stored settings.
    virtual void resetStoredSettings() = 0;

    // Network.
    virtual void setPortMapping(bool enable) = 0;
    virtual std::optional<Proxy> getProxy(Network net) = 0;
    virtual size_t getNodeCount(int flags) = 0;
    virtual bool getNodesStats(NodesStats& stats) = 0;
    virtual bool getBanned(banmap_t& banmap) = 0;
    //! Bans the address for `ban_time_offset` seconds from now.
    virtual bool ban(const CNetAddr& net_addr, int64_t ban_time_offset) = 0;
    virtual bool unban(const CSubNet& ip) = 0;
    virtual bool disconnectByAddress(const CNetAddr& net_addr) = 0;
    virtual bool disconnectById(NodeId id) = 0;
    //! The devices the "-signer" command reports; empty without one.
    virtual std::vector<std::unique_ptr<ExternalSigner>> listExternalSigners() = 0;
    virtual uint64_t getTotalBytesReceived() = 0;
    virtual uint64_t getTotalBytesSent() = 0;
    virtual size_t getMempoolSize() = 0;
    virtual size_t getMempoolDynamicUsage() = 0;
    virtual size_t getMempoolMaxUsage() = 0;

    // Chain.
    //! False (outputs unchanged) while no header is known.
    virtual bool getHeaderTip(int& height, int64_t& block_time) = 0;
    virtual int getNumBlocks() = 0;
    virtual std::map<CNetAddr, LocalServiceInfo> getNetLocalAddresses() = 0;
    //! The tip's hash; the genesis hash for an empty chain.
    virtual uint256 getBestBlockHash() = 0;
    virtual int64_t getLastBlockTime() = 0;
    virtual double getVerificationProgress() = 0;
    virtual bool inInitialBlockDownload() = 0;
    virtual bool isLoadingBlocks() = 0;
    virtual void setNetworkActive(bool active) = 0;
    virtual bool getNetworkActive() = 0;
    virtual CFeeRate getDustRelayFeeRate() = 0;

    // RPC, coins and broadcast.
    //! Dispatches one call on the RPC table; RPC errors are thrown.
    virtual UniValue executeRpc(const std::string& command, const UniValue& params,
                                const std::string& uri) = 0;
    virtual std::vector<std::string> listRpcCommands() = 0;
    virtual std::optional<Coin> getUnspentOutput(const COutPoint& output) = 0;
    virtual node::TransactionError broadcastTransaction(CTransactionRef tx, CAmount max_tx_fee,
                                                        std::string& err_string) = 0;
    virtual WalletLoader& walletLoader() = 0;

    // User-interface notifications; destroying the handler disconnects.
    using InitMessageFn = std::function<void(const std::string& message)>;
    virtual std::unique_ptr<Handler> handleInitMessage(InitMessageFn fn) = 0;
    using MessageBoxFn = std::function<void(const bilingual_str& message, unsigned int style)>;
    virtual std::unique_ptr<Handler> handleThreadSafeMessageBox(MessageBoxFn fn) = 0;
    using QuestionFn = std::function<bool(const bilingual_str& message,
                                          const std::string& noninteractive_message, unsigned int style)>;
    virtual std::unique_ptr<Handler> handleThreadSafeQuestion(QuestionFn fn) = 0;
    using ShowProgressFn = std::function<void(const std::string& title, int progress, bool resume_possible)>;
    virtual std::unique_ptr<Handler> handleShowProgress(ShowProgressFn fn) = 0;
    using InitWalletFn = std::function<void()>;
    virtual std::unique_ptr<Handler> handleInitWallet(InitWalletFn fn) = 0;
    using NotifyNumConnectionsChangedFn = std::function<void(int new_num_connections)>;
    virtual std::unique_ptr<Handler> handleNotifyNumConnectionsChanged(NotifyNumConnectionsChangedFn fn) = 0;
    using NotifyNetworkActiveChangedFn = std::function<void(bool network_active)>;
    virtual std::unique_ptr<Handler> handleNotifyNetworkActiveChanged(NotifyNetworkActiveChangedFn fn) = 0;
    using NotifyAlertChangedFn = std::function<void()>;
    virtual std::unique_ptr<Handler> handleNotifyAlertChanged(NotifyAlertChangedFn fn) = 0;
    using BannedListChangedFn = std::function<void()>;
    virtual std::unique_ptr<Handler> handleBannedListChanged(BannedListChangedFn fn) = 0;
    using NotifyBlockTipFn =
        std::function<void(kernel::SynchronizationState, BlockTip tip, double verification_progress)>;
    virtual std::unique_ptr<Handler> handleNotifyBlockTip(NotifyBlockTipFn fn) = 0;
    using NotifyHeaderTipFn = std::function<void(kernel::SynchronizationState, BlockTip tip, bool presync)>;
    virtual std::unique_ptr<Handler> handleNotifyHeaderTip(NotifyHeaderTipFn fn) = 0;

    virtual node::NodeContext* getNodeContext() = 0;
    virtual void setNodeContext(node::NodeContext* context) = 0;
};

/** The node interface over `context`. */
std::unique_ptr<Node> MakeNode(node::NodeContext& context);

} // namespace interfaces

#endif // ZARNOCK_NODE_INTERFACES_NODE_H
