// decodepsbt's whole output over PSBTs that hold every kind of field and
// every kind of output script, compared text for text with the output
// recorded from the plainer writer it replaced: what the faster writer
// changes is how the JSON is built, never a member, its order or its text.
// The maps with keys of their own (unknown records, preimages, partial
// signatures) come out with one member per record, in the map's order.
#include <node/rpc/rawtransaction.h>

#include <common/chainparams/selection.h>
#include <common/script/psbt_transaction.h>
#include <crypto/bytes/hex_base.h>
#include <node/rpc/psbt_args.h>
#include <node/rpc/server.h>
#include <util/strings/strencodings.h>

#include <gtest/gtest.h>

#include <map>
#include <span>
#include <string>
#include <vector>

namespace {

// Two compressed public keys as hex, each a two-digit header followed by the 64 digits of its x
// coordinate. The recorded outputs spell both out, with and without the header, so changing a
// digit here means recording those texts again.
const std::string G_HEX{"0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"};
const std::string G2_HEX{"02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5"};

// The byte vector is held in a named variable because both iterators must come from the same live
// object; calling HexToBytes once for begin and once for end would pair iterators of two different
// vectors.
CScript ScriptOf(const std::string& hex)
{
    const std::vector<unsigned char> bytes{HexToBytes(hex)};
    return CScript(bytes.begin(), bytes.end());
}

// The bytes go in as given, header included, so the hex must be the full 66 digits; XOnly below
// drops the header from the same text.
CPubKey Key(const std::string& hex) { return CPubKey{HexToBytes(hex)}; }

//! The x-only form of a compressed key: its 32 bytes after the header.
XOnlyPubKey XOnly(const std::string& hex) { return XOnlyPubKey{HexToBytes(hex.substr(2))}; }

// With all 32 bytes equal, the txid reads the same in either byte order, so the expected text for
// fill 1 is simply 0101...01 whichever way a hash is printed.
Txid TxidOf(uint8_t fill) { return Txid::FromUint256(uint256{std::vector<uint8_t>(32, fill)}); }

//! Output scripts of every kind, one repeated.
std::vector<CScript> Scripts()
{
    // The order matters: Version2 gives input i the script at index i and takes its four outputs
    // from indexes 0, 2, 4 and 6. The digit counts follow from the push bytes: 14 hex is 20 bytes,
    // so 40 digits; 20 hex is 32 bytes, so 64 digits; 21 hex is 33 bytes, a whole compressed key.
    // Indexes 2 and 9 hold the same script, which must decode to the same descriptor and address
    // both times.
    return {
        ScriptOf("76a914" + std::string(40, 'a') + "88ac"),
        ScriptOf("a914" + std::string(40, 'd') + "87"),
        ScriptOf("0014" + std::string(40, 'e')),
        ScriptOf("0020" + std::string(64, 'f')),
        ScriptOf("5120" + G_HEX.substr(2)),
        ScriptOf("21" + G_HEX + "ac"),
        ScriptOf("5121" + G_HEX + "21" + G2_HEX + "52ae"),
        ScriptOf("6a0401020304"),
        ScriptOf("51024e73"),
        ScriptOf("0014" + std::string(40, 'e')),
        ScriptOf("51"),
    };
}

//! Every field an input can hold, on one record.
void FillDetails(PSBTInput& input)
{
    const CPubKey g{Key(G_HEX)};
    const CPubKey g2{Key(G2_HEX)};
    // The fields below go through this one reference into the input's details record. The sighash
    // type at the end is the exception, being a member of the input itself.
    PSBTInputDetails& details{input.MutableDetails()};
    // The map is keyed by the key's ID, while the value holds the full key beside the signature.
    // The decoded member is named after the key in the value, 0279..., not after the ID.
    details.m_partial_sigs[g.ComputeKeyID()] = {g, HexToBytes("300602010102010101")};
    details.m_redeem_script = ScriptOf("0020" + std::string(64, '3'));
    // OP_1, a push of the 33-byte key, OP_1, OP_CHECKMULTISIG: a one-of-one multisig, which the
    // recorded text gives the type "multisig".
    details.m_witness_script = ScriptOf("5121" + G_HEX + "51ae");
    KeyOrigin origin;
    // One fingerprint byte is set and the other three stay zero, which gives "d3000000" in the
    // recorded text.
    origin.fingerprint[0] = 0xd3;
    // The top bit marks a hardened step. 0x80000054 is that bit plus 0x54, or 84, printed as 84h;
    // 0x80000001 becomes 1h; 0 and 7 have no top bit and print bare, giving m/84h/1h/0/7.
    origin.path = {0x80000054, 0x80000001, 0, 7};
    details.m_vip32_keypaths[g] = origin;
    // The hashes here are fillers, not the real hashes of the values beside them, so decoding has
    // to print the pairs as they stand. Each of the four maps has its own fill byte, 1 to 4, so
    // two maps swapped in the output would show.
    details.m_ripemd160_preimages[uint160{std::vector<uint8_t>(20, 1)}] = {1, 2};
    details.m_sha256_preimages[uint256{std::vector<uint8_t>(32, 2)}] = {3};
    details.m_hash160_preimages[uint160{std::vector<uint8_t>(20, 3)}] = {4, 5, 6};
    // An empty preimage must still give a member, with "" as its text, instead of being dropped.
    details.m_hash256_preimages[uint256{std::vector<uint8_t>(32, 4)}] = {};
    // A Schnorr signature is 64 bytes when it uses the default hash type and 65 when a hash type
    // byte is appended; this field takes the short form and the script path signature below the
    // long one.
    details.m_taproot_key_path_sig.assign(64, 0x11);
    const XOnlyPubKey xonly{XOnly(G_HEX)};
    const uint256 leaf{std::vector<uint8_t>(32, 5)};
    // The key pairs the signing key with the leaf hash it signs for. Indexing creates the empty
    // entry and assign then fills it with 65 equal bytes.
    details.m_taproot_script_path_sigs[{xonly, leaf}].assign(65, 0x22);
    // Keyed by script and leaf version, with a set of control blocks as the value. This block is
    // the shortest form: one byte c0 and the 32-byte internal key, with no Merkle path after it.
    // The leaf version 0xc0 comes out as the decimal 192.
    details.m_taproot_leaf_scripts[{HexToBytes("51"), 0xc0}].insert(HexToBytes("c0" + G_HEX.substr(2)));
    // The same origin serves the ECDSA derivation above and this one, but here it comes with the
    // set of leaf hashes the key appears in, printed as "leaf_hashes" after the path.
    details.m_taproot_vip32_keypaths[xonly] = {{leaf}, origin};
    details.m_taproot_internal_key = xonly;
    details.m_taproot_merkle_root = uint256{std::vector<uint8_t>(32, 6)};
    details.m_musig2_participants[g] = {g, g2};
    // The outer key is the aggregate key with a leaf hash, the inner key the participant. An
    // all-zero leaf hash stands for the key path, and the recorded entry then has no "leaf_hash"
    // member; the next statement gives a real leaf hash, so that both shapes are decoded.
    details.m_musig2_pubnonces[{g, uint256{}}][g2] = std::vector<unsigned char>(66, 0x33);
    details.m_musig2_pubnonces[{g, leaf}][g] = std::vector<unsigned char>(66, 0x44);
    // Recorded for the key path alone, so the single entry under "musig2_partial_sigs" carries no
    // leaf hash.
    details.m_musig2_partial_sigs[{g, uint256{}}][g2] = uint256{std::vector<uint8_t>(32, 7)};
    PSBTProprietary proprietary;
    proprietary.identifier = {0x61};
    proprietary.subtype = 3;
    // The full key repeats what the two fields above say: type byte fc, identifier length 01,
    // identifier 61, subtype 03. The output prints the parts and the whole, "fc016103", so the
    // three values have to be changed together.
    proprietary.key = {0xfc, 0x01, 0x61, 0x03};
    proprietary.value = {0x99};
    details.m_proprietary.insert(proprietary);
    // The member name is the complete key, its first byte included: "3001" with the value "02".
    details.m_unknown[{0x30, 0x01}] = {0x02};
    // 0x81 is SIGHASH_ALL, 0x01, combined with the ANYONECANPAY bit, 0x80, and decodes to
    // "ALL|ANYONECANPAY".
    input.m_sighash_type = 0x81;
}

// Eleven inputs, one for each script, and four outputs. Since each input has a witness UTXO, the
// fee can be worked out: the inputs sum to 11 * 100000 + (0 + 1 + ... + 10) = 1100055, the outputs
// to 10000, and the difference 1090055 is the recorded 0.01090055.
PartiallySignedTransaction Version2()
{
    const std::vector<CScript> scripts{Scripts()};
    CMutableTransaction tx;
    // Neither value is a usual default, so both can be recognised in the output, as "tx_version":3
    // and "fallback_locktime":500.
    tx.version = 3;
    tx.nLockTime = 500;
    // Input i spends output i of the transaction whose id is filled with i + 1, so no two inputs
    // share an outpoint; the last one reads 0b0b...0b with index 10.
    for (size_t i{0}; i < scripts.size(); ++i)
        tx.vin.emplace_back(COutPoint{TxidOf(static_cast<uint8_t>(i + 1)), static_cast<uint32_t>(i)});
    // Amounts of 1000, 2000, 3000 and 4000 satoshis go to the scripts at indexes 0, 2, 4 and 6: a
    // key hash, a witness key hash, a taproot and a bare multisig output.
    for (size_t i{0}; i < 4; ++i)
        tx.vout.emplace_back(static_cast<CAmount>(1000 * (i + 1)), scripts[i * 2]);
    // The second argument is the PSBT version. The per-input and per-output records exist from
    // here on, sized after tx, so the fields below can be set by index.
    PartiallySignedTransaction psbt{tx, 2};
    // The flag for modifiable outputs is left out on purpose of contrast: the recorded text has
    // true for inputs, false for outputs and true for the SIGHASH_SINGLE flag.
    psbt.m_tx_modifiable = PSBT_TXMOD_INPUTS | PSBT_TXMOD_SIGHASH_SINGLE;
    // Amounts differ by one satoshi from input to input, so a UTXO printed under the wrong input
    // would change the text.
    for (size_t i{0}; i < scripts.size(); ++i)
        psbt.inputs[i].m_witness_utxo = CTxOut{static_cast<CAmount>(100000 + i), scripts[i]};
    // The other inputs set no sequence and are decoded as 4294967295, the final value; this one
    // comes out as 4294967293.
    psbt.inputs[0].m_sequence = 0xfffffffd;
    // Lock times from 500000000 upwards are read as times and lower ones as block heights, so this
    // is the smallest valid time; the height lock of 100 below sits on the same input and both are
    // printed.
    psbt.inputs[1].m_required_time_locktime = 500000000;
    psbt.inputs[1].m_required_height_locktime = 100;
    FillDetails(psbt.inputs[2]);
    // The final scripts go on inputs 3 and 4, apart from the input that FillDetails loads with
    // signing data. The bytes 01 00 push a single zero byte, which the recorded assembly shows as
    // "0".
    psbt.inputs[3].MutableDetails().m_final_script_sig = ScriptOf("0100");
    // The first witness item is empty and must still take its place in the array: ["","0102"].
    psbt.inputs[4].MutableDetails().m_final_script_witness.stack = {{}, {0x01, 0x02}};
    const CPubKey g{Key(G_HEX)};
    KeyOrigin origin;
    // The fingerprint is left unset and prints as 00000000; the two unhardened steps give m/1/2.
    origin.path = {1, 2};
    // Output 0 alone receives extra fields. The other three show what an output with nothing but
    // an amount and a script looks like.
    PSBTOutput& output{psbt.outputs[0]};
    output.m_redeem_script = ScriptOf("0014" + std::string(40, '4'));
    output.m_witness_script = ScriptOf("51");
    output.m_vip32_keypaths[g] = origin;
    output.m_taproot_internal_key = XOnly(G_HEX);
    // Two leaves at depth 1 are the two children of the root and so make a complete tree. They are
    // listed in this order, each with its depth, leaf version and script.
    output.m_taproot_tree = {{1, 0xc0, HexToBytes("51")}, {1, 0xc0, HexToBytes("52")}};
    output.m_taproot_vip32_keypaths[XOnly(G_HEX)] = {{uint256{std::vector<uint8_t>(32, 8)}}, origin};
    output.m_musig2_participants[g] = {g};
    // The same key 30 is used here and in the global map below, with different values, 31 and 32,
    // so that taking one map for the other would show.
    output.m_unknown[{0x30}] = {0x31};
    psbt.m_unknown[{0x30}] = {0x32};
    return psbt;
}

// A version 0 PSBT carries the whole unsigned transaction, which the output shows under "tx". One
// input brings its full funding transaction and the other just the spent output, so both UTXO
// forms are decoded. The fee is 70000 + 20000 - 60000 = 30000 satoshis, recorded as 0.00030000.
PartiallySignedTransaction Version0()
{
    CMutableTransaction prev;
    prev.vin.emplace_back(COutPoint{TxidOf(0x77), 3});
    prev.vout.emplace_back(50000, ScriptOf("0014" + std::string(40, '7')));
    prev.vout.emplace_back(70000, ScriptOf("76a914" + std::string(40, '8') + "88ac"));
    // The funding transaction has to be finished before its hash is taken, because the first input
    // below refers to it by that hash; any later change to its contents would give another txid.
    const CTransactionRef funding{MakeTransactionRef(prev)};
    CMutableTransaction tx;
    // Index 1 picks the second funding output, the 70000 satoshis paid to a key hash, and not the
    // first one of 50000.
    tx.vin.emplace_back(COutPoint{funding->GetHash(), 1});
    tx.vin.emplace_back(COutPoint{TxidOf(0x66), 0});
    tx.vout.emplace_back(60000, ScriptOf("0020" + std::string(64, '9')));
    PartiallySignedTransaction psbt{tx, 0};
    psbt.inputs[0].m_non_witness_utxo = funding;
    psbt.inputs[1].m_witness_utxo = CTxOut{20000, ScriptOf("5120" + std::string(64, 'b'))};
    return psbt;
}

// The PSBT is serialised to base64 and handed to the RPC method as its first positional parameter,
// so a field has to survive encoding and parsing before it can appear in the result.
UniValue DecodedObject(const PartiallySignedTransaction& psbt)
{
    JSONRPCRequest request;
    request.params = UniValue{UniValue::JARR};
    request.params.append(EncodePSBTToBase64(psbt));
    // RPC errors are thrown as UniValue objects. One is reported as a failure with its JSON text,
    // and an empty value is returned so that the calling test goes on and fails its comparisons
    // instead of ending in an exception.
    try {
        return decodepsbt().HandleRequest(request);
    } catch (const UniValue& error) {
        ADD_FAILURE() << error.to_json();
        return {};
    }
}

// Comparing serialised text, unlike comparing parsed values, also fixes the member order and the
// number format, such as the eight decimals of an amount.
std::string Decoded(const PartiallySignedTransaction& psbt) { return DecodedObject(psbt).to_json(); }

// Works for whatever offers data() and size(): byte vectors, hashes and public keys. Bytes are
// written in memory order, so hashes used as map keys are not reversed the way txids are.
template<typename Bytes> std::string HexOf(const Bytes& bytes)
{
    return BytesToHex(std::span<const uint8_t>{bytes.data(), bytes.size()});
}

using ByteMap = std::map<std::vector<unsigned char>, std::vector<unsigned char>>;

//! `count` records under keys of their own, filled from the last key to the
//! first so that the map's order is not the order of filling.
ByteMap UnknownRecords(unsigned count, uint8_t tag)
{
    ByteMap records;
    // The condition compares first and decrements afterwards, so the body sees count - 1 down to 0
    // and a count of zero gives an empty map.
    for (unsigned i = count; i-- > 0;) {
        // The index sits in the key as high byte, then low byte, so that byte-wise map order
        // equals numeric order and more than 256 records stay distinct: 299 gives f0, tag, 01, 2b.
        // The value keeps just the low byte, so 299 and 43 share the value tag, 2b while their
        // keys differ.
        records[{0xf0, tag, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}] = {tag,
                                                                                      static_cast<uint8_t>(i)};
    }
    return records;
}

//! The object holds one member per entry of the map, named and valued by
//! the given texts, in the map's order.
template<typename Map, typename KeyText, typename ValueText>
void ExpectMembers(const UniValue& object, const Map& map, KeyText key_text, ValueText value_text)
{
    // These two assertions return from this helper when they fail, which keeps the loop below from
    // indexing past the members; the calling test carries on with its next check.
    ASSERT_TRUE(object.is_object());
    ASSERT_EQ(object.size(), map.size());
    size_t i{0};
    // The index i advances in step with the map's iteration, so a right member in the wrong
    // position fails as well as a wrong name or value.
    for (const auto& [key, value] : map) {
        EXPECT_EQ(object.member_names()[i], key_text(key, value)) << i;
        EXPECT_EQ(object[i].get_str(), value_text(key, value)) << i;
        ++i;
    }
}

//! The outputs recorded for the two PSBTs below.
const std::string EXPECTED_VERSION2{
    R"({"global_xpubs":[],"tx_version":3,"fallback_locktime":500,"input_count":11,"output_count":4,"inputs_modifiable":true,"outputs_modifiable":false,"has_sighash_single":true,"psbt_version":2,"proprietary":[],"unknown":{"30":"32"},"inputs":[{"witness_utxo":{"amount":0.00100000,"scriptPubKey":{"asm":"OP_DUP OP_HASH160 aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa OP_EQUALVERIFY OP_CHECKSIG","desc":"addr(mw5McnxAx9Qqf4uLjWrvV14WwzmfgiQ9PX)#kqzlq9w5","hex":"76a914aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa88ac","address":"mw5McnxAx9Qqf4uLjWrvV14WwzmfgiQ9PX","type":"pubkeyhash"}},"previous_txid":"0101010101010101010101010101010101010101010101010101010101010101","previous_vout":0,"sequence":4294967293},{"witness_utxo":{"amount":0.00100001,"scriptPubKey":{"asm":"OP_HASH160 dddddddddddddddddddddddddddddddddddddddd OP_EQUAL","desc":"addr(2NDUM7F9X3WtgwCP824SUbgekAyXEhQarV2)#33m0kkc0","hex":"a914dddddddddddddddddddddddddddddddddddddddd87","address":"2NDUM7F9X3WtgwCP824SUbgekAyXEhQarV2","type":"scripthash"}},"previous_txid":"0202020202020202020202020202020202020202020202020202020202020202","previous_vout":1,"sequence":4294967295,"time_locktime":500000000,"height_locktime":100},{"witness_utxo":{"amount":0.00100002,"scriptPubKey":{"asm":"0 eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee","desc":"addr(zqnt1qamhwamhwamhwamhwamhwamhwamhwamhwk46wg0)#729p66r9","hex":"0014eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee","address":"zqnt1qamhwamhwamhwamhwamhwamhwamhwamhwk46wg0","type":"witness_v0_keyhash"}},"partial_signatures":{"0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798":"300602010102010101"},"sighash":"ALL|ANYONECANPAY","redeem_script":{"asm":"0 3333333333333333333333333333333333333333333333333333333333333333","hex":"00203333333333333333333333333333333333333333333333333333333333333333","type":"witness_v0_scripthash"},"witness_script":{"asm":"1 0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798 1 OP_CHECKMULTISIG","hex":"51210279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f8179851ae","type":"multisig"},"vip32_derivs":[{"pubkey":"0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798","master_fingerprint":"d3000000","path":"m/84h/1h/0/7"}],"ripemd160_preimages":{"0101010101010101010101010101010101010101":"0102"},"sha256_preimages":{"0202020202020202020202020202020202020202020202020202020202020202":"03"},"hash160_preimages":{"0303030303030303030303030303030303030303":"040506"},"hash256_preimages":{"0404040404040404040404040404040404040404040404040404040404040404":""},"previous_txid":"0303030303030303030303030303030303030303030303030303030303030303","previous_vout":2,"sequence":4294967295,"taproot_key_path_sig":"11111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111","taproot_script_path_sigs":[{"pubkey":"79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798","leaf_hash":"0505050505050505050505050505050505050505050505050505050505050505","sig":"2222222222222222222222222222222222222222222222222222222222222222222222222222222222222222222222222222222222222222222222222222222222"}],"taproot_scripts":[{"script":"51","leaf_ver":192,"control_blocks":["c079be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"]}],"taproot_vip32_derivs":[{"pubkey":"79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798","master_fingerprint":"d3000000","path":"m/84h/1h/0/7","leaf_hashes":["0505050505050505050505050505050505050505050505050505050505050505"]}],"taproot_internal_key":"79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798","taproot_merkle_root":"0606060606060606060606060606060606060606060606060606060606060606","musig2_participant_pubkeys":[{"aggregate_pubkey":"0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798","participant_pubkeys":["0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798","02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5"]}],"musig2_pubnonces":[{"participant_pubkey":"02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5","aggregate_pubkey":"0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798","pubnonce":"333333333333333333333333333333333333333333333333333333333333333333333333333333333333333333333333333333333333333333333333333333333333"},{"participant_pubkey":"0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798","aggregate_pubkey":"0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798","leaf_hash":"0505050505050505050505050505050505050505050505050505050505050505","pubnonce":"444444444444444444444444444444444444444444444444444444444444444444444444444444444444444444444444444444444444444444444444444444444444"}],"musig2_partial_sigs":[{"participant_pubkey":"02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5","aggregate_pubkey":"0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798","partial_sig":"0707070707070707070707070707070707070707070707070707070707070707"}],"proprietary":[{"identifier":"61","subtype":3,"key":"fc016103","value":"99"}],"unknown":{"3001":"02"}},{"witness_utxo":{"amount":0.00100003,"scriptPubKey":{"asm":"0 ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff","desc":"addr(zqnt1qllllllllllllllllllllllllllllllllllllllllllllllllllls8qws7x)#6fqw4msz","hex":"0020ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff","address":"zqnt1qllllllllllllllllllllllllllllllllllllllllllllllllllls8qws7x","type":"witness_v0_scripthash"}},"final_scriptSig":{"asm":"0","hex":"0100"},"previous_txid":"0404040404040404040404040404040404040404040404040404040404040404","previous_vout":3,"sequence":4294967295},{"witness_utxo":{"amount":0.00100004,"scriptPubKey":{"asm":"1 79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798","desc":"rawtr(79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798)#xsjqcczm","hex":"512079be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798","address":"zqnt1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqvlerwe","type":"witness_v1_taproot"}},"final_scriptwitness":["","0102"],"previous_txid":"0505050505050505050505050505050505050505050505050505050505050505","previous_vout":4,"sequence":4294967295},{"witness_utxo":{"amount":0.00100005,"scriptPubKey":{"asm":"0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798 OP_CHECKSIG","desc":"pk(0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798)#gn28ywm7","hex":"210279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798ac","type":"pubkey"}},"previous_txid":"0606060606060606060606060606060606060606060606060606060606060606","previous_vout":5,"sequence":4294967295},{"witness_utxo":{"amount":0.00100006,"scriptPubKey":{"asm":"1 0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798 02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5 2 OP_CHECKMULTISIG","desc":"multi(1,0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798,02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5)#l5sy3u48","hex":"51210279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f817982102c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee552ae","type":"multisig"}},"previous_txid":"0707070707070707070707070707070707070707070707070707070707070707","previous_vout":6,"sequence":4294967295},{"witness_utxo":{"amount":0.00100007,"scriptPubKey":{"asm":"OP_RETURN 67305985","desc":"raw(6a0401020304)#g0fz96j4","hex":"6a0401020304","type":"nulldata"}},"previous_txid":"0808080808080808080808080808080808080808080808080808080808080808","previous_vout":7,"sequence":4294967295},{"witness_utxo":{"amount":0.00100008,"scriptPubKey":{"asm":"1 29518","desc":"addr(zqnt1pfeesmakgnn)#5xxtu4ux","hex":"51024e73","address":"zqnt1pfeesmakgnn","type":"anchor"}},"previous_txid":"0909090909090909090909090909090909090909090909090909090909090909","previous_vout":8,"sequence":4294967295},{"witness_utxo":{"amount":0.00100009,"scriptPubKey":{"asm":"0 eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee","desc":"addr(zqnt1qamhwamhwamhwamhwamhwamhwamhwamhwk46wg0)#729p66r9","hex":"0014eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee","address":"zqnt1qamhwamhwamhwamhwamhwamhwamhwamhwk46wg0","type":"witness_v0_keyhash"}},"previous_txid":"0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a","previous_vout":9,"sequence":4294967295},{"witness_utxo":{"amount":0.00100010,"scriptPubKey":{"asm":"1","desc":"raw(51)#8lvh9jxk","hex":"51","type":"nonstandard"}},"previous_txid":"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b","previous_vout":10,"sequence":4294967295}],"outputs":[{"redeem_script":{"asm":"0 4444444444444444444444444444444444444444","hex":"00144444444444444444444444444444444444444444","type":"witness_v0_keyhash"},"witness_script":{"asm":"1","hex":"51","type":"nonstandard"},"vip32_derivs":[{"pubkey":"0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798","master_fingerprint":"00000000","path":"m/1/2"}],"amount":0.00001000,"script":{"asm":"OP_DUP OP_HASH160 aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa OP_EQUALVERIFY OP_CHECKSIG","desc":"addr(mw5McnxAx9Qqf4uLjWrvV14WwzmfgiQ9PX)#kqzlq9w5","hex":"76a914aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa88ac","address":"mw5McnxAx9Qqf4uLjWrvV14WwzmfgiQ9PX","type":"pubkeyhash"},"taproot_internal_key":"79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798","taproot_tree":[{"depth":1,"leaf_ver":192,"script":"51"},{"depth":1,"leaf_ver":192,"script":"52"}],"taproot_vip32_derivs":[{"pubkey":"79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798","master_fingerprint":"00000000","path":"m/1/2","leaf_hashes":["0808080808080808080808080808080808080808080808080808080808080808"]}],"musig2_participant_pubkeys":[{"aggregate_pubkey":"0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798","participant_pubkeys":["0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"]}],"unknown":{"30":"31"}},{"amount":0.00002000,"script":{"asm":"0 eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee","desc":"addr(zqnt1qamhwamhwamhwamhwamhwamhwamhwamhwk46wg0)#729p66r9","hex":"0014eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee","address":"zqnt1qamhwamhwamhwamhwamhwamhwamhwamhwk46wg0","type":"witness_v0_keyhash"}},{"amount":0.00003000,"script":{"asm":"1 79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798","desc":"rawtr(79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798)#xsjqcczm","hex":"512079be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798","address":"zqnt1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqvlerwe","type":"witness_v1_taproot"}},{"amount":0.00004000,"script":{"asm":"1 0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798 02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5 2 OP_CHECKMULTISIG","desc":"multi(1,0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798,02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5)#l5sy3u48","hex":"51210279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f817982102c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee552ae","type":"multisig"}}],"fee":0.01090055})"};
// Unlike version 2, this text opens with the whole transaction under "tx" and has no input or
// output counts, and its inputs do not repeat the outpoint. An output without extra fields is an
// empty object.
const std::string EXPECTED_VERSION0{
    R"({"tx":{"txid":"924e4fcf8b839869cbe8f8673e7d13ac1a5c7962e4c6ce6d4f53b12d15726465","hash":"924e4fcf8b839869cbe8f8673e7d13ac1a5c7962e4c6ce6d4f53b12d15726465","version":2,"size":135,"vsize":135,"weight":540,"locktime":0,"vin":[{"txid":"01c4e9665f68eab1429bc5f2f0f47dd6a58bc59f6fa6e7e54c6bf53f67ab7743","vout":1,"scriptSig":{"asm":"","hex":""},"sequence":4294967295},{"txid":"6666666666666666666666666666666666666666666666666666666666666666","vout":0,"scriptSig":{"asm":"","hex":""},"sequence":4294967295}],"vout":[{"value":0.00060000,"n":0,"scriptPubKey":{"asm":"0 9999999999999999999999999999999999999999999999999999999999999999","desc":"addr(zqnt1qnxvenxvenxvenxvenxvenxvenxvenxvenxvenxvenxvenxvenxvsf3v7gk)#s6txc8x0","hex":"00209999999999999999999999999999999999999999999999999999999999999999","address":"zqnt1qnxvenxvenxvenxvenxvenxvenxvenxvenxvenxvenxvenxvenxvsf3v7gk","type":"witness_v0_scripthash"}}]},"global_xpubs":[],"psbt_version":0,"proprietary":[],"unknown":{},"inputs":[{"non_witness_utxo":{"txid":"01c4e9665f68eab1429bc5f2f0f47dd6a58bc59f6fa6e7e54c6bf53f67ab7743","hash":"01c4e9665f68eab1429bc5f2f0f47dd6a58bc59f6fa6e7e54c6bf53f67ab7743","version":2,"size":116,"vsize":116,"weight":464,"locktime":0,"vin":[{"txid":"7777777777777777777777777777777777777777777777777777777777777777","vout":3,"scriptSig":{"asm":"","hex":""},"sequence":4294967295}],"vout":[{"value":0.00050000,"n":0,"scriptPubKey":{"asm":"0 7777777777777777777777777777777777777777","desc":"addr(zqnt1qwamhwamhwamhwamhwamhwamhwamhwamhh4yrue)#28d2hg7l","hex":"00147777777777777777777777777777777777777777","address":"zqnt1qwamhwamhwamhwamhwamhwamhwamhwamhh4yrue","type":"witness_v0_keyhash"}},{"value":0.00070000,"n":1,"scriptPubKey":{"asm":"OP_DUP OP_HASH160 8888888888888888888888888888888888888888 OP_EQUALVERIFY OP_CHECKSIG","desc":"addr(msxskeNw881vUspPvvgcYz6H8bY5Q2Q7oU)#nx657yv7","hex":"76a914888888888888888888888888888888888888888888ac","address":"msxskeNw881vUspPvvgcYz6H8bY5Q2Q7oU","type":"pubkeyhash"}}]}},{"witness_utxo":{"amount":0.00020000,"scriptPubKey":{"asm":"1 bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","desc":"addr(zqnt1phwamhwamhwamhwamhwamhwamhwamhwamhwamhwamhwamhwamhwast870rg)#49p2vpdz","hex":"5120bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","address":"zqnt1phwamhwamhwamhwamhwamhwamhwamhwamhwamhwamhwamhwamhwast870rg","type":"witness_v1_taproot"}}}],"outputs":[{}],"fee":0.00030000})"};

// Compares complete texts for one PSBT of each version. A deliberate change to the decoded form,
// or to a value in Version2 or Version0, needs the matching recorded text to be updated too.
TEST(DecodePsbtOutput, EqualsTheRecordedOutputForEveryField)
{
    // The chain has to be chosen before decoding, because the addresses and the addr() descriptors
    // in the recorded texts carry the regtest prefixes.
    SelectChainParams(ChainType::Regtest);
    EXPECT_EQ(Decoded(Version2()), EXPECTED_VERSION2);
    EXPECT_EQ(Decoded(Version0()), EXPECTED_VERSION0);
}

// Here the expected members are derived from the PSBT's own maps instead of a recorded text, which
// allows hundreds of records. The check runs for both PSBT versions.
TEST(DecodePsbtOutput, MapsWithKeysOfTheirOwnGiveOneMemberPerRecordInMapOrder)
{
    SelectChainParams(ChainType::Regtest);
    for (const uint32_t version : {0u, 2u}) {
        SCOPED_TRACE(version);
        CMutableTransaction tx;
        tx.vin.emplace_back(COutPoint{TxidOf(0x21), 0});
        tx.vin.emplace_back(COutPoint{TxidOf(0x22), 1});
        tx.vout.emplace_back(1000, ScriptOf("51"));
        tx.vout.emplace_back(2000, ScriptOf("52"));
        PartiallySignedTransaction psbt{tx, version};
        // Fewer records than the interruption point's interval: no server
        // runs here, and the point would refuse.
        psbt.m_unknown = UnknownRecords(300, 1);
        // Each map has its own tag and its own number of records, so writing one map's records
        // under another input, output or the global object fails on the size or on the names.
        psbt.inputs[0].MutableDetails().m_unknown = UnknownRecords(200, 2);
        psbt.inputs[1].MutableDetails().m_unknown = UnknownRecords(3, 3);
        psbt.outputs[0].m_unknown = UnknownRecords(150, 4);
        psbt.outputs[1].m_unknown = UnknownRecords(1, 5);
        // The reference serves twice: the maps are filled through it here and read through it
        // after decoding as the expected content.
        PSBTInputDetails& details{psbt.inputs[0].MutableDetails()};
        // Fills 39 down to 0, so that insertion order is the reverse of map order in all four
        // preimage maps.
        for (unsigned i = 40; i-- > 0;) {
            // The maps get values of different length: one byte equal to the fill, one fixed byte,
            // two bytes, and none at all, which must decode to "".
            details.m_sha256_preimages[uint256{std::vector<uint8_t>(32, static_cast<uint8_t>(i))}] = {
                static_cast<uint8_t>(i)};
            details.m_ripemd160_preimages[uint160{std::vector<uint8_t>(20, static_cast<uint8_t>(i))}] = {1};
            details.m_hash160_preimages[uint160{std::vector<uint8_t>(20, static_cast<uint8_t>(i))}] = {2, 3};
            details.m_hash256_preimages[uint256{std::vector<uint8_t>(32, static_cast<uint8_t>(i))}] = {};
        }
        // Two keys, their signatures told apart by the hash type.
        for (const auto& [hex, hash_type] : {std::pair{G2_HEX, "81"}, std::pair{G_HEX, "01"}}) {
            // The map is ordered by key ID, not by public key, so the expected order is whatever
            // iterating the map gives; ExpectMembers relies on that and not on the order of these
            // two insertions.
            const CPubKey key{Key(hex)};
            // The shared eight bytes are a minimal DER signature with both numbers equal to 1; the
            // appended byte, 81 or 01, is the hash type and the one difference between the two
            // values.
            details.m_partial_sigs[key.ComputeKeyID()] = {key, HexToBytes(std::string{"3006020101020101"} + hash_type)};
        }

        const UniValue decoded{DecodedObject(psbt)};
        // ExpectMembers passes both key and value to each text function, so these two take both
        // and ignore one.
        const auto key_hex{[](const auto& key, const auto&) { return HexOf(key); }};
        const auto value_hex{[](const auto&, const auto& value) { return HexOf(value); }};
        ExpectMembers(decoded["unknown"], psbt.m_unknown, key_hex, value_hex);
        for (size_t i = 0; i < 2; ++i) {
            ExpectMembers(decoded["inputs"][i]["unknown"], psbt.inputs[i].Details().m_unknown, key_hex,
                          value_hex);
            ExpectMembers(decoded["outputs"][i]["unknown"], psbt.outputs[i].m_unknown, key_hex, value_hex);
        }
        // Refers into decoded, which therefore has to stay alive until the last check of this
        // round.
        const UniValue& input{decoded["inputs"][0]};
        ExpectMembers(input["sha256_preimages"], details.m_sha256_preimages, key_hex, value_hex);
        ExpectMembers(input["ripemd160_preimages"], details.m_ripemd160_preimages, key_hex, value_hex);
        ExpectMembers(input["hash160_preimages"], details.m_hash160_preimages, key_hex, value_hex);
        ExpectMembers(input["hash256_preimages"], details.m_hash256_preimages, key_hex, value_hex);
        // The member name comes from the value here: the map key is the key ID, while the output
        // names each signature by the full public key, the first half of the stored pair.
        ExpectMembers(
            input["partial_signatures"], details.m_partial_sigs,
            [](const auto&, const auto& pub_sig) { return HexOf(pub_sig.first); },
            [](const auto&, const auto& pub_sig) { return HexOf(pub_sig.second); });
    }
}

} // namespace
