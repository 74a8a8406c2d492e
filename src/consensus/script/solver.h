// Output script classification: which kind of output a script is and the
// data inside it (keys, hashes, witness programs), the builders of the
// classic pay-to-key and multisig scripts, and the matcher of tapscript
// k-of-n (multi_a) scripts.
#ifndef ZARNOCK_CONSENSUS_SCRIPT_SOLVER_H
#define ZARNOCK_CONSENSUS_SCRIPT_SOLVER_H

#include <consensus/pubkey/pubkey.h>
#include <consensus/script/script.h>

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

/** The kinds of output scripts. The values are fixed. */
enum class OutputScriptType {
    NONSTANDARD = 0,
    ANCHOR = 1,
    PUBKEY = 2,
    PUBKEYHASH = 3,
    SCRIPTHASH = 4,
    MULTISIG = 5,
    NULLDATA = 6,
    WITNESS_V0_SCRIPTHASH = 7,
    WITNESS_V0_KEYHASH = 8,
    WITNESS_V1_TAPROOT = 9,
    WITNESS_UNKNOWN = 10,
};

/** "nonstandard", "anchor", "pubkey", ...; a value outside the enumeration
 *  ends the process. */
std::string OutputScriptTypeName(OutputScriptType type);

/** The kind of script; solutions is cleared and then holds the data of that
 *  kind: the key (PUBKEY), the 20-byte hash (PUBKEYHASH, SCRIPTHASH), the
 *  program (witness kinds; WITNESS_UNKNOWN first holds one byte with the
 *  version), or [required], keys..., [key count] (MULTISIG). Never fails:
 *  whatever matches no kind is NONSTANDARD. */
OutputScriptType ClassifyScript(const CScript& script, std::vector<std::vector<unsigned char>>& solutions);

/** <key> OP_CHECKSIG. An invalid key pushes no bytes (the push is 00). */
CScript ScriptForRawPubKey(const CPubKey& key);

/** <required> <key>... <key count> OP_CHECKMULTISIG; the counts are not
 *  checked here. */
CScript ScriptForMultisig(int required, const std::vector<CPubKey>& keys);

/** The number an operation stands for, when it lies in [minimum, maximum]:
 *  OP_1..OP_16, or a minimal push (0x01..0x4e) of a minimal script number
 *  of at most 4 bytes. OP_0, OP_1NEGATE and anything else give nothing. */
std::optional<int> ReadCountOperand(Opcode opcode, std::span<const unsigned char> data, int minimum, int maximum);

/** Matches <key1> OP_CHECKSIG <key2> OP_CHECKSIGADD ... <keyn>
 *  OP_CHECKSIGADD <k> OP_NUMEQUAL with 1..999 32-byte keys and 1 <= k <=
 *  n. The keys are views into script, valid while it lives unchanged. */
std::optional<std::pair<int, std::vector<std::span<const unsigned char>>>> ParseMultiAScript(const CScript& script);

#endif // ZARNOCK_CONSENSUS_SCRIPT_SOLVER_H
