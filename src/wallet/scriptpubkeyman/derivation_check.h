// A check that a caller of the key top-ups can have run while they derive:
// a command that derives a range of a million positions can so be ended
// part way (by a shutdown), while the top-ups of a wallet's loading, of its
// block notifications and of every other caller run no check at all.
#ifndef ZARNOCK_WALLET_SCRIPTPUBKEYMAN_DERIVATION_CHECK_H
#define ZARNOCK_WALLET_SCRIPTPUBKEYMAN_DERIVATION_CHECK_H

#include <cstdint>
#include <functional>

namespace wallet {

/**
 * While an object lives, the positions that the key top-ups derive on its
 * thread (those expanded ahead on the thread included) add to a count that
 * runs `check` once every DERIVATION_CHECK_INTERVAL positions; the thread
 * also runs it while it waits for the threads that expand positions ahead.
 * Whatever `check` throws leaves the top-up with it, the manager's memory
 * part way changed: the caller puts the wallet back (a grouped write's
 * abort). Objects nest: the innermost one counts. An empty `check` turns
 * the checks off for its lifetime.
 */
class DerivationCheck
{
public:
    explicit DerivationCheck(std::function<void()> check);
    ~DerivationCheck();
    DerivationCheck(const DerivationCheck&) = delete;
    DerivationCheck& operator=(const DerivationCheck&) = delete;

private:
    std::function<void()> m_check;
    const std::function<void()>* m_previous;
    uint32_t m_previous_count;
};

//! Positions between two runs of the check: a run costs far less than one
//! position's derivation, and a thousand positions take well under a second.
inline constexpr uint32_t DERIVATION_CHECK_INTERVAL{256};

/** Counts one derived position for the thread's DerivationCheck, running
 *  its check when the count reaches the interval. */
void CountDerivedPosition();

//! Whether the thread has a check to run.
bool HasDerivationCheck();

//! Runs the thread's check now (nothing without one).
void RunDerivationCheck();

} // namespace wallet

#endif // ZARNOCK_WALLET_SCRIPTPUBKEYMAN_DERIVATION_CHECK_H
