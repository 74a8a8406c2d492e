// Makes descriptor wallet files for the end-to-end tests of wallet start-up,
// through the wallet's own new-wallet path with no node attached:
//   wallet_tool create <wallet directory>
// creates <wallet directory>/wallet.dat (and the directory) on regtest.
#include <common/chainparams/selection.h>
#include <common/keys/key.h>
#include <common/options/args.h>
#include <wallet/db/db.h>
#include <wallet/wallet/context.h>
#include <wallet/wallet/wallet.h>
#include <wallet/walletdb/walletdb.h>
#include <wallet/walletutil/walletflags.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 3 || std::string{argv[1]} != "create") {
        std::cerr << "usage: wallet_tool create <wallet directory>\n";
        return 2;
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
    std::shared_ptr<wallet::CWallet> wallet{wallet::CWallet::CreateFresh(
        context, dir.filename().string(), std::move(database), wallet::WALLET_FLAG_DESCRIPTORS,
        /*passphrase=*/nullptr, error, warnings)};
    if (!wallet) {
        std::cerr << error.untranslated << "\n";
        return 1;
    }
    wallet::WaitUntilWalletReleased(std::move(wallet));
    return 0;
}
