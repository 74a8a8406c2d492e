/*
 * Keeps one hooks pointer and one loader maker for the process. The pointer starts at an object
 * whose methods do nothing, so WalletInitHooks can dereference it before any install. The maker
 * starts empty, so it is tested before each call.
 */
#include <node/init/wallet_hooks.h>

#include <node/interfaces/wallet_loader.h>

#include <utility>

namespace node {
namespace {

class NoWalletInit final : public WalletInitInterface
{
public:
    bool IsWalletAvailable() const override { return false; }
    void RegisterWalletOptions(ArgsManager&) const override {}
    bool ParameterInteraction() const override { return true; }
    void Construct(NodeContext&) const override {}
};

const NoWalletInit g_no_wallet_init;

// Written once by the entry unit before any other thread starts, read after.
const WalletInitInterface* g_installed_hooks{&g_no_wallet_init};
WalletLoaderMaker g_loader_maker;

} // namespace

void InstallWalletHooks(const WalletInitInterface& hooks, WalletLoaderMaker maker)
{
    // Only the address is stored, so a temporary passed here would leave the pointer dangling.
    g_installed_hooks = &hooks;
    g_loader_maker = std::move(maker);
}

const WalletInitInterface& WalletInitHooks() { return *g_installed_hooks; }

std::unique_ptr<interfaces::WalletLoader> MakeInstalledWalletLoader(interfaces::Chain& chain,
                                                                    ArgsManager& args)
{
    // Calling an empty std::function would throw std::bad_function_call.
    if (!g_loader_maker) return nullptr;
    return g_loader_maker(chain, args);
}

} // namespace node
