#include <wallet/wallet/context.h>

#include <common/interfaces/handler.h>
#include <common/options/settings.h>
#include <node/interfaces/chain.h>
#include <util/base/check.h>
#include <util/files/link_target.h>
#include <util/json/univalue.h>
#include <util/threads/scheduler.h>
#include <wallet/wallet/wallet.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <set>
#include <utility>

namespace wallet {

namespace {

//! The settings file's texts (which name the file and the cause), each after
//! a blank, for the warning of a failed update.
std::string SettingsFileErrors(const std::vector<std::string>& errors)
{
    std::string text;
    for (const std::string& error : errors) {
        text += " ";
        text += common::SettingsErrorInMessage(error);
        text += ".";
    }
    return text;
}
//! Names of wallets whose release somebody waits for.
Mutex g_unload_mutex;
std::condition_variable g_unload_cv;
std::set<std::string> g_unloading_names GUARDED_BY(g_unload_mutex);

//! The read-write setting listing the wallets to load at start-up.
constexpr const char* WALLET_SETTING = "wallet";

//! The "wallet" setting with the name appended unless a string element holds it.
std::optional<interfaces::SettingsAction> AddName(UniValue& setting, const std::string& name)
{
    if (!setting.is_array()) setting.reset_to_array();
    for (const UniValue& value : setting.element_values()) {
        if (value.is_string() && value.get_str() == name) return interfaces::SettingsAction::SkipWrite;
    }
    setting.append(name);
    return interfaces::SettingsAction::Write;
}

//! The "wallet" setting without the string elements equal to the name.
std::optional<interfaces::SettingsAction> RemoveName(UniValue& setting, const std::string& name)
{
    if (!setting.is_array()) {
        // An unset setting becomes an empty list for the unnamed wallet, so
        // that start-up no longer loads it by default.
        if (name.empty() && setting.is_null()) {
            setting.reset_to_array();
            return interfaces::SettingsAction::Write;
        }
        return interfaces::SettingsAction::SkipWrite;
    }
    UniValue kept{UniValue::JARR};
    for (const UniValue& value : setting.element_values()) {
        if (!value.is_string() || value.get_str() != name) kept.append(value);
    }
    if (kept.size() == setting.size()) return interfaces::SettingsAction::SkipWrite;
    setting = std::move(kept);
    return interfaces::SettingsAction::Write;
}
} // namespace

WalletContext::WalletContext() = default;

WalletContext::~WalletContext()
{
    // Callbacks first, so that no announcement runs against a half-destroyed
    // context; then the wallets, each released when this was its last holder.
    std::list<LoadedWalletCallback> callbacks;
    std::vector<std::shared_ptr<CWallet>> wallets;
    {
        LockGuard lock{loaded_wallets_mutex};
        callbacks.swap(load_callbacks);
        wallets.swap(loaded_wallets);
    }
    callbacks.clear();
    wallets.clear();
}

void CWallet::StopChainNotifications()
{
    if (!m_notifications_handler) return;
    m_notifications_handler->disconnect();
    // Notifications queued before the disconnect may still hold the wallet.
    chain().waitForPendingNotifications();
    m_notifications_handler.reset();
}

namespace {

//! Keeps `seen` among the files seen unless it is there already.
void RememberOnce(WalletContext& context, KnownWalletFile seen)
{
    LockGuard lock{context.loaded_wallets_mutex};
    for (const KnownWalletFile& known : context.wallet_files_seen) {
        if (known.file == seen.file && known.seen_folder == seen.seen_folder) return;
    }
    context.wallet_files_seen.push_back(std::move(seen));
}

//! The file with the identity its folder has now.
KnownWalletFile SeenNow(const fs::path& file)
{
    return {file, compat::IdentityOf(fs::PathToUtf8(file.parent_path()))};
}

} // namespace

void RememberWalletFile(WalletContext& context, const fs::path& file)
{
    if (file.empty()) return;
    RememberOnce(context, SeenNow(file));
    // A file that is a link keeps the keys at its target, and the target
    // keeps them even after the link is turned elsewhere or removed.
    const fs::path target{LinkTarget(file)};
    if (target != file) RememberOnce(context, SeenNow(target));
}

void RememberWalletFile(WalletContext& context, const CWallet& wallet)
{
    if (wallet.HasDatabase()) RememberWalletFile(context, fs::path{wallet.Database().FilePath()});
}

std::vector<KnownWalletFile> WalletFilesSeen(WalletContext& context)
{
    LockGuard lock{context.loaded_wallets_mutex};
    return context.wallet_files_seen;
}

bool RegisterLoadedWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet)
{
    Assert(wallet);
    RememberWalletFile(context, *wallet);
    LockGuard lock{context.loaded_wallets_mutex};
    auto& list = context.loaded_wallets;
    if (std::find(list.begin(), list.end(), wallet) != list.end()) return false;
    list.push_back(wallet);
    RunCatchUpsOnScheduler(context, wallet);
    wallet->ConnectManagerNotifiers();
    wallet->NotifyCanProvideAddressesChanged();
    return true;
}

void ScheduleCatchUp(CScheduler& scheduler, const std::shared_ptr<CWallet>& wallet)
{
    // A wallet released before its turn is not held back by it.
    scheduler.scheduleAfter(
        [weak = std::weak_ptr<CWallet>{wallet}] {
            const std::shared_ptr<CWallet> loaded{weak.lock()};
            if (!loaded) return;
            // On the scheduler's thread, which must go on: a failed write
            // (a full disk) is logged.
            try {
                loaded->CatchUpToTip();
            } catch (const std::exception& e) {
                loaded->LogFailedNotice("the catch-up to the node's tip", e);
            }
        },
        std::chrono::seconds{0});
}

void RunCatchUpsOnScheduler(WalletContext& context, const std::shared_ptr<CWallet>& wallet)
{
    CScheduler* scheduler{context.scheduler};
    if (!scheduler) return;
    wallet->SetCatchUpRunner([scheduler, weak = std::weak_ptr<CWallet>{wallet}] {
        if (const std::shared_ptr<CWallet> loaded{weak.lock()}) ScheduleCatchUp(*scheduler, loaded);
    });
}

bool DropLoadedWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet,
                      std::optional<bool> load_on_start, std::vector<bilingual_str>& warnings)
{
    Assert(wallet);
    interfaces::Chain& chain = wallet->chain();
    const std::string name = wallet->GetName();
    {
        LockGuard wallet_lock{wallet->m_wallet_mutex};
        wallet->WriteBestBlock();
    }
    wallet->StopChainNotifications();
    wallet->EndCatchUps();
    {
        // An unloaded wallet scans nothing: the blocks it kept from pruning go.
        LockGuard wallet_lock{wallet->m_wallet_mutex};
        wallet->ReleaseBlocksHold();
    }
    {
        LockGuard lock{context.loaded_wallets_mutex};
        auto& list = context.loaded_wallets;
        const auto it = std::find(list.begin(), list.end(), wallet);
        if (it == list.end()) return false;
        list.erase(it);
    }
    wallet->NotifyUnload();
    ApplyLoadOnStartup(chain, name, load_on_start, warnings);
    return true;
}

bool DropLoadedWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet,
                      std::optional<bool> load_on_start)
{
    std::vector<bilingual_str> warnings;
    return DropLoadedWallet(context, wallet, load_on_start, warnings);
}

std::vector<std::shared_ptr<CWallet>> CopyLoadedWallets(WalletContext& context)
{
    LockGuard lock{context.loaded_wallets_mutex};
    return context.loaded_wallets;
}

std::shared_ptr<CWallet> SoleLoadedWallet(WalletContext& context, size_t& count)
{
    LockGuard lock{context.loaded_wallets_mutex};
    count = context.loaded_wallets.size();
    if (count != 1) return nullptr;
    return context.loaded_wallets.front();
}

std::shared_ptr<CWallet> FindLoadedWallet(WalletContext& context, const std::string& name)
{
    LockGuard lock{context.loaded_wallets_mutex};
    for (const auto& wallet : context.loaded_wallets) {
        if (wallet->GetName() == name) return wallet;
    }
    return nullptr;
}

std::unique_ptr<interfaces::Handler> HandleLoadedWallet(WalletContext& context, LoadedWalletCallback callback)
{
    LockGuard lock{context.loaded_wallets_mutex};
    auto it = context.load_callbacks.emplace(context.load_callbacks.end(), std::move(callback));
    return WrapCleanupFunction([&context, it] {
        LockGuard cleanup_lock{context.loaded_wallets_mutex};
        context.load_callbacks.erase(it);
    });
}

void AnnounceLoadedWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet)
{
    LockGuard lock{context.loaded_wallets_mutex};
    for (const LoadedWalletCallback& callback : context.load_callbacks) callback(wallet);
}

void ApplyLoadOnStartup(interfaces::Chain& chain, const std::string& wallet_name,
                        std::optional<bool> load_on_start, std::vector<bilingual_str>& warnings)
{
    if (!load_on_start) return;
    std::vector<std::string> errors;
    if (*load_on_start) {
        if (!AddWalletSetting(chain, wallet_name, &errors)) {
            warnings.push_back(BilingualFromText("Wallet load on startup setting could not be updated, so wallet "
                                                 "may not be loaded next node startup." +
                                                 SettingsFileErrors(errors)));
        }
    } else if (!RemoveWalletSetting(chain, wallet_name, &errors)) {
        warnings.push_back(BilingualFromText("Wallet load on startup setting could not be updated, so wallet "
                                             "may still be loaded next node startup." +
                                             SettingsFileErrors(errors)));
    }
}

bool AddWalletSetting(interfaces::Chain& chain, const std::string& wallet_name, std::vector<std::string>* errors)
{
    return chain.updateStoredSetting(
        WALLET_SETTING, [&](UniValue& setting) { return AddName(setting, wallet_name); }, errors);
}

bool RemoveWalletSetting(interfaces::Chain& chain, const std::string& wallet_name, std::vector<std::string>* errors)
{
    return chain.updateStoredSetting(
        WALLET_SETTING, [&](UniValue& setting) { return RemoveName(setting, wallet_name); }, errors);
}

void ReleaseWalletInstance(CWallet* wallet)
{
    const std::string name = wallet->GetName();
    wallet->WalletLogPrintf("Releasing wallet %s..\n", name);
    delete wallet;
    bool erased;
    {
        LockGuard lock{g_unload_mutex};
        erased = g_unloading_names.erase(name) > 0;
    }
    if (erased) g_unload_cv.notify_all();
}

void WaitUntilWalletReleased(std::shared_ptr<CWallet>&& wallet)
{
    const std::string name = wallet->GetName();
    {
        LockGuard lock{g_unload_mutex};
        g_unloading_names.insert(name);
    }
    // The name is listed before the reference goes, so a release on this
    // thread (right here) or on any other finds it and wakes the wait.
    wallet.reset();
    UniqueLock lock{g_unload_mutex};
    g_unload_cv.wait(lock, [&]() NO_THREAD_SAFETY_ANALYSIS { return g_unloading_names.count(name) == 0; });
}

} // namespace wallet
