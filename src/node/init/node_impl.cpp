#include <node/interfaces/node.h>

#include <common/chainparams/chainparams.h>
#include <common/chainparams/selection.h>
#include <common/keys/key.h>
#include <common/options/args.h>
#include <common/rpc/request.h>
#include <common/signer/external_signer.h>
#include <node/init/app_init_main.h>
#include <node/init/create_interfaces.h>
#include <node/init/kernel_context.h>
#include <node/init/parameter_interaction.h>
#include <node/init/parameter_validation.h>
#include <node/init/process_context.h>
#include <node/init/shutdown.h>
#include <node/init/startup_checks.h>
#include <node/interfaces/node_context.h>
#include <node/interfaces/tx_broadcast.h>
#include <node/kernel/ui_interface.h>
#include <node/kernel/validation_lock.h>
#include <node/kernel/warnings.h>
#include <node/mempool/txmempool.h>
#include <node/net/banman.h>
#include <node/net/connman.h>
#include <node/net/local_addresses.h>
#include <node/net/mapport.h>
#include <node/net/node.h>
#include <node/net/proxy.h>
#include <node/p2p/peerman.h>
#include <node/rpc/server.h>
#include <node/validation/chainstate.h>
#include <util/base/check.h>
#include <util/logging/logging.h>
#include <util/time/time.h>

#include <mutex>
#include <utility>

namespace node {
namespace {

class ExternalSignerImpl final : public interfaces::ExternalSigner
{
public:
    explicit ExternalSignerImpl(::ExternalSigner signer) : m_signer{std::move(signer)} {}
    std::string getName() override { return m_signer.m_name; }

private:
    ::ExternalSigner m_signer;
};

/** The relay fee rate for dust without a mempool: 3000 per 1000 vbytes. */
constexpr CAmount FALLBACK_DUST_RELAY_FEE{3000};

class NodeImpl final : public interfaces::Node
{
public:
    explicit NodeImpl(NodeContext& context) : m_context{&context} {}

    void initLogging() override { InitLoggingAndReportVersion(args()); }
    void initParameterInteraction() override { InitParameterInteraction(args()); }

    bilingual_str getWarnings() override
    {
        bilingual_str joined;
        bool first{true};
        for (const bilingual_str& message : Assert(m_context->warnings)->GetMessages()) {
            if (!first) joined += bilingual_str{"<hr />", "<hr />"};
            joined += message;
            first = false;
        }
        return joined;
    }

    int32_t getExitStatus() override { return Assert(m_context)->exit_status.load(); }
    KzLog::CategoryMask getLogCategories() override { return GetGlobalLogger().GetCategoryMask(); }

    bool baseInitialize() override
    {
        NodeContext& ctx{*Assert(context())};
        if (!AppInitPlatformSetup(args(), ctx.exit_status)) return false;
        if (!AppInitParameterInteraction(args())) return false;
        ctx.warnings = std::make_unique<Warnings>();
        ctx.kernel = std::make_unique<kernel::Context>();
        // The process holds one signing context at a time: the earlier one
        // goes before the new one is made.
        ctx.signing_context.reset();
        ctx.signing_context = std::make_unique<SigningContextScope>();
        if (!RunStartupSanityChecks(*ctx.kernel)) return false;
        if (!AcquireDataDirectoryLocks()) return false;
        if (!AcquireSettingsFileLock(args())) return false;
        return CreateNodeInterfaces(ctx);
    }

    bool appInitMain(interfaces::BlockAndHeaderTipInfo* tip_info) override
    {
        NodeContext& ctx{*Assert(m_context)};
        const bool started{AppInitMain(ctx, tip_info)};
        if (!started) ctx.exit_status.store(1);
        return started;
    }

    void appShutdown() override { Shutdown(*Assert(m_context)); }

    void startShutdown() override
    {
        NodeContext& ctx{*Assert(m_context)};
        if (!Assert(ctx.shutdown_request)()) {
            LogAtError("Failed to send shutdown signal\n");
        }
        InterruptNode(ctx);
    }

    bool shutdownRequested() override { return ShutdownRequested(*Assert(m_context)); }

    bool isSettingOverridden(const std::string& name) override
    {
        return args().LockSettings([&](const common::SettingsStore& store) {
            const auto it{store.command_line_values.find(name)};
            return it != store.command_line_values.end() && !it->second.empty();
        });
    }

    UniValue getPersistentSetting(const std::string& name) override
    {
        return args().GetPersistentSetting(name);
    }

    bool updateStoredSetting(const std::string& name, const UniValue& value) override
    {
        args().LockSettings([&](common::SettingsStore& store) {
            if (value.is_null()) {
                store.rw_settings.erase(name);
            } else {
                store.rw_settings[name] = value;
            }
        });
        return args().SaveSettingsFile();
    }

    void forceSetting(const std::string& name, const UniValue& value) override
    {
        args().LockSettings([&](common::SettingsStore& store) {
            if (value.is_null()) {
                store.forced_values.erase(name);
            } else {
                store.forced_values[name] = value;
            }
        });
    }

    void resetStoredSettings() override
    {
        args().SaveSettingsFile(/*errors=*/nullptr, /*backup=*/true);
        args().LockSettings([](common::SettingsStore& store) { store.rw_settings.clear(); });
        args().SaveSettingsFile();
    }

    void setPortMapping(bool enable) override { SetPortMappingEnabled(enable); }
    std::optional<Proxy> getProxy(Network net) override { return ProxyForNetwork(net); }

    size_t getNodeCount(int flags) override
    {
        return m_context->connman ? m_context->connman->CountNodesByDirection(flags) : 0;
    }

    bool getNodesStats(NodesStats& stats) override
    {
        stats.clear();
        if (!m_context->connman) return false;
        std::vector<PeerStats> records;
        m_context->connman->CollectNodeStats(records);
        stats.reserve(records.size());
        for (PeerStats& record : records) {
            stats.emplace_back(std::move(record), false, PeerProcessingStats{});
        }
        if (m_context->peerman) {
            // Never waits for cs_main: a front end must not stall behind
            // validation; the entries then carry no processing statistics.
            std::unique_lock lock{cs_main, std::try_to_lock};
            if (lock.owns_lock()) {
                for (auto& [record, valid, processing] : stats) {
                    valid = m_context->peerman->GetPeerStats(record.id, processing);
                }
            }
        }
        return true;
    }

    bool getBanned(banmap_t& banmap) override
    {
        if (!m_context->banman) return false;
        m_context->banman->CopyBanMap(banmap);
        return true;
    }

    bool ban(const CNetAddr& net_addr, int64_t ban_time_offset) override
    {
        if (!m_context->banman) return false;
        m_context->banman->BanAddress(net_addr, ban_time_offset);
        return true;
    }

    bool unban(const CSubNet& ip) override
    {
        if (!m_context->banman) return false;
        m_context->banman->LiftBan(ip);
        return true;
    }

    bool disconnectByAddress(const CNetAddr& net_addr) override
    {
        return m_context->connman && m_context->connman->DisconnectNodesAtAddress(net_addr);
    }

    bool disconnectById(NodeId id) override
    {
        return m_context->connman && m_context->connman->DisconnectNode(id);
    }

    std::vector<std::unique_ptr<interfaces::ExternalSigner>> listExternalSigners() override
    {
        std::vector<std::unique_ptr<interfaces::ExternalSigner>> result;
        const std::string command{args().GetStringOption("-signer", "")};
        if (command.empty()) return result;
        std::vector<::ExternalSigner> signers;
        ::ExternalSigner::Enumerate(command, signers, GetChainParams().GetChainTypeName());
        result.reserve(signers.size());
        for (::ExternalSigner& signer : signers) {
            result.push_back(std::make_unique<ExternalSignerImpl>(std::move(signer)));
        }
        return result;
    }

    uint64_t getTotalBytesReceived() override
    {
        return m_context->connman ? m_context->connman->TotalBytesReceived() : 0;
    }
    uint64_t getTotalBytesSent() override
    {
        return m_context->connman ? m_context->connman->TotalBytesSent() : 0;
    }
    size_t getMempoolSize() override { return m_context->mempool ? m_context->mempool->size() : 0; }
    size_t getMempoolDynamicUsage() override
    {
        return m_context->mempool ? m_context->mempool->EstimatedMemoryUsage() : 0;
    }
    size_t getMempoolMaxUsage() override
    {
        return m_context->mempool ? static_cast<size_t>(m_context->mempool->Options().size_limit_bytes) : 0;
    }

    bool getHeaderTip(int& height, int64_t& block_time) override
    {
        MainLock lock{cs_main};
        const CBlockIndex* best_header{chainman().m_best_header};
        if (best_header == nullptr) return false;
        height = best_header->nHeight;
        block_time = int64_t{best_header->nTime};
        return true;
    }

    int getNumBlocks() override
    {
        MainLock lock{cs_main};
        return chainman().CurrentChainstate().m_chain.Height();
    }

    std::map<CNetAddr, LocalServiceInfo> getNetLocalAddresses() override
    {
        if (!m_context->connman) return {};
        return CopyLocalAddresses();
    }

    uint256 getBestBlockHash() override
    {
        const CBlockIndex* tip;
        {
            MainLock lock{cs_main};
            tip = chainman().CurrentChainstate().m_chain.Tip();
        }
        return tip ? tip->GetBlockHash() : chainman().GetParams().GenesisBlock().GetHash();
    }

    int64_t getLastBlockTime() override
    {
        MainLock lock{cs_main};
        const CBlockIndex* tip{chainman().CurrentChainstate().m_chain.Tip()};
        return tip ? int64_t{tip->nTime} : chainman().GetParams().GenesisBlock().nTime;
    }

    double getVerificationProgress() override
    {
        MainLock lock{cs_main};
        return chainman().GuessVerificationProgress(chainman().CurrentChainstate().m_chain.Tip());
    }

    bool inInitialBlockDownload() override { return chainman().IsInitialBlockDownloadCached(); }

    bool isLoadingBlocks() override
    {
        const BlockManager& blockman{chainman().m_blockman};
        return blockman.m_importing.load() || !blockman.m_files_indexed.load();
    }

    void setNetworkActive(bool active) override
    {
        if (m_context->connman) m_context->connman->SetNetworkActive(active);
    }
    bool getNetworkActive() override { return m_context->connman && m_context->connman->GetNetworkActive(); }

    CFeeRate getDustRelayFeeRate() override
    {
        if (!m_context->mempool) return CFeeRate{FALLBACK_DUST_RELAY_FEE};
        return m_context->mempool->Options().dust_relay_fee_rate;
    }

    UniValue executeRpc(const std::string& command, const UniValue& params, const std::string& uri) override
    {
        JSONRPCRequest request;
        request.id = UniValue{};
        request.context = m_context;
        request.params = params;
        request.method_name = command;
        request.uri = uri;
        return g_rpc_table.dispatchRequest(request);
    }

    std::vector<std::string> listRpcCommands() override { return g_rpc_table.listCommands(); }

    std::optional<Coin> getUnspentOutput(const COutPoint& output) override
    {
        MainLock lock{cs_main};
        return chainman().CurrentChainstate().CoinsTip().GetCoin(output);
    }

    TransactionError broadcastTransaction(CTransactionRef tx, CAmount max_tx_fee,
                                          std::string& err_string) override
    {
        return SubmitAndRelayTransaction(*m_context, std::move(tx), err_string, max_tx_fee,
                                         BroadcastMethod::MempoolAndRelay, /*wait_callback=*/false);
    }

    interfaces::WalletLoader& walletLoader() override { return *Assert(m_context->wallet_loader); }

    std::unique_ptr<interfaces::Handler> handleInitMessage(InitMessageFn fn) override
    {
        return WrapSignalConnection(g_ui_signals.InitMessage.attach_slot(std::move(fn)));
    }
    std::unique_ptr<interfaces::Handler> handleThreadSafeMessageBox(MessageBoxFn fn) override
    {
        return WrapSignalConnection(g_ui_signals.ThreadSafeMessageBox.attach_slot(std::move(fn)));
    }
    std::unique_ptr<interfaces::Handler> handleThreadSafeQuestion(QuestionFn fn) override
    {
        return WrapSignalConnection(g_ui_signals.ThreadSafeQuestion.attach_slot(std::move(fn)));
    }
    std::unique_ptr<interfaces::Handler> handleShowProgress(ShowProgressFn fn) override
    {
        return WrapSignalConnection(g_ui_signals.ShowProgress.attach_slot(std::move(fn)));
    }
    std::unique_ptr<interfaces::Handler> handleInitWallet(InitWalletFn fn) override
    {
        return WrapSignalConnection(g_ui_signals.InitWallet.attach_slot(std::move(fn)));
    }
    std::unique_ptr<interfaces::Handler>
    handleNotifyNumConnectionsChanged(NotifyNumConnectionsChangedFn fn) override
    {
        return WrapSignalConnection(g_ui_signals.NotifyNumConnectionsChanged.attach_slot(std::move(fn)));
    }
    std::unique_ptr<interfaces::Handler>
    handleNotifyNetworkActiveChanged(NotifyNetworkActiveChangedFn fn) override
    {
        return WrapSignalConnection(g_ui_signals.NotifyNetworkActiveChanged.attach_slot(std::move(fn)));
    }
    std::unique_ptr<interfaces::Handler> handleNotifyAlertChanged(NotifyAlertChangedFn fn) override
    {
        return WrapSignalConnection(g_ui_signals.NotifyAlertChanged.attach_slot(std::move(fn)));
    }
    std::unique_ptr<interfaces::Handler> handleBannedListChanged(BannedListChangedFn fn) override
    {
        return WrapSignalConnection(g_ui_signals.BannedListChanged.attach_slot(std::move(fn)));
    }

    std::unique_ptr<interfaces::Handler> handleNotifyBlockTip(NotifyBlockTipFn fn) override
    {
        return WrapSignalConnection(g_ui_signals.NotifyBlockTip.attach_slot(
            [fn = std::move(fn)](kernel::SynchronizationState state, const CBlockIndex& block,
                                 double verification_progress) {
                fn(state, interfaces::BlockTip{block.nHeight, int64_t{block.nTime}, block.GetBlockHash()},
                   verification_progress);
            }));
    }

    std::unique_ptr<interfaces::Handler> handleNotifyHeaderTip(NotifyHeaderTipFn fn) override
    {
        return WrapSignalConnection(g_ui_signals.NotifyHeaderTip.attach_slot(
            [fn = std::move(fn)](kernel::SynchronizationState state, int64_t height, int64_t timestamp,
                                 bool presync) {
                fn(state, interfaces::BlockTip{static_cast<int>(height), timestamp, uint256{}}, presync);
            }));
    }

    NodeContext* getNodeContext() override { return m_context; }
    void setNodeContext(NodeContext* context) override { m_context = context; }

private:
    NodeContext* context() { return m_context; }
    ArgsManager& args() { return *Assert(Assert(m_context)->args); }
    ChainstateManager& chainman() { return *Assert(m_context->chainman); }

    NodeContext* m_context;
};

} // namespace
} // namespace node

namespace interfaces {

std::unique_ptr<Node> MakeNode(node::NodeContext& context)
{
    return std::make_unique<node::NodeImpl>(context);
}

} // namespace interfaces
