// getwalletinfo: one consistent view of a wallet's state, read under its
// lock after the wallet has caught up with the node's chain notifications.
#include <wallet/rpc/wallet.h>

#include <node/rpc/examples.h>
#include <util/format/tinyformat.h>
#include <util/time/time.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet/wallet.h>
#include <wallet/walletutil/walletflags.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

namespace wallet {

namespace {

//! The version every wallet reports, kept for clients of older wallets.
constexpr int LATEST_WALLET_VERSION{169900};

//! The names of the set bits of a flag word in bit order; bits without a
//! name are reported by number.
UniValue FlagNames(uint64_t flags)
{
    // Bits are visited from lowest to highest, so the order of the output depends only on the flag
    // word: a word of 5 (binary 101) gives two entries, bit 0 first and then bit 2. A word of 0
    // gives an empty array, not null.
    UniValue names{UniValue::JARR};
    for (unsigned int bit = 0; bit < 64; ++bit) {
        // The one is widened to 64 bits before the shift, because shifting a plain int by 32 or
        // more is undefined and the loop goes up to bit 63.
        const uint64_t flag{uint64_t{1} << bit};
        if (!(flags & flag)) continue;
        const auto named{WALLET_FLAG_NAMES.find(flag)};
        // A set bit with no entry in the table still shows up in the answer: if bit 40 had no
        // name, it would read "unknown_flag_40".
        names.append(named != WALLET_FLAG_NAMES.end() ? named->second
                                                      : tinyformat::FormatToString("unknown_flag_%u", bit));
    }
    return names;
}

//! The running scan's details, or false; each value is 0 when the scan
//! ended while the other was read.
UniValue ScanningState(const CWallet& wallet)
{
    // The idle answer is a plain boolean and the running one an object, which is why the result's
    // documentation skips the type check for this field.
    if (!wallet.m_scanning) return UniValue{false};
    UniValue scanning{UniValue::JOBJ};
    // The start time is read before the flag is tested a second time below, so a scan that ends in
    // between yields 0 and not a duration measured for a scan that is over.
    const auto elapsed{MockableSteadyClock::now() - wallet.m_scan_start_time.load()};
    // The cast to seconds cuts off the fraction: 1999 ms is reported as 1, and a scan that has
    // just begun as 0.
    scanning.append_pair("duration", wallet.m_scanning
                                         ? std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()
                                         : 0);
    scanning.append_pair("progress", wallet.m_scanning ? wallet.m_scan_progress.load() : 0.0);
    return scanning;
}

} // namespace

// Building the method only describes the command; the lambda at its end does the work on each
// call. The fields it appends have to agree in name and type with the result description, where
// the two that can be missing are marked optional.
RPCMethod getwalletinfo()
{
    return RPCMethod{
        "getwalletinfo",
        "Returns an object containing various wallet state info.\n",
        {},
        RPCResult{
            RPCResult::Type::OBJ,
            "",
            "",
            {
                {RPCResult::Type::STR, "walletname", "the wallet name"},
                {RPCResult::Type::NUM, "walletversion",
                 "(DEPRECATED) only related to unsupported legacy wallet, returns the latest version 169900 "
                 "for "
                 "backwards compatibility"},
                {RPCResult::Type::STR, "format", "the database format (only sqlite)"},
                {RPCResult::Type::NUM, "txcount", "the total number of transactions in the wallet"},
                {RPCResult::Type::NUM, "keypoolsize",
                 "how many new keys are pre-generated (only counts external keys)"},
                {RPCResult::Type::NUM, "keypoolsize_hd_internal",
                 "how many new keys are pre-generated for internal use (used for change outputs; 0 if "
                 "external keys "
                 "are used for change)"},
                {RPCResult::Type::NUM_TIMESTAMP, "unlocked_until", /*optional=*/true,
                 "the UNIX epoch time until which the wallet is unlocked for transfers, or 0 if the wallet "
                 "is locked "
                 "(only present for passphrase-encrypted wallets)"},
                {RPCResult::Type::BOOL, "private_keys_enabled",
                 "false if privatekeys are disabled for this wallet (enforced watch-only wallet)"},
                {RPCResult::Type::BOOL, "avoid_reuse",
                 "whether this wallet tracks clean/dirty coins in terms of reuse"},
                {RPCResult::Type::OBJ,
                 "scanning",
                 "current scanning details, or false if no scan is in progress",
                 {
                     {RPCResult::Type::NUM, "duration", "elapsed seconds since scan start"},
                     {RPCResult::Type::NUM, "progress", "scanning progress percentage [0.0, 1.0]"},
                 },
                 RPCResultOptions{.skip_type_check = true}},
                {RPCResult::Type::BOOL, "descriptors",
                 "whether this wallet uses descriptors for output script management"},
                {RPCResult::Type::BOOL, "external_signer",
                 "whether this wallet is configured to use an external signer such as a hardware wallet"},
                {RPCResult::Type::BOOL, "blank",
                 "Whether this wallet intentionally does not contain any keys, scripts, or descriptors"},
                {RPCResult::Type::NUM_TIMESTAMP, "birthtime", /*optional=*/true,
                 "The start time for blocks scanning. It could be modified by (re)importing any descriptor "
                 "with an "
                 "earlier timestamp."},
                {RPCResult::Type::ARR,
                 "flags",
                 "The flags currently set on the wallet",
                 {
                     {RPCResult::Type::STR, "flag", "The name of the flag"},
                 }},
                LAST_PROCESSED_BLOCK_DOC,
            }},
        RPCExamples{HelpExampleCommandLine("getwalletinfo", "") + HelpExampleJsonRpc("getwalletinfo", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            // The shared pointer is held for the whole call, so the wallet object outlives the
            // reference taken from it even if other owners let go of it meanwhile.
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            // Without the wallet lock: the notifications up to the node's
            // tip reach the wallet first.
            wallet.WaitForChainSync();
            // Held until the answer is returned, so that the counts, the flags and the last
            // processed block describe the same moment. Scan progress is the exception: a scan can
            // end while this lock is held, which ScanningState allows for.
            LockGuard lock{wallet.m_wallet_mutex};

            // Read once and used for both key pool fields, so the two add up to the wallet's
            // total.
            const unsigned int keypool_size{wallet.ExternalUnusedAddressCount()};
            // The booleans and the list of names below all come from this one copy, so they cannot
            // contradict each other.
            const uint64_t flags{wallet.GetWalletFlags()};
            UniValue info{UniValue::JOBJ};
            info.append_pair("walletname", wallet.GetName());
            info.append_pair("walletversion", LATEST_WALLET_VERSION);
            info.append_pair("format", wallet.Database().Format());
            info.append_pair("txcount", uint64_t{wallet.mapWallet.size()});
            info.append_pair("keypoolsize", keypool_size);
            // The internal share is what remains of the total: 3000 unused addresses of which 2000
            // are external give 1000. The subtraction is unsigned, so it relies on the total
            // including the external ones and on both being read under the same lock.
            info.append_pair("keypoolsize_hd_internal", wallet.UnusedAddressCount() - keypool_size);
            // Without master keys the field is left out instead of being sent as 0, since 0 tells
            // the client that an encrypted wallet is locked.
            if (wallet.HasMasterKeys()) info.append_pair("unlocked_until", wallet.m_unlocked_until);
            // This flag records what is disabled, so it is negated: a set bit reports false. The
            // other flags are compared with 0 to yield a boolean and not the masked 64-bit number.
            info.append_pair("private_keys_enabled", !(flags & WALLET_FLAG_DISABLE_PRIVATE_KEYS));
            info.append_pair("avoid_reuse", (flags & WALLET_FLAG_AVOID_REUSE) != 0);
            info.append_pair("scanning", ScanningState(wallet));
            info.append_pair("descriptors", (flags & WALLET_FLAG_DESCRIPTORS) != 0);
            info.append_pair("external_signer", (flags & WALLET_FLAG_EXTERNAL_SIGNER) != 0);
            info.append_pair("blank", (flags & WALLET_FLAG_BLANK) != 0);
            // The largest int64 value is treated as having no birth time, and the field is then
            // omitted so that clients don't take it for a real date.
            if (wallet.GetBirthTime() != std::numeric_limits<int64_t>::max()) {
                info.append_pair("birthtime", wallet.GetBirthTime());
            }
            info.append_pair("flags", FlagNames(flags));
            PushLastProcessedBlock(info, wallet);
            return info;
        }};
}

} // namespace wallet
