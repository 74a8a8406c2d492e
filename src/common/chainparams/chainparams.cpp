// The five built-in networks.
#include <common/chainparams/chainparams.h>

#include <consensus/arith/arith_uint256.h>
#include <consensus/rules/merkle.h>
#include <crypto/bytes/hex_base.h>
#include <consensus/serialize/hash.h>
#include <common/chainparams/chainparamsseeds.h>
#include <util/logging/logging.h>
#include <consensus/primitives/transaction.h>
#include <consensus/script/script.h>
#include <util/base/check.h>
#include <util/strings/strencodings.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <span>
#include <string_view>

namespace {

//! A hash written in its display order (byte 31 first), checked at compile
//! time; fewer than 64 digits are the low digits of a number.
consteval uint256 HashLiteral(std::string_view text)
{
    // Reaching a throw while a consteval function is evaluated makes the call ill-formed, so a
    // stray character in a literal stops the build instead of raising an exception at run time.
    auto digit = [](char c) -> uint8_t {
        if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
        throw "not a hex digit";
    };
    // The upper bound also protects the copy below: with more than 64 digits, hex.end() -
    // text.size() would point before the start of the array.
    if (text.empty() || text.size() > 64) throw "a hash literal has 1 to 64 hex digits";
    std::array<char, 64> hex{};
    // Filling with '0' first lets the text be copied against the right end. A 16-digit literal
    // such as the main network's minimum chain work gets 48 leading zeros and so lands in the low
    // 8 bytes.
    std::fill(hex.begin(), hex.end(), '0');
    std::copy(text.begin(), text.end(), hex.end() - text.size());
    std::array<uint8_t, 32> bytes{};
    for (size_t i = 0; i < 32; ++i) {
        // The pairs are stored back to front because uint256 keeps its least significant byte
        // first. For the text "0102" the last pair (i = 31) puts 0x02 in bytes[0] and the pair
        // before it puts 0x01 in bytes[1].
        bytes[31 - i] = static_cast<uint8_t>(digit(hex[2 * i]) << 4 | digit(hex[2 * i + 1]));
    }
    return uint256{std::span<const uint8_t>{bytes}};
}

//! 2^bits - 1 as a hash value.
uint256 LowBitsSet(unsigned int bits)
{
    // The subtraction turns the single bit into a run of ones below it. For 224 bits the result
    // shows as 8 zero digits followed by 56 digits f; for 255 it is a 7 followed by 63 digits f.
    return ArithToUint256((arith_uint256{1} << bits) - arith_uint256{1});
}

// The amount is part of the coinbase output, so it feeds the transaction hash, the merkle root and
// the block hash. All five networks pass it, and changing it would trip the genesis assertions in
// each constructor.
constexpr CAmount GENESIS_REWARD{50 * COIN};

//! The coinbase text and key of the test network, signet and regtest.
constexpr const char* STANDARD_GENESIS_TEXT{
    "The Vornalith Ledger 02/Feb/2011 Harbour council votes to rebuild the old tide mill"};
constexpr std::string_view STANDARD_GENESIS_KEY{"04acbba2da09fac66e86799aea04c4a68af571c360dc571e5f3c4c5eecd6"
                                                "f424c0e6daf34a84e99ff43038b9aaf36e889bfa2239a68ebcdf1a"
                                                "551149ad06cb88be"};

//! The default signet challenge: 1-of-2 multisig over two compressed keys.
constexpr std::string_view DEFAULT_SIGNET_CHALLENGE{"5121021d722d197e2f92b5ab13ac12cfab578159d3e80be46a1bae81"
                                                    "a7caaf1184dbd721033b7bdc55edb2f3ea706be3d2c2a9d8b6d6b3f5"
                                                    "bd39462a59dd43e0383885c6e252ae"};

//! The compressed secp256k1 generator point, the main network's genesis key.
constexpr std::string_view GENERATOR_POINT{
    "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"};

// The decoded key goes in as one data push with OP_CHECKSIG behind it. Key length is not checked
// here, so the same helper serves the compressed main network key and the longer standard one.
CScript PayToKey(std::string_view key_hex) { return CScript{} << HexToBytes(key_hex) << OP_CHECKSIG; }

// Gives a braced list a definite type. In the coinbase script this makes the operand of << a byte
// vector, which is pushed as data, and not an integer, which CScript may encode differently.
std::vector<unsigned char> Bytes(std::initializer_list<unsigned char> b) { return b; }

// The three address and key prefixes are one byte each and the two extended-key versions are byte
// strings. The strings are taken by value and moved into the result, so callers can pass
// temporaries without a further copy.
AddressPrefixes MakePrefixes(unsigned char key_hash, unsigned char script_hash, unsigned char wif,
                             std::vector<unsigned char> ext_pub, std::vector<unsigned char> ext_priv,
                             std::string hrp)
{
    AddressPrefixes prefixes;
    // The enumerator's value is the slot index, so these assignments do not depend on the order in
    // which the kinds are declared. A kind added to the enumeration needs its own assignment here,
    // or its slot stays as the AddressPrefixes constructor leaves it.
    prefixes.base58_prefixes[static_cast<size_t>(Base58Kind::KeyHashAddress)] = {key_hash};
    prefixes.base58_prefixes[static_cast<size_t>(Base58Kind::ScriptHashAddress)] = {script_hash};
    prefixes.base58_prefixes[static_cast<size_t>(Base58Kind::WifSecret)] = {wif};
    prefixes.base58_prefixes[static_cast<size_t>(Base58Kind::ExtPubVersion)] = std::move(ext_pub);
    prefixes.base58_prefixes[static_cast<size_t>(Base58Kind::ExtPrivVersion)] = std::move(ext_priv);
    prefixes.address_hrp = std::move(hrp);
    return prefixes;
}

//! The prefixes of the four test networks, with their human-readable part.
AddressPrefixes TestPrefixes(std::string hrp)
{
    // The base58 prefixes are identical on all four test networks, so a base58 string cannot tell
    // which of them it belongs to. Only the human-readable part varies: Testnet, Testnet4 and
    // Signet share one and Regtest has its own.
    return MakePrefixes(111, 196, 239, Bytes({0x04, 0x35, 0x87, 0xCF}), Bytes({0x04, 0x35, 0x83, 0x94}),
                        std::move(hrp));
}

// Taking the array by reference keeps its length N in the type. A plain pointer parameter would
// lose the length, and std::end could not be applied to it.
template<size_t N> std::vector<uint8_t> SeedData(const uint8_t (&data)[N])
{
    return std::vector<uint8_t>(std::begin(data), std::end(data));
}

} // namespace

// Depends on nothing but the chain type, so prefixes can be had without building a network's
// parameters and genesis block. The constructors below take theirs from here too, which keeps the
// two sources equal.
AddressPrefixes ChainPrefixes(ChainType chain)
{
    // There is no default label, so compilers that check switches over enumerations can report a
    // chain type that has no case.
    switch (chain) {
    case ChainType::Main:
        return MakePrefixes(60, 122, 128, Bytes({0x04, 0x88, 0xB2, 0x1E}), Bytes({0x04, 0x88, 0xAD, 0xE4}),
                            "qmtx");
    case ChainType::Testnet:
    case ChainType::Testnet4:
    case ChainType::Signet:
        return TestPrefixes("qz");
    case ChainType::Regtest:
        return TestPrefixes("zqnt");
    }
    // Reached only for a value that matches no case above. The return after it gives this path a
    // value as well.
    Assert(false);
    return {};
}

// The text, script and reward determine the coinbase and through it the merkle root; the time,
// nonce and bits enter the header alone. The nonce is taken as given and no proof of work is
// searched for or checked here. The text must be a non-null, zero-terminated string.
CBlock BuildGenesisBlock(const char* text, const CScript& output_script, uint32_t nTime, uint32_t nNonce,
                         uint32_t nBits, CAmount reward)
{
    // The view measures the text up to its terminator, so the zero byte itself does not enter the
    // script.
    const std::string_view message{text};
    CMutableTransaction coinbase;
    coinbase.version = 1;
    coinbase.nLockTime = 0;
    // 486604799 (0x1d00ffff) and 4 in script-number form, then the text.
    CScript script_sig{};
    // The first push is 0x1d00ffff with its lowest byte first. It is fixed and does not follow
    // nBits: the main network's header carries 0x1d03a112, yet its coinbase still holds these four
    // bytes. Tying the two together would change that network's merkle root.
    script_sig << Bytes({0xff, 0xff, 0x00, 0x1d}) << Bytes({0x04})
               << std::span{reinterpret_cast<const unsigned char*>(message.data()), message.size()};
    // A coinbase spends no earlier output, so its single input carries a default-constructed
    // outpoint.
    coinbase.vin.emplace_back(COutPoint{}, script_sig, CTxIn::SEQUENCE_FINAL);
    coinbase.vout.emplace_back(reward, output_script);

    CBlock genesis;
    genesis.nVersion = 1;
    genesis.nTime = nTime;
    genesis.nBits = nBits;
    genesis.nNonce = nNonce;
    // The coinbase is moved from here, so every change to it has to come before this line.
    genesis.vtx.push_back(MakeTransactionRef(std::move(coinbase)));
    // The root is computed from vtx and must therefore follow the push above. With a single
    // transaction the merkle tree has one leaf, and its root is that transaction's hash.
    genesis.hashMerkleRoot = ComputeBlockTxMerkleRoot(genesis);
    return genesis;
}

// Text and key are fixed, so callers that pass the same reward get the same merkle root. That is
// why the test network, signet and regtest assert one identical root below while their block
// hashes differ.
CBlock BuildStandardGenesisBlock(uint32_t nTime, uint32_t nNonce, uint32_t nBits, CAmount reward)
{
    return BuildGenesisBlock(STANDARD_GENESIS_TEXT, PayToKey(STANDARD_GENESIS_KEY), nTime, nNonce, nBits,
                             reward);
}

namespace {

// Passed as the start time by four of the networks; regtest passes 0 instead.
constexpr int64_t NEVER_ACTIVE{Consensus::VersionBitsDeployment::NEVER_ACTIVE};

/** The test deployment every network carries: bit 28, no timeout, no
 *  minimum height; networks differ in start time and signalling window. */
Consensus::VersionBitsDeployment TestDummyDeployment(int64_t start_time, uint32_t period, uint32_t threshold)
{
    Consensus::VersionBitsDeployment dummy;
    dummy.bit = 28;
    dummy.nStartTime = start_time;
    dummy.nTimeout = Consensus::VersionBitsDeployment::NO_TIMEOUT;
    dummy.min_activation_height = 0;
    // The threshold counts signalling blocks within one period and can be reached only if it is no
    // larger than the period. The values used below are 1815 of 2016 (about 90%), 1512 of 2016
    // (75%) and 108 of 144 (75%).
    dummy.period = period;
    dummy.threshold = threshold;
    return dummy;
}

/** The main network: 600-second blocks with ASERT from the genesis block,
 *  UTXO recycling from the start. */
class MainNetParams : public CChainParams
{
public:
    explicit MainNetParams(const DeploymentOptions& opts)
    {
        chain_type = ChainType::Main;
        consensus.subsidy_halving_interval = 210000;
        consensus.vip34_height = 1;
        consensus.vip65_height = 1;
        consensus.vip66_height = 1;
        consensus.csv_height = 1;
        consensus.segwit_height = 0;
        consensus.min_vip9_warning_height = 0;
        consensus.deployments[Consensus::TestDummy] = TestDummyDeployment(NEVER_ACTIVE, 2016, 1815);
        // The limit has to admit the genesis bits used below. 0x1d03a112 stands for 0x03a112
        // shifted left by 208 bits, which is less than 2^226 and so under 2^228 - 1.
        consensus.pow_limit = LowBitsSet(228);
        consensus.allow_min_difficulty_blocks = false;
        consensus.enforce_vip94 = false;
        consensus.no_retargeting = false;
        consensus.target_spacing = 600;
        // 1209600 seconds are 2016 blocks of 600 seconds, the same count as the signalling period
        // above.
        consensus.target_timespan = 1209600;
        // In seconds, equal to 288 blocks at the target spacing. The other four networks set 0
        // here.
        consensus.asert_half_life = 172800;
        consensus.recycling_enabled = true;
        // At 600 seconds a block this is 100 years of 365 days. Networks with recycling switched
        // off carry the same number.
        consensus.expiry_blocks = 5256000;
        consensus.nMinimumChainWork = HashLiteral("0cfed9b27eee9a28");
        consensus.default_assume_valid = uint256{};

        // Has to run after the assignments above, which would otherwise overwrite what the options
        // changed.
        ApplyDeploymentOverrides(consensus, opts);

        message_start = {0x47, 0xd9, 0x24, 0x34};
        default_port = 19333;
        prune_after_height = 100000;
        assumed_blockchain_size = 0;
        assumed_chain_state_size = 0;

        genesis =
            BuildGenesisBlock("Vornalith mainnet 04/Sep/2026 - A new chain from block zero",
                              PayToKey(GENERATOR_POINT), 1788480000, 1930579877, 0x1d03a112, GENESIS_REWARD);
        consensus.hashGenesisBlock = genesis.GetHash();
        // Pins every input of the genesis block: a changed text, key, time, nonce, bits or reward
        // gives another hash and fails here whenever the parameters are built.
        Assert(consensus.hashGenesisBlock ==
               HashLiteral("afbf164942ac5276ec606245148916d876ecd4f1b11986ae5658a908cbc4ae5d"));
        Assert(genesis.hashMerkleRoot ==
               HashLiteral("3a6f1711e3f5bb55bddbc446320534b788eff414a724c544eea75e5b64a04118"));

        dns_seeds = {"seed-a.vornalith.invalid", "seed-b.vornalith.invalid", "seed-c.vornalith.invalid",
                     "seed-d.vornalith.invalid"};
        address_prefixes = ChainPrefixes(ChainType::Main);
        fixed_seeds.clear();
        default_consistency_checks = false;
        allows_mock_time = false;
        assumeutxo_entries = {};
        chain_tx_stats = ChainTxStats{0, 0, 0};
        headers_sync = HeadersSyncParams{191, 6000};
    }
};

/** The test network (testnet3). */
class TestNetParams : public CChainParams
{
public:
    explicit TestNetParams(const DeploymentOptions& opts)
    {
        chain_type = ChainType::Testnet;
        consensus.subsidy_halving_interval = 210000;
        // A block verified with no script flags at all.
        consensus.script_flag_overrides.emplace(
            HashLiteral("fc867e6e8af33cfbe86f5cf46ea3886ba023137ba24f1751e89a9ff933dd15e9"),
            SCRIPT_VERIFY_NONE);
        consensus.vip34_height = 21111;
        // Belongs to the height set just above, so the two have to change together. The other
        // networks leave this field unset.
        consensus.vip34_hash =
            HashLiteral("4a33b4937e108b6eb18851f69bfd64b09fdbed6d5e30da8ea9976625496227ab");
        consensus.vip65_height = 581885;
        // Lower than the VIP65 height, so these heights do not rise with the VIP numbers and code
        // must not rely on such an order.
        consensus.vip66_height = 330776;
        // A multiple of the 2016-block period (382 periods), as are the SegWit height (414) and
        // the warning height (999) below.
        consensus.csv_height = 770112;
        consensus.segwit_height = 834624;
        consensus.min_vip9_warning_height = 2013984;
        consensus.deployments[Consensus::TestDummy] = TestDummyDeployment(NEVER_ACTIVE, 2016, 1512);
        // In compact form this limit is 0x1d00ffff, exactly the bits of the genesis block below,
        // since that form keeps only the leading digits of a target.
        consensus.pow_limit = LowBitsSet(224);
        consensus.allow_min_difficulty_blocks = true;
        consensus.enforce_vip94 = false;
        consensus.no_retargeting = false;
        consensus.target_spacing = 600;
        consensus.target_timespan = 1209600;
        consensus.asert_half_life = 0;
        consensus.recycling_enabled = false;
        consensus.expiry_blocks = 5256000;
        consensus.nMinimumChainWork = HashLiteral("17f49f702147f10c0eb6");
        consensus.default_assume_valid =
            HashLiteral("83271d54dd4c1a94986dd254a5c4eee1961875a2ec8ea4278678695e3043d84d");

        ApplyDeploymentOverrides(consensus, opts);

        message_start = {0x0b, 0x11, 0x09, 0x07};
        default_port = 18333;
        prune_after_height = 1000;
        assumed_blockchain_size = 245;
        assumed_chain_state_size = 19;

        genesis = BuildStandardGenesisBlock(1296688602, 414098458, 0x1d00ffff, GENESIS_REWARD);
        consensus.hashGenesisBlock = genesis.GetHash();
        Assert(consensus.hashGenesisBlock ==
               HashLiteral("f7e6c6b845d7c503f8895d3979dfc953fb4b9600770bb0f218f42079eb13210c"));
        Assert(genesis.hashMerkleRoot ==
               HashLiteral("677cf96d38ca772244b9ccf652b2804ef45847c38c7832852feca69f7cdf9d9b"));

        dns_seeds = {"seed-a.testnet3.vornalith.invalid", "seed-b.testnet3.vornalith.invalid",
                     "seed-c.testnet3.vornalith.invalid", "seed-d.testnet3.vornalith.invalid"};
        address_prefixes = ChainPrefixes(ChainType::Testnet);
        fixed_seeds = SeedData(FIXED_SEEDS_TESTNET3);
        default_consistency_checks = false;
        allows_mock_time = false;
        assumeutxo_entries = {
            {2500000, HashLiteral("ecf08e8145a0ad6a98de4547d1c658b4fa8902f2d9c0bc7a5d66652602a0067c"),
             66000000, HashLiteral("6a1a9eb840f931433dccb78be680768127ae664f78eb7e6372066b0c7c1344b4")},
            {4840000, HashLiteral("b3a4bc3813b04bdbfd5845e71205e60f5507855fb2748801b686c52f0e431836"),
             188000000, HashLiteral("3d97cd34ad724bed5573f89d7af0be6d6e5d403fb1b1236ebb49e18632bc65a5")},
            {5125000, HashLiteral("ecd256841325d50d11e3f165028d185b0eac9615261de6168d073d72163a13b6"),
             202000000, HashLiteral("8a19a2cea1db3e278236b7c040234a7ad0f3f1608eed4173468a0567adf15793")},
        };
        chain_tx_stats = ChainTxStats{1767225600, 205000000, 2.5};
        headers_sync = HeadersSyncParams{682, 14613};
    }
};

/** Testnet4, with the VIP94 rules. */
class TestNet4Params : public CChainParams
{
public:
    explicit TestNet4Params(const DeploymentOptions& opts)
    {
        chain_type = ChainType::Testnet4;
        consensus.subsidy_halving_interval = 210000;
        consensus.vip34_height = 1;
        consensus.vip65_height = 1;
        consensus.vip66_height = 1;
        consensus.csv_height = 1;
        consensus.segwit_height = 1;
        consensus.min_vip9_warning_height = 0;
        consensus.deployments[Consensus::TestDummy] = TestDummyDeployment(NEVER_ACTIVE, 2016, 1512);
        consensus.pow_limit = LowBitsSet(224);
        consensus.allow_min_difficulty_blocks = true;
        // Testnet4 is the one network that always sets this. Regtest takes it from its options,
        // and the remaining three switch it off.
        consensus.enforce_vip94 = true;
        consensus.no_retargeting = false;
        consensus.target_spacing = 600;
        consensus.target_timespan = 1209600;
        consensus.asert_half_life = 0;
        consensus.recycling_enabled = false;
        consensus.expiry_blocks = 5256000;
        consensus.nMinimumChainWork = HashLiteral("0e346a558455ade8eca9");
        consensus.default_assume_valid =
            HashLiteral("9de7cbfe9afd5026d93612c2845e09921bd7e42e949c63be716415d18c31394d");

        ApplyDeploymentOverrides(consensus, opts);

        message_start = {0x1c, 0x16, 0x3f, 0x28};
        default_port = 48333;
        prune_after_height = 1000;
        assumed_blockchain_size = 31;
        assumed_chain_state_size = 2;

        // Uses the general builder because both text and output script differ from the standard
        // ones, which gives this network a merkle root of its own.
        genesis = BuildGenesisBlock(
            "Vornalith Evening Post 03/May/2024 Northern ferry returns after the long ice winter",
            CScript{} << std::vector<unsigned char>(33, 0) << OP_CHECKSIG, 1714777860, 393743547, 0x1d00ffff,
            GENESIS_REWARD);
        consensus.hashGenesisBlock = genesis.GetHash();
        Assert(consensus.hashGenesisBlock ==
               HashLiteral("ebb684d741811d17a28f12813b473010b65d290c6d1bbe1f93e1ac8d63152a04"));
        Assert(genesis.hashMerkleRoot ==
               HashLiteral("d9b411c97073409777aab41a1a498a38165589e9f4386d867e25ce5b31c0f681"));

        dns_seeds = {"seed-a.testnet4.vornalith.invalid", "seed-b.testnet4.vornalith.invalid"};
        address_prefixes = ChainPrefixes(ChainType::Testnet4);
        fixed_seeds = SeedData(FIXED_SEEDS_TESTNET4);
        default_consistency_checks = false;
        allows_mock_time = false;
        assumeutxo_entries = {
            {90000, HashLiteral("28c2cfe3effbec7974e02254395b3ef1a07702c8d6adfc32f23c79ab63c327ac"), 11000000,
             HashLiteral("438eae0a55872fef163fb245234306d13d0f3478e68a3dd41c1c9983e8b5daa6")},
            {120000, HashLiteral("c70d1423e44f42cc12203a32fc60a2f51e8dc52d1b23a3792d1e0aa8a19b7abb"),
             14500000, HashLiteral("47f1e14297ff0b4bec6c2f0ccdb19ff8ec3dafe8489fb633b42c26c4da92411a")},
            {150000, HashLiteral("e30d3a856de6dd6bc284ed113173346f81726af4b3fdac0b5bf03981adcec0e0"),
             18000000, HashLiteral("d1098ac9038fea3c5c8dc57ac510d5f1e07ceb83492cd54c416295e8d9b74d23")},
        };
        chain_tx_stats = ChainTxStats{1767225600, 18500000, 5.0};
        headers_sync = HeadersSyncParams{616, 16199};
    }
};

/** A signet: blocks carry a solution of the network's challenge. Without a
 *  challenge option this is the default signet. */
class SigNetParams : public CChainParams
{
public:
    explicit SigNetParams(const SigNetOptions& options)
    {
        chain_type = ChainType::Signet;
        // Both branches below fill this in before it is used twice: as the consensus challenge and
        // as the input of the message magic.
        std::vector<uint8_t> challenge;
        if (options.challenge) {
            challenge = *options.challenge;
            fixed_seeds.clear();
            dns_seeds.clear();
            // The built-in chain work and assumed-valid block describe the default signet's chain.
            // A network with another challenge has different blocks, so it starts with neither.
            consensus.nMinimumChainWork = uint256{};
            consensus.default_assume_valid = uint256{};
            assumed_blockchain_size = 0;
            assumed_chain_state_size = 0;
            chain_tx_stats = ChainTxStats{0, 0, 0};
            LogAtInfo("Signet with challenge %s", BytesToHex(challenge));
        } else {
            challenge = HexToBytes(DEFAULT_SIGNET_CHALLENGE);
            fixed_seeds = SeedData(FIXED_SEEDS_SIGNET);
            dns_seeds = {"seed-a.signet.vornalith.invalid", "seed-b.signet.vornalith.invalid"};
            consensus.nMinimumChainWork = HashLiteral("1090e9dc1520");
            consensus.default_assume_valid =
                HashLiteral("4fd3c9ffad6d8e444bcaee8529f21b98779c6aef618c00a455b14111c5ce2cbf");
            assumed_blockchain_size = 25;
            assumed_chain_state_size = 5;
            chain_tx_stats = ChainTxStats{1767225600, 23500000, 1.5};
        }
        // Placed after the branch so that given seeds replace the list of either kind of signet.
        // An option that holds an empty list therefore leaves no DNS seeds, while the fixed seeds
        // stay as the branch set them.
        if (options.seeds) dns_seeds = *options.seeds;

        consensus.subsidy_halving_interval = 210000;
        consensus.vip34_height = 1;
        consensus.vip65_height = 1;
        consensus.vip66_height = 1;
        consensus.csv_height = 1;
        consensus.segwit_height = 1;
        consensus.min_vip9_warning_height = 0;
        consensus.deployments[Consensus::TestDummy] = TestDummyDeployment(NEVER_ACTIVE, 2016, 1815);
        // Equals the target of the genesis bits 0x1e0377ae: the exponent 0x1e is 30, and 8 * (30 -
        // 3) gives the shift of 216. The genesis block thus sits exactly at the limit, and the two
        // numbers must change together.
        consensus.pow_limit = ArithToUint256(arith_uint256{0x377ae} << 216);
        consensus.allow_min_difficulty_blocks = false;
        consensus.enforce_vip94 = false;
        consensus.no_retargeting = false;
        consensus.target_spacing = 600;
        consensus.target_timespan = 1209600;
        consensus.asert_half_life = 0;
        consensus.recycling_enabled = false;
        consensus.expiry_blocks = 5256000;
        consensus.is_signet = true;
        consensus.signet_challenge = challenge;

        ApplyDeploymentOverrides(consensus, options.deployment_options);

        // The magic is the first four bytes of the double SHA-256 of the
        // challenge as a byte vector, so signets with different challenges
        // never accept each other's messages.
        HashWriter h;
        // Serialising a vector writes its length before its bytes, so the length is hashed too.
        // Feeding in the bare bytes would give a different magic and cut the node off from its
        // peers.
        h << challenge;
        const uint256 digest{h.GetHash()};
        std::copy_n(digest.begin(), message_start.size(), message_start.begin());
        default_port = 38333;
        prune_after_height = 1000;

        // No argument depends on the challenge, so all signets share this genesis block and the
        // assertions below hold for custom ones too. What separates the networks is the challenge
        // and the magic derived from it.
        genesis = BuildStandardGenesisBlock(1598918400, 52613770, 0x1e0377ae, GENESIS_REWARD);
        consensus.hashGenesisBlock = genesis.GetHash();
        Assert(consensus.hashGenesisBlock ==
               HashLiteral("f174f77338e5404b1bce1e654d0a4f55a07e71702485cffeb7c16c66ba873545"));
        Assert(genesis.hashMerkleRoot ==
               HashLiteral("677cf96d38ca772244b9ccf652b2804ef45847c38c7832852feca69f7cdf9d9b"));

        address_prefixes = ChainPrefixes(ChainType::Signet);
        default_consistency_checks = false;
        allows_mock_time = false;
        assumeutxo_entries = {
            {160000, HashLiteral("ed01a15670a38e6e6be3dba8704044bb2de5ac7222283d56863ee207c9d0bb8c"), 2300000,
             HashLiteral("18e3ab0f90cb928c257cddf4c7ed5b6615449a4df5328620ad1531549f5e5c18")},
            {290000, HashLiteral("8e0c35ec62bd0f06f8cee9eb0a25992b44c8a1f53fcb3c64a367480c97e4cc79"),
             19000000, HashLiteral("7052d40709b07998711625a05712c31cfc6d2ea0529a9d13598819f74c20fb91")},
            {320000, HashLiteral("7fee9423f7af28c1c7ff405e64066606ac5705767d469a5709ffa3e8c7759a67"),
             23000000, HashLiteral("a7643f10c8d8cb58caceea872cbb195c76ef5e43a714043775fba5f910a3fd19")},
        };
        headers_sync = HeadersSyncParams{629, 15885};
    }
};

/** The regression-test network: trivial proof of work, fixed bits. */
class RegTestParams : public CChainParams
{
public:
    explicit RegTestParams(const RegTestOptions& opts)
    {
        chain_type = ChainType::Regtest;
        consensus.subsidy_halving_interval = 150;
        consensus.vip34_height = 1;
        consensus.vip65_height = 1;
        consensus.vip66_height = 1;
        consensus.csv_height = 1;
        consensus.segwit_height = 0;
        consensus.min_vip9_warning_height = 0;
        // The window of 144 blocks matches the timespan below: 86400 / 600 = 144. Unlike on the
        // other networks, the start time is 0.
        consensus.deployments[Consensus::TestDummy] = TestDummyDeployment(0, 144, 108);
        // The compact form of 2^255 - 1 is 0x207fffff, the bits of the genesis block below. About
        // every second hash meets such a target, so a block takes around two tries.
        consensus.pow_limit = LowBitsSet(255);
        consensus.allow_min_difficulty_blocks = true;
        consensus.enforce_vip94 = opts.enforce_vip94;
        // Keeps the difficulty at that easy level however quickly blocks are generated.
        consensus.no_retargeting = true;
        consensus.target_spacing = 600;
        consensus.target_timespan = 86400;
        consensus.asert_half_life = 0;
        consensus.recycling_enabled = opts.recycle;
        // With recycling on, the expiry is short enough for a test to reach by generating a few
        // hundred blocks.
        consensus.expiry_blocks = opts.recycle ? 200 : 5256000;
        consensus.nMinimumChainWork = uint256{};
        consensus.default_assume_valid = uint256{};

        ApplyDeploymentOverrides(consensus, opts.deployment_options);

        message_start = {0xfa, 0xbf, 0xb5, 0xda};
        default_port = 18444;
        // The fastprune option lowers the height from which pruning may begin, so that a short
        // test chain gets there.
        prune_after_height = opts.fastprune ? 100 : 1000;
        assumed_blockchain_size = 0;
        assumed_chain_state_size = 0;

        // Nonce 2 meets the easy target, so the block is also a valid one.
        genesis = BuildStandardGenesisBlock(1296688602, 2, 0x207fffff, GENESIS_REWARD);
        consensus.hashGenesisBlock = genesis.GetHash();
        Assert(consensus.hashGenesisBlock ==
               HashLiteral("4399ba254f263a1f2a0291e988063c86fc602a7db5d6ca68ea1c11bf4ccc6180"));
        Assert(genesis.hashMerkleRoot ==
               HashLiteral("677cf96d38ca772244b9ccf652b2804ef45847c38c7832852feca69f7cdf9d9b"));

        dns_seeds = {"placeholder.regtest.vornalith.invalid"};
        fixed_seeds.clear();
        address_prefixes = ChainPrefixes(ChainType::Regtest);
        default_consistency_checks = true;
        allows_mock_time = true;
        // The chain that test/e2e/framework/snapshot_chain.py builds; the
        // e2e tests rebuild it and check that these entries follow.
        assumeutxo_entries = {
            {110, HashLiteral("fe88bdc78557b431e333455b17dde29562bd863c91b967b31131944bdba52435"), 111,
             HashLiteral("02ba0f1f777544669e5a589479def66bd0391792ecd2f8fa05908fb53b9922a5")},
            {200, HashLiteral("c64448f38cc40c9007d76ed4b07a4b61d175b683c1b13e08f9f6c7aa240bf89e"), 201,
             HashLiteral("7c21b77add4ea8e153292f2f644a6eeb2ad4a2f197ee5c468477936321ba9cbb")},
            {299, HashLiteral("15aff16b558c4cf12fb9b1103001cc25b8b5847f9121b314e900d9f917eb7ec6"), 334,
             HashLiteral("3af2bfc33e70818d0b20cbdb663b9323bb448ed8aa311006e3874c28b9a7945d")},
        };
        // The option replaces the whole list and is not merged with it, so it has to come after
        // the built-in entries. An empty list given here removes them all.
        if (opts.assumeutxo_entries) assumeutxo_entries = *opts.assumeutxo_entries;
        chain_tx_stats = ChainTxStats{0, 0, 0.001};
        headers_sync = HeadersSyncParams{275, 7017};
    }
};

} // namespace

// The network classes are local to this source file, so code elsewhere obtains them through these
// factories. Each call builds a new object, running the genesis assertions again, and hands it to
// the caller as const.
std::unique_ptr<const CChainParams> CChainParams::MakeMain(const DeploymentOptions& opts)
{
    return std::make_unique<const MainNetParams>(opts);
}

std::unique_ptr<const CChainParams> CChainParams::MakeTestNet(const DeploymentOptions& opts)
{
    return std::make_unique<const TestNetParams>(opts);
}

std::unique_ptr<const CChainParams> CChainParams::MakeTestNet4(const DeploymentOptions& opts)
{
    return std::make_unique<const TestNet4Params>(opts);
}

// Takes options of its own type because the challenge and seeds come with the deployment
// overrides; the constructor passes only the latter on to ApplyDeploymentOverrides.
std::unique_ptr<const CChainParams> CChainParams::MakeSigNet(const SigNetOptions& opts)
{
    return std::make_unique<const SigNetParams>(opts);
}

// The options here also select VIP94, recycling, fast pruning and replacement snapshot entries,
// which are fixed on the other networks.
std::unique_ptr<const CChainParams> CChainParams::MakeRegTest(const RegTestOptions& opts)
{
    return std::make_unique<const RegTestParams>(opts);
}
