// Signature operations of an input's witness program, which depend on the
// verification flags (the legacy and P2SH counts are members of CScript).
#ifndef ZARNOCK_CONSENSUS_SCRIPT_SCRIPT_SIGOPS_H
#define ZARNOCK_CONSENSUS_SCRIPT_SCRIPT_SIGOPS_H

#include <consensus/script/interpreter.h>
#include <consensus/script/script.h>

/** The witness signature operations of one input: 0 unless
 *  SCRIPT_VERIFY_WITNESS is set, which requires SCRIPT_VERIFY_P2SH
 *  (assertion). For a witness-program scriptPubKey, WitnessProgramSigOps of
 *  it; for a P2SH scriptPubKey with a pushes-only scriptSig whose last push is
 *  a witness program, WitnessProgramSigOps of that; otherwise 0. */
unsigned int CountInputWitnessSigOps(const CScript& script_sig, const CScript& script_pubkey,
                                     const CScriptWitness& witness, script_verify_flags flags);

#endif // ZARNOCK_CONSENSUS_SCRIPT_SCRIPT_SIGOPS_H
