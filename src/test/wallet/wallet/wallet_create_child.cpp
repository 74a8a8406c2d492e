// The child of the failed-encryption test: creates the encrypted wallet
// <name> in <wallets dir> over an in-process regtest node, with the
// passphrase read from standard input. Run under the io fault library with
// "arm", it arms the faults once the encryption begins, so that only its
// writes and the commit they are part of meet them. Prints the creation's
// status number and error text.
//   wallet_create_child <wallets dir> <name> [arm]
#include <common/options/args.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/wallet_loader.h>
#include <wallet/wallet/context.h>
#include <wallet/wallet/load.h>
#include <wallet/wallet/wallet.h>

#include <cstdio>
#include <iostream>
#include <string>

#include <dlfcn.h>

using namespace wallet;

int main(int argc, char** argv)
{
    if (argc < 3) return 2;
    const bool arm = argc > 3 && std::string{argv[3]} == "arm";
    wallet_test::SelectNetwork();
    test::EnsureSigningContext();
    std::string line;
    if (!std::getline(std::cin, line)) return 2;

    auto node = wallet_test::MakeWalletNode(false);
    node->Extend(2);
    gArgs.ForceSetOption("-walletdir", argv[1]);
    LogCapture log;
    if (arm) {
        using ArmFn = void (*)();
        auto arm_faults = reinterpret_cast<ArmFn>(dlsym(RTLD_DEFAULT, "zarnock_io_fault_arm"));
        if (!arm_faults) return 3;
        // The line logged before the encryption's first write, inside the
        // creation's transaction.
        GetGlobalLogger().PushBackCallback([arm_faults](const std::string& text) {
            if (text.find("Encrypting Wallet with an nDeriveIterations") != std::string::npos) arm_faults();
        });
    }

    WalletContext context;
    context.chain = &node->Chain();
    context.args = &gArgs;
    DatabaseOptions options;
    options.must_create = true;
    options.creation_flags = WALLET_FLAG_DESCRIPTORS;
    options.creation_passphrase.assign(line.begin(), line.end());
    DatabaseStatus status;
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    auto wallet = CreateWallet(context, argv[2], std::nullopt, options, status, error, warnings);
    std::printf("%d %s\n", static_cast<int>(status), error.untranslated.c_str());
    std::fflush(stdout);
    if (wallet) {
        DropLoadedWallet(context, wallet, std::nullopt);
        WaitUntilWalletReleased(std::move(wallet));
    }
    return 0;
}
