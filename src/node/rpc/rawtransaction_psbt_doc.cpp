// The result documentation of decodepsbt. It is built once per process; the
// copy each call of the command's factory takes shares its subtrees.
#include <node/rpc/rawtransaction.h>

#include <node/rpc/result_helpers.h>
#include <node/rpc/tx_doc.h>
#include <util/names/shared_texts.h>

#include <string>
#include <vector>

namespace {
using Type = RPCResult::Type;

//! "asm", "hex" and "type" of a script shown without its address.
RPCResult ScriptWithoutAddressDoc(const std::string& key, const std::string& what)
{
    // The key argument names the JSON field, while the what argument is spliced into the
    // descriptions. With "redeem_script" and "redeem script" the texts become "Disassembly of the
    // redeem script" and "The raw redeem script bytes, hex-encoded". The input and output docs
    // each call this for the redeem and the witness script, so an edit here changes four places in
    // the result.
    return {Type::OBJ,
            key,
            /*optional=*/true,
            "",
            {
                {Type::STR, "asm", "Disassembly of the " + what},
                {Type::STR_HEX, "hex", "The raw " + what + " bytes, hex-encoded"},
                {Type::STR, "type", "The type, eg 'pubkeyhash'"},
            }};
}

// The wording of the pubkey field is passed in because the two callers differ there: the input doc
// describes a key with the path as its value, the output doc a key the path corresponds to.
// Everything else is common to both, so a field added here appears for inputs and outputs alike.
RPCResult Vip32DerivsDoc(const std::string& pubkey_doc)
{
    // An array's doc gives the shape of its elements, not their number, so the single OBJ stands
    // for however many derivations there are. Its name is empty because array elements have no
    // key.
    return {Type::ARR,
            "vip32_derivs",
            /*optional=*/true,
            "",
            {
                {Type::OBJ,
                 "",
                 "",
                 {
                     {Type::STR, "pubkey", pubkey_doc},
                     {Type::STR, "master_fingerprint", "The fingerprint of the master key"},
                     {Type::STR, "path", "The path"},
                 }},
            }};
}

// Unlike Vip32DerivsDoc this takes no wording, since the input and output docs use the same text.
// It differs in the x-only key and in leaf_hashes, a nested array, because one key can appear in
// several leaves of the script tree.
RPCResult TaprootVip32DerivsDoc()
{
    // The optional flag sits on the outer array only. Once an entry is listed, its four fields,
    // leaf_hashes included, are documented as present, so code that leaves one out of the result
    // needs a matching flag here.
    return {Type::ARR,
            "taproot_vip32_derivs",
            /*optional=*/true,
            "",
            {
                {Type::OBJ,
                 "",
                 "",
                 {
                     {Type::STR, "pubkey", "The x-only public key this path corresponds to"},
                     {Type::STR, "master_fingerprint", "The fingerprint of the master key"},
                     {Type::STR, "path", "The path"},
                     {Type::ARR,
                      "leaf_hashes",
                      "The hashes of the leaves this pubkey appears in",
                      {
                          {Type::STR_HEX, "hash", "The hash of a leaf this pubkey appears in"},
                      }},
                 }},
            }};
}

// Each element ties one aggregate key to the list of keys it was made from. The grouping is needed
// because one input or output can carry several aggregates, and a flat list of participants would
// not show which belongs to which.
RPCResult MuSig2ParticipantsDoc()
{
    return {Type::ARR,
            "musig2_participant_pubkeys",
            /*optional=*/true,
            "",
            {
                {Type::OBJ,
                 "",
                 "",
                 {
                     {Type::STR_HEX, "aggregate_pubkey",
                      "The compressed aggregate public key for which the participants create."},
                     {Type::ARR,
                      "participant_pubkeys",
                      "",
                      {
                          {Type::STR_HEX, "pubkey",
                           "The compressed public keys that are aggregated for aggregate_pubkey."},
                      }},
                 }},
            }};
}

//! The per-participant MuSig2 entries: "pubnonce" or "partial_sig" with the
//! item's own descriptions.
RPCResult MuSig2ItemsDoc(const std::string& key, const std::string& item, const std::string& item_key,
                         const std::string& item_doc)
{
    // The item argument is prose and item_key is the JSON name, and they can differ: the partial
    // signature entries read "created this partial signature." but store the value under
    // "partial_sig". For nonces both are "pubnonce". The leaf_hash field carries meaning by its
    // absence, so its optional flag and the sentence on the internal key must stay together.
    return {Type::ARR,
            key,
            /*optional=*/true,
            "",
            {
                {Type::OBJ,
                 "",
                 "",
                 {
                     {Type::STR_HEX, "participant_pubkey",
                      "The compressed public key of the participant that created this " + item + "."},
                     {Type::STR_HEX, "aggregate_pubkey",
                      "The compressed aggregate public key for which this " + item + " is for."},
                     {Type::STR_HEX, "leaf_hash", /*optional=*/true,
                      "The hash of the leaf script that contains the aggregate pubkey being signed for. "
                      "Omitted when signing for the internal key."},
                     {Type::STR_HEX, item_key, item_doc},
                 }},
            }};
}

// The default suits the input and output maps, where the field may be left out. BuildResultDoc
// passes false for the global map, which documents "unknown" there as present even when it has
// nothing to list.
RPCResult UnknownDoc(const std::string& description, bool optional = true)
{
    // OBJ_DYNAMIC marks an object whose keys are data rather than fixed names. The inner "key"
    // entry therefore describes each pair and is not a literal field of the result.
    return {Type::OBJ_DYNAMIC,
            "unknown",
            optional,
            description,
            {
                {Type::STR_HEX, "key", "(key-value pair) An unknown key-value pair"},
            }};
}

// The optional argument works as in UnknownDoc: inputs and outputs rely on the default, and the
// global map passes false. The shape differs, because an entry here has four parts and so needs an
// object of its own in an array, where an unknown entry fits in one key and one value.
RPCResult ProprietaryDoc(const std::string& description, bool optional = true)
{
    return {Type::ARR,
            "proprietary",
            optional,
            description,
            {
                {Type::OBJ,
                 "",
                 "",
                 {
                     {Type::STR_HEX, "identifier", "The hex string for the proprietary identifier"},
                     {Type::NUM, "subtype", "The number for the subtype"},
                     {Type::STR_HEX, "key", "The hex for the key"},
                     {Type::STR_HEX, "value", "The hex for the value"},
                 }},
            }};
}

// One helper serves the four hash kinds of an input, and only the field name changes, for example
// "sha256_preimages". In each map the hash is the key and the preimage its value.
RPCResult PreimagesDoc(const std::string& key)
{
    return {Type::OBJ_DYNAMIC,
            key,
            /*optional=*/true,
            "",
            {
                {Type::STR, "hash", "The hash and preimage that corresponds to it."},
            }};
}

//! A decoded transaction, elided in help behind a pointer to
//! decoderawtransaction.
std::vector<RPCResult> ElidedTxDoc()
{
    // Designated initializers must follow the order in which TxDocOptions declares its members,
    // and members not named here keep their defaults. Both the global "tx" and an input's
    // "non_witness_utxo" use this doc, so the summary has to hold for the two of them.
    return TxDoc(
        TxDocOptions{.txid_doc = "The transaction id",
                     .elision_mode = ElisionMode::WithSummary,
                     .elision_summary = "The layout is the same as the output of decoderawtransaction."});
}

// Every direct member of an input is optional, down to the unknown and proprietary maps with their
// default flag, so an input with no data at all still matches as an empty object. A new member
// that can be absent needs the flag too. Fields inside a member are mostly unflagged: they come
// with their parent, as "asm" does with "final_scriptSig".
RPCResult BuildInputsDoc()
{
    // The elements of a braced list are const, so the vector copies each one instead of moving it.
    // That cost is paid in a single build, because the finished doc is kept in a static by
    // DecodePSBTInputsDoc.
    std::vector<RPCResult> members{
        {Type::OBJ, "non_witness_utxo", /*optional=*/true,
         "Decoded network transaction for non-witness UTXOs", ElidedTxDoc()},
        {Type::OBJ,
         "witness_utxo",
         /*optional=*/true,
         "Transaction output for witness UTXOs",
         {
             {Type::NUM, "amount", "The value in " + CURRENCY_UNIT},
             {Type::OBJ,
              "scriptPubKey",
              "",
              {
                  {Type::STR, "asm", "Disassembly of the output script"},
                  {Type::STR, "desc", "Inferred descriptor for the output"},
                  {Type::STR_HEX, "hex", "The raw output script bytes, hex-encoded"},
                  {Type::STR, "type", "The type, eg 'pubkeyhash'"},
                  {Type::STR, "address", /*optional=*/true,
                   "The Zarnock address (only if a well-defined address exists)"},
              }},
         }},
        {Type::OBJ_DYNAMIC,
         "partial_signatures",
         /*optional=*/true,
         "",
         {
             {Type::STR, "pubkey", "The public key and signature that corresponds to it."},
         }},
        {Type::STR, "sighash", /*optional=*/true, "The sighash type to be used"},
        ScriptWithoutAddressDoc("redeem_script", "redeem script"),
        ScriptWithoutAddressDoc("witness_script", "witness script"),
        Vip32DerivsDoc("The public key with the derivation path as the value."),
        {Type::OBJ,
         "final_scriptSig",
         /*optional=*/true,
         "",
         {
             {Type::STR, "asm", "Disassembly of the final signature script"},
             {Type::STR_HEX, "hex", "The raw final signature script bytes, hex-encoded"},
         }},
        {Type::ARR,
         "final_scriptwitness",
         /*optional=*/true,
         "",
         {
             {Type::STR_HEX, "", "hex-encoded witness data (if any)"},
         }},
        PreimagesDoc("ripemd160_preimages"),
        PreimagesDoc("sha256_preimages"),
        PreimagesDoc("hash160_preimages"),
        PreimagesDoc("hash256_preimages"),
        {Type::STR_HEX, "previous_txid", /*optional=*/true,
         "TXID of the transaction containing the output being spent by this input"},
        {Type::NUM, "previous_vout", /*optional=*/true, "Index of the output being spent"},
        {Type::NUM, "sequence", /*optional=*/true, "Sequence number for this input"},
        {Type::NUM, "time_locktime", /*optional=*/true, "Time-based locktime required for this input"},
        {Type::NUM, "height_locktime", /*optional=*/true, "Height-based locktime required for this input"},
        {Type::STR_HEX, "taproot_key_path_sig", /*optional=*/true,
         "hex-encoded signature for the Taproot key path spend"},
        {Type::ARR,
         "taproot_script_path_sigs",
         /*optional=*/true,
         "",
         {
             {Type::OBJ,
              "signature",
              /*optional=*/true,
              "The signature for the pubkey and leaf hash combination",
              {
                  {Type::STR, "pubkey", "The x-only pubkey for this signature"},
                  {Type::STR, "leaf_hash", "The leaf hash for this signature"},
                  {Type::STR, "sig", "The signature itself"},
              }},
         }},
        {Type::ARR,
         "taproot_scripts",
         /*optional=*/true,
         "",
         {
             {Type::OBJ,
              "",
              "",
              {
                  {Type::STR_HEX, "script", "A leaf script"},
                  {Type::NUM, "leaf_ver", "The version number for the leaf script"},
                  {Type::ARR,
                   "control_blocks",
                   "The control blocks for this script",
                   {
                       {Type::STR_HEX, "control_block", "A hex-encoded control block for this script"},
                   }},
              }},
         }},
        TaprootVip32DerivsDoc(),
        {Type::STR_HEX, "taproot_internal_key", /*optional=*/true,
         "The hex-encoded Taproot x-only internal key"},
        {Type::STR_HEX, "taproot_merkle_root", /*optional=*/true, "The hex-encoded Taproot merkle root"},
        MuSig2ParticipantsDoc(),
        MuSig2ItemsDoc("musig2_pubnonces", "pubnonce", "pubnonce", "The public nonce itself."),
        MuSig2ItemsDoc("musig2_partial_sigs", "partial signature", "partial_sig",
                       "The partial signature itself."),
        UnknownDoc("The unknown input fields"),
        ProprietaryDoc("The input proprietary map"),
    };
    // The unnamed OBJ is the element type of the array, and the members become its fields. Moving
    // the vector avoids one more copy of this long list, and members must not be read afterwards.
    // The array itself has no optional flag, so "inputs" is documented as present in each result.
    return {Type::ARR, "inputs", "", {{Type::OBJ, "", "", std::move(members)}}};
}

// As for inputs, each direct member is optional. The script, derivation, MuSig2 participant,
// unknown and proprietary helpers are shared with BuildInputsDoc, so check both results when one
// of them changes.
RPCResult BuildOutputsDoc()
{
    // In "taproot_tree" the depth and the order together fix the shape of the tree, which is why
    // the description names the order. Depths 1, 2, 2, for example, mean one leaf next to a branch
    // that holds two leaves. Sorting the tuples in any other way would lose that.
    std::vector<RPCResult> members{
        ScriptWithoutAddressDoc("redeem_script", "redeem script"),
        ScriptWithoutAddressDoc("witness_script", "witness script"),
        Vip32DerivsDoc("The public key this path corresponds to"),
        {Type::NUM, "amount", /*optional=*/true, "The amount (nValue) for this output"},
        {Type::OBJ, "script", /*optional=*/true, "The output script (scriptPubKey) for this output",
         ElideResultsWithSummary(
             ScriptPubKeyResultDoc(),
             "The layout is the same as the output of scriptPubKeys in decoderawtransaction.")},
        {Type::STR_HEX, "taproot_internal_key", /*optional=*/true,
         "The hex-encoded Taproot x-only internal key"},
        {Type::ARR,
         "taproot_tree",
         /*optional=*/true,
         "The tuples that make up the Taproot tree, in depth first search order",
         {
             {Type::OBJ,
              "tuple",
              /*optional=*/true,
              "A single leaf script in the taproot tree",
              {
                  {Type::NUM, "depth", "The depth of this element in the tree"},
                  {Type::NUM, "leaf_ver", "The version of this leaf"},
                  {Type::STR, "script", "The hex-encoded script itself"},
              }},
         }},
        TaprootVip32DerivsDoc(),
        MuSig2ParticipantsDoc(),
        UnknownDoc("The unknown output fields"),
        ProprietaryDoc("The output proprietary map"),
    };
    return {Type::ARR, "outputs", "", {{Type::OBJ, "", "", std::move(members)}}};
}

} // namespace

// The reference points to a function-local static, so it stays valid until the process ends its
// statics, and callers need not copy it. When threads race on the first call, one of them builds
// and the others wait for it.
const RPCResult& DecodePSBTInputsDoc()
{
    // Built on the first call (normally at registration); a failed build
    // leaves the static unbuilt, so the next call tries again.
    static const RPCResult doc{BuildInputsDoc()};
    return doc;
}

const RPCResult& DecodePSBTOutputsDoc()
{
    // This static is separate from the one for inputs, so either half can be requested and built
    // without the other.
    static const RPCResult doc{BuildOutputsDoc()};
    return doc;
}

namespace {
// An unnamed namespace reopened in the same source is the same namespace, so the helpers above are
// visible here. The input and output docs come from their accessors, not from the Build functions,
// so that this doc starts from the same built objects that direct callers of those accessors get.
RPCResult BuildResultDoc()
{
    // Members without the optional flag are documented as present in each result: "global_xpubs",
    // the two global maps, "inputs" and "outputs". The rest can be missing, such as "fee", which
    // needs the UTXOs of the inputs to be filled in.
    return RPCResult{
        Type::OBJ,
        "",
        "",
        {
            {Type::OBJ, "tx", /*optional=*/true, "The decoded network-serialized unsigned transaction.",
             ElidedTxDoc()},
            {Type::ARR,
             "global_xpubs",
             "",
             {
                 {Type::OBJ,
                  "",
                  "",
                  {
                      {Type::STR, "xpub", "The extended public key this path corresponds to"},
                      {Type::STR_HEX, "master_fingerprint", "The fingerprint of the master key"},
                      {Type::STR, "path", "The path"},
                  }},
             }},
            {Type::NUM, "tx_version", /*optional=*/true,
             "The version number of the unsigned transaction. Not to be confused with PSBT version"},
            {Type::NUM, "fallback_locktime", /*optional=*/true,
             "The locktime to fallback to if no inputs specify a required locktime."},
            {Type::NUM, "input_count", /*optional=*/true, "The number of inputs in this psbt"},
            {Type::NUM, "output_count", /*optional=*/true, "The number of outputs in this psbt."},
            {Type::BOOL, "inputs_modifiable", /*optional=*/true, "Whether inputs can be modified"},
            {Type::BOOL, "outputs_modifiable", /*optional=*/true, "Whether outputs can be modified"},
            {Type::BOOL, "has_sighash_single", /*optional=*/true,
             "Whether this PSBT has SIGHASH_SINGLE inputs"},
            {Type::NUM, "psbt_version", /*optional=*/true,
             "The PSBT version number. Not to be confused with the unsigned transaction version"},
            ProprietaryDoc("The global proprietary map", /*optional=*/false),
            UnknownDoc("The unknown global fields", /*optional=*/false),
            DecodePSBTInputsDoc(),
            DecodePSBTOutputsDoc(),
            {Type::AMOUNT, "fee", /*optional=*/true,
             "The transaction fee paid if all UTXOs slots in the PSBT have been filled."},
        }};
}
} // namespace

// Building this static runs the initializers of the input and output statics inside its own. That
// is sound only while neither of them calls back here, because re-entering a static's
// initialization is undefined. If the outputs build throws, the inputs doc already built is kept
// and the next call reuses it.
RPCResult DecodePSBTResultDoc()
{
    // Built once; each copy shares the built subtrees.
    static const RPCResult doc{BuildResultDoc()};
    // A const static cannot be moved from, so the return makes a copy, and the caller may change
    // or consume its own.
    return doc;
}
