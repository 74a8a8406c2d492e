/*
 * Turns wallet options held by an ArgsManager into fields of a CWallet. CWallet::LoadWalletArgs
 * unwraps the context and hands over to ApplyWalletOptions, which reads the output types first,
 * then the fees through ReadFeeOptions, then the remaining settings. The parsing helpers return
 * false and fill a shared error on bad text, and that false travels straight back to the caller,
 * so the first bad option ends the run. High but usable values add to the warnings list and do not
 * stop loading. The key pool size has its own two functions, one that clamps the value and one
 * that reports an excess.
 */
#include <wallet/wallet/walletargs.h>

#include <common/keys/outputtype.h>
#include <common/options/args.h>
#include <common/policy/feerate.h>
#include <common/script/quoted_input.h>
#include <common/texts/messages.h>
#include <consensus/amount/moneystr.h>
#include <node/interfaces/chain.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <wallet/wallet/context.h>
#include <wallet/wallet/loadable_range.h>
#include <wallet/wallet/wallet.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

namespace wallet {
namespace {

using tinyformat::FormatBilingual;

// Rates above these (pellions per 1000 virtual bytes) or amounts above these
// (pellions) are usable but draw a warning; equal values draw none.
constexpr CAmount HIGH_FEE_RATE{1000000};
constexpr CAmount HIGH_APS_FEE{10000};
constexpr CAmount HIGH_MAX_TX_FEE{100000000};

//! "<option> is set very high! <explanation>".
bilingual_str HighFeeWarning(const std::string& option, const TranslatableLiteral& explanation)
{
    // HighAmountWarning supplies the first sentence, so only the joining space and the explanation
    // are added here. Each part is a bilingual_str, which keeps the two language versions in step.
    bilingual_str warning{HighAmountWarning(option)};
    warning += BilingualFromText(" ");
    warning += BilingualFromLiteral(explanation);
    return warning;
}

// Returns true both for a recognised name and for no name at all, so the caller has to look at out
// to tell them apart. With no name out is left as it was, and false means error has been set.
bool ReadOutputType(const ArgsManager& args, const std::string& option, const TranslatableFormat& message,
                    std::optional<OutputType>& out, bilingual_str& error)
{
    // The empty default makes an option that is absent and one given as an empty string look the
    // same, and neither is an error.
    const std::string text{args.GetStringOption(option, "")};
    if (text.empty()) return true;
    const std::optional<OutputType> type{OutputTypeFromName(text)};
    if (!type) {
        // The text may be anything pasted into the option, a private key too.
        error = FormatBilingual(message, QuoteWord(text));
        return false;
    }
    out = type;
    return true;
}

//! A set amount option through the amount parser; the error names the
//! option without its dash.
bool ReadAmount(const std::string& text, const std::string& name, CAmount& out, bilingual_str& error)
{
    const std::optional<CAmount> amount{ParseAmount(text)};
    if (!amount) {
        error = InvalidAmountErrorMessage(name, text);
        return false;
    }
    // Written only after a successful parse, so a rejected text leaves the caller's previous
    // amount in place.
    out = *amount;
    return true;
}

//! The same for the two rates whose error keeps the dash in its argument.
bool ReadDashedAmount(const std::string& text, const std::string& option, CAmount& out, bilingual_str& error)
{
    const std::optional<CAmount> amount{ParseAmount(text)};
    if (!amount) {
        // The option arrives with its dash and goes into the message unchanged, giving text such
        // as "Invalid amount for -discardfee=<amount>: ...". ReadAmount expects the name without
        // the dash.
        error = FormatBilingual(TranslatableFormat{"Invalid amount for %s=<amount>: %s"}, option,
                                QuoteWord(text));
        return false;
    }
    out = *amount;
    return true;
}

// Options are handled one by one and stored at once. On false, fields and warnings from options
// handled earlier remain, so a failed call can leave the wallet partly updated. An option that is
// not set keeps the value the wallet already had.
bool ReadFeeOptions(CWallet& wallet, const ArgsManager& args, interfaces::Chain* chain, bilingual_str& error,
                    std::vector<bilingual_str>& warnings)
{
    // Shared scratch value: each branch assigns it before reading it, so nothing carries over from
    // one option to the next.
    CAmount amount{0};
    if (const auto text{args.GetStringOptionIfSet("-mintxfee")}) {
        if (!ReadAmount(*text, "mintxfee", amount, error)) return false;
        if (amount > HIGH_FEE_RATE) {
            warnings.push_back(HighFeeWarning(
                "-mintxfee",
                TranslatableLiteral{"This is the minimum transaction fee you pay on every transaction."}));
        }
        wallet.m_min_tx_fee = CFeeRate{amount};
    }
    if (const auto text{args.GetStringOptionIfSet("-maxapsfee")}) {
        // Only the exact text "-1" is taken as the negative value and stored as such; any other
        // text has to pass the amount parser.
        if (*text == "-1") {
            amount = -1;
        } else {
            if (!ReadAmount(*text, "maxapsfee", amount, error)) return false;
            if (amount > HIGH_APS_FEE) {
                warnings.push_back(HighFeeWarning(
                    "-maxapsfee",
                    TranslatableLiteral{"This is the maximum transaction fee you pay (in addition to "
                                        "the normal fee) to prioritize partial spend avoidance over "
                                        "regular coin selection."}));
            }
        }
        wallet.m_max_aps_fee = amount;
    }
    if (const auto text{args.GetStringOptionIfSet("-fallbackfee")}) {
        if (!ReadDashedAmount(*text, "-fallbackfee", amount, error)) return false;
        if (amount > HIGH_FEE_RATE) {
            warnings.push_back(HighFeeWarning(
                "-fallbackfee",
                TranslatableLiteral{
                    "This is the transaction fee you may pay when fee estimates are not available."}));
        }
        // Has to be stored before the flag below is worked out from it. An amount of 0 gives a fee
        // of 0 for 1000 bytes and turns the fallback off, while 1000 gives 1000 and turns it on.
        wallet.m_fallback_fee = CFeeRate{amount};
    }
    // Recomputed whether or not the option was given, so a wallet without a
    // fallback rate never falls back.
    wallet.m_allow_fallback_fee = wallet.m_fallback_fee.FeeForSize(1000) != 0;
    if (const auto text{args.GetStringOptionIfSet("-discardfee")}) {
        if (!ReadDashedAmount(*text, "-discardfee", amount, error)) return false;
        if (amount > HIGH_FEE_RATE) {
            warnings.push_back(HighFeeWarning(
                "-discardfee", TranslatableLiteral{"This is the transaction fee you may discard if change is "
                                                   "smaller than dust at this level"}));
        }
        wallet.m_discard_fee = CFeeRate{amount};
    }
    if (const auto text{args.GetStringOptionIfSet("-maxtxfee")}) {
        if (!ReadAmount(*text, "maxtxfee", amount, error)) return false;
        if (amount > HIGH_MAX_TX_FEE) {
            warnings.push_back(FormatBilingual(
                TranslatableFormat{
                    "%s is set very high! Fees this large could be paid on a single transaction."},
                "-maxtxfee"));
        }
        // CFeeRate compares the two rates exactly, without rounding either
        // to a whole fee per 1000 virtual bytes.
        if (chain) {
            // The limit is a total fee, so it is treated as the fee of a 1000 virtual byte
            // transaction to compare it with a rate. With a relay rate of 1000 per 1000 virtual
            // bytes, a limit of 999 is refused and 1000 is accepted. Without a chain there is no
            // relay rate and the check is skipped.
            const CFeeRate relay{chain->getMinRelayFeeRate()};
            if (CFeeRate{amount, 1000} < relay) {
                error = FormatBilingual(
                    TranslatableFormat{"Invalid amount for %s=<amount>: '%s' (must be at least "
                                       "the minrelay fee of %s to prevent stuck transactions)"},
                    "-maxtxfee", *text, relay.FormatText());
                return false;
            }
        }
        wallet.m_max_tx_fee = amount;
    }
    if (const auto text{args.GetStringOptionIfSet("-consolidatefeerate")}) {
        if (!ReadAmount(*text, "consolidatefeerate", amount, error)) return false;
        wallet.m_consolidate_fee_rate = CFeeRate{amount};
    }
    // Depends on the chain's rate and not on a wallet option, so it can warn even when no fee
    // option was given.
    if (chain && chain->getMinRelayFeeRate().FeeForSize(1000) > HIGH_FEE_RATE) {
        warnings.push_back(HighFeeWarning(
            "-minrelaytxfee",
            TranslatableLiteral{"The wallet will avoid paying less than the minimum relay fee."}));
    }
    return true;
}

} // namespace

// Values outside the range are pulled to the nearest bound without a message. The default of 1000
// is repeated in CheckKeypoolOption and the two must stay equal.
int64_t KeypoolSizeOption(const ArgsManager& args)
{
    return std::clamp<int64_t>(args.GetInt64Option("-keypool", 1000), MIN_KEYPOOL_TARGET, MAX_KEYPOOL_TARGET);
}

// Reports only a size above the maximum, and a size equal to it passes. A size below the minimum
// gives no error here, as KeypoolSizeOption raises it.
util::Result<void> CheckKeypoolOption(const ArgsManager& args)
{
    const int64_t size{args.GetInt64Option("-keypool", 1000)};
    if (size > MAX_KEYPOOL_TARGET) {
        return util::Error{BilingualFromText(tinyformat::FormatToString(
            "-keypool (%d) exceeds the largest key pool a wallet may load (%d)", size, MAX_KEYPOOL_TARGET))};
    }
    return {};
}

bool ApplyWalletOptions(CWallet& wallet, const ArgsManager& args, interfaces::Chain* chain,
                        bilingual_str& error, std::vector<bilingual_str>& warnings)
{
    std::optional<OutputType> address_type;
    if (!ReadOutputType(args, "-addresstype", TranslatableFormat{"Unknown address type %s"}, address_type,
                        error)) {
        return false;
    }
    // The wallet's address type is a plain value, so it is read through a local optional and
    // assigned only when a name was given. The change type is itself optional and can be filled
    // directly.
    if (address_type) wallet.m_address_type = *address_type;
    if (!ReadOutputType(args, "-changetype", TranslatableFormat{"Unknown change type %s"},
                        wallet.m_change_type, error)) {
        return false;
    }
    if (!ReadFeeOptions(wallet, args, chain, error, warnings)) return false;

    // Read as a whole number of 64 bits, as the settings-file check expects;
    // a value outside an unsigned int saturates as a string of digits does.
    wallet.m_tx_confirm_target = static_cast<unsigned int>(std::clamp<int64_t>(
        args.GetInt64Option("-txconfirmtarget", 6), 0, std::numeric_limits<unsigned int>::max()));
    wallet.m_spend_zero_conf_change = args.GetBoolOption("-spendzeroconfchange", true);
    wallet.m_wallet_rbf = true;
    // The warning appears whenever the option is present, even if it repeats the default of true
    // set just above.
    if (const auto rbf{args.GetBoolOptionIfSet("-walletrbf")}) {
        warnings.push_back(BilingualFromLiteral(
            TranslatableLiteral{"-walletrbf is deprecated and will be fully removed in the next release."}));
        wallet.m_wallet_rbf = *rbf;
    }
    wallet.m_keypool_size = KeypoolSizeOption(args);
    wallet.m_wallet_notify_command = args.GetStringOption("-walletnotify", "");
    wallet.m_broadcast_transactions = args.GetBoolOption("-walletbroadcast", true);
    return true;
}

bool CWallet::LoadWalletArgs(std::shared_ptr<CWallet> wallet, const WalletContext& context,
                             bilingual_str& error, std::vector<bilingual_str>& warnings)
{
    // The args pointer must not be null, and Assert stops the program if it is. The chain pointer
    // is passed on as it is, because ReadFeeOptions tests it before each use.
    const ArgsManager& args{*Assert(context.args)};
    return ApplyWalletOptions(*wallet, args, context.chain, error, warnings);
}

} // namespace wallet
