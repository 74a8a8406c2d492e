/*
 * Checks the fixed parameters of the five built-in networks, and the options that change them,
 * against expected values held here. Build turns a ChainType into a fresh CChainParams object. Two
 * tables drive the parameterized suites: NETWORKS feeds Networks and the retargeting bound, and a
 * list of ConsensusCase rows feeds ConsensusValues. The remaining tests build objects through the
 * factory functions or copy their consensus parameters, apply options, and compare the result with
 * an unmodified network. Tests share no mutable state and can run in any order.
 */
#include <common/chainparams/chainparams.h>

#include <consensus/arith/arith_uint256.h>
#include <consensus/rules/merkle.h>
#include <crypto/bytes/hex_base.h>
#include <crypto/hash/sha256.h>
#include <common/keys/key_io.h>
#include <common/pow/pow.h>
#include <consensus/script/solver.h>
#include <test/fixtures/log_capture.h>
#include <consensus/arith/uint256.h>
#include <util/strings/strencodings.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The caller owns the result, so references taken from it last only as long as the returned
// pointer is held. Null comes back only for a value outside the five enumerators, and callers
// dereference the result without testing it, so a new network needs its own case here before a
// table row names it.
std::unique_ptr<const CChainParams> Build(ChainType type)
{
    switch (type) {
    case ChainType::Main:
        return CChainParams::MakeMain({});
    case ChainType::Testnet:
        return CChainParams::MakeTestNet({});
    case ChainType::Testnet4:
        return CChainParams::MakeTestNet4({});
    case ChainType::Signet:
        return CChainParams::MakeSigNet({});
    case ChainType::Regtest:
        return CChainParams::MakeRegTest({});
    }
    return nullptr;
}

//! Double SHA-256 with the plain hasher.
Bytes DoubleSha256(const Bytes& data)
{
    // Digest receives a bare pointer and no length, so both buffers must already have the 32 bytes
    // of a SHA-256 digest. The second pass hashes the raw 32 bytes of the first digest, not their
    // hex text.
    Bytes first(32), second(32);
    Sha256Hasher().Append(data.data(), data.size()).Digest(first.data());
    Sha256Hasher().Append(first.data(), first.size()).Digest(second.data());
    return second;
}

// Rows are filled by position, so a field added, removed or moved here means the same change in
// each row of NETWORKS. Neighbouring integers convert silently, and two swapped numbers would
// still compile.
struct NetworkCase
{
    const char* name;
    ChainType type;
    const char* message_start;
    uint16_t port;
    // The proof-of-work limit in compact form: the top byte is the length in bytes and the lower
    // three are the leading digits. The main limit has three zero bytes and then 0f ff ff, so its
    // length is 29, or 0x1d, giving 0x1d0fffff.
    uint32_t pow_limit_bits;
    unsigned int key_hash, script_hash, wif;
    const char* ext_pub;
    const char* ext_priv;
    const char* hrp;
    const char* genesis_hash;
    const char* merkle_root;
    uint32_t time, nonce, bits;
    uint64_t prune_after;
    uint64_t blockchain_gb, chain_state_gb;
    size_t dns_seeds;
    // Total bytes of the packed seed list, not the number of seeds. A record takes 2 + 4 + 2 = 8
    // bytes with a four-byte address and 2 + 16 + 2 = 20 bytes with a sixteen-byte one.
    size_t fixed_seed_bytes;
    // Compared as a whole vector, so the order of the heights counts as well as their values.
    std::vector<int> snapshot_heights;
    uint64_t commitment_period, redownload_buffer;
    // One flag stands for two settings, ConsistencyChecksByDefault and AllowsMockTime, which agree
    // on each network. A network where they differ would need two fields.
    bool checks_and_mocktime;
};

const NetworkCase NETWORKS[] = {
    {"main",
     ChainType::Main,
     "47d92434",
     19333,
     0x1d0fffff,
     60,
     122,
     128,
     "0488b21e",
     "0488ade4",
     "qmtx",
     "afbf164942ac5276ec606245148916d876ecd4f1b11986ae5658a908cbc4ae5d",
     "3a6f1711e3f5bb55bddbc446320534b788eff414a724c544eea75e5b64a04118",
     1788480000,
     1930579877,
     0x1d03a112,
     100000,
     0,
     0,
     4,
     0,
     {},
     191,
     6000,
     false},
    {"test",
     ChainType::Testnet,
     "0b110907",
     18333,
     0x1d00ffff,
     111,
     196,
     239,
     "043587cf",
     "04358394",
     "qz",
     "f7e6c6b845d7c503f8895d3979dfc953fb4b9600770bb0f218f42079eb13210c",
     "677cf96d38ca772244b9ccf652b2804ef45847c38c7832852feca69f7cdf9d9b",
     1296688602,
     414098458,
     0x1d00ffff,
     1000,
     245,
     19,
     4,
     4308,
     {2500000, 4840000, 5125000},
     682,
     14613,
     false},
    {"testnet4",
     ChainType::Testnet4,
     "1c163f28",
     48333,
     0x1d00ffff,
     111,
     196,
     239,
     "043587cf",
     "04358394",
     "qz",
     "ebb684d741811d17a28f12813b473010b65d290c6d1bbe1f93e1ac8d63152a04",
     "d9b411c97073409777aab41a1a498a38165589e9f4386d867e25ce5b31c0f681",
     1714777860,
     393743547,
     0x1d00ffff,
     1000,
     31,
     2,
     2,
     4940,
     {90000, 120000, 150000},
     616,
     16199,
     false},
    {"signet",
     ChainType::Signet,
     "f796d7f9",
     38333,
     0x1e0377ae,
     111,
     196,
     239,
     "043587cf",
     "04358394",
     "qz",
     "f174f77338e5404b1bce1e654d0a4f55a07e71702485cffeb7c16c66ba873545",
     "677cf96d38ca772244b9ccf652b2804ef45847c38c7832852feca69f7cdf9d9b",
     1598918400,
     52613770,
     0x1e0377ae,
     1000,
     25,
     5,
     2,
     4644,
     {160000, 290000, 320000},
     629,
     15885,
     false},
    {"regtest",
     ChainType::Regtest,
     "fabfb5da",
     18444,
     0x207fffff,
     111,
     196,
     239,
     "043587cf",
     "04358394",
     "zqnt",
     "4399ba254f263a1f2a0291e988063c86fc602a7db5d6ca68ea1c11bf4ccc6180",
     "677cf96d38ca772244b9ccf652b2804ef45847c38c7832852feca69f7cdf9d9b",
     1296688602,
     2,
     0x207fffff,
     1000,
     0,
     0,
     1,
     0,
     {110, 200, 299},
     275,
     7017,
     true},
};

// GoogleTest runs each TEST_P of this suite once per row of NETWORKS, and each run builds its own
// parameters, so nothing carries over from one network to the next.
class Networks : public testing::TestWithParam<NetworkCase>
{
};

TEST_P(Networks, IdentityAndPrefixes)
{
    const auto& c = GetParam();
    const auto params{Build(c.type)};
    EXPECT_EQ(params->GetChainType(), c.type);
    EXPECT_EQ(params->GetChainTypeName(), c.name);
    EXPECT_EQ(params->IsTestNetwork(), c.type != ChainType::Main);
    EXPECT_EQ(BytesToHex(params->MessageStart()), c.message_start);
    EXPECT_EQ(params->DefaultPort(), c.port);
    // The compact form keeps only the leading digits, so this can't tell apart limits that differ
    // further down; the main, test, signet and regtest limits are compared in full in later tests.
    // When the leading digit byte is 0x80 or more, a zero byte is put in front: 28 bytes of ff
    // become 0x1d00ffff, not 0x1cffffff.
    EXPECT_EQ(UintToArith256(params->GetConsensus().pow_limit).GetCompactBits(), c.pow_limit_bits);
    // Braces around one unsigned char make a vector holding that single byte, not a vector of that
    // length. The cast is required because narrowing an unsigned int inside braces does not
    // compile.
    EXPECT_EQ(params->Base58VersionBytes(Base58Kind::KeyHashAddress),
              Bytes{static_cast<unsigned char>(c.key_hash)});
    EXPECT_EQ(params->Base58VersionBytes(Base58Kind::ScriptHashAddress),
              Bytes{static_cast<unsigned char>(c.script_hash)});
    EXPECT_EQ(params->Base58VersionBytes(Base58Kind::WifSecret), Bytes{static_cast<unsigned char>(c.wif)});
    EXPECT_EQ(BytesToHex(params->Base58VersionBytes(Base58Kind::ExtPubVersion)), c.ext_pub);
    EXPECT_EQ(BytesToHex(params->Base58VersionBytes(Base58Kind::ExtPrivVersion)), c.ext_priv);
    EXPECT_EQ(params->AddressHrp(), c.hrp);
    EXPECT_EQ(params->PruneStartHeight(), c.prune_after);
    EXPECT_EQ(params->ExpectedBlockchainSize(), c.blockchain_gb);
    EXPECT_EQ(params->ExpectedChainStateSize(), c.chain_state_gb);
    EXPECT_EQ(params->SeedHostNames().size(), c.dns_seeds);
    EXPECT_EQ(params->FixedSeedData().size(), c.fixed_seed_bytes);
    EXPECT_EQ(params->SnapshotHeights(), c.snapshot_heights);
    EXPECT_EQ(params->HeadersSync().commitment_period, c.commitment_period);
    EXPECT_EQ(params->HeadersSync().redownload_buffer, c.redownload_buffer);
    EXPECT_EQ(params->ConsistencyChecksByDefault(), c.checks_and_mocktime);
    EXPECT_EQ(params->AllowsMockTime(), c.checks_and_mocktime);
    // The suffix ends in the reserved top-level name "invalid", which is never delegated in public
    // DNS, so these names lead to no real host. The seed count checked above keeps this loop from
    // passing on an empty list.
    for (const std::string& seed : params->SeedHostNames()) {
        EXPECT_TRUE(seed.ends_with(".vornalith.invalid")) << seed;
    }
}

// The block hash already commits to the header fields, so one wrong field breaks the first check;
// the separate comparisons then show which field moved. The fatal ASSERT checks guard the indexing
// that follows them.
TEST_P(Networks, GenesisBlock)
{
    const auto& c = GetParam();
    const auto params{Build(c.type)};
    const CBlock& genesis{params->GenesisBlock()};
    EXPECT_EQ(genesis.GetHash(), HashFromHex(c.genesis_hash).value());
    EXPECT_EQ(params->GetConsensus().hashGenesisBlock, genesis.GetHash());
    EXPECT_EQ(genesis.hashMerkleRoot, HashFromHex(c.merkle_root).value());
    // Recomputing the root from the transactions ties the header to the block body. Without it, a
    // changed coinbase could sit under an old root and the block hash would still match.
    EXPECT_EQ(ComputeBlockTxMerkleRoot(genesis), genesis.hashMerkleRoot);
    EXPECT_EQ(genesis.nVersion, 1);
    EXPECT_TRUE(genesis.hashPrevBlock.IsNull());
    EXPECT_EQ(genesis.nTime, c.time);
    EXPECT_EQ(genesis.nNonce, c.nonce);
    EXPECT_EQ(genesis.nBits, c.bits);
    ASSERT_EQ(genesis.vtx.size(), 1U);

    const CTransaction& coinbase{*genesis.vtx[0]};
    EXPECT_TRUE(coinbase.IsCoinBase());
    EXPECT_EQ(coinbase.version, 1U);
    EXPECT_EQ(coinbase.nLockTime, 0U);
    ASSERT_EQ(coinbase.vin.size(), 1U);
    EXPECT_EQ(coinbase.vin[0].nSequence, 0xffffffffU);
    EXPECT_TRUE(coinbase.vin[0].scriptWitness.IsNull());
    const CScript& sig{coinbase.vin[0].scriptSig};
    ASSERT_GT(sig.size(), 8U);
    // Script bytes: 04 pushes the four bytes ffff001d, and 01 pushes the single byte 04. These
    // seven bytes are the same on each network even where the header's nBits differs, as on main,
    // so they must not be derived from nBits. The size check above keeps the read in bounds.
    EXPECT_EQ(BytesToHex(std::span{sig.data(), 7}), "04ffff001d0104");
    ASSERT_EQ(coinbase.vout.size(), 1U);
    EXPECT_EQ(coinbase.vout[0].nValue, 5000000000);

    // Every network's genesis bits are a valid target of the network, and
    // the network's check accepts its own genesis block.
    EXPECT_TRUE(DeriveTarget(genesis.nBits, UintToArith256(params->GetConsensus().pow_limit)));
    // The plain CheckProofOfWork would not do here, because it returns false for the main genesis
    // block; this variant also accepts a hash equal to the network's genesis hash.
    EXPECT_TRUE(CheckProofOfWorkOrGenesis(genesis.GetHash(), genesis.nBits, params->GetConsensus()));
}

// Two objects are built separately and compared, which would expose a value that depends on an
// earlier call or on something that varies between calls. The seed lists are compared in order.
TEST_P(Networks, ConstructionIsDeterministic)
{
    const auto a{Build(GetParam().type)};
    const auto b{Build(GetParam().type)};
    EXPECT_EQ(a->GenesisBlock().GetHash(), b->GenesisBlock().GetHash());
    EXPECT_EQ(a->MessageStart(), b->MessageStart());
    EXPECT_EQ(a->SeedHostNames(), b->SeedHostNames());
    EXPECT_EQ(a->FixedSeedData(), b->FixedSeedData());
    EXPECT_EQ(a->GetConsensus().signet_challenge, b->GetConsensus().signet_challenge);
    EXPECT_EQ(a->GetConsensus().nMinimumChainWork, b->GetConsensus().nMinimumChainWork);
}

// The lookup sees nothing but the four bytes, so this can pass for all rows only while the five
// message starts differ from each other. Two networks with the same bytes would make one of them
// fail.
TEST_P(Networks, MessageStartNamesTheNetwork)
{
    const auto params{Build(GetParam().type)};
    EXPECT_EQ(ChainTypeFromMessageStart(params->MessageStart()), GetParam().type);
}

// Goes from height to entry, from the entry's block hash back to an entry, and expects the same
// height again, so two snapshots listed with one block hash would be caught. Main lists no
// snapshots, so there only the two failing lookups at the end are exercised.
TEST_P(Networks, SnapshotLookups)
{
    const auto params{Build(GetParam().type)};
    for (const int height : params->SnapshotHeights()) {
        const auto entry{params->SnapshotEntryForHeight(height)};
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->height, height);
        const auto by_block{params->SnapshotEntryForBlock(entry->blockhash)};
        ASSERT_TRUE(by_block);
        EXPECT_EQ(by_block->height, height);
        EXPECT_GT(entry->chain_tx_count, 0U);
    }
    // Neither key belongs to a snapshot on these networks: the lowest listed height is 110, on
    // regtest. A lookup must give an empty result for them, not the nearest entry.
    EXPECT_FALSE(params->SnapshotEntryForHeight(1));
    EXPECT_FALSE(params->SnapshotEntryForBlock(params->GetConsensus().hashGenesisBlock));
}

// Walks the packed list record by record: a network byte, an address length byte, the address,
// then a two-byte port. Networks whose list is empty skip the loop. The size checks are fatal
// because continuing after a failed one would read past the end of the data.
TEST_P(Networks, FixedSeedRecordsAreWellFormed)
{
    const auto params{Build(GetParam().type)};
    const auto& data{params->FixedSeedData()};
    size_t pos{0};
    while (pos < data.size()) {
        ASSERT_LE(pos + 2, data.size());
        const uint8_t network{data[pos]};
        const uint8_t length{data[pos + 1]};
        // Network 1 goes with 4 address bytes and network 2 with 16. A wrong length would shift
        // the start of each later record, so the test stops here and prints the offset.
        ASSERT_TRUE((network == 1 && length == 4) || (network == 2 && length == 16)) << pos;
        ASSERT_LE(pos + 2 + length + 2, data.size());
        const uint8_t* addr{&data[pos + 2]};
        // Only documentation ranges: no real host is ever contacted.
        if (network == 1) {
            const bool doc{(addr[0] == 192 && addr[1] == 0 && addr[2] == 2) ||
                           (addr[0] == 198 && addr[1] == 51 && addr[2] == 100) ||
                           (addr[0] == 203 && addr[1] == 0 && addr[2] == 113)};
            EXPECT_TRUE(doc) << pos;
        } else {
            // The first four bytes must be 2001:db8, the IPv6 prefix reserved for documentation,
            // matching the three IPv4 ranges above.
            EXPECT_EQ(BytesToHex(std::span{addr, 4}), "20010db8") << pos;
        }
        // The port is stored high byte first. Addition binds tighter than the shift, and the shift
        // tighter than the bitwise or, so no extra parentheses are needed. For testnet the bytes
        // 0x47 and 0x9d give 0x479d, which is 18333.
        const uint16_t port{static_cast<uint16_t>(data[pos + 2 + length] << 8 | data[pos + 3 + length])};
        EXPECT_EQ(port, params->DefaultPort());
        pos += 2 + length + 2;
    }
    EXPECT_EQ(pos, data.size());
}

// The lambda names each test instance after its row, so the name field must be unique and use only
// characters GoogleTest accepts in a test name.
INSTANTIATE_TEST_SUITE_P(All, Networks, testing::ValuesIn(NETWORKS),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST(IntervalRetargeting, ArithmeticCannotWrap)
{
    // Interval retargeting multiplies a target of at most pow_limit by at
    // most four timespans in 256 bits; on every network that retargets by
    // interval that product must not wrap.
    int checked{0};
    for (const auto& c : NETWORKS) {
        const auto params{Build(c.type)};
        const Consensus::Params& consensus{params->GetConsensus()};
        // Skips regtest, which never retargets, and main, whose half-life is above zero.
        if (consensus.no_retargeting || consensus.asert_half_life > 0) continue;
        const arith_uint256 factor{static_cast<uint64_t>(consensus.target_timespan * 4)};
        // Dividing the largest 256-bit value by the factor avoids forming the product, which would
        // itself wrap if the bound were broken. Signet comes closest: its limit is 0x0377ae times
        // 2^216, the factor is 1209600 * 4 = 4838400, and 227246 * 4838400 = 1099507046400 is just
        // under 2^40 = 1099511627776. A slightly higher limit or a longer timespan there would
        // fail.
        EXPECT_LE(UintToArith256(consensus.pow_limit), ~arith_uint256{} / factor) << c.name;
        ++checked;
    }
    // Test, testnet4 and signet are the three that reach the comparison. The count keeps the test
    // from passing when the skip condition drops a network by mistake, and it must change when
    // another network retargets by interval.
    EXPECT_EQ(checked, 3);
}

// Filled by position like NetworkCase. The seven heights and intervals on the first line share one
// type, so a swapped pair compiles and shows up only as a failed comparison.
struct ConsensusCase
{
    ChainType type;
    int halving, vip34, vip65, vip66, csv, segwit, warn;
    int64_t dummy_start;
    // Blocks in a signalling window and how many of them must signal. 1512 of 2016 and 108 of 144
    // are 75 percent; 1815 is 90 percent of 2016, 1814.4, rounded up.
    uint32_t period, threshold;
    bool min_difficulty, vip94, no_retarget;
    int64_t timespan, half_life;
    bool recycling;
    const char* min_work;
    bool signet;
};

class ConsensusValues : public testing::TestWithParam<ConsensusCase>
{
};

TEST_P(ConsensusValues, MatchTheNetworkTable)
{
    const auto& c = GetParam();
    const auto params{Build(c.type)};
    const Consensus::Params& p{params->GetConsensus()};
    EXPECT_EQ(p.subsidy_halving_interval, c.halving);
    EXPECT_EQ(p.vip34_height, c.vip34);
    EXPECT_EQ(p.vip65_height, c.vip65);
    EXPECT_EQ(p.vip66_height, c.vip66);
    EXPECT_EQ(p.csv_height, c.csv);
    EXPECT_EQ(p.segwit_height, c.segwit);
    EXPECT_EQ(p.min_vip9_warning_height, c.warn);
    const auto& dummy{p.deployments[Consensus::TestDummy]};
    EXPECT_EQ(dummy.bit, 28);
    EXPECT_EQ(dummy.nStartTime, c.dummy_start);
    EXPECT_EQ(dummy.nTimeout, std::numeric_limits<int64_t>::max());
    EXPECT_EQ(dummy.min_activation_height, 0);
    EXPECT_EQ(dummy.period, c.period);
    EXPECT_EQ(dummy.threshold, c.threshold);
    EXPECT_EQ(p.allow_min_difficulty_blocks, c.min_difficulty);
    EXPECT_EQ(p.enforce_vip94, c.vip94);
    EXPECT_EQ(p.no_retargeting, c.no_retarget);
    EXPECT_EQ(p.target_spacing, 600);
    EXPECT_EQ(p.target_timespan, c.timespan);
    // The interval is the timespan divided by the 600-second spacing: 1209600 / 600 = 2016 blocks,
    // and 86400 / 600 = 144 on regtest.
    EXPECT_EQ(p.RetargetInterval(), c.timespan / 600);
    EXPECT_EQ(p.asert_half_life, c.half_life);
    EXPECT_EQ(p.recycling_enabled, c.recycling);
    // Expected on all networks, also where recycling is off. At 600 seconds a block, 5256000
    // blocks are 36500 days, or 100 years of 365 days.
    EXPECT_EQ(p.expiry_blocks, 5256000);
    // The table writes the work without leading zeros, so the padding parser is used to fill it up
    // to 256 bits.
    EXPECT_EQ(p.nMinimumChainWork, HashFromPaddedHex(c.min_work).value());
    EXPECT_EQ(p.is_signet, c.signet);
    EXPECT_EQ(p.signet_challenge.empty(), !c.signet);
    // BuriedHeight must return the same heights as the fields checked above; a deployment id
    // mapped to the wrong field shows here on testnet, where the five heights all differ.
    EXPECT_EQ(p.BuriedHeight(Consensus::Vip34), c.vip34);
    EXPECT_EQ(p.BuriedHeight(Consensus::Vip65), c.vip65);
    EXPECT_EQ(p.BuriedHeight(Consensus::Vip66), c.vip66);
    EXPECT_EQ(p.BuriedHeight(Consensus::Csv), c.csv);
    EXPECT_EQ(p.BuriedHeight(Consensus::Segwit), c.segwit);
    EXPECT_EQ(p.vip34_hash.IsNull(), c.type != ChainType::Testnet);
    EXPECT_EQ(p.script_flag_overrides.size(), c.type == ChainType::Testnet ? 1U : 0U);
    for (const auto& [hash, flags] : p.script_flag_overrides)
        EXPECT_EQ(flags, SCRIPT_VERIFY_NONE);
    EXPECT_EQ(p.default_assume_valid.IsNull(), c.type == ChainType::Main || c.type == ChainType::Regtest);
}

// No name function is given, so GoogleTest labels the instances by index in the order listed: 0 is
// main and 4 is regtest.
INSTANTIATE_TEST_SUITE_P(
    All, ConsensusValues,
    testing::Values(ConsensusCase{ChainType::Main, 210000, 1, 1, 1, 1, 0, 0, -2, 2016, 1815, false, false,
                                  false, 1209600, 172800, true, "0cfed9b27eee9a28", false},
                    ConsensusCase{ChainType::Testnet, 210000, 21111, 581885, 330776, 770112, 834624, 2013984,
                                  -2, 2016, 1512, true, false, false, 1209600, 0, false,
                                  "17f49f702147f10c0eb6", false},
                    ConsensusCase{ChainType::Testnet4, 210000, 1, 1, 1, 1, 1, 0, -2, 2016, 1512, true, true,
                                  false, 1209600, 0, false, "0e346a558455ade8eca9", false},
                    ConsensusCase{ChainType::Signet, 210000, 1, 1, 1, 1, 1, 0, -2, 2016, 1815, false, false,
                                  false, 1209600, 0, false, "1090e9dc1520", true},
                    ConsensusCase{ChainType::Regtest, 150, 1, 1, 1, 1, 0, 0, 0, 144, 108, true, false, true,
                                  86400, 0, false, "0", false}));

TEST(MainNetwork, GenesisTargetAndLimit)
{
    const auto main{CChainParams::MakeMain({})};
    const Consensus::Params& p{main->GetConsensus()};
    EXPECT_EQ(p.pow_limit,
              HashFromHex("0000000fffffffffffffffffffffffffffffffffffffffffffffffffffffffff").value());
    // Expanding 0x1d03a112 gives the digits 03a112 followed by 26 zero bytes. The limit has the
    // same length but begins with 0fffff, so the genesis target is roughly a quarter of it.
    arith_uint256 genesis_target;
    genesis_target.SetCompactBits(main->GenesisBlock().nBits);
    EXPECT_LT(genesis_target, UintToArith256(p.pow_limit));
    // The genesis block does not meet its own target; it is the network's
    // identity all the same.
    EXPECT_FALSE(CheckProofOfWork(main->GenesisBlock().GetHash(), main->GenesisBlock().nBits, p));

    const CTransaction& coinbase{*main->GenesisBlock().vtx[0]};
    const std::string text{"Vornalith mainnet 04/Sep/2026 - A new chain from block zero"};
    const CScript& sig{coinbase.vin[0].scriptSig};
    // The eight extra bytes are the seven-byte prefix and one length byte. A single length byte
    // works as a direct push only up to 75 bytes; the text has 59, so the script has 67. This
    // check is fatal because the comparisons below index into the script.
    ASSERT_EQ(sig.size(), 8U + text.size());
    EXPECT_EQ(static_cast<size_t>(sig[7]), text.size());
    EXPECT_EQ(std::string(sig.begin() + 8, sig.end()), text);
    EXPECT_EQ(
        BytesToHex(std::span{coinbase.vout[0].scriptPubKey.data(), coinbase.vout[0].scriptPubKey.size()}),
        "210279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798ac");
}

TEST(OtherNetworks, PowLimitsAndGenesisOutputs)
{
    EXPECT_EQ(CChainParams::MakeTestNet({})->GetConsensus().pow_limit,
              HashFromHex("00000000ffffffffffffffffffffffffffffffffffffffffffffffffffffffff").value());
    EXPECT_EQ(CChainParams::MakeSigNet({})->GetConsensus().pow_limit,
              HashFromHex("00000377ae000000000000000000000000000000000000000000000000000000").value());
    EXPECT_EQ(CChainParams::MakeRegTest({})->GetConsensus().pow_limit,
              HashFromHex("7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff").value());

    // The pointer gets a name because the script reference below points into the block it owns.
    // The one-line checks above can use a temporary, which lives until the end of its full
    // expression.
    const auto t4{CChainParams::MakeTestNet4({})};
    const CScript& out{t4->GenesisBlock().vtx[0]->vout[0].scriptPubKey};
    // 0x21 pushes 33 bytes, written here as 66 zero digits, and 0xac is OP_CHECKSIG.
    EXPECT_EQ(BytesToHex(std::span{out.data(), out.size()}), "21" + std::string(66, '0') + "ac");

    // Test, signet and regtest share one coinbase; its output pays a valid
    // uncompressed key.
    const auto test{CChainParams::MakeTestNet({})};
    const auto reg{CChainParams::MakeRegTest({})};
    EXPECT_EQ(test->GenesisBlock().hashMerkleRoot, reg->GenesisBlock().hashMerkleRoot);
    std::vector<std::vector<unsigned char>> solutions;
    EXPECT_EQ(ClassifyScript(test->GenesisBlock().vtx[0]->vout[0].scriptPubKey, solutions),
              OutputScriptType::PUBKEY);
    // For a pay-to-pubkey script the solver returns the key alone. An uncompressed key is one
    // prefix byte and two 32-byte coordinates, 65 in all.
    ASSERT_EQ(solutions.size(), 1U);
    EXPECT_EQ(solutions[0].size(), 65U);

    // The regtest genesis block meets its easy target outright.
    EXPECT_TRUE(
        CheckProofOfWork(reg->GenesisBlock().GetHash(), reg->GenesisBlock().nBits, reg->GetConsensus()));
}

TEST(SigNet, DefaultChallenge)
{
    const auto signet{CChainParams::MakeSigNet({})};
    const Consensus::Params& p{signet->GetConsensus()};
    // The size follows from a multisig script with two compressed keys: one opcode for the
    // required count, 2 * (1 + 33) = 68 bytes of pushes, one opcode for the key count and one for
    // the check, 71 in total.
    ASSERT_EQ(p.signet_challenge.size(), 71U);
    std::vector<std::vector<unsigned char>> solutions;
    const CScript challenge{std::span<const unsigned char>{p.signet_challenge}};
    ASSERT_EQ(ClassifyScript(challenge, solutions), OutputScriptType::MULTISIG);
    // The solver returns the required count, the two keys and the key count, in that order, so
    // front and back show a 1-of-2 challenge.
    ASSERT_EQ(solutions.size(), 4U);
    EXPECT_EQ(solutions.front(), Bytes{1});
    EXPECT_EQ(solutions.back(), Bytes{2});

    // A signet's message start is the first four bytes of the double SHA-256 of the challenge with
    // its length in front. One length byte is enough for 71; the compact size encoding needs more
    // from 253 upwards.
    Bytes serialized{static_cast<unsigned char>(p.signet_challenge.size())};
    serialized.insert(serialized.end(), p.signet_challenge.begin(), p.signet_challenge.end());
    EXPECT_EQ(BytesToHex(signet->MessageStart()), BytesToHex(std::span{DoubleSha256(serialized).data(), 4}));
    EXPECT_FALSE(p.nMinimumChainWork.IsNull());
    EXPECT_FALSE(p.default_assume_valid.IsNull());
    EXPECT_EQ(signet->ChainTxStatsOf().chain_tx_count, 23500000U);
}

TEST(SigNet, CustomChallenge)
{
    // The capture has to exist before the parameters are built, because the expected log entry is
    // written during MakeSigNet.
    LogCapture log;
    CChainParams::SigNetOptions opts;
    opts.challenge = Bytes{0x51};
    const auto signet{CChainParams::MakeSigNet(opts)};
    EXPECT_EQ(BytesToHex(signet->MessageStart()),
              BytesToHex(std::span{DoubleSha256({0x01, 0x51}).data(), 4}));
    EXPECT_EQ(BytesToHex(signet->MessageStart()), "54d26fbd");
    EXPECT_EQ(signet->GetConsensus().signet_challenge, Bytes{0x51});
    EXPECT_TRUE(signet->GetConsensus().is_signet);
    // A custom challenge defines a different chain, so the data describing the default signet must
    // be gone: its seeds, minimum work, assumed-valid block, size estimates and transaction
    // statistics. Minimum work kept from the default chain would be a demand the new chain has not
    // earned.
    EXPECT_TRUE(signet->SeedHostNames().empty());
    EXPECT_TRUE(signet->FixedSeedData().empty());
    EXPECT_TRUE(signet->GetConsensus().nMinimumChainWork.IsNull());
    EXPECT_TRUE(signet->GetConsensus().default_assume_valid.IsNull());
    EXPECT_EQ(signet->ExpectedBlockchainSize(), 0U);
    EXPECT_EQ(signet->ExpectedChainStateSize(), 0U);
    EXPECT_EQ(signet->ChainTxStatsOf().chain_tx_count, 0U);
    EXPECT_EQ(signet->ChainTxStatsOf().tx_rate, 0.0);
    // The genesis block is that of every signet.
    EXPECT_EQ(signet->GenesisBlock().GetHash(), CChainParams::MakeSigNet({})->GenesisBlock().GetHash());
    bool logged{false};
    for (const std::string& line : log.Lines())
        logged |= line.find("Signet with challenge 51") != std::string::npos;
    EXPECT_TRUE(logged);
    // A custom signet is none of the built-in networks.
    EXPECT_FALSE(ChainTypeFromMessageStart(signet->MessageStart()));

    CChainParams::SigNetOptions other{opts};
    other.challenge = Bytes{0x52};
    EXPECT_NE(CChainParams::MakeSigNet(other)->MessageStart(), signet->MessageStart());
    // An empty challenge is not the same as leaving the option unset: it gives its own message
    // start, while the default signet has f796d7f9.
    other.challenge = Bytes{};
    EXPECT_EQ(BytesToHex(CChainParams::MakeSigNet(other)->MessageStart()), "1406e058");
}

// The option is tried with the default challenge, which brings its own seeds, and with a custom
// one, which brings none. In both cases the given list must come through unchanged, in order and
// with the port suffix kept.
TEST(SigNet, SeedsOptionReplacesTheSeeds)
{
    CChainParams::SigNetOptions opts;
    opts.seeds = std::vector<std::string>{"one.example.invalid", "two.example.invalid:1234"};
    EXPECT_EQ(CChainParams::MakeSigNet(opts)->SeedHostNames(), *opts.seeds);
    opts.challenge = Bytes{0x51};
    EXPECT_EQ(CChainParams::MakeSigNet(opts)->SeedHostNames(), *opts.seeds);
    opts.seeds = std::vector<std::string>{};
    EXPECT_TRUE(CChainParams::MakeSigNet(opts)->SeedHostNames().empty());
}

TEST(RegTest, Options)
{
    const auto plain{CChainParams::MakeRegTest({})};
    EXPECT_FALSE(plain->GetConsensus().recycling_enabled);
    EXPECT_EQ(plain->GetConsensus().expiry_blocks, 5256000);
    EXPECT_FALSE(plain->GetConsensus().enforce_vip94);
    EXPECT_EQ(plain->PruneStartHeight(), 1000U);
    EXPECT_EQ(plain->ChainTxStatsOf().tx_rate, 0.001);

    CChainParams::RegTestOptions opts;
    opts.recycle = true;
    opts.enforce_vip94 = true;
    opts.fastprune = true;
    const auto tuned{CChainParams::MakeRegTest(opts)};
    EXPECT_TRUE(tuned->GetConsensus().recycling_enabled);
    // Turning recycling on also shortens the expiry from 5256000 blocks to 200, so a test chain
    // can reach it. Fast pruning likewise lowers the prune start from 1000 to 100.
    EXPECT_EQ(tuned->GetConsensus().expiry_blocks, 200);
    EXPECT_TRUE(tuned->GetConsensus().enforce_vip94);
    EXPECT_EQ(tuned->PruneStartHeight(), 100U);
    EXPECT_EQ(tuned->GenesisBlock().GetHash(), plain->GenesisBlock().GetHash());

    const auto entry{plain->SnapshotEntryForHeight(200)};
    ASSERT_TRUE(entry);
    // The count is cumulative and includes the genesis block: one transaction in each block from 0
    // to 200 makes 201, and 111 at height 110. At height 299 that rule would give 300, so the
    // expected 334 includes 34 further transactions.
    EXPECT_EQ(entry->chain_tx_count, 201U);
    EXPECT_EQ(plain->SnapshotEntryForHeight(110)->chain_tx_count, 111U);
    EXPECT_EQ(plain->SnapshotEntryForHeight(299)->chain_tx_count, 334U);
}

//! The fields that deployment overrides may touch, with the rest.
std::vector<int64_t> ConsensusFields(const Consensus::Params& p)
{
    const auto& d{p.deployments[Consensus::TestDummy]};
    // The order is relied on: OneOverrideChangesOneField addresses the heights by index, with
    // vip34 at 1 and segwit at 5. Insert new fields after those or adjust the indexes. The vip34
    // hash is no integer and is compared separately by the callers.
    return {p.subsidy_halving_interval,
            p.vip34_height,
            p.vip65_height,
            p.vip66_height,
            p.csv_height,
            p.segwit_height,
            p.min_vip9_warning_height,
            d.bit,
            d.nStartTime,
            d.nTimeout,
            d.min_activation_height,
            d.period,
            d.threshold,
            p.target_spacing,
            p.target_timespan,
            p.asert_half_life,
            p.expiry_blocks};
}

TEST(ApplyDeploymentOverrides, EmptyOptionsChangeNothing)
{
    // The overrides are written into the object passed in, so the test works on its own copy.
    // Testnet suits this because its vip34 hash is not null, so an accidental reset would be
    // noticed.
    Consensus::Params p{CChainParams::MakeTestNet({})->GetConsensus()};
    const auto before{ConsensusFields(p)};
    const uint256 vip34_hash{p.vip34_hash};
    ApplyDeploymentOverrides(p, {});
    EXPECT_EQ(ConsensusFields(p), before);
    EXPECT_EQ(p.vip34_hash, vip34_hash);
}

TEST(ApplyDeploymentOverrides, OneOverrideChangesOneField)
{
    struct
    {
        Consensus::BuriedDeploymentId dep;
        // Index into the vector returned by ConsensusFields, not a deployment number.
        size_t field;
    } const cases[] = {{Consensus::Vip34, 1},
                       {Consensus::Vip65, 2},
                       {Consensus::Vip66, 3},
                       {Consensus::Csv, 4},
                       {Consensus::Segwit, 5}};
    for (const auto& c : cases) {
        // A fresh copy for each case keeps earlier overrides from piling up. The value 12345
        // differs from all five testnet heights, so an override that did nothing would fail.
        Consensus::Params p{CChainParams::MakeTestNet({})->GetConsensus()};
        auto expected{ConsensusFields(p)};
        const uint256 vip34_hash{p.vip34_hash};
        CChainParams::DeploymentOptions opts;
        opts.buried_heights[c.dep] = 12345;
        ApplyDeploymentOverrides(p, opts);
        expected[c.field] = 12345;
        EXPECT_EQ(ConsensusFields(p), expected) << c.field;
        EXPECT_EQ(p.vip34_hash, vip34_hash);
    }
}

TEST(ApplyDeploymentOverrides, VersionBitsKeepBitPeriodAndThreshold)
{
    CChainParams::DeploymentOptions opts;
    // Start time, timeout and minimum activation height, in that order. Bit, period and threshold
    // can't be given here and must keep the main values of 28, 2016 and 1815.
    opts.version_bits_overrides[Consensus::TestDummy] = VersionBitsOverride{100, 200, 300};
    opts.buried_heights[Consensus::Segwit] = 7;
    const auto main{CChainParams::MakeMain(opts)};
    const auto& d{main->GetConsensus().deployments[Consensus::TestDummy]};
    EXPECT_EQ(d.nStartTime, 100);
    EXPECT_EQ(d.nTimeout, 200);
    EXPECT_EQ(d.min_activation_height, 300);
    EXPECT_EQ(d.bit, 28);
    EXPECT_EQ(d.period, 2016U);
    EXPECT_EQ(d.threshold, 1815U);
    EXPECT_EQ(main->GetConsensus().segwit_height, 7);
    // Overrides never change a network's identity.
    EXPECT_EQ(main->GenesisBlock().GetHash(), CChainParams::MakeMain({})->GenesisBlock().GetHash());

    // Regtest and signet carry the deployment options inside their own option structs, so passing
    // them on is checked for each: through the buried segwit height on regtest and the
    // version-bits timeout on signet.
    CChainParams::RegTestOptions reg;
    reg.deployment_options = opts;
    EXPECT_EQ(CChainParams::MakeRegTest(reg)->GetConsensus().segwit_height, 7);
    CChainParams::SigNetOptions sig;
    sig.deployment_options = opts;
    EXPECT_EQ(CChainParams::MakeSigNet(sig)->GetConsensus().deployments[Consensus::TestDummy].nTimeout, 200);
}

TEST(ChainTypeFromMessageStart, UnknownBytes)
{
    EXPECT_FALSE(ChainTypeFromMessageStart({0, 0, 0, 0}));
    EXPECT_EQ(ChainTypeFromMessageStart({0x47, 0xd9, 0x24, 0x34}), ChainType::Main);
    // The main network's bytes in reverse order must not match, which pins the byte order of the
    // lookup.
    EXPECT_FALSE(ChainTypeFromMessageStart({0x34, 0x24, 0xd9, 0x47}));
}

} // namespace

namespace {

TEST(AddressPrefixes, EveryNetworksTextForms)
{
    // The key and address text forms take a network's prefixes as they are.
    struct
    {
        ChainType type;
        char base58_first;
        // Includes the "1" that separates the prefix from the data in bech32, so a longer prefix
        // that merely begins the same way would not pass.
        const char* hrp;
    } const cases[] = {{ChainType::Main, 'R', "qmtx1"},
                       {ChainType::Testnet, 'm', "qz1"},
                       {ChainType::Regtest, 'm', "zqnt1"}};
    // A fixed hash keeps the first base58 character stable: version byte 111, used by testnet and
    // regtest, can give "m" or "n" depending on the hash.
    const PKHash key_hash{uint160{}};
    const WitnessV0KeyHash witness_hash{uint160{}};
    for (const auto& c : cases) {
        const auto params{Build(c.type)};
        const std::string base58{FormatDestination(key_hash, params->Prefixes())};
        ASSERT_FALSE(base58.empty());
        EXPECT_EQ(base58.front(), c.base58_first) << base58;
        EXPECT_EQ(ParseDestination(base58, params->Prefixes()), CTxDestination{key_hash});
        const std::string bech32{FormatDestination(witness_hash, params->Prefixes())};
        EXPECT_TRUE(bech32.starts_with(c.hrp)) << bech32;
        EXPECT_EQ(ParseDestination(bech32, params->Prefixes()), CTxDestination{witness_hash});
        EXPECT_EQ(params->Prefixes().AddressHrp(), params->AddressHrp());
    }
    // One network's address is not another's.
    const std::string main_address{FormatDestination(key_hash, Build(ChainType::Main)->Prefixes())};
    // The text is well-formed base58 with a good checksum, so the refusal has to come from the
    // version byte: main uses 60, while testnet knows 111 and 196.
    EXPECT_FALSE(IsValidDestinationText(main_address, Build(ChainType::Testnet)->Prefixes()));
}

} // namespace
