// Chain-sync eviction of outbound peers: a full-relay or block-relay-only
// peer whose best known block stays behind our tip gets a deadline, then one
// "getheaders" to prove its chain, and is disconnected when it still lags.
#include <node/p2p/peerman_impl.h>

#include <node/kernel/validation_lock.h>
#include <node/validation/chainstate.h>
#include <util/base/check.h>
#include <util/logging/logging.h>

void PeerManagerImpl::ConsiderEviction(CNode& node, Peer& peer, std::chrono::seconds now)
{
    AssertLockHeld(cs_main);
    NodeState* state{State(node.m_id)};
    if (state == nullptr) return;
    ChainSyncTimeout& sync{state->m_chain_sync};
    const ConnectionType type{node.m_connection_type};
    if (sync.m_protect || !state->m_sync_started ||
        (type != ConnectionType::OUTBOUND_FULL_RELAY && type != ConnectionType::BLOCK_RELAY_ONLY)) {
        return;
    }
    const CBlockIndex* tip{m_chainman.CurrentChainstate().m_chain.Tip()};
    const CBlockIndex* best{state->m_best_known_block};
    if (tip == nullptr) return;

    if (best && best->nChainWork >= tip->nChainWork) {
        if (sync.m_timeout.count() != 0) {
            sync.m_timeout = std::chrono::seconds{0};
            sync.m_work_header = nullptr;
            sync.m_sent_getheaders = false;
        }
    } else if (sync.m_timeout.count() == 0 ||
               (sync.m_work_header && best && best->nChainWork >= sync.m_work_header->nChainWork)) {
        // Caught up with the tip we recorded while ours moved on: a fresh
        // deadline against the new tip.
        sync.m_timeout = now + CHAIN_SYNC_TIMEOUT;
        sync.m_work_header = tip;
        sync.m_sent_getheaders = false;
    } else if (sync.m_timeout.count() > 0 && now > sync.m_timeout) {
        const std::string best_text{best ? best->GetBlockHash().HexText() : std::string{"<none>"}};
        if (sync.m_sent_getheaders) {
            LogAtInfo("Outbound peer has old chain, best known block = %s, %s", best_text, node.DisconnectLogText());
            node.m_marked_for_disconnect = true;
        } else {
            Assert(sync.m_work_header && "state.m_chain_sync.m_work_header");
            MaybeRequestHeaders(node, CChain::MakeBlockLocator(sync.m_work_header->pprev), peer);
            LogAtDebug(KzLog::NET,
                       "sending getheaders to outbound peer=%d to verify chain work (current best known block:%s, "
                       "benchmark blockhash: %s)\n",
                       node.m_id, best_text, sync.m_work_header->GetBlockHash().HexText());
            sync.m_sent_getheaders = true;
            sync.m_timeout = now + HEADERS_RESPONSE_TIME;
        }
    }
}
