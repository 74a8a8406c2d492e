// The one record that configures a mempool: its memory limit, the lifetime
// of its entries, the relay fee rates, the standardness switches, the
// cluster limits, the mempool file version and where it reports removals.
#ifndef ZARNOCK_NODE_MEMPOOL_MEMPOOL_OPTIONS_H
#define ZARNOCK_NODE_MEMPOOL_MEMPOOL_OPTIONS_H

#include <common/policy/feerate.h>

#include <cstdint>
#include <limits>
#include <optional>

class ValidationSignals;

/** Memory limit of the mempool in megabytes (-maxmempool). */
static constexpr int64_t DEFAULT_MAX_MEMPOOL_SIZE_MB{300};
/** Lifetime of a mempool entry in hours (-mempoolexpiry). */
static constexpr int64_t DEFAULT_MEMPOOL_EXPIRY_HOURS{336};
/** Fee-rate step of replacements and trimming, per 1000 vB (-incrementalrelayfee). */
static constexpr CAmount DEFAULT_INCREMENTAL_RELAY_FEE{100};
/** Lowest relayed fee rate, per 1000 vB (-minrelaytxfee). */
static constexpr CAmount DEFAULT_MIN_RELAY_TX_FEE{100};
/** Fee rate that defines dust, per 1000 vB (-dustrelayfee). */
static constexpr CAmount DUST_RELAY_TX_FEE{3000};
/** Largest data-carrier output budget in bytes (-datacarriersize). */
static constexpr uint32_t MAX_OP_RETURN_RELAY{100000};
/** Whether data-carrier outputs are relayed (-datacarrier). */
static constexpr bool DEFAULT_ACCEPT_DATACARRIER{true};
/** Whether bare multisig outputs are standard (-permitbaremultisig). */
static constexpr bool DEFAULT_PERMIT_BAREMULTISIG{true};
/** Whether non-standard transactions are accepted (-acceptnonstdtxn). */
static constexpr bool DEFAULT_ACCEPT_NON_STD_TXN{false};
/** Whether the mempool file is written in its first version (-persistmempoolv1). */
static constexpr bool DEFAULT_PERSIST_V1_DUMP{false};
/** Most transactions in one cluster (-limitclustercount); also its ceiling. */
static constexpr uint32_t DEFAULT_CLUSTER_LIMIT{64};
/** Largest cluster in kilo-virtual-bytes (-limitclustersize). */
static constexpr int64_t DEFAULT_CLUSTER_SIZE_LIMIT_KVB{101};
/** The largest -limitclustersize whose size in virtual bytes, times the 40
 *  bytes of memory the mempool asks per virtual byte, fits in 64 bits. */
static constexpr int64_t MAX_CLUSTER_SIZE_LIMIT_KVB{std::numeric_limits<int64_t>::max() / 40 / 1000};
/** Ancestor and descendant counts read by coin selection. */
static constexpr int64_t DEFAULT_ANCESTOR_LIMIT{25};
static constexpr int64_t DEFAULT_DESCENDANT_LIMIT{25};

namespace kernel {

/** Limits on the clusters of the mempool and on chains of transactions. */
struct ClusterLimits
{
    //! Most transactions in a cluster; never above DEFAULT_CLUSTER_LIMIT.
    uint32_t max_cluster_count{DEFAULT_CLUSTER_LIMIT};
    //! Largest cluster in virtual bytes.
    int64_t max_cluster_vsize{DEFAULT_CLUSTER_SIZE_LIMIT_KVB * 1000};
    //! Not used by the mempool; wallet coin selection reads them.
    int64_t max_ancestor_count{DEFAULT_ANCESTOR_LIMIT};
    int64_t max_descendant_count{DEFAULT_DESCENDANT_LIMIT};
};

/** What a mempool is created with; fixed once the mempool exists. */
struct MemPoolOptions
{
    //! 0: never check; N: run the full consistency check about once in N calls.
    int32_t consistency_check_ratio{0};
    int64_t size_limit_bytes{DEFAULT_MAX_MEMPOOL_SIZE_MB * 1000000};
    int64_t expiry_seconds{DEFAULT_MEMPOOL_EXPIRY_HOURS * 3600};
    CFeeRate incremental_relay_fee_rate{DEFAULT_INCREMENTAL_RELAY_FEE};
    CFeeRate min_relay_fee_rate{DEFAULT_MIN_RELAY_TX_FEE};
    CFeeRate dust_relay_fee_rate{DUST_RELAY_TX_FEE};
    //! Absent: data-carrier transactions are neither relayed nor mined.
    std::optional<uint32_t> datacarrier_limit{MAX_OP_RETURN_RELAY};
    bool allow_bare_multisig{DEFAULT_PERMIT_BAREMULTISIG};
    bool standard_only{!DEFAULT_ACCEPT_NON_STD_TXN};
    bool write_v1_file{DEFAULT_PERSIST_V1_DUMP};
    ClusterLimits cluster_limits{};
    //! Receiver of removal notifications; may be null (nothing is posted).
    ValidationSignals* signals{nullptr};
};

} // namespace kernel

#endif // ZARNOCK_NODE_MEMPOOL_MEMPOOL_OPTIONS_H
