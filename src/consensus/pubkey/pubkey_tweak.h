// Adding a scalar multiple of the generator to a point: the step shared by
// public child derivation and the taproot output key.
#ifndef ZARNOCK_CONSENSUS_PUBKEY_PUBKEY_TWEAK_H
#define ZARNOCK_CONSENSUS_PUBKEY_PUBKEY_TWEAK_H

#include <secp256k1.h>

/** Replaces point by point + tweak·G for the 32-byte big-endian tweak. False,
 *  leaving point unchanged, when the tweak is not below the group order or
 *  the sum is the point at infinity; a zero tweak leaves the point as it is.
 *  These are exactly the outcomes of the library's tweak-add calls. */
bool AddTweakTimesGenerator(secp256k1_pubkey& point, const unsigned char* tweak32);

#endif // ZARNOCK_CONSENSUS_PUBKEY_PUBKEY_TWEAK_H
