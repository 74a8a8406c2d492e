/*
 * Keeps, for each peer, the state of a two-step handshake that ends in a pair of short-id keys.
 * PreRegisterPeer stores a random local salt; RegisterPeer combines it with the peer's salt and
 * replaces it with the role and the keys, which GetPeerKeys then hands out. The variant in the map
 * records which step a peer has reached, and ForgetPeer drops the entry at either step. One mutex
 * guards the map, and the outer class only forwards to Impl.
 */
#include <node/p2p/txreconciliation.h>

#include <consensus/serialize/hash.h>
#include <crypto/bytes/common.h>
#include <util/logging/logging.h>
#include <util/random/random.h>
#include <util/threads/sync.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <variant>

namespace {

/** The tagged hasher of the salt derivation, primed once. */
const HashWriter RECON_SALT_HASHER{MakeTaggedHasher("Tx Relay Salting")};

/** A registered peer: this node's role and the short-id keys. */
struct ReconciliationPeerState
{
    // True when the connection is not inbound, so the side that opened it initiates.
    bool m_we_initiate;
    uint64_t m_k0;
    uint64_t m_k1;
};

/** The tagged hash of both salts, smaller first, so that both sides get the
 *  same value whichever salt is theirs. */
uint256 ComputeSalt(uint64_t salt1, uint64_t salt2)
{
    const uint64_t low{std::min(salt1, salt2)};
    const uint64_t high{std::max(salt1, salt2)};
    // Works on a copy, so the shared primed hasher keeps its state for the next call.
    HashWriter hasher{RECON_SALT_HASHER};
    unsigned char bytes[16];
    // A fixed byte order makes the hash independent of the machine. Salts 9 and 4 are written as
    // 4, then 9, on both sides.
    WriteLE64(bytes, low);
    WriteLE64(bytes + 8, high);
    hasher.write(std::as_bytes(std::span{bytes}));
    return hasher.GetSingleSha256();
}

} // namespace

class TxReconciliationTracker::Impl
{
    // Mutable so that the const queries can lock it too.
    mutable Mutex m_mutex;
    const uint32_t m_local_version;
    /** The local salt of a pre-registered peer, or a registered peer's state. */
    std::unordered_map<NodeId, std::variant<uint64_t, ReconciliationPeerState>>
        m_peer_states GUARDED_BY(m_mutex);

public:
    explicit Impl(uint32_t recon_version) : m_local_version{recon_version} {}

    uint64_t PreRegisterPeer(NodeId peer)
    {
        LockGuard lock{m_mutex};
        LogAtDebug(KzLog::TXRECONCILIATION, "Pre-register peer=%d\n", peer);
        FastRandomContext rng;
        const uint64_t local_salt{rng.Next64()};
        // Call this once per peer: emplace leaves an existing entry as it is, and the returned
        // salt has to be the stored one for both sides to derive equal keys.
        m_peer_states.emplace(peer, local_salt);
        return local_salt;
    }

    ReconciliationRegisterResult RegisterPeer(NodeId peer, bool is_peer_inbound, uint32_t peer_recon_version,
                                              uint64_t remote_salt)
    {
        LockGuard lock{m_mutex};
        const auto it{m_peer_states.find(peer)};
        if (it == m_peer_states.end()) return ReconciliationRegisterResult::NotPreRegistered;
        // A bare salt means pre-registered. Otherwise the keys are already set, and they are not
        // replaced.
        const uint64_t* local_salt{std::get_if<uint64_t>(&it->second)};
        if (!local_salt) return ReconciliationRegisterResult::AlreadyRegistered;

        // A peer that speaks a newer version than ours is served at ours.
        const uint32_t common_version{std::min(peer_recon_version, m_local_version)};
        // With local version 1, a peer at 2 gives 1 and passes, while a peer at 0 is refused. The
        // salt stays stored, so a refused peer remains pre-registered.
        if (common_version < 1) return ReconciliationRegisterResult::ProtocolViolation;

        LogAtDebug(KzLog::TXRECONCILIATION, "Register peer=%d (inbound=%i)\n", peer, is_peer_inbound);
        // Computed before the assignment below, which destroys the salt that local_salt points to.
        const uint256 full_salt{ComputeSalt(*local_salt, remote_salt)};
        // The first 8 bytes of the hash become m_k0 and the next 8 m_k1.
        it->second = ReconciliationPeerState{!is_peer_inbound, ReadLE64(full_salt.data()),
                                             ReadLE64(full_salt.data() + 8)};
        return ReconciliationRegisterResult::Registered;
    }

    void ForgetPeer(NodeId peer)
    {
        LockGuard lock{m_mutex};
        if (m_peer_states.erase(peer)) {
            LogAtDebug(KzLog::TXRECONCILIATION, "Forget txreconciliation state of peer=%d\n", peer);
        }
    }

    bool IsPeerRegistered(NodeId peer) const
    {
        LockGuard lock{m_mutex};
        const auto it{m_peer_states.find(peer)};
        return it != m_peer_states.end() && std::holds_alternative<ReconciliationPeerState>(it->second);
    }

    std::optional<PeerKeys> GetPeerKeys(NodeId peer) const
    {
        LockGuard lock{m_mutex};
        const auto it{m_peer_states.find(peer)};
        if (it == m_peer_states.end()) return std::nullopt;
        const auto* state{std::get_if<ReconciliationPeerState>(&it->second)};
        if (!state) return std::nullopt;
        // Returned by value, so the keys stay usable after the lock is released or the peer is
        // forgotten.
        return PeerKeys{state->m_we_initiate, state->m_k0, state->m_k1};
    }
};

TxReconciliationTracker::TxReconciliationTracker(uint32_t recon_version)
    : m_impl{std::make_unique<Impl>(recon_version)}
{}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
TxReconciliationTracker::~TxReconciliationTracker() = default;

uint64_t TxReconciliationTracker::PreRegisterPeer(NodeId peer) { return m_impl->PreRegisterPeer(peer); }
ReconciliationRegisterResult TxReconciliationTracker::RegisterPeer(NodeId peer, bool is_peer_inbound,
                                                                   uint32_t peer_recon_version,
                                                                   uint64_t remote_salt)
{
    return m_impl->RegisterPeer(peer, is_peer_inbound, peer_recon_version, remote_salt);
}
void TxReconciliationTracker::ForgetPeer(NodeId peer) { m_impl->ForgetPeer(peer); }
bool TxReconciliationTracker::IsPeerRegistered(NodeId peer) const { return m_impl->IsPeerRegistered(peer); }
std::optional<TxReconciliationTracker::PeerKeys> TxReconciliationTracker::GetPeerKeys(NodeId peer) const
{
    return m_impl->GetPeerKeys(peer);
}
