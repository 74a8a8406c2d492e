// Adding a scalar multiple of the generator to a point: the step shared by
// public child derivation and the taproot output key; and the point of the
// last key derived on a thread, which the taproot steps after it reuse.
#ifndef ZARNOCK_CONSENSUS_PUBKEY_PUBKEY_TWEAK_H
#define ZARNOCK_CONSENSUS_PUBKEY_PUBKEY_TWEAK_H

#include <secp256k1.h>

/** Replaces point by point + tweak·G for the 32-byte big-endian tweak. False,
 *  leaving point unchanged, when the tweak is not below the group order or
 *  the sum is the point at infinity; a zero tweak leaves the point as it is.
 *  These are exactly the outcomes of the library's tweak-add calls. The
 *  time taken depends on the tweak: for public tweaks only (public child
 *  derivation, taproot tweaks), never for a secret key. */
bool AddTweakTimesGenerator(secp256k1_pubkey& point, const unsigned char* tweak32);

/** Keeps, for this thread, the point of the compressed key just serialized
 *  from it, replacing the one kept before. */
void RememberDerivedPoint(const unsigned char* compressed33, const secp256k1_pubkey& point);

/** When x32 is the x coordinate of the point this thread kept last, sets out
 *  to the point of that x with even y (the point an x-only key stands for)
 *  and gives true, with no square root taken; false otherwise. */
bool RecallEvenPoint(const unsigned char* x32, secp256k1_pubkey& out);

#endif // ZARNOCK_CONSENSUS_PUBKEY_PUBKEY_TWEAK_H
