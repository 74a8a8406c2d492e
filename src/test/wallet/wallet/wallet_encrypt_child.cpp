// The child of the wallet encryption crash test: creates a descriptor
// wallet with its default managers in <wallet dir>, prints "E" and encrypts
// it with the passphrase given on standard input, then prints "D" (or "F"
// when the encryption failed). The test kills it at random moments.
//   wallet_encrypt_child <wallet dir>
#include <common/chainparams/selection.h>
#include <common/keys/key.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/wallet/wallet.h>

#include <cstdio>
#include <iostream>
#include <string>

using namespace wallet;

int main(int argc, char** argv)
{
    if (argc != 2) return 2;
    SelectChainParams(ChainType::Regtest);
    StartSigningContext();
    // The passphrase comes on standard input, never on the command line.
    std::string line;
    if (!std::getline(std::cin, line)) return 2;
    const SecureString passphrase{line.begin(), line.end()};
    DatabaseStatus status;
    bilingual_str error;
    auto db = OpenSQLiteDatabase(fs::path{std::string{argv[1]}}, DatabaseOptions{}, status, error);
    if (!db) {
        std::fprintf(stderr, "open failed: %s\n", error.untranslated.c_str());
        return 1;
    }
    {
        CWallet wallet{nullptr, "crash", std::move(db)};
        wallet.m_keypool_size = 2;
        wallet.InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
        wallet.SetupDescriptorScriptPubKeyMans();
        std::puts("E");
        std::fflush(stdout);
        const bool encrypted = wallet.EncryptWallet(passphrase);
        std::puts(encrypted ? "D" : "F");
        std::fflush(stdout);
    }
    StopSigningContext();
    return 0;
}
