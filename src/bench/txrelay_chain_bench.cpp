// Transaction relay through a line of three node processes beside its
// anchor. Every node imports the same regtest chain from a block file; a
// test peer hands 1,000 independent transactions to the first node, the
// second node is connected to the first and the third to the second, and a
// second test peer on the third node counts the transaction announcements
// until all 1,000 have arrived. The anchor is the sum of the acceptance
// costs of the same transactions, submitted one by one to the mempool of an
// in-process chainstate that holds the same chain, with the mempool checks
// of a regtest node.
#include <bench/bench_blockman.h>
#include <bench/bench_blocks.h>
#include <bench/bench_dir.h>
#include <bench/bench_peerman_node.h>
#include <common/chainparams/chainparams.h>
#include <common/keys/addresstype.h>
#include <common/net/inventory.h>
#include <common/net/service_flags.h>
#include <compat/spawn.h>
#include <consensus/primitives/block.h>
#include <consensus/primitives/transaction.h>
#include <consensus/rules/consensus.h>
#include <consensus/script/script.h>
#include <consensus/serialize/streams.h>
#include <node/blockstorage/blockmanager.h>
#include <node/blockstorage/storage_options.h>
#include <node/kernel/notifications.h>
#include <node/kernel/validation_lock.h>
#include <node/mempool/txmempool.h>
#include <node/net/connect.h>
#include <node/net/proxy.h>
#include <node/net/sock.h>
#include <node/net/transport.h>
#include <node/p2p/peerman.h>
#include <node/validation/chainstate.h>
#include <node/validation/chainstate_load.h>
#include <node/validation/contextual_checks.h>
#include <node/validation/mempool_accept.h>
#include <node/validation/script_check.h>
#include <test/fixtures/block_builders.h>
#include <test/fixtures/loopback_sockets.h>
#include <util/threads/signalinterrupt.h>
#include <util/time/time.h>

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef ZARNOCKD_PATH
#error "the build names the node program"
#endif

namespace {

constexpr int RELAYED{1000};
//! Coinbases split into the outputs that the relayed transactions spend.
constexpr int SPLITS{4};
constexpr int OUTPUTS_PER_SPLIT{RELAYED / SPLITS};
static_assert(SPLITS * OUTPUTS_PER_SPLIT == RELAYED);
//! Coinbase-only blocks: the first SPLITS coinbases are mature in the block
//! after them.
constexpr int COINBASE_BLOCKS{COINBASE_MATURITY + SPLITS};
constexpr CAmount SPLIT_FEE{100000};
constexpr CAmount SPEND_FEE{2000};
//! Seconds between the imported blocks; the last one lies a minute before
//! the chain is made, so every node is out of initial block download.
constexpr int64_t BLOCK_SPACING{60};

using Clock = std::chrono::steady_clock;

/** The one-byte witness script that leaves true on the stack. */
const CScript& TrueScript()
{
    static const CScript script{CScript{} << OP_1};
    return script;
}

/** Pay-to-witness-script-hash of TrueScript(): spent by a one-item witness
 *  holding the script, with no signature. */
const CScript& TrueOutput()
{
    static const CScript script{[] {
        const WitnessV0ScriptHash hash{TrueScript()};
        return CScript{} << OP_0 << std::span<const unsigned char>{hash.begin(), hash.end()};
    }()};
    return script;
}

/** A version-2 transaction that spends `inputs`, each a TrueOutput() coin,
 *  with no outputs yet. */
CMutableTransaction SpendOfTrueOutputs(const std::vector<COutPoint>& inputs)
{
    CMutableTransaction tx;
    tx.version = 2;
    for (const COutPoint& prevout : inputs) {
        tx.vin.emplace_back(prevout, CScript{}, CTxIn::SEQUENCE_FINAL);
        tx.vin.back().scriptWitness.stack = {std::vector<unsigned char>(TrueScript().begin(), TrueScript().end())};
    }
    return tx;
}

/** The chain that every node holds and the transactions relayed over it. */
struct RelayChain
{
    std::unique_ptr<const CChainParams> params{CChainParams::MakeRegTest({})};
    std::vector<CBlock> blocks;
    std::vector<CTransactionRef> txs;
};

/** Coinbase-only blocks paying to TrueOutput(), then one block with SPLITS
 *  transactions that each split one mature coinbase into OUTPUTS_PER_SPLIT
 *  outputs; the relayed transactions spend one of those outputs each. Made
 *  once, with block times that end a minute before the first use. */
const RelayChain& Chain()
{
    static const RelayChain chain{[] {
        RelayChain out;
        const Consensus::Params& consensus{out.params->GetConsensus()};
        const CBlock& genesis{out.params->GenesisBlock()};
        const int last_height{COINBASE_BLOCKS + 1};
        const int64_t first_time{GetTimeSeconds() - BLOCK_SPACING * (last_height + 1)};
        uint256 prev{genesis.GetHash()};
        const auto add_block{[&](int height, const std::vector<CTransactionRef>& txs, CAmount fees) {
            const auto time{static_cast<uint32_t>(first_time + BLOCK_SPACING * height)};
            out.blocks.push_back(test_block::MakeBlock(
                consensus, prev, time, genesis.nBits,
                test_block::MakeCoinbaseTx(height, ComputeBlockSubsidy(height, consensus) + fees, TrueOutput()),
                txs, /*commit=*/true));
            prev = out.blocks.back().GetHash();
        }};
        for (int height = 1; height <= COINBASE_BLOCKS; ++height)
            add_block(height, {}, 0);

        std::vector<CTransactionRef> splits;
        CAmount split_fees{0};
        for (int i = 0; i < SPLITS; ++i) {
            const CTransaction& coinbase{*out.blocks[static_cast<size_t>(i)].vtx[0]};
            CMutableTransaction split{SpendOfTrueOutputs({COutPoint{coinbase.GetHash(), 0}})};
            const CAmount each{(coinbase.vout[0].nValue - SPLIT_FEE) / OUTPUTS_PER_SPLIT};
            for (int o = 0; o < OUTPUTS_PER_SPLIT; ++o)
                split.vout.emplace_back(each, TrueOutput());
            split_fees += coinbase.vout[0].nValue - each * OUTPUTS_PER_SPLIT;
            splits.push_back(MakeTransactionRef(std::move(split)));
        }
        add_block(last_height, splits, split_fees);

        for (const CTransactionRef& split : splits) {
            for (uint32_t o = 0; o < split->vout.size(); ++o) {
                CMutableTransaction spend{SpendOfTrueOutputs({COutPoint{split->GetHash(), o}})};
                spend.vout.emplace_back(split->vout[o].nValue - SPEND_FEE, TrueOutput());
                out.txs.push_back(MakeTransactionRef(std::move(spend)));
            }
        }
        return out;
    }()};
    return chain;
}

/** Writes the chain as a block file: each block framed by the network's
 *  message start and its 32-bit little-endian size. */
std::vector<uint8_t> TxPayload(const CTransaction& tx)
{
    std::vector<uint8_t> out;
    ByteVectorWriter w{out, 0};
    w << TX_FORM_WITNESS(tx);
    return out;
}

/** A v1 peer on a plain loopback socket: frames and sends queued messages,
 *  parses what arrives, answers "ping" with "pong", and keeps the other
 *  messages for its owner. */
class WirePeer
{
public:
    WirePeer(uint16_t port, const MessageStartChars& magic)
        : m_sock{ConnectDirectly(LoopbackService(port), /*manual_connection=*/true, std::chrono::seconds{5})},
          m_transport{-1, magic}
    {}

    bool Connected() const { return m_sock != nullptr; }

    void Queue(const std::string& type, std::vector<uint8_t> payload)
    {
        CSerializedNetMsg msg;
        msg.msg_type = type;
        msg.payload = std::move(payload);
        if (!m_transport.TakeMessageToSend(msg)) std::abort(); // the transport is always emptied below
        while (true) {
            const SendableBytes peek{m_transport.PeekBytesToSend(false)};
            if (peek.bytes.empty()) break;
            m_out.insert(m_out.end(), peek.bytes.begin(), peek.bytes.end());
            m_transport.MarkBytesSent(peek.bytes.size());
        }
    }

    bool Sending() const { return m_sent < m_out.size(); }

    /** Writes what it can, waits up to `wait` for arriving bytes and parses
     *  them. False once the connection broke. */
    bool Pump(std::chrono::milliseconds wait)
    {
        if (Sending()) {
            const ssize_t n{m_sock->Send(m_out.data() + m_sent, m_out.size() - m_sent, MSG_NOSIGNAL)};
            if (n > 0) m_sent += static_cast<size_t>(n);
            if (n < 0 && !IsTransientSocketError(compat::LastSocketError())) return false;
            if (!Sending()) {
                m_out.clear();
                m_sent = 0;
            }
        }
        Sock::Event ready{0};
        if (!m_sock->WaitOne(wait, Sock::EV_RECV, &ready)) return false;
        if (!(ready & Sock::EV_RECV)) return true;
        const ssize_t n{m_sock->Recv(m_buffer.data(), m_buffer.size(), 0)};
        if (n == 0) return false;
        if (n < 0) return IsTransientSocketError(compat::LastSocketError());
        std::span<const uint8_t> bytes{m_buffer.data(), static_cast<size_t>(n)};
        while (!bytes.empty()) {
            if (!m_transport.ProcessReceivedBytes(bytes)) return false;
            if (!m_transport.HasCompleteMessage()) continue;
            bool reject{false};
            CNetMessage msg{m_transport.GetReceivedMessage(NodeClock::now(), reject)};
            if (reject) continue;
            std::vector<uint8_t> payload(msg.payload.size());
            if (!payload.empty()) msg.payload.read(std::as_writable_bytes(std::span{payload}));
            if (msg.msg_type == "ping") {
                Queue("pong", payload);
            } else {
                m_received.emplace_back(msg.msg_type, std::move(payload));
            }
        }
        return true;
    }

    /** Pumps until `done` holds for the messages received so far; false on
     *  a broken connection or at the deadline. */
    template<typename Done> bool PumpUntil(Clock::time_point deadline, Done done)
    {
        while (!done(m_received)) {
            if (Clock::now() > deadline || !Pump(std::chrono::milliseconds{5})) return false;
        }
        return true;
    }

    /** The version handshake, announcing transactions by witness id, then a
     *  ping answered: the node has taken the "verack" once the "pong" comes. */
    bool Handshake()
    {
        const auto deadline{Clock::now() + std::chrono::seconds{20}};
        Queue("version", bench_peerman::VersionPayload());
        const auto has{[](const std::string& type) {
            return [type](const auto& got) {
                for (const auto& [t, p] : got)
                    if (t == type) return true;
                return false;
            };
        }};
        if (!PumpUntil(deadline, has("verack"))) return false;
        Queue("wtxidrelay", {});
        Queue("verack", {});
        std::vector<uint8_t> nonce(8, 0x5a);
        Queue("ping", nonce);
        return PumpUntil(deadline, has("pong"));
    }

    std::vector<std::pair<std::string, std::vector<uint8_t>>>& Received() { return m_received; }

private:
    std::unique_ptr<Sock> m_sock;
    V1Transport m_transport;
    std::vector<uint8_t> m_out;
    size_t m_sent{0};
    std::array<uint8_t, 65536> m_buffer{};
    std::vector<std::pair<std::string, std::vector<uint8_t>>> m_received;
};

/** `count` different free loopback ports: ones the system handed out to
 *  listeners that are all held until the last is made, then released. */
std::vector<uint16_t> FreePorts(size_t count)
{
    std::vector<std::unique_ptr<Sock>> held;
    std::vector<uint16_t> ports(count);
    for (uint16_t& port : ports)
        held.push_back(MakeLoopbackListener(port));
    return ports;
}

/** One zarnockd on its own data directory, regtest, listening on a loopback
 *  port, its console discarded and its debug log read from the file. */
class NodeProcess
{
public:
    NodeProcess(std::filesystem::path datadir, uint16_t port) : m_datadir{std::move(datadir)}, m_port{port} {}
    ~NodeProcess() { Stop(); }
    NodeProcess(const NodeProcess&) = delete;
    NodeProcess& operator=(const NodeProcess&) = delete;

    bool Start(const std::vector<std::string>& extra)
    {
        std::filesystem::create_directories(m_datadir);
        std::vector<std::string> args{ZARNOCKD_PATH,
                                      "-regtest",
                                      "-datadir=" + m_datadir.string(),
                                      "-printtoconsole=0",
                                      "-server=0",
                                      "-listen=1",
                                      "-bind=127.0.0.1:" + std::to_string(m_port),
                                      "-dnsseed=0",
                                      "-fixedseeds=0",
                                      "-natpmp=0",
                                      "-listenonion=0",
                                      "-discover=0",
                                      "-persistmempool=0",
                                      "-debug=mempool"};
        args.insert(args.end(), extra.begin(), extra.end());
        const int devnull{open("/dev/null", O_RDWR | O_CLOEXEC)};
        const int spawned{compat::SpawnProcess(args, devnull, devnull, devnull, m_pid)};
        close(devnull);
        if (spawned != 0) m_pid = -1;
        return m_pid > 0;
    }

    uint16_t Port() const { return m_port; }

    std::string Log() const
    {
        std::ifstream file{m_datadir / "regtest" / "debug.log", std::ios::binary};
        return std::string{std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
    }

    /** Waits until the debug log holds `text`; false when the node ended or
     *  the time ran out first. */
    bool WaitForLog(const std::string& text, Clock::time_point deadline)
    {
        while (Log().find(text) == std::string::npos) {
            if (!Running() || Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds{20});
        }
        return true;
    }

    /** Lines of the debug log that hold `text`. */
    size_t CountLog(const std::string& text) const
    {
        const std::string log{Log()};
        size_t count{0};
        for (size_t at{log.find(text)}; at != std::string::npos; at = log.find(text, at + text.size()))
            ++count;
        return count;
    }

    /** Asks the node to shut down and waits for its end; true on a clean
     *  exit. */
    bool Stop()
    {
        if (m_pid <= 0) return m_exit_code == 0;
        kill(m_pid, SIGTERM);
        m_exit_code = compat::WaitForProcess(m_pid).exit_code;
        m_pid = -1;
        return m_exit_code == 0;
    }

private:
    bool Running()
    {
        if (m_pid <= 0) return false;
        int status{0};
        if (waitpid(m_pid, &status, WNOHANG) != m_pid) return true;
        m_exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        m_pid = -1;
        return false;
    }

    std::filesystem::path m_datadir;
    uint16_t m_port;
    int m_pid{-1};
    int m_exit_code{-1};
};

/** Both ids of each relayed transaction, to its index. */
std::map<uint256, size_t> RelayedIds(const RelayChain& chain)
{
    std::map<uint256, size_t> ids;
    for (size_t i = 0; i < chain.txs.size(); ++i) {
        ids.emplace(chain.txs[i]->GetHash().ToUint256(), i);
        ids.emplace(chain.txs[i]->GetWitnessHash().ToUint256(), i);
    }
    return ids;
}

/** Adds the relayed transactions announced in the "inv" messages taken from
 *  `received` (items of type 1 or 5) to `announced`, by index, so that a
 *  transaction announced by both its ids counts once. */
void CountAnnounced(std::vector<std::pair<std::string, std::vector<uint8_t>>>& received,
                    const std::map<uint256, size_t>& relayed, std::set<size_t>& announced)
{
    for (const auto& [type, payload] : received) {
        if (type != "inv") continue;
        std::vector<CInv> items;
        SpanReader{payload} >> items;
        for (const CInv& inv : items) {
            if (inv.type != INV_TX && inv.type != INV_WTX) continue;
            if (const auto it{relayed.find(inv.hash)}; it != relayed.end()) announced.insert(it->second);
        }
    }
    received.clear();
}

/** A failure of the relay run, with what each node had accepted. */
std::string Failure(const std::string& what, const std::vector<std::unique_ptr<NodeProcess>>& nodes,
                    size_t announced, const std::filesystem::path& kept)
{
    std::ostringstream out;
    out << what << "; accepted by the nodes:";
    for (const auto& node : nodes)
        out << ' ' << node->CountLog("AcceptToMemoryPool: peer=");
    out << "; announced to the last peer: " << announced << "; the nodes' directories are kept in "
        << kept.string();
    return out.str();
}

void TxRelayThroughThreeNodes(benchmark::State& state)
{
    const RelayChain& chain{Chain()};
    const std::map<uint256, size_t> relayed{RelayedIds(chain)};
    const std::filesystem::path root{FreshBenchDir("zarnock_txrelay_chain_bench_")};
    const std::filesystem::path block_file{root / "chain.dat"};
    if (!WriteBlockFile(block_file, chain.blocks, chain.params->MessageStart())) {
        state.SkipWithError("the block file was not written");
        return;
    }
    std::vector<std::vector<uint8_t>> payloads;
    for (const CTransactionRef& tx : chain.txs)
        payloads.push_back(TxPayload(*tx));
    g_proxy_interrupt.clear();

    int round{0};
    bool failed{false};
    for (auto _ : state) {
        const std::filesystem::path dir{root / std::to_string(round++)};
        std::vector<std::unique_ptr<NodeProcess>> nodes;
        std::string error;
        const std::vector<uint16_t> ports{FreePorts(3)};
        for (size_t i = 0; i < ports.size() && error.empty(); ++i) {
            nodes.push_back(std::make_unique<NodeProcess>(dir / ("node" + std::to_string(i)), ports[i]));
            std::vector<std::string> extra{"-loadblock=" + block_file.string()};
            if (state.range(0) > 0) extra.push_back("-txsendrate=" + std::to_string(state.range(0)));
            if (i > 0) extra.push_back("-connect=127.0.0.1:" + std::to_string(nodes[i - 1]->Port()));
            if (!nodes.back()->Start(extra)) error = "a node did not start";
        }
        const auto ready_by{Clock::now() + std::chrono::seconds{60}};
        for (const auto& node : nodes) {
            if (error.empty() && !node->WaitForLog("Leaving InitialBlockDownload", ready_by))
                error = "a node did not load the chain";
        }
        // The second and third node each log their outbound connection.
        for (size_t i = 1; i < nodes.size(); ++i) {
            if (error.empty() && !nodes[i]->WaitForLog(" peer connected", ready_by))
                error = "a node did not connect to the one before it";
        }
        std::optional<WirePeer> sender, receiver;
        if (error.empty()) {
            receiver.emplace(nodes[2]->Port(), chain.params->MessageStart());
            sender.emplace(nodes[0]->Port(), chain.params->MessageStart());
            if (!receiver->Connected() || !receiver->Handshake() || !sender->Connected() || !sender->Handshake())
                error = "a test peer did not complete its handshake";
        }
        // The nodes connected while still importing and asked each other
        // for no transactions then; give the fee filters of the end of the
        // import time to go out.
        const auto settle{Clock::now() + std::chrono::seconds{1}};
        while (error.empty() && Clock::now() < settle) {
            if (!sender->Pump(std::chrono::milliseconds{5}) || !receiver->Pump(std::chrono::milliseconds{5}))
                error = "a test peer lost its connection";
        }
        if (!error.empty()) {
            state.SkipWithError(Failure(error, nodes, 0, dir).c_str());
            failed = true;
            break;
        }
        receiver->Received().clear();

        std::set<size_t> announced;
        const auto start{Clock::now()};
        for (const auto& payload : payloads)
            sender->Queue("tx", payload);
        const auto deadline{start + std::chrono::seconds{180}};
        std::optional<Clock::time_point> first_arrival, last_arrival;
        while (true) {
            if (!sender->Pump(std::chrono::milliseconds{0}) || !receiver->Pump(std::chrono::milliseconds{2})) {
                error = "a test peer lost its connection";
                break;
            }
            const size_t before{announced.size()};
            CountAnnounced(receiver->Received(), relayed, announced);
            if (announced.size() != before) {
                last_arrival = Clock::now();
                if (!first_arrival) first_arrival = last_arrival;
            }
            if (announced.size() >= static_cast<size_t>(RELAYED)) break;
            if (Clock::now() > deadline) {
                error = "not every transaction was announced in time";
                break;
            }
        }
        if (!error.empty()) {
            state.SkipWithError(Failure(error, nodes, announced.size(), dir).c_str());
            failed = true;
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(*last_arrival - start).count());
        state.counters["announced"] = static_cast<double>(announced.size());
        // The wait for the first announcement: the trickles along the line,
        // before the send rate limits of the nodes set the pace.
        state.counters["first_s"] = std::chrono::duration<double>(*first_arrival - start).count();
        sender.reset();
        receiver.reset();
        for (const auto& node : nodes) {
            if (!node->Stop()) error = "a node did not shut down cleanly";
        }
        if (!error.empty()) {
            state.SkipWithError((error + "; the nodes' directories are kept in " + dir.string()).c_str());
            failed = true;
            break;
        }
        std::filesystem::remove_all(dir);
    }
    if (!failed) std::filesystem::remove_all(root);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * RELAYED);
}
// The argument is the nodes' -txsendrate, 0 for the default: at the default
// the send rate limiter sets the pace; at 1,000 the trickles and the nodes'
// own work do.
BENCHMARK(TxRelayThroughThreeNodes)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

/** A chainstate and mempool in a fresh directory that connected the relay
 *  chain's blocks. */
class AnchorNode
{
public:
    AnchorNode() : m_dir{FreshBenchDir("zarnock_txrelay_anchor_")}
    {
        m_blockman = std::make_unique<node::BlockManager>(
            m_interrupt, BenchBlockManagerOptions(*Chain().params, m_dir, m_notifications));
        m_chainman = std::make_unique<ChainstateManager>(
            *m_blockman, m_validation_cache, ChainstateManager::Options{.check_block_index = 0, .datadir = m_dir});
        bilingual_str error;
        // The mempool checks itself as often as a regtest node's does (after
        // every acceptance, by default), so the anchor pays what the nodes pay.
        kernel::MemPoolOptions pool_options;
        pool_options.consistency_check_ratio = Chain().params->ConsistencyChecksByDefault() ? 1 : 0;
        m_pool = std::make_unique<CTxMemPool>(pool_options, error);
        const auto [status, message]{node::LoadChainstate(
            *m_chainman, kernel::CacheSizes{.coins_db_bytes = 8 << 20, .coins_cache_bytes = 64 << 20},
            node::ChainstateLoadOptions{.mempool = m_pool.get()})};
        ok = error.empty() && status == node::ChainstateLoadStatus::OK && m_chainman->LoadGenesisBlock() &&
             m_chainman->ActivateEveryChainstate();
        for (const CBlock& block : Chain().blocks) {
            if (!ok) break;
            ok = m_chainman->ProcessNewBlock(std::make_shared<const CBlock>(block), true, true, nullptr);
        }
        ok = ok && m_chainman->ActiveTip()->GetBlockHash() == Chain().blocks.back().GetHash();
    }
    ~AnchorNode()
    {
        {
            MainLock lock{cs_main};
            m_chainman->GetCurrentChainstate().m_mempool = nullptr;
        }
        m_chainman.reset();
        m_pool.reset();
        m_blockman.reset();
        std::filesystem::remove_all(m_dir);
    }
    AnchorNode(const AnchorNode&) = delete;
    AnchorNode& operator=(const AnchorNode&) = delete;

    ChainstateManager& Chainman() { return *m_chainman; }
    bool ok{false};

private:
    std::filesystem::path m_dir;
    kernel::Notifications m_notifications;
    util::SignalInterrupt m_interrupt;
    ValidationCache m_validation_cache{32 << 20, 32 << 20};
    std::unique_ptr<node::BlockManager> m_blockman;
    std::unique_ptr<ChainstateManager> m_chainman;
    std::unique_ptr<CTxMemPool> m_pool;
};

void TxRelayThroughThreeNodesAnchorAcceptance(benchmark::State& state)
{
    const RelayChain& chain{Chain()};
    for (auto _ : state) {
        AnchorNode node;
        if (!node.ok) {
            state.SkipWithError("the anchor chainstate did not connect the chain");
            break;
        }
        Clock::duration spent{0};
        for (const CTransactionRef& tx : chain.txs) {
            const auto start{Clock::now()};
            MainLock lock{cs_main};
            const MempoolAcceptResult result{SubmitTransaction(node.Chainman(), tx, /*test_accept=*/false)};
            spent += Clock::now() - start;
            if (result.m_result_type != MempoolAcceptResult::ResultType::VALID) {
                state.SkipWithError(("not accepted: " + result.m_state.Describe()).c_str());
                return;
            }
        }
        state.SetIterationTime(std::chrono::duration<double>(spent).count());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * RELAYED);
}
BENCHMARK(TxRelayThroughThreeNodesAnchorAcceptance)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

} // namespace
