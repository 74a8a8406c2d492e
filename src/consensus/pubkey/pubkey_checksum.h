// The checksum of a public key and a byte string (the wallet database
// stores it with a key record to detect a damaged private key).
#ifndef ZARNOCK_CONSENSUS_PUBKEY_PUBKEY_CHECKSUM_H
#define ZARNOCK_CONSENSUS_PUBKEY_PUBKEY_CHECKSUM_H

#include <consensus/pubkey/pubkey.h>
#include <consensus/arith/uint256.h>

#include <vector>

/** Double SHA-256 of the key's bytes (as many as its header gives: 33, 65
 *  or none for an invalid key) followed by the bytes of `data`. */
uint256 HashKeyAndBytes(const CPubKey& key, const std::vector<unsigned char>& data);

#endif // ZARNOCK_CONSENSUS_PUBKEY_PUBKEY_CHECKSUM_H
