// The parameters of one of the five built-in networks: its consensus rules,
// its peer-to-peer identity (message start, port, seeds), its address
// prefixes, its genesis block and the data that speeds up a new node
// (snapshots, transaction statistics, header-sync values).
//
// Each network is built once by its factory from the options that tests may
// give; the object never changes afterwards and is read from any thread
// without a lock.
#ifndef ZARNOCK_COMMON_CHAINPARAMS_CHAINPARAMS_H
#define ZARNOCK_COMMON_CHAINPARAMS_CHAINPARAMS_H

#include <consensus/amount/amount.h>
#include <consensus/rules/deployments.h>
#include <consensus/rules/params.h>
#include <common/chainparams/messagestartchars.h>
#include <common/keys/key_io_prefixes.h>
#include <consensus/primitives/block.h>
#include <consensus/arith/uint256.h>
#include <util/names/chaintype.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class CScript;

/** A known UTXO snapshot. */
struct AssumeutxoEntry
{
    int height{0};
    //! The serialized UTXO set hash of the snapshot ("hash_serialized_3").
    uint256 hash_serialized;
    //! Transactions in the chain up to and including the base block.
    uint64_t chain_tx_count{0};
    //! Hash of the base block.
    uint256 blockhash;
};

/** Transaction statistics of a known block, for progress estimates. */
struct ChainTxStats
{
    int64_t time{0};
    uint64_t chain_tx_count{0};
    //! Estimated transactions per second after that block.
    double tx_rate{0};
};

/** Parameters of low-work header synchronisation. */
struct HeadersSyncParams
{
    //! Headers between stored commitments; above 0.
    uint64_t commitment_period{0};
    //! Headers held back in the redownload phase before they are accepted.
    uint64_t redownload_buffer{0};
};

/** A test override of one version-bits deployment. */
struct VersionBitsOverride
{
    int64_t start_time{0};
    int64_t timeout{0};
    int min_activation_height{0};
};

class CChainParams
{
public:
    /** Test overrides of activation heights and version-bits deployments. */
    struct DeploymentOptions
    {
        std::unordered_map<Consensus::BuriedDeploymentId, int> buried_heights;
        std::unordered_map<Consensus::VersionBitsDeploymentId, VersionBitsOverride> version_bits_overrides;
    };

    /** The options of a signet: its challenge and DNS seeds. */
    struct SigNetOptions
    {
        //! A custom challenge; without one the default signet is built.
        std::optional<std::vector<uint8_t>> challenge;
        //! Replaces the DNS seed list.
        std::optional<std::vector<std::string>> seeds;
        DeploymentOptions deployment_options;
    };

    /** The options of the regression-test network. */
    struct RegTestOptions
    {
        //! Prune from height 100 instead of 1000.
        bool fastprune{false};
        bool enforce_vip94{false};
        //! UTXO recycling with a 200-block lifetime.
        bool recycle{false};
        //! Known snapshots of a chain a test built itself; replaces the
        //! built-in list when set.
        std::optional<std::vector<AssumeutxoEntry>> assumeutxo_entries;
        DeploymentOptions deployment_options;
    };

    virtual ~CChainParams() = default;
    CChainParams(const CChainParams&) = delete;
    CChainParams& operator=(const CChainParams&) = delete;

    const Consensus::Params& GetConsensus() const { return consensus; }
    const MessageStartChars& MessageStart() const { return message_start; }
    uint16_t DefaultPort() const { return default_port; }
    const CBlock& GenesisBlock() const { return genesis; }
    bool ConsistencyChecksByDefault() const { return default_consistency_checks; }
    bool AllowsMockTime() const { return allows_mock_time; }
    uint64_t PruneStartHeight() const { return prune_after_height; }
    //! Expected size of the block files in GB.
    uint64_t ExpectedBlockchainSize() const { return assumed_blockchain_size; }
    //! Expected size of the chain state in GB.
    uint64_t ExpectedChainStateSize() const { return assumed_chain_state_size; }
    const std::vector<std::string>& SeedHostNames() const { return dns_seeds; }
    const std::vector<unsigned char>& Base58VersionBytes(Base58Kind kind) const;
    const std::string& AddressHrp() const { return address_prefixes.AddressHrp(); }
    //! The Base58 prefixes and the human-readable part together, as the key
    //! and address text forms take them.
    const AddressPrefixes& Prefixes() const { return address_prefixes; }
    //! Records of a 1-byte VIP155 network id, a CompactSize address length,
    //! the address and a 2-byte big-endian port.
    const std::vector<uint8_t>& FixedSeedData() const { return fixed_seeds; }
    ChainType GetChainType() const { return chain_type; }
    const ChainTxStats& ChainTxStatsOf() const { return chain_tx_stats; }
    const HeadersSyncParams& HeadersSync() const { return headers_sync; }

    std::string GetChainTypeName() const;
    //! Every network but the main one.
    bool IsTestNetwork() const { return chain_type != ChainType::Main; }
    std::optional<AssumeutxoEntry> SnapshotEntryForHeight(int height) const;
    std::optional<AssumeutxoEntry> SnapshotEntryForBlock(const uint256& blockhash) const;
    //! The snapshot heights in list order.
    std::vector<int> SnapshotHeights() const;

    static std::unique_ptr<const CChainParams> MakeMain(const DeploymentOptions& opts);
    static std::unique_ptr<const CChainParams> MakeTestNet(const DeploymentOptions& opts);
    static std::unique_ptr<const CChainParams> MakeTestNet4(const DeploymentOptions& opts);
    static std::unique_ptr<const CChainParams> MakeSigNet(const SigNetOptions& opts);
    static std::unique_ptr<const CChainParams> MakeRegTest(const RegTestOptions& opts);

protected:
    CChainParams() = default;

    Consensus::Params consensus;
    MessageStartChars message_start{};
    uint16_t default_port{0};
    uint64_t prune_after_height{0};
    uint64_t assumed_blockchain_size{0};
    uint64_t assumed_chain_state_size{0};
    std::vector<std::string> dns_seeds;
    //! base58_prefixes (by Base58Kind) and address_hrp.
    AddressPrefixes address_prefixes;
    ChainType chain_type{ChainType::Main};
    CBlock genesis;
    std::vector<uint8_t> fixed_seeds;
    bool default_consistency_checks{false};
    bool allows_mock_time{false};
    std::vector<AssumeutxoEntry> assumeutxo_entries;
    ChainTxStats chain_tx_stats;
    HeadersSyncParams headers_sync;
};

/** Applies test overrides to the consensus values being built: buried
 *  heights replace the network's (vip34_hash stays); a version-bits
 *  override replaces start, timeout and minimum activation height. */
void ApplyDeploymentOverrides(Consensus::Params& consensus, const CChainParams::DeploymentOptions& opts);

/** The Base58 prefixes and the human-readable part of the text forms of
 *  `chain`, as its parameters hold them, without building those: the
 *  client reads a word against the forms of every network. A chain type
 *  outside the five stops the program. */
AddressPrefixes ChainPrefixes(ChainType chain);

/**
 * A genesis block: version 1, no parent, one coinbase of version 1 and lock
 * time 0 whose input spends the null outpoint with the script
 * push(486604799) push(4) push(text) and whose one output pays `reward` to
 * `output_script`. `text` is NUL-terminated; the NUL is not pushed.
 */
CBlock BuildGenesisBlock(const char* text, const CScript& output_script, uint32_t nTime, uint32_t nNonce,
                         uint32_t nBits, CAmount reward);

/** The genesis block of the test network, signet and regtest: their shared
 *  coinbase text and key output with the given header values. */
CBlock BuildStandardGenesisBlock(uint32_t nTime, uint32_t nNonce, uint32_t nBits, CAmount reward);

/** The network whose message start is `message`, comparing main, test,
 *  testnet4, regtest and the default signet in that order; empty for none. */
std::optional<ChainType> ChainTypeFromMessageStart(const MessageStartChars& message);

#endif // ZARNOCK_COMMON_CHAINPARAMS_CHAINPARAMS_H
