/*
 * Turns the snapshot header and the coins of a cursor into the bytes of a snapshot file, and reads
 * the header back with its checks. Read takes the fields in the order Write puts them, so the two
 * must change together, along with SNAPSHOT_VERSION. WriteSnapshotCoins gathers neighbouring coins
 * of one transaction and hands each finished group to WriteCoinGroup, which also keeps the running
 * count.
 */
#include <node/validation/snapshot_file.h>

#include <common/chainparams/chainparams.h>
#include <consensus/serialize/serialize.h>
#include <consensus/serialize/streams.h>
#include <node/coins/coinsview.h>
#include <util/format/tinyformat.h>
#include <util/names/chaintype.h>

#include <ios>
#include <optional>
#include <stdexcept>
#include <string>

namespace node {

void SnapshotMetadata::Write(AutoFile& file) const
{
    file << SNAPSHOT_MAGIC_BYTES << SNAPSHOT_VERSION << m_network_magic << m_base_blockhash << m_coins_count
         << static_cast<uint64_t>(m_recycle_pool);
}

void SnapshotMetadata::Read(AutoFile& file)
{
    std::array<uint8_t, SNAPSHOT_MAGIC_BYTES.size()> magic{};
    file >> magic;
    if (magic != SNAPSHOT_MAGIC_BYTES) {
        throw std::ios_base::failure("Invalid UTXO set snapshot magic bytes. Please check if this is indeed "
                                     "a snapshot file or if you are "
                                     "using an outdated snapshot format.");
    }
    uint16_t version{0};
    file >> version;
    if (!m_supported_versions.contains(version)) {
        throw std::ios_base::failure(tinyformat::FormatToString(
            "Version of snapshot %s does not match any of the supported versions.", version));
    }
    MessageStartChars network{};
    file >> network;
    // The network read stays in a local, so m_network_magic keeps the node's own value. The
    // message names both networks when both are known, and falls back to a general text otherwise.
    if (network != m_network_magic) {
        const std::optional<ChainType> theirs{ChainTypeFromMessageStart(network)};
        const std::optional<ChainType> ours{ChainTypeFromMessageStart(m_network_magic)};
        if (theirs && ours) {
            throw std::ios_base::failure(tinyformat::FormatToString(
                "The network of the snapshot (%s) does not match the network of this "
                "node (%s).",
                ChainTypeName(*theirs), ChainTypeName(*ours)));
        }
        throw std::ios_base::failure("This snapshot has been created for an unrecognized network. This could "
                                     "be a custom signet, a new "
                                     "testnet or possibly caused by data corruption.");
    }
    // These members are filled before the pool balance is checked, so after a throw the object may
    // hold part of a rejected header.
    file >> m_base_blockhash >> m_coins_count;
    uint64_t pool{0};
    file >> pool;
    // The comparison is made unsigned, before the cast: a stored 2^64-1 is refused here, where as
    // a CAmount it would be -1 and pass an upper limit.
    if (pool > static_cast<uint64_t>(MAX_MONEY)) throw std::ios_base::failure("Invalid recycle pool balance");
    m_recycle_pool = static_cast<CAmount>(pool);
}

void WriteCoinGroup(AutoFile& file, const Txid& txid, const SnapshotCoinGroup& coins, uint64_t& written)
{
    file << txid;
    PutCompactSize(file, coins.size());
    for (const auto& [n, coin] : coins) {
        PutCompactSize(file, n);
        file << coin;
    }
    written += coins.size();
}

uint64_t WriteSnapshotCoins(AutoFile& file, CCoinsViewCursor& cursor,
                            const std::function<void()>& interruption_point)
{
    uint64_t written{0};
    SnapshotCoinGroup group;
    Txid group_txid;
    for (; cursor.Valid(); cursor.Next()) {
        if (interruption_point) interruption_point();
        COutPoint key;
        Coin coin;
        if (!cursor.GetKey(key) || !cursor.GetValue(coin)) {
            throw std::runtime_error("Unable to read UTXO set");
        }
        // A change of transaction id closes the group. Coins A:0, A:2, B:1 give a group of two for
        // A when B:1 arrives, then a group of one for B after the loop, and 3 is returned. The
        // empty test comes first because group_txid means nothing before the first coin.
        if (!group.empty() && key.hash != group_txid) {
            WriteCoinGroup(file, group_txid, group, written);
            group.clear();
        }
        group_txid = key.hash;
        group.emplace_back(key.n, std::move(coin));
    }
    // No later id closes the last group, so it is written here; an empty cursor writes nothing.
    if (!group.empty()) WriteCoinGroup(file, group_txid, group, written);
    return written;
}

} // namespace node
