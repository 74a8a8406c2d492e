// Writes legacy wallet files for the end-to-end migration tests with the
// test tree's own legacy file writer:
//   legacy_wallet_tool <wallet directory> [encrypted] [unidentified] [solvable] [keys=N]
// makes <wallet directory>/wallet.dat on regtest holding a spendable key, a
// watched script and their receive entries; "encrypted" encrypts the keys
// under the passphrase read from the first line of standard input;
// "unidentified" adds a transaction that pays neither, which no migrated
// wallet can own; "solvable" adds a script the wallet can solve but does
// not watch (a one-key multisig of the spendable key), with its receive
// entry, which a migration puts in a solvables wallet; keys=N adds N more
// loose keys. Prints the spendable and the watched address, one a line,
// and with "solvable" the solvable address on a third.
#include <common/chainparams/selection.h>
#include <common/keys/key.h>
#include <common/keys/key_io.h>
#include <test/fixtures/legacy_wallet_records.h>

#include <filesystem>
#include <iostream>
#include <string>

using namespace wallet_test;

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "usage: legacy_wallet_tool <wallet directory> [encrypted] [unidentified] [solvable] "
                     "[keys=N]\n";
        return 2;
    }
    SelectChainParams(ChainType::Regtest);
    SigningContextScope signing;
    bool encrypted = false, unidentified = false, solvable = false;
    int extra_keys = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string arg{argv[i]};
        if (arg == "encrypted") {
            encrypted = true;
        } else if (arg == "unidentified") {
            unidentified = true;
        } else if (arg == "solvable") {
            solvable = true;
        } else if (arg.starts_with("keys=")) {
            extra_keys = std::stoi(arg.substr(5));
        } else {
            std::cerr << "unknown option " << arg << "\n";
            return 2;
        }
    }

    const CKey spendable = LegacyKey(1);
    const CScript watched = P2WPKH(LegacyKey(3).DerivePubKey());
    LegacyWalletRecords records;
    const auto add_key = [&](const CKey& key) {
        if (encrypted) {
            records.AddCryptedKey(key);
        } else {
            records.AddKey(key);
        }
    };
    if (encrypted) {
        std::string line;
        std::getline(std::cin, line);
        records.Encrypt(SecureString{line.begin(), line.end()});
    }
    add_key(spendable);
    for (int i = 0; i < extra_keys; ++i) {
        // Secrets 0x40.. upwards, apart from the fixed keys above.
        CKey key;
        std::vector<unsigned char> secret(32, 0x40);
        secret[30] = static_cast<unsigned char>(i >> 8);
        secret[31] = static_cast<unsigned char>(i);
        key.Set(std::span<const unsigned char>{secret}, true);
        add_key(key);
    }
    records.AddWatch(watched);
    CTxDestination spend_dest = WitnessV0KeyHash(spendable.DerivePubKey());
    CTxDestination watch_dest;
    DestinationFromScript(watched, watch_dest);
    records.AddEntry(spend_dest, "spendable", "receive");
    records.AddEntry(watch_dest, "watched", "receive");
    if (unidentified) records.AddTx(PayingTx({CTxOut{1000, P2WPKH(LegacyKey(9).DerivePubKey())}}), 0);
    CTxDestination solvable_dest;
    if (solvable) {
        const CScript witness_script = ScriptForMultisig(1, {spendable.DerivePubKey()});
        records.AddScript(witness_script);
        DestinationFromScript(P2WSH(witness_script), solvable_dest);
        records.AddEntry(solvable_dest, "solvable", "receive");
    }
    records.WriteTo(std::filesystem::path{argv[1]} / "wallet.dat");
    std::cout << FormatDestination(spend_dest) << "\n" << FormatDestination(watch_dest) << "\n";
    if (solvable) std::cout << FormatDestination(solvable_dest) << "\n";
    return 0;
}
