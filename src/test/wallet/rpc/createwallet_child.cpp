// The child of the command-level failed-encryption test: runs createwallet
// through its command row for <name> in <wallets dir> over an in-process
// regtest node, the passphrase read from standard input. With "arm" (under
// the io fault library) the faults start once the encryption begins, so
// that only its writes and the commit they join meet them. Prints the
// call's outcome.
//   createwallet_child <wallets dir> <name> [arm]
#include <common/options/args.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/rpc_outcome.h>
#include <test/fixtures/wallet_loader.h>
#include <test/fixtures/wallet_rpc_calls.h>
#include <wallet/wallet/context.h>

#include <cstdio>
#include <iostream>
#include <string>

#include <dlfcn.h>

using namespace wallet;

int main(int argc, char** argv)
{
    if (argc < 3) return 2;
    const bool arm{argc > 3 && std::string{argv[3]} == "arm"};
    wallet_test::SelectNetwork();
    test::EnsureSigningContext();
    std::string passphrase;
    if (!std::getline(std::cin, passphrase)) return 2;

    auto node{wallet_test::MakeWalletNode(false)};
    node->Extend(2);
    gArgs.ForceSetOption("-walletdir", argv[1]);
    LogCapture log;
    if (arm) {
        using ArmFn = void (*)();
        auto arm_faults{reinterpret_cast<ArmFn>(dlsym(RTLD_DEFAULT, "zarnock_io_fault_arm"))};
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
    UniValue params{UniValue::JARR};
    params.append(argv[2]);
    params.append(false);
    params.append(false);
    params.append(passphrase);
    const std::string outcome{RpcOutcome(
        [&] { wallet_test::CallWalletCommandWithParams("createwallet", params, std::any{&context}); })};
    std::printf("%s\n", outcome.c_str());
    std::fflush(stdout);
    for (auto& wallet : CopyLoadedWallets(context)) {
        DropLoadedWallet(context, wallet, std::nullopt);
        WaitUntilWalletReleased(std::move(wallet));
    }
    return 0;
}
