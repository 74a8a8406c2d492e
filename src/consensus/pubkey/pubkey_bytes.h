// The bytes of a public key as a vector, for callers that keep or compare
// keys as plain byte strings.
#ifndef ZARNOCK_CONSENSUS_PUBKEY_PUBKEY_BYTES_H
#define ZARNOCK_CONSENSUS_PUBKEY_PUBKEY_BYTES_H

#include <consensus/pubkey/pubkey.h>

#include <vector>

/** The key's bytes at the length its header gives: 33 for headers 2 and 3,
 *  65 for 4, 6 and 7, none for any other header (an invalid key). */
inline std::vector<unsigned char> PubKeyBytes(const CPubKey& key)
{
    return std::vector<unsigned char>(key.begin(), key.end());
}

#endif // ZARNOCK_CONSENSUS_PUBKEY_PUBKEY_BYTES_H
