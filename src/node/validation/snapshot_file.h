// The UTXO snapshot file: a header naming the network, the base block, the
// number of coins and the recycle pool balance at that block, then the coins
// in groups, one group for each transaction that still has unspent outputs
// (its id, the number of its coins, then each coin's output index and coin
// record). Integers of the header are little-endian; the file ends right
// after the last coin record.
#ifndef ZARNOCK_NODE_VALIDATION_SNAPSHOT_FILE_H
#define ZARNOCK_NODE_VALIDATION_SNAPSHOT_FILE_H

#include <common/chainparams/messagestartchars.h>
#include <consensus/amount/amount.h>
#include <consensus/arith/uint256.h>
#include <consensus/chain/coins.h>
#include <consensus/primitives/transaction.h>

#include <array>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class AutoFile;
class CCoinsViewCursor;

namespace node {

inline constexpr std::array<uint8_t, 5> SNAPSHOT_MAGIC_BYTES{'u', 't', 'x', 'o', 0xff};
//! The layout with the recycle pool balance field.
inline constexpr uint16_t SNAPSHOT_VERSION{3};

/** The header of a snapshot file. */
class SnapshotMetadata
{
public:
    //! The header this node accepts: its own network's, any content.
    explicit SnapshotMetadata(const MessageStartChars& network_magic) : m_network_magic{network_magic} {}
    SnapshotMetadata(const MessageStartChars& network_magic, const uint256& base_blockhash,
                     uint64_t coins_count, CAmount recycle_pool)
        : m_network_magic{network_magic}, m_base_blockhash{base_blockhash}, m_coins_count{coins_count},
          m_recycle_pool{recycle_pool}
    {}

    MessageStartChars m_network_magic;
    uint256 m_base_blockhash;
    uint64_t m_coins_count{0};
    CAmount m_recycle_pool{0};
    std::set<uint16_t> m_supported_versions{SNAPSHOT_VERSION};

    /** Writes the header of the newest version. */
    void Write(AutoFile& file) const;
    /** Reads and checks a header: magic, a supported version, this node's
     *  network, then base hash, coin count and a pool balance of at most the
     *  money supply. Every failure throws std::ios_base::failure with the
     *  reason; a short read fails with the file's own text. */
    void Read(AutoFile& file);
};

/** The coins of one transaction as a snapshot group holds them. */
using SnapshotCoinGroup = std::vector<std::pair<uint32_t, Coin>>;

/** Writes one group and adds its size to `written`. */
void WriteCoinGroup(AutoFile& file, const Txid& txid, const SnapshotCoinGroup& coins, uint64_t& written);

/** Writes the groups of every coin the cursor yields (a cursor yields the
 *  coins of one transaction one after another) and returns how many coins
 *  were written. The interruption point runs before each coin and may
 *  throw to stop. Throws std::runtime_error when the cursor cannot read an
 *  entry. */
uint64_t WriteSnapshotCoins(AutoFile& file, CCoinsViewCursor& cursor,
                            const std::function<void()>& interruption_point = {});

} // namespace node

#endif // ZARNOCK_NODE_VALIDATION_SNAPSHOT_FILE_H
