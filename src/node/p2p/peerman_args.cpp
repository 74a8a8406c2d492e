// The peer manager's options as read from the option registry.
#include <node/p2p/peerman.h>

#include <common/options/args.h>

#include <algorithm>
#include <cstdint>
#include <limits>

// An option that is not set leaves its field as the caller filled it, so the defaults come from
// there. Numbers out of range are moved to the nearest limit and not rejected.
void ApplyPeerManagerArgs(const ArgsManager& args, PeerManager::Options& options)
{
    if (const auto value{args.GetBoolOptionIfSet("-txreconciliation")}) options.reconcile_txs = *value;
    if (const auto value{args.GetIntOptionIfSet<int64_t>("-blockreconstructionextratxn")}) {
        // Clamping precedes the narrowing cast: -1 becomes 0 and does not wrap to 4294967295.
        options.max_extra_txs =
            static_cast<uint32_t>(std::clamp<int64_t>(*value, 0, std::numeric_limits<uint32_t>::max()));
    }
    if (const auto value{args.GetBoolOptionIfSet("-capturemessages")}) options.capture_messages = *value;
    if (const auto value{args.GetBoolOptionIfSet("-blocksonly")}) options.ignore_incoming_txs = *value;
    if (const auto value{args.GetIntOptionIfSet<int64_t>("-txsendrate")}) {
        // A value of 0 becomes 1, and 5000 becomes 1000.
        options.tx_send_rate = static_cast<int32_t>(std::clamp<int64_t>(*value, 1, 1000));
    }
    if (const auto value{args.GetBoolOptionIfSet("-privatebroadcast")}) options.private_broadcast = *value;
}
