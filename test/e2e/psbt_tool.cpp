// The signers of the end-to-end PSBT test: fixed test keys and the node's
// PSBT code, one command per run (PSBTs as Base64 text):
//   psbt_tool scripts          prints the P2WPKH script (key A), the 2-of-3
//                              P2WSH script (keys B, C, D) with its witness
//                              script, and the MuSig2 key-path taproot
//                              script (keys E, F, G), in hex, one a line
//   psbt_tool sign L PSBT      signs every input it can with key L
//   psbt_tool musig PSBT       the three MuSig2 participants over three
//                              passes (their secret nonces live for one run)
//   psbt_tool combine PSBT...  combines the PSBTs
//   psbt_tool finalize PSBT    prints the finalised PSBT and the extracted
//                              transaction in hex; exit code 1 when not final
#include <common/keys/addresstype.h>
#include <common/keys/key.h>
#include <common/keys/musig.h>
#include <common/script/psbt_combine.h>
#include <common/script/psbt_sign.h>
#include <common/script/sign.h>
#include <consensus/primitives/transaction_params.h>
#include <consensus/serialize/streams.h>
#include <crypto/bytes/hex_base.h>
#include <test/fixtures/miniscript_keys.h>
#include <util/strings/strencodings.h>

#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

const std::string MULTISIG_KEYS{"BCD"};
const std::string MUSIG_KEYS{"EFG"};

std::vector<CPubKey> Pubs(const std::string& letters)
{
    std::vector<CPubKey> keys;
    for (char c : letters)
        keys.push_back(test::LetterKeys::Get().Pub(c));
    return keys;
}

CScript Multisig() { return ScriptForMultisig(2, Pubs(MULTISIG_KEYS)); }

CPubKey MuSigAggregate() { return *AggregateMuSig2Pubkeys(Pubs(MUSIG_KEYS)); }

TaprootBuilder MuSigTree()
{
    const CPubKey aggregate{MuSigAggregate()};
    TaprootBuilder tree;
    tree.Finish(XOnlyPubKey{std::span{aggregate.begin() + 1, 32}});
    return tree;
}

std::string Hex(const CScript& script)
{
    return BytesToHex(std::span<const unsigned char>{script.data(), script.size()});
}

FlatSigningProvider ProviderOf(char letter)
{
    FlatSigningProvider provider;
    const CPubKey& pub{test::LetterKeys::Get().Pub(letter)};
    provider.keys[pub.ComputeKeyID()] = test::LetterKeys::Get().Secret(letter);
    provider.pubkeys[pub.ComputeKeyID()] = pub;
    const CScript ms{Multisig()};
    provider.scripts[ScriptIdFromScript(ms)] = ms;
    return provider;
}

PartiallySignedTransaction Decode(const std::string& text)
{
    auto decoded{DecodePSBTFromBase64(text)};
    if (!decoded) {
        std::cerr << util::ResultErrorMessage(decoded).untranslated << "\n";
        std::exit(2);
    }
    return *decoded;
}

std::string Encode(const PartiallySignedTransaction& psbt)
{
    DataStream s;
    psbt.Serialize(s);
    return Base64Encode(
        std::span<const unsigned char>{reinterpret_cast<const unsigned char*>(s.data()), s.size()});
}

void SignAll(const SigningProvider& provider, PartiallySignedTransaction& psbt)
{
    const std::optional<PrecomputedTransactionData> txdata{PrecomputePSBTTransactionData(psbt)};
    for (size_t i{0}; i < psbt.inputs.size(); ++i)
        (void)SignPartiallySignedInput(provider, psbt, static_cast<int>(i), txdata ? &*txdata : nullptr,
                                       common::PSBTFillOptions{});
}

} // namespace

int main(int argc, char** argv)
{
    StartSigningContext();
    const std::vector<std::string> args(argv + 1, argv + argc);
    const std::string command{args.empty() ? "" : args[0]};
    if (command == "scripts") {
        std::cout << Hex(ScriptForDestination(WitnessV0KeyHash{test::LetterKeys::Get().Pub('A')})) << "\n"
                  << Hex(ScriptForDestination(WitnessV0ScriptHash{Multisig()})) << "\n"
                  << Hex(Multisig()) << "\n"
                  << Hex(ScriptForDestination(WitnessV1Taproot{MuSigTree().OutputKey()})) << "\n";
        return 0;
    }
    if (command == "sign" && args.size() == 3 && args[1].size() == 1) {
        PartiallySignedTransaction psbt{Decode(args[2])};
        SignAll(ProviderOf(args[1][0]), psbt);
        std::cout << Encode(psbt) << "\n";
        return 0;
    }
    if (command == "musig" && args.size() == 2) {
        PartiallySignedTransaction psbt{Decode(args[1])};
        const CPubKey aggregate{MuSigAggregate()};
        const TaprootBuilder tree{MuSigTree()};
        std::vector<FlatSigningProvider> providers;
        std::vector<std::map<uint256, MuSig2SecNonce>> nonces(MUSIG_KEYS.size());
        for (size_t i{0}; i < MUSIG_KEYS.size(); ++i) {
            providers.push_back(ProviderOf(MUSIG_KEYS[i]));
            providers.back().musig2_participants[aggregate] = Pubs(MUSIG_KEYS);
            providers.back().taproot_builders[tree.OutputKey()] = tree;
            providers.back().musig2_secnonces = &nonces[i];
        }
        // Nonces, partial signatures, then the aggregate: each participant
        // signs its own copy and the copies are combined after each pass.
        for (int pass{0}; pass < 3; ++pass) {
            std::vector<PartiallySignedTransaction> copies;
            for (const FlatSigningProvider& provider : providers) {
                copies.push_back(psbt);
                SignAll(provider, copies.back());
            }
            psbt = *CombinePSBTList(copies);
        }
        std::cout << Encode(psbt) << "\n";
        return 0;
    }
    if (command == "combine" && args.size() >= 2) {
        std::vector<PartiallySignedTransaction> psbts;
        for (size_t i{1}; i < args.size(); ++i)
            psbts.push_back(Decode(args[i]));
        const std::optional<PartiallySignedTransaction> combined{CombinePSBTList(psbts)};
        if (!combined) return 1;
        std::cout << Encode(*combined) << "\n";
        return 0;
    }
    if (command == "finalize" && args.size() == 2) {
        PartiallySignedTransaction psbt{Decode(args[1])};
        CMutableTransaction tx;
        const bool extracted{FinalizeAndExtractPSBT(psbt, tx)};
        std::cout << Encode(psbt) << "\n";
        if (!extracted) return 1;
        DataStream s;
        s << TX_FORM_WITNESS(tx);
        std::cout << BytesToHex(std::span<const std::byte>{s.data(), s.size()}) << "\n";
        return 0;
    }
    std::cerr << "usage: psbt_tool scripts | sign L PSBT | musig PSBT | combine PSBT... | finalize PSBT\n";
    return 2;
}
