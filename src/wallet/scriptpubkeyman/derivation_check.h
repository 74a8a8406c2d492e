// A check that a caller of the key top-ups can have run while they derive:
// a command that derives a range of a million positions can so be ended
// part way (by a shutdown), while the top-ups of a wallet's loading, of its
// block notifications and of every other caller run no check at all.
#ifndef ZARNOCK_WALLET_SCRIPTPUBKEYMAN_DERIVATION_CHECK_H
#define ZARNOCK_WALLET_SCRIPTPUBKEYMAN_DERIVATION_CHECK_H

#include <util/threads/paced_check.h>

#include <cstdint>

namespace wallet {

//! Positions between two runs of the check: a run costs far less than one
//! position's derivation, and a thousand positions take well under a second.
inline constexpr uint32_t DERIVATION_CHECK_INTERVAL{256};

struct DerivationCheckTag;

/**
 * While an object lives, the positions that the key top-ups derive on its
 * thread (those expanded ahead on the thread included) add to a count that
 * runs its check once every DERIVATION_CHECK_INTERVAL positions; the thread
 * also runs it while it waits for the threads that expand positions ahead.
 * Whatever the check throws leaves the top-up with it, the manager's memory
 * part way changed: the caller puts the wallet back (a grouped write's
 * abort). Objects nest: the innermost one counts. An empty check turns the
 * checks off for its lifetime.
 */
using DerivationCheck = util::PacedCheck<DerivationCheckTag, DERIVATION_CHECK_INTERVAL>;

/** Counts one derived position for the thread's DerivationCheck, running
 *  its check when the count reaches the interval. */
inline void CountDerivedPosition() { DerivationCheck::Count(); }

//! Whether the thread has a check to run.
inline bool HasDerivationCheck() { return DerivationCheck::Active(); }

//! Runs the thread's check now (nothing without one).
inline void RunDerivationCheck() { DerivationCheck::RunNow(); }

} // namespace wallet

#endif // ZARNOCK_WALLET_SCRIPTPUBKEYMAN_DERIVATION_CHECK_H
