// A regtest node, its chain interface and one descriptor wallet at its tip,
// registered in a wallet context, for benchmarks of the wallet commands
// through their rows of the wallet command table. The wallet's file lives in
// a directory of its own, which goes with the fixture.
#ifndef ZARNOCK_BENCH_BENCH_RPC_WALLET_H
#define ZARNOCK_BENCH_BENCH_RPC_WALLET_H

#include <bench/bench_dir.h>
#include <bench/bench_keys.h>
#include <bench/bench_rpc_node.h>
#include <common/rpc/request.h>
#include <node/interfaces/chain.h>
#include <node/rpc/server.h>
#include <util/threads/signalinterrupt.h>
#include <wallet/rpc/wallet.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/wallet/context.h>
#include <wallet/wallet/wallet.h>
#include <wallet/walletutil/walletflags.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

class RpcWalletBench
{
public:
    struct Options
    {
        //! Scripts derived ahead by each manager.
        int64_t keypool{100};
        //! With WALLET_FLAG_BLANK the wallet gets no managers.
        uint64_t flags{wallet::WALLET_FLAG_DESCRIPTORS};
        //! The wallet's writes need not each reach the disk (for set-ups of
        //! many single writes).
        bool unsafe_sync{false};
        //! Blocks mined beyond genesis before the wallet is made.
        int blocks{0};
    };

    RpcWalletBench(const std::string& prefix, const Options& options) : m_dir{UniqueBenchDir(prefix)}
    {
        bench_keys::SetUp();
        for (int i = 0; i < options.blocks; ++i)
            m_node.MineDirect();
        // A rescan asks the node whether a shutdown was requested.
        m_node.context.shutdown_signal = &m_shutdown;
        m_chain = interfaces::MakeChain(m_node.context);
        m_context.chain = m_chain.get();
        m_context.args = m_node.context.args;
        wallet::DatabaseStatus status;
        bilingual_str error;
        wallet::DatabaseOptions db_options;
        db_options.unsafe_sync = options.unsafe_sync;
        auto db{wallet::OpenSQLiteDatabase(WalletDir(), db_options, status, error)};
        if (!db) throw std::runtime_error(error.untranslated);
        wallet.reset(new wallet::CWallet(m_chain.get(), "bench", std::move(db)), wallet::ReleaseWalletInstance);
        wallet->m_keypool_size = options.keypool;
        wallet->InitWalletFlags(options.flags);
        if (!(options.flags & wallet::WALLET_FLAG_BLANK)) wallet->SetupDescriptorScriptPubKeyMans();
        // The tip is read first: the wallet lock comes before the main lock,
        // never inside it.
        const CBlockIndex* tip{m_node.context.chainman->ActiveTip()};
        wallet->SetLastBlockProcessed(tip->nHeight, tip->GetBlockHash());
        wallet::RegisterLoadedWallet(m_context, wallet);
    }
    ~RpcWalletBench()
    {
        ReleaseWallet();
        m_chain.reset();
        std::filesystem::remove_all(m_dir);
    }
    RpcWalletBench(const RpcWalletBench&) = delete;
    RpcWalletBench& operator=(const RpcWalletBench&) = delete;

    //! Unloads the wallet, so that its file can be read by another connection.
    void ReleaseWallet()
    {
        if (!wallet) return;
        wallet::DropLoadedWallet(m_context, wallet, std::nullopt);
        wallet::WaitUntilWalletReleased(std::move(wallet));
    }

    //! The wallet command table's row of `name`.
    static const CRPCCommand& Row(const std::string& name)
    {
        for (const CRPCCommand& row : wallet::WalletRpcCommands()) {
            if (row.name == name) return row;
        }
        throw std::runtime_error("no row " + name);
    }
    //! A request of the command `name` to the bench wallet.
    JSONRPCRequest MakeRequest(const std::string& name, UniValue params = UniValue{UniValue::JARR})
    {
        JSONRPCRequest request;
        request.method_name = name;
        request.params = std::move(params);
        request.uri = "/wallet/bench";
        request.context = &m_context;
        return request;
    }
    //! The command `name` with `params`; a command error is thrown as its
    //! JSON text.
    UniValue Call(const std::string& name, UniValue params = UniValue{UniValue::JARR})
    {
        UniValue result;
        try {
            ExecuteRPCCommand(Row(name), MakeRequest(name, std::move(params)), result, true);
        } catch (const UniValue& error) {
            throw std::runtime_error(name + " failed: " + error.to_json());
        }
        return result;
    }

    //! The fixture's own directory, for the anchors' files.
    const std::filesystem::path& Dir() const { return m_dir; }
    std::filesystem::path WalletDir() const { return m_dir / "wallet"; }
    std::filesystem::path WalletFile() const { return WalletDir() / "wallet.dat"; }

private:
    std::filesystem::path m_dir;
    // Before the node, which refers to it until it goes.
    util::SignalInterrupt m_shutdown;
    bench_rpc::RpcBenchNode m_node{/*mine=*/false};
    std::unique_ptr<interfaces::Chain> m_chain;
    wallet::WalletContext m_context;

public:
    std::shared_ptr<wallet::CWallet> wallet;
};

#endif // ZARNOCK_BENCH_BENCH_RPC_WALLET_H
