/*
 * Feeds the keys and previous outputs of an RPC caller to the transaction signer and turns the
 * outcome into a JSON result. Previous outputs go into the coin map, and the scripts behind
 * script-hash outputs into the keystore; the signer reads both, so this has to happen before
 * signing. Inputs that fail to sign are collected by index and listed beside the transaction,
 * which is returned even when incomplete. Malformed caller data, by contrast, ends the call with
 * an RPC error.
 */
#include <node/rpc/rawtransaction_util.h>

#include <common/rpc/protocol.h>
#include <common/rpc/request.h>
#include <common/script/quoted_input.h>
#include <common/script/sign.h>
#include <common/script/taproot.h>
#include <common/textforms/core_io.h>
#include <crypto/bytes/hex_base.h>
#include <node/rpc/arg_parsers.h>
#include <util/format/tinyformat.h>

#include <span>
#include <string>

namespace {
[[noreturn]] void Fail(RPCErrorCode code, const std::string& message)
{
    throw BuildRPCErrorObject(code, message);
}

std::string ScriptHexText(const CScript& script)
{
    return BytesToHex(std::span<const uint8_t>{script.data(), script.size()});
}

// The bytes become the script itself; they are not pushed as one data element.
CScript ScriptOfBytes(const std::vector<unsigned char>& bytes)
{
    return CScript{std::span<const unsigned char>{bytes}};
}

/**
 * For a script-hash output described with a keystore: the witnessScript,
 * else the redeemScript, goes into the keystore with its witness program
 * script, and must produce `output_script`.
 */
void AddSpendScripts(const UniValue& prevout, const CScript& output_script, FlatSigningProvider& keystore)
{
    // Both members are optional, hence the nulls allowed, and the lax mode tolerates the other
    // members of the entry, such as "txid".
    CheckObjectFieldTypes(prevout, {{"redeemScript", UniValue::JSTR}, {"witnessScript", UniValue::JSTR}},
                          /*allow_null=*/true, /*strict=*/false);
    const UniValue& rs{prevout.lookup_key("redeemScript")};
    const UniValue& ws{prevout.lookup_key("witnessScript")};
    if (rs.is_null() && ws.is_null()) Fail(RPC_INVALID_PARAMETER, "Missing redeemScript/witnessScript");

    // The witnessScript wins because it is the innermost script: in a nested output the
    // redeemScript is merely the witness program that commits to it.
    const CScript script{ws.is_null() ? ScriptOfBytes(ParseHexParam(rs, "redeemScript"))
                                      : ScriptOfBytes(ParseHexParam(ws, "witnessScript"))};
    const CScript witness_output{ScriptForDestination(WitnessV0ScriptHash{script})};
    // Two entries let the signer walk a nested output: the hash in the output leads to the witness
    // program, and the program leads to the script.
    keystore.scripts.emplace(ScriptIdFromScript(script), script);
    keystore.scripts.emplace(ScriptIdFromScript(witness_output), witness_output);

    // With both given, the redeemScript must be the witness program of the witnessScript.
    // Identical texts skip this, as they name a single script.
    if (!rs.is_null() && !ws.is_null() && rs.get_str() != ws.get_str()) {
        if (ScriptOfBytes(ParseHexParam(rs, "redeemScript")) != witness_output) {
            Fail(RPC_INVALID_PARAMETER, "redeemScript does not correspond to witnessScript");
        }
    }

    // Script S can match in three ways: a script-hash output of S, a script-hash output of S's
    // witness program, or that program itself as the output.
    const bool matches{output_script.IsScriptHashOutput()
                           ? output_script == ScriptForDestination(ScriptHash{script}) ||
                                 output_script == ScriptForDestination(ScriptHash{witness_output})
                           : output_script == witness_output};
    if (!matches) Fail(RPC_INVALID_PARAMETER, "redeemScript/witnessScript does not match scriptPubKey");
}

// The witness and scriptSig are shown as the transaction now holds them, so signatures gathered so
// far appear in the entry. The untranslated text keeps the error the same in every language.
UniValue InputErrorEntry(const CTxIn& input, const bilingual_str& error)
{
    UniValue witness{UniValue::JARR};
    for (const std::vector<unsigned char>& item : input.scriptWitness.stack) {
        witness.append(BytesToHex(std::span<const uint8_t>{item}));
    }
    UniValue entry{UniValue::JOBJ};
    entry.append_pair("txid", input.prevout.hash.HexText());
    entry.append_pair("vout", input.prevout.n);
    entry.append_pair("witness", std::move(witness));
    entry.append_pair("scriptSig", ScriptHexText(input.scriptSig));
    entry.append_pair("sequence", input.nSequence);
    entry.append_pair("error", error.untranslated);
    return entry;
}
} // namespace

// Files the key under its id and, when compressed, also under the taproot output it can spend by
// key path. Adding a key twice changes nothing, since emplace keeps the first entry.
void AddKeyToKeystore(FlatSigningProvider& keystore, const CKey& key)
{
    const CPubKey pubkey{key.DerivePubKey()};
    const CKeyID id{pubkey.ComputeKeyID()};
    keystore.pubkeys.emplace(id, pubkey);
    keystore.keys.emplace(id, key);
    // Only a compressed key's id is among the candidates the signer tries for
    // an x-only key, so only such a key could sign the output.
    if (!pubkey.IsCompressed()) return;
    TaprootBuilder key_path;
    // Skipping the first of the 33 bytes, the parity prefix, leaves the 32-byte x-only key. No
    // leaf was added, so the output has a key path and no script path.
    key_path.Finish(XOnlyPubKey{std::span{pubkey.begin() + 1, XOnlyPubKey::SIZE}});
    // std::move is only a cast here: the builder is moved inside emplace, after OutputKey has read
    // it.
    keystore.taproot_builders.emplace(key_path.OutputKey(), std::move(key_path));
}

// Signs nothing itself; it merges the caller's previous outputs into `coins`. A null `keystore`
// means that redeem and witness scripts are not collected. An error midway leaves the earlier
// entries merged.
void SignTransactionWithKeys(const UniValue& prevtxs, FlatSigningProvider* keystore, CoinMap& coins)
{
    if (prevtxs.is_null()) return;
    for (const UniValue& prevout : prevtxs.as_array().element_values()) {
        if (!prevout.is_object()) {
            Fail(RPC_DESERIALIZATION_ERROR, "expected object with {\"txid'\",\"vout\",\"scriptPubKey\"}");
        }
        CheckObjectFieldTypes(
            prevout, {{"scriptPubKey", UniValue::JSTR}, {"txid", UniValue::JSTR}, {"vout", UniValue::JNUM}},
            /*allow_null=*/false, /*strict=*/false);
        const Txid txid{Txid::FromUint256(ParseHashField(prevout, "txid"))};
        // Read as signed so that -1 is refused; cast directly, it would become index 4294967295.
        const int vout{prevout.lookup_key("vout").read_int<int>()};
        if (vout < 0) Fail(RPC_DESERIALIZATION_ERROR, "vout cannot be negative");
        const COutPoint outpoint{txid, static_cast<uint32_t>(vout)};
        const CScript script{ScriptOfBytes(ParseHexField(prevout, "scriptPubKey"))};

        // A known unspent coin must agree with the caller on the script. Entries added by this
        // loop count too, so repeating an outpoint with another script is refused; an absent or
        // spent coin is simply replaced.
        const auto existing{coins.find(outpoint)};
        if (existing != coins.end() && !existing->second.IsSpent() &&
            existing->second.out.scriptPubKey != script) {
            // The given script is the caller's hex, which may be a private
            // key's 64 digits: its text shows their pushes. The caller has
            // it, so it is named only while it is short.
            Fail(RPC_DESERIALIZATION_ERROR,
                 "Previous output scriptPubKey mismatch:\n" +
                     ScriptToAsmText(existing->second.out.scriptPubKey, false) + "\nvs:\n" +
                     QuoteInput(ScriptToAsmText(script, false), InputQuotes::Bare));
        }
        size_t amount_index{0};
        // An omitted amount is not an error at this point: legacy signature hashes do not commit
        // to the amount, while segwit ones do.
        const CAmount amount{prevout.find_key_index("amount", amount_index)
                                 ? ParseRPCAmount(prevout[amount_index], 8)
                                 : MAX_MONEY};
        // The caller's entry replaces a known coin, amount included. The height and coinbase flag
        // are fixed values, as the caller supplies neither.
        coins.insert_or_assign(outpoint, Coin{CTxOut{amount, script}, /*height=*/1, /*coinbase=*/false});

        if (keystore != nullptr && (script.IsScriptHashOutput() || script.IsWitnessV0ScriptHashOutput())) {
            AddSpendScripts(prevout, script, *keystore);
        }
    }
}

void SignTransactionAndReport(const CMutableTransaction& mtx, bool complete, const CoinMap& coins,
                              const std::map<int, bilingual_str>& input_errors, UniValue& result)
{
    UniValue errors{UniValue::JARR};
    for (const auto& [index, error] : input_errors) {
        // at() throws on an index outside the inputs instead of reading past them.
        const CTxIn& input{mtx.vin.at(static_cast<size_t>(index))};
        // Recognised by its exact text, so rewording the signer's message would turn this failure
        // into an ordinary list entry.
        if (error.untranslated == "Missing amount") {
            const auto coin{coins.find(input.prevout)};
            // An unknown coin yields an empty output, so that the message can still be built.
            const CTxOut spent{coin != coins.end() ? coin->second.out : CTxOut{}};
            Fail(RPC_TYPE_ERROR, tinyformat::FormatToString("Missing amount for %s", spent.ToString()));
        }
        errors.append(InputErrorEntry(input, error));
    }

    result.set_member("hex", TransactionToHex(CTransaction{mtx}));
    result.set_member("complete", complete);
    // Returning here leaves an "errors" member that the result already had untouched.
    if (errors.empty()) return;
    const UniValue& existing{result.lookup_key("errors")};
    // Earlier errors are copied behind the new ones before the member is replaced: one new and two
    // old give three, the new one first.
    if (existing.is_array()) errors.append_all(existing.element_values());
    result.set_member("errors", std::move(errors));
}

void SignRawTransactionWithProvider(CMutableTransaction& mtx, const SigningProvider& keystore, const CoinMap& coins,
                                    const UniValue& hashType, UniValue& result)
{
    // An omitted type falls back to SIGHASH_DEFAULT. It is parsed before signing, so a refused
    // type leaves `mtx` unchanged.
    const int hash_type{ParseSighashParam(hashType).value_or(SIGHASH_DEFAULT)};
    std::map<int, bilingual_str> input_errors;
    const bool complete{SignTransactionInputs(mtx, keystore, coins, hash_type, input_errors)};
    SignTransactionAndReport(mtx, complete, coins, input_errors, result);
}
