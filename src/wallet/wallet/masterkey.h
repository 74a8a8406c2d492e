// The wallet's master key under a passphrase: encrypting it with a
// derivation count timed to the machine, and decrypting it again.
#ifndef ZARNOCK_WALLET_WALLET_MASTERKEY_H
#define ZARNOCK_WALLET_WALLET_MASTERKEY_H

#include <crypto/memory/secure.h>
#include <wallet/crypter/crypter.h>

#include <chrono>
#include <functional>

namespace wallet {

//! The size of a plain master key.
static constexpr size_t MASTER_KEY_SIZE = 32;

/** Reads a clock for timing the derivation; the node clock by default. */
using DerivationClock = std::function<std::chrono::nanoseconds()>;
std::chrono::nanoseconds NodeClockNow();

/**
 * Encrypts `master_key` under `passphrase` into `record`, first choosing the
 * iteration count so that one derivation takes about 100 ms (at least
 * 25000), starting from the record's count. The record keeps its salt and
 * method and is changed only on success.
 */
bool EncryptMasterKey(const SecureString& passphrase, const CKeyingMaterial& master_key, CMasterKey& record,
                      const DerivationClock& clock = NodeClockNow);

/** Decrypts the record's master key with `passphrase`; true only for a key
 *  of exactly MASTER_KEY_SIZE bytes (a wrong passphrase can pass the
 *  padding check and yield another length). */
bool DecryptMasterKey(const SecureString& passphrase, const CMasterKey& record, CKeyingMaterial& master_key);

} // namespace wallet

#endif // ZARNOCK_WALLET_WALLET_MASTERKEY_H
