// Makes descriptor wallet files for the end-to-end tests of wallet start-up,
// through the wallet's own new-wallet path with no node attached:
//   wallet_tool create <wallet directory>
// creates <wallet directory>/wallet.dat (and the directory) on regtest;
//   wallet_tool create-encrypted <wallet directory>
// does the same with the wallet encrypted under the passphrase read whole
// from standard input (of any length, so that wallets with passphrases the
// commands no longer take for new ones can be made; never on the command
// line).
#include <common/chainparams/selection.h>
#include <common/keys/key.h>
#include <common/options/args.h>
#include <wallet/db/db.h>
#include <wallet/wallet/context.h>
#include <wallet/wallet/wallet.h>
#include <wallet/walletdb/walletdb.h>
#include <wallet/walletutil/walletflags.h>

#include <crypto/memory/secure.h>

#include <filesystem>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    const std::string command{argc == 3 ? argv[1] : ""};
    if (command != "create" && command != "create-encrypted") {
        std::cerr << "usage: wallet_tool create|create-encrypted <wallet directory>\n";
        return 2;
    }
    const bool encrypted{command == "create-encrypted"};
    SecureString text;
    if (encrypted) {
        // Read whole, then moved into locked memory in one block of its
        // exact size (a grown buffer could outgrow the largest block).
        std::string read{std::istreambuf_iterator<char>{std::cin}, std::istreambuf_iterator<char>{}};
        text.reserve(read.size());
        text.assign(read);
        SecureWipe(read.data(), read.size());
        if (text.empty()) {
            std::cerr << "create-encrypted: no passphrase on standard input\n";
            return 2;
        }
    }
    SelectChainParams(ChainType::Regtest);
    SigningContextScope signing;
    const std::filesystem::path dir{argv[2]};
    std::filesystem::create_directories(dir);

    wallet::DatabaseOptions options;
    options.must_create = true;
    wallet::DatabaseStatus status;
    bilingual_str error;
    std::unique_ptr<wallet::WalletDatabase> database{wallet::MakeDatabase(dir, options, status, error)};
    if (!database) {
        std::cerr << error.untranslated << "\n";
        return 1;
    }
    ArgsManager args;
    wallet::WalletContext context;
    context.args = &args;
    std::vector<bilingual_str> warnings;
    wallet::CWallet::NewWalletPassphrase passphrase{text, false, {}};
    std::shared_ptr<wallet::CWallet> wallet{wallet::CWallet::CreateFresh(
        context, dir.filename().string(), std::move(database), wallet::WALLET_FLAG_DESCRIPTORS,
        encrypted ? &passphrase : nullptr, error, warnings)};
    if (!wallet) {
        std::cerr << error.untranslated << "\n";
        return 1;
    }
    wallet::WaitUntilWalletReleased(std::move(wallet));
    return 0;
}
