// The registration half of transaction reconciliation: which peers were
// offered reconciliation, which completed the "sendtxrcncl" exchange, this
// node's role towards each registered peer, and the two keys both sides
// derive from their salts for short transaction ids. No sketches are built
// here.
//
// Thread-safe: one mutex guards the peer states for the whole of each call.
#ifndef ZARNOCK_NODE_P2P_TXRECONCILIATION_H
#define ZARNOCK_NODE_P2P_TXRECONCILIATION_H

#include <node/net/transport.h>

#include <cstdint>
#include <memory>
#include <optional>

/** The reconciliation protocol version this node speaks. */
inline constexpr uint32_t TXRECONCILIATION_VERSION{1};

enum class ReconciliationRegisterResult {
    NotPreRegistered = 0,  //!< no entry: never pre-registered, or forgotten
    Registered = 1,        //!< the peer is now registered
    AlreadyRegistered = 2, //!< registered before; nothing changed
    ProtocolViolation = 3, //!< the common version would be 0; nothing changed
};

class TxReconciliationTracker
{
    class Impl;
    const std::unique_ptr<Impl> m_impl;

public:
    explicit TxReconciliationTracker(uint32_t recon_version);
    ~TxReconciliationTracker();
    TxReconciliationTracker(const TxReconciliationTracker&) = delete;
    TxReconciliationTracker& operator=(const TxReconciliationTracker&) = delete;

    /** Draws this node's salt for `peer` (sent in its "sendtxrcncl") and
     *  records the peer as pre-registered; an existing entry is kept. Each
     *  peer is pre-registered at most once. */
    uint64_t PreRegisterPeer(NodeId peer);

    /** Completes the registration when the peer's "sendtxrcncl" arrives:
     *  keeps the role (this node initiates towards outbound peers) and the
     *  keys derived from both salts. A failure leaves the entry as it was. */
    ReconciliationRegisterResult RegisterPeer(NodeId peer, bool is_peer_inbound, uint32_t peer_recon_version,
                                              uint64_t remote_salt);

    /** Removes whatever is held for `peer`. */
    void ForgetPeer(NodeId peer);

    /** Whether `peer` completed the registration. */
    bool IsPeerRegistered(NodeId peer) const;

    /** The role and keys of a registered peer, for reconciliation itself and
     *  for tests. */
    struct PeerKeys
    {
        bool we_initiate;
        uint64_t k0;
        uint64_t k1;
    };
    std::optional<PeerKeys> GetPeerKeys(NodeId peer) const;
};

#endif // ZARNOCK_NODE_P2P_TXRECONCILIATION_H
