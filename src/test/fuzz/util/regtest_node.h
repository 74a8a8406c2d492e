// A regtest node in the fuzz process, for the targets that drive the peer
// manager or the RPC commands: a chain of the unit tests' chainstate
// fixture in a temporary directory (built once, the same blocks in every
// process), a mempool, and the network managers a peer manager runs over.
// The clock is mocked to a fixed second shortly after the tip, so that the
// node is out of initial block download and every run sees the same time.
#ifndef ZARNOCK_TEST_FUZZ_UTIL_REGTEST_NODE_H
#define ZARNOCK_TEST_FUZZ_UTIL_REGTEST_NODE_H

#include <consensus/primitives/block.h>
#include <consensus/primitives/transaction.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/warnings.h>
#include <node/net/addrman.h>
#include <node/net/banman.h>
#include <node/net/connman.h>
#include <node/net/netgroup.h>
#include <node/p2p/peerman.h>
#include <test/fixtures/chainstate_node.h>
#include <test/fixtures/log_capture.h>

#include <chrono>
#include <memory>
#include <vector>

class CBlockIndex;

namespace fuzz {

/** The chain and the mempool, shared by every input of a process. The
 *  context owns the block and chainstate managers (and later targets add
 *  their parts to it); the chain object keeps what they refer to. */
class RegtestChain
{
public:
    /** Built on first use. */
    static RegtestChain& Get();

    //! Blocks of the plain test chain; then one block that pays two
    //! standard (pay-to-witness-script-hash) outputs.
    static constexpr int PLAIN_HEIGHT{110};

    /** The mocked clock of every run. */
    std::chrono::seconds Now() const { return m_now; }
    /** Sets the mocked clock back to Now(). */
    void ResetClock() const;
    /** A fresh, empty mempool over the chainstate (the previous one is
     *  dropped: what an input added does not reach the next). */
    CTxMemPool& FreshMempool();
    /** Brings the active tip back to the tip the chain was built with, when
     *  an input connected blocks of its own. */
    void RestoreTip();

    CBlockIndex* Tip() const;
    /** The stored block at `height` of the active chain. */
    CBlock BlockAt(int height) const;
    /** The standard coins of the last block: outpoint and value. */
    std::vector<std::pair<COutPoint, CAmount>> StandardCoins() const;
    /** A transaction that spends the first standard coin to a standard
     *  output with a fee the mempool accepts. */
    CTransactionRef StandardSpend() const;

    node::NodeContext context;

private:
    RegtestChain();

    TempLogDir m_dir;
    std::unique_ptr<test_chainstate::Node> m_chain;
    CTransactionRef m_fan_out;
    const CBlockIndex* m_base_tip{nullptr};
    std::chrono::seconds m_now{0};
};

/** The network managers of one peer manager: address manager, ban manager
 *  (its list in a directory of its own), a connection manager whose threads
 *  never run, and the peer manager over the chain and the given mempool.
 *  Each part is owned singly, so that a node context may take them over. */
struct PeerNetwork
{
    PeerNetwork(RegtestChain& chain, CTxMemPool& pool, const PeerManager::Options& opts);
    ~PeerNetwork();
    PeerNetwork(const PeerNetwork&) = delete;
    PeerNetwork& operator=(const PeerNetwork&) = delete;

    TempLogDir dir;
    std::unique_ptr<NetGroupManager> netgroup;
    std::unique_ptr<AddrMan> addrman;
    std::unique_ptr<BanMan> banman;
    std::unique_ptr<CConnman> connman;
    std::unique_ptr<node::Warnings> warnings;
    std::unique_ptr<PeerManager> peerman;
};

} // namespace fuzz

#endif // ZARNOCK_TEST_FUZZ_UTIL_REGTEST_NODE_H
