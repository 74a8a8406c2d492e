/*
 * Connects the wallet to node startup: it describes the wallet's command-line options, settles
 * conflicts between them and hands the node a wallet loader. Registering reads no option values;
 * the parameter check and the construction step read them, the first from the global gArgs and the
 * second from the node context's args. Both look at -disablewallet first and stop there when it is
 * set, so a disabled wallet gets no further checks and no loader. The check has to run before
 * anything is loaded, because it can refuse the configuration and can change the default of
 * -walletbroadcast.
 */
#include <wallet/interfaces/init.h>

#include <common/keys/outputtype.h>
#include <common/options/args.h>
#include <consensus/amount/amount.h>
#include <consensus/amount/moneystr.h>
#include <node/interfaces/init.h>
#include <node/interfaces/node_context.h>
#include <node/interfaces/wallet_loader.h>
#include <node/kernel/daemon_defaults.h>
#include <node/kernel/ui_interface.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/names/shared_texts.h>
#include <wallet/external_signer_scriptpubkeyman/external_signer_scriptpubkeyman.h>
#include <wallet/wallet/walletargs.h>

#include <memory>
#include <string>

// A const object at namespace scope has internal linkage unless an earlier declaration makes it
// extern, so other source files depend on such a declaration in the included header.
const wallet::WalletInit g_wallet_init;

namespace wallet {
namespace {

using tinyformat::FormatToString;

// The defaults the help shows; the code that reads each option applies its
// own.
constexpr CAmount HELP_CONSOLIDATE_FEERATE{10000};
constexpr CAmount HELP_DISCARD_FEE{10000};
// Zero stands for a disabled fallback: ResolveWalletFeeRate returns a zero fallback rate at once,
// before the mempool and required minimums could raise it.
constexpr CAmount HELP_FALLBACK_FEE{0};
constexpr CAmount HELP_MAX_APS_FEE{0};
constexpr CAmount HELP_MAX_TX_FEE{10000000};
constexpr CAmount HELP_MIN_TX_FEE{1000};
constexpr unsigned int HELP_KEYPOOL_SIZE{1000};
constexpr unsigned int HELP_TX_CONFIRM_TARGET{6};

constexpr unsigned int ANY{ArgsManager::ANY_VALUE};
constexpr unsigned int DEBUG{ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP};
constexpr unsigned int NETWORK{ArgsManager::ANY_VALUE | ArgsManager::NETWORK_SECTION_ONLY};
using Cat = OptionsCategory;

} // namespace

// True whatever the options say, so this does not tell whether the wallet is enabled; with
// -disablewallet, Construct simply leaves node.wallet_loader untouched.
bool WalletInit::IsWalletAvailable() const { return true; }

// The part of a name from the equals sign on is a placeholder for the help; values are looked up
// by the bare name, as ParameterInteraction does with "-wallet". Amount defaults are integer
// CAmount values, passed through FormatAmount so that they appear in the CURRENCY_UNIT the text
// mentions.
void WalletInit::RegisterWalletOptions(ArgsManager& args) const
{
    const std::string types{JoinedOutputTypeNames()};
    args.AddArg("-addresstype",
                FormatToString("What type of addresses to use (%s, default: \"%s\")", types,
                               OutputTypeName(OutputType::BECH32)),
                ANY, Cat::WALLET);
    args.AddArg("-avoidpartialspends",
                FormatToString("Group outputs by address, selecting many (possibly all) or none, instead of "
                               "selecting on a per-output basis. Privacy is improved as addresses are mostly "
                               "swept with fewer transactions and outputs are aggregated in clean change "
                               "addresses. It may result in higher fees due to less optimal coin selection "
                               "caused by this added limitation and possibly a larger-than-necessary number "
                               "of inputs being used. Always enabled for wallets with \"avoid_reuse\" "
                               "enabled, otherwise default: %u.",
                               0),
                ANY, Cat::WALLET);
    args.AddArg("-changetype",
                FormatToString("What type of change to use (%s). Default is \"legacy\" when "
                               "-addresstype=legacy, else it is an implementation detail.",
                               types),
                ANY, Cat::WALLET);
    args.AddArg("-consolidatefeerate=<amt>",
                FormatToString("The maximum feerate (in %s/kvB) at which transaction building may use more "
                               "inputs than strictly necessary so that the wallet's UTXO pool can be reduced "
                               "(default: %s).",
                               CURRENCY_UNIT, FormatAmount(HELP_CONSOLIDATE_FEERATE)),
                ANY, Cat::WALLET);
    args.AddArg("-disablewallet", "Do not load the wallet and disable wallet RPC calls", ANY, Cat::WALLET);
    // ResolveDiscardFeeRate applies the limits described here. With a discard rate of 10000 and a
    // dust relay rate of 3000, a longest-target estimate of 4000 gives 4000, one of 15000 leaves
    // 10000, and one of 2000 is lifted to 3000.
    args.AddArg("-discardfee=<amt>",
                FormatToString("The fee rate (in %s/kvB) that indicates your tolerance for discarding change "
                               "by adding it to the fee (default: %s). Note: An output is discarded if it is "
                               "dust at this rate, but we will always discard up to the dust relay fee and a "
                               "discard fee above that is limited by the fee estimate for the longest target",
                               CURRENCY_UNIT, FormatAmount(HELP_DISCARD_FEE)),
                ANY, Cat::WALLET);
    args.AddArg(
        "-fallbackfee=<amt>",
        FormatToString("A fee rate (in %s/kvB) that will be used when fee estimation has insufficient "
                       "data. 0 to entirely disable the fallbackfee feature. (default: %s)",
                       CURRENCY_UNIT, FormatAmount(HELP_FALLBACK_FEE)),
        ANY, Cat::WALLET);
    args.AddArg("-keypool=<n>",
                FormatToString("Set key pool size to <n> (default: %u). Warning: Smaller sizes may increase "
                               "the risk of losing funds when restoring from an old backup, if none of the "
                               "addresses in the original keypool have been used.",
                               HELP_KEYPOOL_SIZE),
                ANY, Cat::WALLET);
    args.AddArg(
        "-maxapsfee=<n>",
        FormatToString("Spend up to this amount in additional (absolute) fees (in %s) if it allows the "
                       "use of partial spend avoidance (default: %s)",
                       CURRENCY_UNIT, FormatAmount(HELP_MAX_APS_FEE)),
        ANY, Cat::WALLET);
    // Listed in the DEBUG_TEST category but registered with ANY, so unlike -signerdisplaytimeout
    // it does not carry the DEBUG_HELP flag.
    args.AddArg(
        "-maxtxfee=<amt>",
        FormatToString("Maximum total fees (in %s) to use in a single wallet transaction; setting this "
                       "too low may abort large transactions (default: %s)",
                       CURRENCY_UNIT, FormatAmount(HELP_MAX_TX_FEE)),
        ANY, Cat::DEBUG_TEST);
    // A floor, not the final word: RequiredWalletFeeRate takes the node's minimum relay rate when
    // that is higher, so 1000 here against a relay rate of 5000 requires 5000.
    args.AddArg(
        "-mintxfee=<amt>",
        FormatToString("Fee rates (in %s/kvB) smaller than this are considered zero fee for transaction "
                       "creation (default: %s)",
                       CURRENCY_UNIT, FormatAmount(HELP_MIN_TX_FEE)),
        ANY, Cat::WALLET);
    args.AddArg("-signer=<cmd>", "External signing tool, see doc/external-signer.md", ANY, Cat::WALLET);
    // The default comes from the constant of the class itself rather than a HELP_ copy, so the
    // number shown follows any change made there.
    args.AddArg("-signerdisplaytimeout=<n>",
                FormatToString("Seconds to wait for an external signer to show an address before giving up "
                               "(default: %u)",
                               ExternalSignerScriptPubKeyMan::DEFAULT_DISPLAY_TIMEOUT_SECONDS),
                DEBUG, Cat::DEBUG_TEST);
    args.AddArg("-spendzeroconfchange",
                FormatToString("Spend unconfirmed change when sending transactions (default: %u)", 1), ANY,
                Cat::WALLET);
    // A target set in the coin control takes precedence over the wallet's, and an explicit fee
    // rate there skips estimation, leaving the target unused.
    args.AddArg("-txconfirmtarget=<n>",
                FormatToString("Include enough fee so transactions begin confirmation on average within n "
                               "blocks (default: %u)",
                               HELP_TX_CONFIRM_TARGET),
                ANY, Cat::WALLET);
    args.AddArg(
        "-wallet=<path>",
        "Specify wallet path to load at startup. Can be used multiple times to load multiple wallets. "
        "Path is to a directory containing wallet data and log files. If the path is not absolute, it "
        "is interpreted relative to <walletdir>. This only loads existing wallets and does not create "
        "new ones. For backwards compatibility this also accepts names of existing top-level data "
        "files in <walletdir>.",
        NETWORK, Cat::WALLET);
    // The default shown is for a node without -blocksonly; ParameterInteraction turns it to 0 when
    // that option is on and this one was not given.
    args.AddArg("-walletbroadcast", FormatToString("Make the wallet broadcast transactions (default: %u)", 1),
                ANY, Cat::WALLET);
    args.AddArg("-walletdir=<dir>",
                "Specify directory to hold wallets (default: <datadir>/wallets if it exists, otherwise "
                "<datadir>)",
                NETWORK, Cat::WALLET);
    // Passed as a plain literal, not through FormatToString, because %s, %w, %b and %h must reach
    // the user as written; the formatter would take them for conversions and look for arguments.
    args.AddArg(
        "-walletnotify=<cmd>",
        "Execute command when a wallet transaction changes. %s in cmd is replaced by TxID, %w is replaced by "
        "wallet name, %b is replaced by the hash of the block including the transaction (set to "
        "'unconfirmed' "
        "if the transaction is not included) and %h is replaced by the block height (-1 if not included). %w "
        "is not currently implemented on windows. On systems where %w is supported, it should NOT be quoted "
        "because this would break shell escaping used to invoke the command.",
        ANY, Cat::WALLET);
    // The wallet's replaceability setting also sways fee estimates: when a transaction chooses
    // neither an estimate mode nor replaceability, m_wallet_rbf being true makes
    // ResolveWalletFeeRate ask for an economical estimate, and false for a conservative one.
    args.AddArg(
        "-walletrbf",
        FormatToString("(DEPRECATED) Send transactions with full-RBF opt-in enabled (default: %u)", 1), ANY,
        Cat::WALLET);
    args.AddArg("-unsafesqlitesync",
                "Set SQLite synchronous=OFF to disable waiting for the database to sync to disk. This is "
                "unsafe and can cause data loss and corruption. This option is only used by tests to improve "
                "their performance (default: false)",
                DEBUG, Cat::WALLET_DEBUG_TEST);
    args.AddArg("-walletrejectlongchains",
                FormatToString("Wallet will not create transactions that violate mempool chain limits "
                               "(default: %u)",
                               1),
                DEBUG, Cat::WALLET_DEBUG_TEST);
    args.AddArg("-walletcrosschain",
                FormatToString("Allow reusing wallet files across chains (default: %u)", 0), DEBUG,
                Cat::WALLET_DEBUG_TEST);
}

bool WalletInit::ParameterInteraction() const
{
    // The -wallet values are logged one by one but not removed from the arguments. Returning here
    // also skips the key pool check, so an oversized -keypool does not stop a node that runs
    // without a wallet.
    if (gArgs.GetBoolOption("-disablewallet", false)) {
        for (const std::string& wallet : gArgs.GetStringOptionList("-wallet")) {
            LogAtInfo("Parameter interaction: -disablewallet -> ignoring -wallet=%s", wallet);
        }
        return true;
    }
    // Refused here, before anything is loaded: a wallet made or loaded
    // with a larger key pool would take more memory than any load allows.
    if (auto checked{CheckKeypoolOption(gArgs)}; !checked) {
        return ReportInitError(util::ResultErrorMessage(checked));
    }
    // The order of the two conditions matters, since the second one changes the setting: it must
    // run only when -blocksonly is on. It supplies a default, so -blocksonly=1 with an explicit
    // -walletbroadcast=1 keeps broadcasting on, and the log line appears only when the default was
    // applied.
    if (gArgs.GetBoolOption("-blocksonly", node::DEFAULT_BLOCKSONLY) &&
        gArgs.SetDefaultBoolOption("-walletbroadcast", false)) {
        LogAtInfo("Parameter interaction: -blocksonly=1 -> setting -walletbroadcast=0");
    }
    return true;
}

// node.args must be set on every call; node.init and node.chain are needed only once the wallet is
// known to be enabled, and Assert enforces each of them.
void WalletInit::Construct(node::NodeContext& node) const
{
    ArgsManager& args{*Assert(node.args)};
    if (args.GetBoolOption("-disablewallet", false)) {
        LogAtInfo("Wallet disabled!");
        return;
    }
    std::unique_ptr<interfaces::WalletLoader> loader{
        Assert(node.init)->makeWalletLoader(*Assert(node.chain))};
    // A program without a loader maker has nothing to hand over.
    if (!loader) return;
    // The raw pointer has to be taken before the move, which leaves loader null. chain_clients
    // then owns the object and node.wallet_loader merely refers to it, so it is valid only while
    // that entry lives. Growth of the list moves the owning pointers, not the loader, and keeps
    // the address good.
    node.wallet_loader = loader.get();
    node.chain_clients.push_back(std::move(loader));
}

} // namespace wallet
