// The bound on the positions a stored descriptor may have a wallet load
// derive: a record that asks for more than any wallet's own writes reach is
// refused before anything is expanded.
#ifndef ZARNOCK_WALLET_WALLET_LOADABLE_RANGE_H
#define ZARNOCK_WALLET_WALLET_LOADABLE_RANGE_H

#include <node/rpc/arg_parsers.h>
#include <node/rpc/call_positions.h>
#include <wallet/scriptpubkeyman/walletdescriptor.h>

#include <algorithm>
#include <cstdint>

namespace wallet {

/*
 * A load derives every position of a ranged descriptor from its range start
 * up to its end (the stored window, from the key cache), and a top-up then
 * carries active ones on to the next index plus the key pool target; each
 * position is held in memory for the wallet's lifetime (about half a
 * kilobyte), and the expansion holds the whole run at once. Nothing but the
 * node's own writes is meant to set those fields, and they reach:
 *
 * - ahead of the next index, the window of one top-up (the -keypool target),
 *   of one keypoolrefill (at most MAX_CALL_POSITIONS positions) or of one
 *   importdescriptors range (at most MAX_RANGE_POSITIONS; a re-import must
 *   cover the range it replaces within the same bound);
 * - below the next index, the addresses handed out (one position each) or
 *   paid to inside the window. Nothing in the code bounds these: they are
 *   what a user's use reaches, a few million for the busiest wallets.
 *   MAX_USED_POSITIONS allows several times that: ten million positions
 *   load in two to three minutes and about five gigabytes, three million in
 *   half a minute and one and a half.
 *
 * A record whose span (start to the larger of end and next index) exceeds
 * the sum would have the load derive positions no wallet ever stored: fifty
 * million take some twenty-five gigabytes, the two billion of a signed
 * 32-bit index exhaust any memory. Such a record is damaged or edited, and
 * the wallet is refused instead. The next index counts too: every record
 * the node writes keeps it at or below the end, and the top-up of an active
 * descriptor derives up to it.
 */

//! The positions below the next index a loaded descriptor may hold.
inline constexpr int64_t MAX_USED_POSITIONS{10'000'000};

//! The widest window ahead of the next index one refill or import writes.
inline constexpr int64_t MAX_WRITTEN_WINDOW{
    std::max(static_cast<int64_t>(MAX_CALL_POSITIONS), MAX_RANGE_POSITIONS)};

/** The most positions a stored ranged descriptor may span for a wallet
 *  whose key pool target is `keypool_target`: MAX_USED_POSITIONS plus the
 *  wider of MAX_WRITTEN_WINDOW and the target (the target is counted up to
 *  the largest derivable index, so the sum cannot overflow). */
int64_t MaxLoadablePositions(int64_t keypool_target);

/** The positions a load derives from the record before its top-up: from
 *  its range start up to the larger of its end and its next index (none
 *  when that lies below the start); 1 for an unranged descriptor, whatever
 *  its stored range. Computed in 64 bits, so any stored values give the
 *  true count. */
int64_t PositionsToLoad(const WalletDescriptor& desc);

//! Whether PositionsToLoad(desc) is within MaxLoadablePositions(keypool_target).
bool IsLoadableRange(const WalletDescriptor& desc, int64_t keypool_target);

} // namespace wallet

#endif // ZARNOCK_WALLET_WALLET_LOADABLE_RANGE_H
