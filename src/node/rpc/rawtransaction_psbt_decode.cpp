// decodepsbt: every field a PSBT holds, as JSON, and its fee when the PSBT
// alone tells it. Reads no node state and takes no lock.
//
// Every object here is built fresh, and the names of the objects that take
// one member per record (unknown records, preimages, partial signatures)
// come from the keys of a map, so they are unique: members are appended
// without the search for an existing name, which made a PSBT of many
// records cost time quadratic in their number. A PSBT may hold millions of
// records: each one shown is counted, and every so many records the
// interruption point ends the command with -9 once a shutdown begins.
#include <node/rpc/rawtransaction.h>

#include <common/keys/base58.h>
#include <common/keys/key_ext.h>
#include <common/rpc/protocol.h>
#include <common/script/psbt_map.h>
#include <common/script/psbt_transaction.h>
#include <common/textforms/core_io.h>
#include <common/textforms/tx_json_interruptible.h>
#include <consensus/amount/amount.h>
#include <crypto/bytes/hex_base.h>
#include <node/rpc/examples.h>
#include <node/rpc/psbt_args.h>
#include <node/rpc/server.h>
#include <util/base/check.h>
#include <util/strings/keypath.h>

#include <algorithm>
#include <source_location>
#include <span>
#include <string>
#include <vector>

namespace {

// Accepts any type with data() and size() over bytes: vectors, hashes and x-only keys alike. Bytes
// are written as stored, so hashes shown through it are not put into the form that HexText gives
// previous_txid.
template<typename Bytes> std::string Hex(const Bytes& bytes)
{
    return BytesToHex(std::span<const uint8_t>{bytes.data(), bytes.size()});
}

// begin() to end() covers only the key's own bytes, 33 for a compressed key and 65 for an
// uncompressed one, not the whole buffer that holds it.
std::string PubKeyHex(const CPubKey& key)
{
    return BytesToHex(std::span<const uint8_t>{key.begin(), key.end()});
}

// The raw script without a length prefix, so the text can be handed on as a script argument.
std::string ScriptHex(const CScript& script)
{
    return BytesToHex(std::span<const uint8_t>{script.data(), script.size()});
}

// Stands in for a null test on x-only internal keys, where zeros in all bytes mean that the field
// is unset. An empty span also counts as all zero.
bool AllZero(std::span<const unsigned char> bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == 0; });
}

// Four bytes in stored order, giving eight hex digits; it is not treated as an integer, so machine
// byte order plays no part.
std::string FingerprintHex(const KeyOrigin& origin)
{
    return BytesToHex(std::span<const uint8_t>{origin.fingerprint});
}

// Writes the path from the root and marks hardened steps without an apostrophe, which spares
// callers the quoting in a shell.
std::string PathText(const KeyOrigin& origin)
{
    return FormatKeyPathWithRoot(origin.path, /*apostrophe=*/false);
}

// For scripts that stand in an output and so may have an address: the spent output and the outputs
// of a version 2 PSBT.
UniValue ScriptWithAddress(const CScript& script)
{
    UniValue out{UniValue::JOBJ};
    ScriptToUniv(script, out, /*include_hex=*/true, /*include_address=*/true);
    return out;
}

// For redeem and witness scripts. These are revealed when spending and are not output scripts
// themselves, so an address derived from them directly would mislead.
UniValue ScriptWithoutAddress(const CScript& script)
{
    UniValue out{UniValue::JOBJ};
    ScriptToUniv(script, out, /*include_hex=*/true, /*include_address=*/false);
    return out;
}

// Shows the transaction outside any block, hence the zero block hash. The callback counts records
// during the conversion too, so that a large previous transaction can also be cut short by a
// shutdown.
UniValue TransactionObject(const CTransaction& tx)
{
    UniValue out{UniValue::JOBJ};
    TxToUnivInterruptible(tx, uint256{}, out, /*include_hex=*/false, nullptr, TxVerbosity::SHOW_DETAILS, nullptr,
                          [] { CountPSBTRecord(); });
    return out;
}

// An array of objects, since a proprietary record is told apart by identifier, subtype and key
// together and no single one of them could serve as a member name.
UniValue ProprietaryToUniValue(const std::set<PSBTProprietary>& entries)
{
    UniValue list{UniValue::JARR};
    for (const PSBTProprietary& entry : entries) {
        CountPSBTRecord();
        UniValue item{UniValue::JOBJ};
        item.append_pair("identifier", Hex(entry.identifier));
        item.append_pair("subtype", entry.subtype);
        item.append_pair("key", Hex(entry.key));
        item.append_pair("value", Hex(entry.value));
        list.append(std::move(item));
    }
    return list;
}

// The hex of the record's key becomes the member name: key bytes 0f a0 give "0fa0". Different keys
// give different hex, which is what lets append_pair skip the search for duplicates.
UniValue UnknownToUniValue(const std::map<std::vector<unsigned char>, std::vector<unsigned char>>& pairs)
{
    UniValue object{UniValue::JOBJ};
    // Room for all pairs is set aside at once, so the object need not regrow while a large map is
    // copied.
    object.reserve_values(pairs.size());
    for (const auto& [key, value] : pairs) {
        CountPSBTRecord();
        object.append_pair(Hex(key), Hex(value));
    }
    return object;
}

// Follows the order of the map, that is by public key, so the output does not depend on the order
// of the records in the PSBT.
UniValue KeyPathsToUniValue(const std::map<CPubKey, KeyOrigin>& keypaths)
{
    UniValue list{UniValue::JARR};
    for (const auto& [pubkey, origin] : keypaths) {
        CountPSBTRecord();
        UniValue item{UniValue::JOBJ};
        item.append_pair("pubkey", PubKeyHex(pubkey));
        item.append_pair("master_fingerprint", FingerprintHex(origin));
        item.append_pair("path", PathText(origin));
        list.append(std::move(item));
    }
    return list;
}

UniValue
TaprootKeyPathsToUniValue(const std::map<XOnlyPubKey, std::pair<std::set<uint256>, KeyOrigin>>& keypaths)
{
    UniValue list{UniValue::JARR};
    for (const auto& [xonly, leaves_origin] : keypaths) {
        CountPSBTRecord();
        // Each key carries two things: the leaves whose scripts use it, and the origin from which
        // it was derived.
        const auto& [leaf_hashes, origin] = leaves_origin;
        UniValue item{UniValue::JOBJ};
        item.append_pair("pubkey", Hex(xonly));
        item.append_pair("master_fingerprint", FingerprintHex(origin));
        item.append_pair("path", PathText(origin));
        // Added even when the set is empty, so "leaf_hashes" is present for each key, as an empty
        // array if no leaf is named.
        UniValue hashes{UniValue::JARR};
        for (const uint256& leaf_hash : leaf_hashes)
            hashes.append(Hex(leaf_hash));
        item.append_pair("leaf_hashes", std::move(hashes));
        list.append(std::move(item));
    }
    return list;
}

UniValue MuSig2ParticipantsToUniValue(const std::map<CPubKey, std::vector<CPubKey>>& participants)
{
    UniValue list{UniValue::JARR};
    for (const auto& [aggregate, keys] : participants) {
        CountPSBTRecord();
        UniValue item{UniValue::JOBJ};
        item.append_pair("aggregate_pubkey", PubKeyHex(aggregate));
        UniValue keys_list{UniValue::JARR};
        // The order of the participants is kept as recorded, since MuSig2 key aggregation depends
        // on it: the same keys in another order can give another aggregate key.
        for (const CPubKey& key : keys)
            keys_list.append(PubKeyHex(key));
        item.append_pair("participant_pubkeys", std::move(keys_list));
        list.append(std::move(item));
    }
    return list;
}

/** One object per participant of every (aggregate key, leaf hash) entry;
 *  an all-zero leaf hash (the internal key) shows no "leaf_hash". */
template<typename Value, typename ToHex>
UniValue MuSig2ItemsToUniValue(const std::map<std::pair<CPubKey, uint256>, std::map<CPubKey, Value>>& items,
                               const std::string& item_key, ToHex to_hex)
{
    UniValue list{UniValue::JARR};
    // Flattens two levels into one list: an entry with three participants and another with two
    // give five objects, each repeating its aggregate key so that it can be read alone.
    for (const auto& [agg_leaf, per_participant] : items) {
        const auto& [aggregate, leaf_hash] = agg_leaf;
        for (const auto& [participant, value] : per_participant) {
            CountPSBTRecord();
            UniValue item{UniValue::JOBJ};
            item.append_pair("participant_pubkey", PubKeyHex(participant));
            item.append_pair("aggregate_pubkey", PubKeyHex(aggregate));
            if (!leaf_hash.IsNull()) item.append_pair("leaf_hash", Hex(leaf_hash));
            // The only part that differs between nonces and partial signatures: the caller passes
            // the member name, and a converter for the value type.
            item.append_pair(item_key, to_hex(value));
            list.append(std::move(item));
        }
    }
    return list;
}

// One template serves the four preimage maps, whose hash types differ in length (20 or 32 bytes).
// The hash becomes the member name and the preimage its value.
template<typename Hash>
UniValue PreimagesToUniValue(const std::map<Hash, std::vector<unsigned char>>& preimages)
{
    UniValue object{UniValue::JOBJ};
    object.reserve_values(preimages.size());
    for (const auto& [hash, preimage] : preimages) {
        CountPSBTRecord();
        object.append_pair(Hex(hash), Hex(preimage));
    }
    return object;
}

UniValue GlobalXpubsToUniValue(const PartiallySignedTransaction& psbt)
{
    UniValue list{UniValue::JARR};
    // The map groups extended keys by origin, and the list undoes that grouping: two keys under
    // one origin give two objects with the same fingerprint and path.
    for (const auto& [origin, xpubs] : psbt.m_xpubs) {
        for (const ExtPubKey& xpub : xpubs) {
            CountPSBTRecord();
            // The array has room for the version prefix in front of the key data. EncodeWithPrefix
            // fills it, and the entire array is then encoded with its checksum.
            unsigned char code[VIP32_EXTKEY_WITH_VERSION_SIZE];
            xpub.EncodeWithPrefix(code);
            UniValue item{UniValue::JOBJ};
            item.append_pair("xpub", Base58CheckEncode(std::span<const unsigned char>{code}));
            item.append_pair("master_fingerprint", FingerprintHex(origin));
            item.append_pair("path", PathText(origin));
            list.append(std::move(item));
        }
    }
    return list;
}

// Shows a field only when it is set, so a missing member means that the PSBT has no such record.
// `version2` adds the fields that a version 2 PSBT keeps in the input itself; for earlier versions
// they are part of the "tx" object.
UniValue InputToUniValue(const PSBTInput& input, bool version2)
{
    // Read without asking HasDetails() first, so for an input without details this must yield an
    // object whose fields all test as unset below.
    const PSBTInputDetails& details{input.Details()};
    // Each member is new to the fresh object, so it is appended without a
    // search for its name.
    UniValue in{UniValue::JOBJ};
    // A capacity guess, not a limit. The 3 covers the two UTXO members and the sighash, the 5 the
    // version 2 members: a version 2 input with details reserves 8 + 3 + 5 = 16, a version 0 input
    // without details just 3.
    in.reserve_values((input.HasDetails() ? 8 : 0) + 3 + (version2 ? 5 : 0));
    if (!input.m_witness_utxo.IsNull()) {
        UniValue utxo{UniValue::JOBJ};
        utxo.reserve_values(2);
        utxo.append_pair("amount", AmountToUniValue(input.m_witness_utxo.nValue));
        utxo.append_pair("scriptPubKey", ScriptWithAddress(input.m_witness_utxo.scriptPubKey));
        in.append_pair("witness_utxo", std::move(utxo));
    }
    if (input.m_non_witness_utxo)
        in.append_pair("non_witness_utxo", TransactionObject(*input.m_non_witness_utxo));
    if (!details.m_partial_sigs.empty()) {
        // One signature per key id, and so per key.
        UniValue sigs{UniValue::JOBJ};
        sigs.reserve_values(details.m_partial_sigs.size());
        // The map is ordered by key id, but the member name is the full public key, taken from the
        // value together with its signature.
        for (const auto& [key_id, pub_sig] : details.m_partial_sigs) {
            CountPSBTRecord();
            sigs.append_pair(PubKeyHex(pub_sig.first), Hex(pub_sig.second));
        }
        in.append_pair("partial_signatures", std::move(sigs));
    }
    // Present only if the PSBT asks for a type; no default is filled in for an input that leaves
    // it open.
    if (input.m_sighash_type) in.append_pair("sighash", SighashToName(*input.m_sighash_type));
    if (!details.m_redeem_script.empty())
        in.append_pair("redeem_script", ScriptWithoutAddress(details.m_redeem_script));
    if (!details.m_witness_script.empty())
        in.append_pair("witness_script", ScriptWithoutAddress(details.m_witness_script));
    if (!details.m_vip32_keypaths.empty())
        in.append_pair("vip32_derivs", KeyPathsToUniValue(details.m_vip32_keypaths));
    if (!details.m_final_script_sig.empty()) {
        UniValue sig{UniValue::JOBJ};
        // Sighash decoding is on because a final signature script holds signatures: the type byte
        // at the end of each is shown by name. The "hex" member keeps the exact bytes.
        sig.append_pair("asm", ScriptToAsmText(details.m_final_script_sig, /*attempt_sighash_decode=*/true));
        sig.append_pair("hex", ScriptHex(details.m_final_script_sig));
        in.append_pair("final_scriptSig", std::move(sig));
    }
    if (!details.m_final_script_witness.IsNull()) {
        UniValue stack{UniValue::JARR};
        // Stack items keep their order, and an empty item stays in place as an empty string.
        // Dropping it would shift the rest, for instance after the empty first item of a multisig
        // spend.
        for (const auto& item : details.m_final_script_witness.stack)
            stack.append(Hex(item));
        in.append_pair("final_scriptwitness", std::move(stack));
    }
    // The four hash kinds stay in separate members because the length of a hash does not tell its
    // kind: RIPEMD160 and HASH160 are both 20 bytes, SHA256 and HASH256 both 32.
    if (!details.m_ripemd160_preimages.empty())
        in.append_pair("ripemd160_preimages", PreimagesToUniValue(details.m_ripemd160_preimages));
    if (!details.m_sha256_preimages.empty())
        in.append_pair("sha256_preimages", PreimagesToUniValue(details.m_sha256_preimages));
    if (!details.m_hash160_preimages.empty())
        in.append_pair("hash160_preimages", PreimagesToUniValue(details.m_hash160_preimages));
    if (!details.m_hash256_preimages.empty())
        in.append_pair("hash256_preimages", PreimagesToUniValue(details.m_hash256_preimages));
    if (version2) {
        // Goes through HexText, the text form for a txid, and not through Hex as the leaf hashes
        // do.
        in.append_pair("previous_txid", input.m_previous_txid.ToUint256().HexText());
        in.append_pair("previous_vout", static_cast<uint64_t>(input.m_previous_output_index));
        // Tests presence, not value: a sequence of 0 that is recorded is shown, one that is absent
        // is not. The widening cast keeps the largest sequence, 4294967295, a positive number.
        if (input.m_sequence) in.append_pair("sequence", static_cast<uint64_t>(*input.m_sequence));
        // The time and height requirements are separate optionals, so an input may show both, one
        // or neither.
        if (input.m_required_time_locktime)
            in.append_pair("time_locktime", static_cast<uint64_t>(*input.m_required_time_locktime));
        if (input.m_required_height_locktime)
            in.append_pair("height_locktime", static_cast<uint64_t>(*input.m_required_height_locktime));
    }
    if (!details.m_taproot_key_path_sig.empty())
        in.append_pair("taproot_key_path_sig", Hex(details.m_taproot_key_path_sig));
    if (!details.m_taproot_script_path_sigs.empty()) {
        UniValue sigs{UniValue::JARR};
        // The map key is the pair of x-only key and leaf hash, so the same key signing in two
        // leaves gives two objects.
        for (const auto& [key_leaf, sig] : details.m_taproot_script_path_sigs) {
            CountPSBTRecord();
            UniValue item{UniValue::JOBJ};
            item.append_pair("pubkey", Hex(key_leaf.first));
            item.append_pair("leaf_hash", Hex(key_leaf.second));
            item.append_pair("sig", Hex(sig));
            sigs.append(std::move(item));
        }
        in.append_pair("taproot_script_path_sigs", std::move(sigs));
    }
    if (!details.m_taproot_leaf_scripts.empty()) {
        UniValue scripts{UniValue::JARR};
        // Grouped by script and leaf version. A script that occurs at several places in the tree
        // has a control block for each place, so these form a list within a single object.
        for (const auto& [script_version, control_blocks] : details.m_taproot_leaf_scripts) {
            CountPSBTRecord();
            UniValue item{UniValue::JOBJ};
            item.append_pair("script", Hex(script_version.first));
            item.append_pair("leaf_ver", script_version.second);
            UniValue blocks{UniValue::JARR};
            for (const auto& block : control_blocks)
                blocks.append(Hex(block));
            item.append_pair("control_blocks", std::move(blocks));
            scripts.append(std::move(item));
        }
        in.append_pair("taproot_scripts", std::move(scripts));
    }
    if (!details.m_taproot_vip32_keypaths.empty())
        in.append_pair("taproot_vip32_derivs", TaprootKeyPathsToUniValue(details.m_taproot_vip32_keypaths));
    // The internal key is not an optional, so zeros in all bytes are taken as "not set"; the
    // merkle root below has a null test of its own.
    if (!AllZero(details.m_taproot_internal_key))
        in.append_pair("taproot_internal_key", Hex(details.m_taproot_internal_key));
    if (!details.m_taproot_merkle_root.IsNull())
        in.append_pair("taproot_merkle_root", Hex(details.m_taproot_merkle_root));
    if (!details.m_musig2_participants.empty())
        in.append_pair("musig2_participant_pubkeys",
                      MuSig2ParticipantsToUniValue(details.m_musig2_participants));
    // The nonce is a byte vector and the partial signature a uint256. Each call brings its own
    // lambda because the Hex template cannot be passed as an argument without naming its type.
    if (!details.m_musig2_pubnonces.empty()) {
        in.append_pair("musig2_pubnonces", MuSig2ItemsToUniValue(details.m_musig2_pubnonces, "pubnonce",
                                                                [](const std::vector<unsigned char>& nonce) {
                                                                    return Hex(nonce);
                                                                }));
    }
    if (!details.m_musig2_partial_sigs.empty()) {
        in.append_pair("musig2_partial_sigs",
                      MuSig2ItemsToUniValue(details.m_musig2_partial_sigs, "partial_sig",
                                            [](const uint256& sig) { return Hex(sig); }));
    }
    if (!details.m_proprietary.empty())
        in.append_pair("proprietary", ProprietaryToUniValue(details.m_proprietary));
    // Comes last and holds the records whose key type the parser did not recognise, as raw hex
    // pairs.
    if (!details.m_unknown.empty()) in.append_pair("unknown", UnknownToUniValue(details.m_unknown));
    return in;
}

// The counterpart of InputToUniValue for one output, with the same rule that an unset field gives
// no member. An output of a version 0 PSBT without any records therefore becomes an empty object.
UniValue OutputToUniValue(const PSBTOutput& output, bool version2)
{
    UniValue out{UniValue::JOBJ};
    if (!output.m_redeem_script.empty())
        out.append_pair("redeem_script", ScriptWithoutAddress(output.m_redeem_script));
    if (!output.m_witness_script.empty())
        out.append_pair("witness_script", ScriptWithoutAddress(output.m_witness_script));
    if (!output.m_vip32_keypaths.empty())
        out.append_pair("vip32_derivs", KeyPathsToUniValue(output.m_vip32_keypaths));
    // For earlier versions the amount and script appear in the "tx" object, so they are not
    // repeated here.
    if (version2) {
        out.append_pair("amount", AmountToUniValue(output.m_amount));
        out.append_pair("script", ScriptWithAddress(output.m_script));
    }
    if (!AllZero(output.m_taproot_internal_key))
        out.append_pair("taproot_internal_key", Hex(output.m_taproot_internal_key));
    if (!output.m_taproot_tree.empty()) {
        UniValue tree{UniValue::JARR};
        // Leaves are shown in stored order, which carries the shape of the tree together with the
        // depths: depths 1, 2, 2 mean one leaf beside a branch of two.
        for (const auto& [depth, leaf_version, script] : output.m_taproot_tree) {
            CountPSBTRecord();
            UniValue leaf{UniValue::JOBJ};
            // The casts to int make sure that these small integers are written as JSON numbers.
            leaf.append_pair("depth", static_cast<int>(depth));
            leaf.append_pair("leaf_ver", static_cast<int>(leaf_version));
            leaf.append_pair("script", Hex(script));
            tree.append(std::move(leaf));
        }
        out.append_pair("taproot_tree", std::move(tree));
    }
    if (!output.m_taproot_vip32_keypaths.empty())
        out.append_pair("taproot_vip32_derivs", TaprootKeyPathsToUniValue(output.m_taproot_vip32_keypaths));
    if (!output.m_musig2_participants.empty())
        out.append_pair("musig2_participant_pubkeys",
                       MuSig2ParticipantsToUniValue(output.m_musig2_participants));
    if (!output.m_proprietary.empty())
        out.append_pair("proprietary", ProprietaryToUniValue(output.m_proprietary));
    if (!output.m_unknown.empty()) out.append_pair("unknown", UnknownToUniValue(output.m_unknown));
    return out;
}

/** Adds `value` to `sum` when both stay in the money range; otherwise the
 *  fee is unknown and nothing is added. */
void AddAmount(CAmount value, CAmount& sum, bool& all_known)
{
    // The value is tested first, and the sum is formed only if it passes. As `sum` is in range as
    // well, the addition reaches at most twice the money limit and cannot overflow.
    if (MoneyRange(value) && MoneyRange(sum + value)) {
        sum += value;
    } else {
        // The flag is only ever cleared, and inputs and outputs share it, so one bad amount
        // anywhere suppresses the fee for good.
        all_known = false;
    }
}

// Writes the global fields first, then inputs and outputs, adding up amounts in the same loops so
// that each list is walked just once. The fee comes last because it needs both totals.
UniValue DecodePSBT(const RPCMethod&, const JSONRPCRequest& request)
{
    const PartiallySignedTransaction psbtx{DecodePSBTArgument(request.params[0].get_str())};
    // Created after decoding and kept in scope to the end, so that the record counting in all the
    // helpers above falls within its lifetime.
    const PSBTRecordCheck check{RPCInterruptionPoint};
    const uint32_t version{psbtx.GetVersion()};
    const bool version2{version >= 2};

    UniValue result{UniValue::JOBJ};
    if (!version2) {
        // The unsigned transaction is put together from the PSBT's fields. Failure after a
        // successful decode means broken internal state, not bad input, so an internal check error
        // is thrown instead of an RPC parameter error.
        const std::optional<CMutableTransaction> tx{psbtx.BuildUnsignedTx()};
        if (!tx) throw NonFatalCheckError{"psbtx.GetUnsignedTx()", std::source_location::current()};
        result.append_pair("tx", TransactionObject(CTransaction{*tx}));
    }
    result.append_pair("global_xpubs", GlobalXpubsToUniValue(psbtx));
    if (version2) {
        result.append_pair("tx_version", static_cast<uint64_t>(psbtx.m_tx_version));
        // Shown only when recorded; the locktime that would apply otherwise is not worked out
        // here.
        if (psbtx.m_fallback_locktime)
            result.append_pair("fallback_locktime", static_cast<uint64_t>(*psbtx.m_fallback_locktime));
        result.append_pair("input_count", static_cast<uint64_t>(psbtx.inputs.size()));
        result.append_pair("output_count", static_cast<uint64_t>(psbtx.outputs.size()));
        // All three flags appear or none does. A recorded value of 0 gives three members set to
        // false, which differs from the field being absent.
        if (psbtx.m_tx_modifiable) {
            const uint8_t flags{*psbtx.m_tx_modifiable};
            result.append_pair("inputs_modifiable", (flags & PSBT_TXMOD_INPUTS) != 0);
            result.append_pair("outputs_modifiable", (flags & PSBT_TXMOD_OUTPUTS) != 0);
            result.append_pair("has_sighash_single", (flags & PSBT_TXMOD_SIGHASH_SINGLE) != 0);
        }
    }
    result.append_pair("psbt_version", static_cast<uint64_t>(version));
    // Unlike the same member of an input or output, this one is written even when there is nothing
    // in it, as an empty array; "unknown" likewise becomes an empty object.
    result.append_pair("proprietary", ProprietaryToUniValue(psbtx.m_proprietary));
    result.append_pair("unknown", UnknownToUniValue(psbtx.m_unknown));

    bool all_known{true};
    CAmount total_in{0};
    UniValue inputs{UniValue::JARR};
    inputs.reserve_values(psbtx.inputs.size());
    for (const PSBTInput& input : psbtx.inputs) {
        CountPSBTRecord();
        inputs.append(InputToUniValue(input, version2));
        // The whole previous transaction, when present, names the amount.
        CTxOut spent{input.m_witness_utxo};
        // When an input has both kinds of UTXO, this output takes the place of the witness one for
        // the sum. at() checks the index, so one past the end throws instead of reading beyond the
        // vector.
        if (input.m_non_witness_utxo)
            spent = input.m_non_witness_utxo->vout.at(input.m_previous_output_index);
        // With neither kind of UTXO the amount cannot be told. The loop goes on, because the
        // remaining inputs still have to be shown.
        if (spent.IsNull()) {
            all_known = false;
        } else {
            AddAmount(spent.nValue, total_in, all_known);
        }
    }
    result.append_pair("inputs", std::move(inputs));

    CAmount total_out{0};
    UniValue outputs{UniValue::JARR};
    outputs.reserve_values(psbtx.outputs.size());
    for (const PSBTOutput& output : psbtx.outputs) {
        CountPSBTRecord();
        outputs.append(OutputToUniValue(output, version2));
        // Read for all versions, although OutputToUniValue shows it only for version 2, so the
        // decoded PSBT must have the amount filled in for version 0 too.
        AddAmount(output.m_amount, total_out, all_known);
    }
    result.append_pair("outputs", std::move(outputs));
    // Left out unless each amount was known and in range: inputs of 150000 and outputs of 149000
    // give 1000. The difference is not clamped, so outputs above the inputs show as a negative
    // fee.
    if (all_known) result.append_pair("fee", AmountToUniValue(total_in - total_out));
    return result;
}

} // namespace

// Joins the handler to a result description kept apart from it. Member names appended in
// DecodePSBT and its helpers have to match the names that DecodePSBTResultDoc lists.
RPCMethod decodepsbt()
{
    return RPCMethod{
        "decodepsbt",
        "Return a JSON object representing the serialized, base64-encoded partially signed Zarnock "
        "transaction.",
        {
            {"psbt", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The PSBT base64 string"},
        },
        DecodePSBTResultDoc(),
        RPCExamples{HelpExampleCommandLine("decodepsbt", "\"psbt\"")},
        DecodePSBT,
    };
}
