// Address replies from a cache per requesting network, the self-connection
// test and the figures of the upload limit.
#include <node/net/connman.h>

#include <util/random/random.h>
#include <util/threads/sync.h>

// Answers address requests from a reply cached per m_net_key, checks a nonce against pending
// outbound connections, and reports what is left of the upload cycle. An expired reply is refilled
// in place, and max_addresses and max_pct matter only at that refill. The upload figures are read
// under m_sent_stats_mutex.
std::vector<CAddress> CConnman::CachedAddressReply(const CNode& requester, size_t max_addresses, size_t max_pct)
{
    const auto now{std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch())};
    AddrReplyCacheEntry& entry{m_addr_reply_cache[requester.m_net_key]};
    if (entry.expiry < now) {
        entry.addresses = CollectKnownAddresses(max_addresses, max_pct, std::nullopt, true);
        FastRandomContext rng;
        const auto jitter{std::chrono::microseconds{rng.UniformBelow(
            static_cast<uint64_t>(std::chrono::microseconds{std::chrono::hours{6}}.count()))}};
        // The random part is below 6 hours, so a reply lives from 21 to just under 27 hours.
        entry.expiry = now + std::chrono::hours{21} + jitter;
    }
    return entry.addresses;
}

bool CConnman::NonceUnused(uint64_t nonce) const
{
    LockGuard lock{m_connected_nodes_mutex};
    for (const CNode* node : m_connected_nodes) {
        // A match means the nonce is our own, so we reached ourselves; finished handshakes no
        // longer count.
        if (!node->m_handshake_done && !node->IsInbound() &&
            node->m_connection_type != ConnectionType::PRIVATE_BROADCAST && node->m_local_nonce == nonce) {
            return false;
        }
    }
    return true;
}

uint64_t CConnman::UploadBytesLeft() const
{
    LockGuard lock{m_sent_stats_mutex};
    if (m_upload_target == 0) return 0;
    // Comparing first keeps the unsigned subtraction from wrapping: target 100 with 120 sent gives
    // 0.
    return m_cycle_bytes_sent >= m_upload_target ? 0 : m_upload_target - m_cycle_bytes_sent;
}

std::chrono::seconds CConnman::UploadCycleTimeLeft() const
{
    LockGuard lock{m_sent_stats_mutex};
    if (m_upload_target == 0) return std::chrono::seconds{0};
    return std::chrono::seconds{static_cast<int64_t>(UploadCycleTimeLeftLocked())};
}
