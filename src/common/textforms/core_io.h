// Text, hex and JSON forms of scripts, amounts, transactions and blocks, as
// RPC, REST and error messages show them, and the readers of the hex forms.
//
// Script text: the assembly text (opcode names and pushed data, optionally
// with the signature-hash type of a signature shown by name) and the
// parsable text with its parser. Signature-hash names in both directions.
//
// JSON: every key, its order and its value type are fixed, since clients
// read the replies key for key. Amounts are numbers with exactly 8 decimals,
// formed from integers.
#ifndef ZARNOCK_COMMON_TEXTFORMS_CORE_IO_H
#define ZARNOCK_COMMON_TEXTFORMS_CORE_IO_H

#include <consensus/amount/amount.h>
#include <util/base/result.h>

#include <functional>
#include <string>

class CBlock;
class CBlockHeader;
class CScript;
class CTransaction;
struct CMutableTransaction;
class CTxOut;
class CTxUndo;
class SigningProvider;
class UniValue;
class uint256;

/** How much of a transaction TxToUniv shows. IDS_ONLY is for callers that
 *  list transaction ids instead; TxToUniv refuses it. */
enum class TxVerbosity {
    IDS_ONLY = 0,
    SHOW_DETAILS = 1,          //!< every field, and the fee when undo data is given
    SHOW_DETAILS_PREVOUTS = 2, //!< also the spent output of every input
    SHOW_PREVOUTS = SHOW_DETAILS_PREVOUTS,
};

// --- script text -----------------------------------------------------------

/** Opcode names, small pushes as decimal numbers, longer pushes as hex.
 *  With attempt_sighash_decode, a push that is a strictly encoded signature
 *  with a named hash type is shown as its hex without the last byte followed
 *  by "[NAME]" (never in a provably unspendable script). An unreadable push
 *  ends the text with "[error]". Never fails. */
std::string ScriptToAsmText(const CScript& script, bool attempt_sighash_decode);

/** The words ParseScriptText reads back into the same script: numbers for
 *  OP_0, OP_1NEGATE and OP_1..OP_16, names without "OP_" for 0x61..0xb9,
 *  and "0x" hex for the rest (a push as its prefix and its data). An
 *  unreadable rest is shown as one hex word. Never fails. */
std::string ScriptToParsableText(const CScript& script);

/** Builds a script from words separated by blanks, tabs and newlines:
 *  decimal numbers (as the shortest number push), "0x" raw bytes, quoted
 *  data pushes and opcode names with or without "OP_". Throws
 *  std::runtime_error "script parse error: ..." on a number out of range or
 *  an unknown word. */
CScript ParseScriptText(const std::string& text);

/** "ALL", "NONE", "SINGLE", each optionally with "|ANYONECANPAY"; empty text
 *  for any other value. */
std::string SighashToName(int value);

/** The value of a name of SighashToName or of "DEFAULT" (0), compared
 *  exactly; for any other text (decimal values too) the error "'<text>' is
 *  not a valid sighash parameter.", the text through QuoteWord. */
util::Result<int> SighashFromName(const std::string& name);

// --- JSON and hex ------------------------------------------------------------

/** A JSON number "[-]units.8digits". */
UniValue AmountToUniValue(CAmount amount);

/** Fills out with "asm", then "desc" (include_address), "hex" (include_hex),
 *  "address" (include_address, when the script has one and is not a bare
 *  key), and "type". provider may be null. */
void ScriptToUniv(const CScript& script, UniValue& out, bool include_hex, bool include_address,
                  const SigningProvider* provider = nullptr);

/** Fills entry with the JSON form of tx (see the key list in the source).
 *  txundo, when given, holds one coin per input in input order and adds the
 *  fee (and, with SHOW_DETAILS_PREVOUTS, each input's "prevout"). A null
 *  block_hash leaves out "blockhash". "ischange" is written, as true, only
 *  when is_change is set and says so. Throws NonFatalCheckError for a
 *  verbosity below SHOW_DETAILS (nothing written) and for a fee outside the
 *  money range. */
void TxToUniv(const CTransaction& tx, const uint256& block_hash, UniValue& entry, bool include_hex,
              const CTxUndo* txundo, TxVerbosity verbosity, const std::function<bool(const CTxOut&)>& is_change);

/** The wire form with witness data, as lower-case hex. */
std::string TransactionToHex(const CTransaction& tx);

/** Coinbase input scripts aside, every script reads, has only known opcodes,
 *  pushes at most 520 bytes at a time and is at most 10000 bytes long. */
bool HasSaneScripts(const CMutableTransaction& tx);

/** Reads a transaction from hex that it uses up exactly. With both forms
 *  allowed and both readings possible, the witness reading wins unless only
 *  the legacy reading has sane scripts. tx is changed only on success. */
bool TransactionFromHex(CMutableTransaction& tx, const std::string& hex, bool try_no_witness, bool try_witness);

/** Reads a block (witness form allowed) from hex; bytes after it are
 *  ignored. On false the block may hold a partly read value. */
bool BlockFromHex(CBlock& block, const std::string& hex);

/** Reads an 80-byte header from hex; bytes after it are ignored. On false
 *  the header may hold a partly read value. */
bool BlockHeaderFromHex(CBlockHeader& header, const std::string& hex);

#endif // ZARNOCK_COMMON_TEXTFORMS_CORE_IO_H
