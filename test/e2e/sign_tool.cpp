// Signs spends for the end-to-end tests with the node's own signing code:
//   sign_tool outputs   prints "<kind> <output script hex> <sequence>" for
//                       each supported output kind, over fixed test keys
//   sign_tool sign      reads an unsigned transaction in hex, then one line
//                       "<txid display hex> <vout> <amount> <script hex>" per
//                       input, and prints the signed transaction in hex; the
//                       exit code is 0 only when every input is complete
// Ordinary kinds are signed by SignTransactionInputs from one provider that
// holds every key; the MuSig2 kinds go through three passes of
// ProduceScriptSignature, one provider and nonce store per participant.
#include <common/chainparams/selection.h>
#include <common/keys/key.h>
#include <common/keys/key_io.h>
#include <common/script/descriptor.h>
#include <common/script/sign.h>
#include <consensus/primitives/transaction.h>
#include <consensus/primitives/transaction_params.h>
#include <consensus/serialize/streams.h>
#include <crypto/bytes/hex_base.h>
#include <crypto/hash/sha256.h>
#include <util/strings/strencodings.h>

#include <cstdint>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

/** Test key number n: the SHA-256 of a fixed label and n. */
CKey TestKey(int n)
{
    const std::string label{"zarnock e2e signing key " + std::to_string(n)};
    unsigned char secret[Sha256Hasher::OUTPUT_SIZE];
    Sha256Hasher{}.Append(reinterpret_cast<const unsigned char*>(label.data()), label.size()).Digest(secret);
    CKey key;
    key.Set(std::span<const unsigned char>{secret, sizeof(secret)}, true);
    return key;
}

std::string Secret(int n) { return FormatSecret(TestKey(n)); }
std::string Public(int n)
{
    const CPubKey pub{TestKey(n).DerivePubKey()};
    return BytesToHex(std::span<const uint8_t>{pub.begin(), pub.size()});
}
std::string Hex(const CScript& script)
{
    return BytesToHex(std::span<const uint8_t>{script.begin(), script.end()});
}

/** An output kind: its descriptor with every private key, the descriptors
 *  each MuSig2 participant knows (its own key private, the others public),
 *  and the input sequence its script needs. */
struct Kind
{
    std::string name;
    std::string descriptor;
    std::vector<std::string> participants;
    uint32_t sequence{0xFFFFFFFD};
};

std::vector<Kind> Kinds()
{
    // Key 90 stays public: an internal key nobody can sign for forces the
    // script path.
    const std::string unspendable_internal{Public(90)};
    auto musig = [](int a, int b, bool a_private, bool b_private) {
        return "musig(" + (a_private ? Secret(a) : Public(a)) + "," + (b_private ? Secret(b) : Public(b)) +
               ")";
    };
    std::vector<Kind> kinds{
        {"p2pk", "pk(" + Secret(1) + ")", {}},
        {"p2pkh", "pkh(" + Secret(2) + ")", {}},
        {"bare_multisig", "multi(1," + Secret(3) + "," + Secret(4) + ")", {}},
        {"p2sh_multisig", "sh(multi(2," + Secret(5) + "," + Secret(6) + "," + Secret(7) + "))", {}},
        {"p2wpkh", "wpkh(" + Secret(8) + ")", {}},
        {"p2sh_p2wpkh", "sh(wpkh(" + Secret(9) + "))", {}},
        {"p2wsh_multisig", "wsh(multi(2," + Secret(10) + "," + Secret(11) + "," + Secret(12) + "))", {}},
        {"p2sh_p2wsh_multisig", "sh(wsh(multi(1," + Secret(13) + "," + Secret(14) + ")))", {}},
        {"p2wsh_miniscript", "wsh(and_v(v:pk(" + Secret(15) + "),older(5)))", {}, 5},
        {"taproot_key_path", "tr(" + Secret(16) + ")", {}},
        {"tapscript_pk", "tr(" + unspendable_internal + ",pk(" + Secret(17) + "))", {}},
        {"tapscript_multi_a",
         "tr(" + unspendable_internal + ",multi_a(2," + Secret(18) + "," + Secret(19) + "," + Secret(20) +
             "))",
         {}},
        {"tapscript_miniscript",
         "tr(" + unspendable_internal + ",and_v(v:pk(" + Secret(21) + "),older(3)))",
         {},
         3},
        {"musig_key_path",
         "tr(" + musig(22, 23, true, true) + ")",
         {"tr(" + musig(22, 23, true, false) + ")", "tr(" + musig(22, 23, false, true) + ")"}},
        {"musig_leaf",
         "tr(" + unspendable_internal + ",pk(" + musig(24, 25, true, true) + "))",
         {"tr(" + unspendable_internal + ",pk(" + musig(24, 25, true, false) + "))",
          "tr(" + unspendable_internal + ",pk(" + musig(24, 25, false, true) + "))"}},
    };
    return kinds;
}

/** The output script of descriptor text and everything needed to sign for
 *  it; exits on a text that does not parse, which is a fault of this tool. */
CScript Expand(const std::string& text, FlatSigningProvider& provider)
{
    std::string error;
    FlatSigningProvider keys;
    auto parsed{ParseDescriptorString(text, keys, error, /*require_checksum=*/false)};
    std::vector<CScript> scripts;
    FlatSigningProvider expanded;
    if (parsed.size() != 1 || !parsed[0]->Expand(0, keys, scripts, expanded) || scripts.size() != 1) {
        std::cerr << "descriptor " << text << " does not expand: " << error << "\n";
        std::exit(2);
    }
    parsed[0]->ExpandPrivate(0, keys, expanded);
    provider.Merge(std::move(keys)).Merge(std::move(expanded));
    return scripts[0];
}

int PrintOutputs()
{
    for (const Kind& kind : Kinds()) {
        FlatSigningProvider provider;
        const CScript script{Expand(kind.descriptor, provider)};
        std::cout << kind.name << " " << Hex(script) << " " << kind.sequence << "\n";
    }
    return 0;
}

/** The MuSig2 participants of one output, each with its own nonce store. */
struct Participants
{
    std::vector<FlatSigningProvider> providers;
    std::vector<std::map<uint256, MuSig2SecNonce>> nonce_stores;
};

/** Nonces, partial signatures, then the aggregate: each pass lets every
 *  participant add what it can to the shared signing record. */
bool SignMuSig(CMutableTransaction& tx, unsigned int n_in, const PrecomputedTransactionData& txdata,
               const CTxOut& spent, Participants& parts)
{
    SignatureData sigdata;
    for (int pass = 0; pass < 3 && !sigdata.m_complete; ++pass) {
        for (size_t i = 0; i < parts.providers.size() && !sigdata.m_complete; ++i) {
            parts.providers[i].musig2_secnonces = &parts.nonce_stores[i];
            const MutableTransactionSignatureCreator creator{tx, n_in, spent.nValue, &txdata,
                                                             SIGHASH_DEFAULT};
            ProduceScriptSignature(parts.providers[i], creator, spent.scriptPubKey, sigdata);
        }
    }
    if (sigdata.m_complete) UpdateInputFromSignatureData(tx.vin[n_in], sigdata);
    return sigdata.m_complete;
}

int SignFromInput()
{
    std::string line;
    if (!std::getline(std::cin, line)) return 2;
    CMutableTransaction tx;
    {
        const std::vector<unsigned char> bytes{HexToBytes(line)};
        DataStream stream{std::span<const uint8_t>{bytes}};
        stream >> TX_FORM_WITNESS(tx);
    }
    std::map<COutPoint, Coin> coins;
    while (std::getline(std::cin, line)) {
        std::istringstream fields{line};
        std::string txid, script;
        uint32_t vout;
        int64_t amount;
        if (!(fields >> txid >> vout >> amount >> script)) continue;
        const auto hash{HashFromHex(txid)};
        if (!hash) return 2;
        const std::vector<unsigned char> script_bytes{HexToBytes(script)};
        coins[COutPoint{Txid::FromUint256(*hash), vout}] =
            Coin{CTxOut{amount, CScript(script_bytes.begin(), script_bytes.end())}, 1, true};
    }

    FlatSigningProvider everything;
    std::map<CScript, Participants> musig_outputs;
    for (const Kind& kind : Kinds()) {
        if (kind.participants.empty()) {
            Expand(kind.descriptor, everything);
            continue;
        }
        FlatSigningProvider unused;
        Participants& parts{musig_outputs[Expand(kind.descriptor, unused)]};
        for (const std::string& text : kind.participants) {
            parts.providers.emplace_back();
            Expand(text, parts.providers.back());
        }
        parts.nonce_stores.resize(parts.providers.size());
    }

    std::vector<CTxOut> spent;
    for (const CTxIn& in : tx.vin) {
        const auto it{coins.find(in.prevout)};
        if (it == coins.end()) return 2;
        spent.push_back(it->second.out);
    }
    PrecomputedTransactionData txdata;
    txdata.Prepare(CTransaction{tx}, std::vector<CTxOut>{spent}, /*force=*/true);
    bool complete{true};
    for (unsigned int i = 0; i < tx.vin.size(); ++i) {
        const auto parts{musig_outputs.find(spent[i].scriptPubKey)};
        if (parts != musig_outputs.end() && !SignMuSig(tx, i, txdata, spent[i], parts->second)) {
            std::cerr << "input " << i << ": MuSig2 signing incomplete\n";
            complete = false;
        }
    }
    // Inputs already signed above are taken from the transaction as they are.
    std::map<int, bilingual_str> errors;
    if (!SignTransactionInputs(tx, everything, coins, SIGHASH_DEFAULT, errors)) complete = false;
    for (const auto& [input, text] : errors)
        std::cerr << "input " << input << ": " << text.untranslated << "\n";

    DataStream out;
    out << TX_FORM_WITNESS(CTransaction{tx});
    std::cout << BytesToHex(std::span{out}) << "\n";
    return complete ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    SelectChainParams(ChainType::Regtest);
    SigningContextScope signing_context;
    const std::string command{argc > 1 ? argv[1] : ""};
    if (command == "outputs") return PrintOutputs();
    if (command == "sign") return SignFromInput();
    std::cerr << "usage: sign_tool outputs|sign\n";
    return 2;
}
