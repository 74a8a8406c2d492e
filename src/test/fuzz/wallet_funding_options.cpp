// The options objects of the funding commands (fundrawtransaction,
// walletcreatefundedpsbt, send and sendall), read from the input and run
// through the commands' rows of the wallet command table on a watch-only
// wallet held in memory. The wallet sits on an in-process regtest node and
// holds a few mature coins, so that an options object that parses reaches
// coin selection and, for send and sendall, the PSBT the wallet cannot
// sign; nothing is ever committed. A call either answers with an object or
// fails with one of the error codes these commands use (never an internal
// bug, and, with "-rpcdoccheck" on, never an answer its documentation does
// not describe). Locks an input asked for are released after each run, so
// every input starts from the same wallet.
//
// Input, as lines: the command (its name, or any text, which picks one by
// its bytes); the options as JSON (empty: none; a line that does not read
// as JSON is passed as a string); then, each empty for the default, the
// first argument (the transaction hex, the outputs or the recipients) and
// the arguments after it in the command's order.
#include <test/fuzz/util/fuzz.h>

#include <common/keys/key_io.h>
#include <common/options/args.h>
#include <common/rpc/protocol.h>
#include <common/script/descriptor.h>
#include <common/textforms/core_io.h>
#include <node/rpc/util.h>
#include <test/fixtures/chain_interface_node.h>
#include <test/fixtures/signing_context.h>
#include <test/fixtures/wallet_chain.h>
#include <test/fixtures/wallet_db_setup.h>
#include <test/fixtures/wallet_rpc_calls.h>
#include <util/threads/sync.h>
#include <util/time/time.h>
#include <wallet/scriptpubkeyman/descriptor_spkm.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/wallet/context.h>
#include <wallet/wallet/wallet.h>
#include <wallet/walletutil/walletflags.h>

#include <algorithm>
#include <any>
#include <array>
#include <cstdio>
#include <memory>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::array<const char*, 4> COMMANDS{"fundrawtransaction", "walletcreatefundedpsbt", "send",
                                              "sendall"};
//! Coinbases paid to the wallet, mature once 100 more blocks are on them.
constexpr int WALLET_COINBASES{6};

//! The codes the funding commands fail with: wallet and funding failures,
//! bad addresses, keys and hex, short funds, bad parameters and argument
//! values of the wrong JSON type.
constexpr std::array<int, 6> EXPECTED_CODES{RPC_TYPE_ERROR,
                                            RPC_WALLET_ERROR,
                                            RPC_INVALID_ADDRESS_OR_KEY,
                                            RPC_WALLET_INSUFFICIENT_FUNDS,
                                            RPC_INVALID_PARAMETER,
                                            RPC_DESERIALIZATION_ERROR};
//! The general error code only carries the JSON reader's own conversion
//! failures (a number out of range, a malformed number text); any other
//! exception escaping a command would be a fault.
constexpr std::array<std::string_view, 4> CONVERSION_FAILURES{
    "JSON integer out of range", "JSON double out of range", "is not a valid JSON number",
    "JSON value is not an object or array as expected"};

bool Expected(int code, const std::string& message)
{
    if (std::ranges::find(EXPECTED_CODES, code) != EXPECTED_CODES.end()) return true;
    return code == RPC_MISC_ERROR && std::ranges::any_of(CONVERSION_FAILURES, [&](std::string_view text) {
               return message.find(text) != std::string::npos;
           });
}

struct FundingSetup
{
    std::unique_ptr<test_chainiface::InterfaceNode> node;
    std::unique_ptr<wallet::CWallet> wallet;
    std::unique_ptr<wallet_test::WalletSubscription> subscription;
    wallet::WalletContext context;
    std::string payee;
    std::string raw_tx_hex;
};

FundingSetup* g_setup{nullptr};

//! Adds an active manager over `text` (public keys only) to the wallet.
void AddWatchManager(wallet::CWallet& wallet, const std::string& text, bool internal)
{
    FlatSigningProvider keys;
    std::string error;
    auto parsed{ParseDescriptorString(text, keys, error, /*require_checksum=*/false)};
    FUZZ_CHECK(parsed.size() == 1);
    wallet::WalletDescriptor record(std::shared_ptr<Descriptor>(std::move(parsed.front())), 1000);
    auto manager{std::make_unique<wallet::DescriptorScriptPubKeyMan>(wallet, record, 20)};
    {
        wallet::WalletBatch batch{wallet.Database()};
        // The wallet lock first: the top-up registers scripts with the wallet.
        LockGuard wallet_lock{wallet.m_wallet_mutex};
        LockGuard lock{manager->m_desc_lock};
        FUZZ_CHECK(manager->TopUpWithDB(batch));
    }
    const auto id{manager->GetManagerId()};
    wallet.AddManager(id, std::move(manager));
    wallet.LoadActiveScriptPubKeyMan(id, OutputType::BECH32, internal);
}

UniValue ReadValue(const std::string& text)
{
    UniValue value;
    if (value.parse_json(text)) return value;
    return UniValue{text};
}

//! The next line as an argument: null when empty.
UniValue NextArgument(fuzz::Input& in)
{
    const std::string line{in.Line()};
    return line.empty() ? UniValue{} : ReadValue(line);
}

void CheckError(const UniValue& error)
{
    FUZZ_CHECK(error.is_object());
    const UniValue& code{error.lookup_key("code")};
    const UniValue& message{error.lookup_key("message")};
    FUZZ_CHECK(code.is_number());
    FUZZ_CHECK(message.is_string());
    const int value{code.read_int<int>()};
    if (message.get_str().starts_with("Internal bug detected") || !Expected(value, message.get_str())) {
        std::fprintf(stderr, "%d %s\n", value, message.get_str().c_str());
        FUZZ_CHECK(!"an unexpected error");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    wallet_test::SelectNetwork();
    test::EnsureSigningContext();
    static FundingSetup setup;
    setup.node = wallet_test::MakeWalletNode(/*recycle=*/false);
    test_chainiface::InterfaceNode& node{*setup.node};

    setup.wallet = std::make_unique<wallet::CWallet>(&node.Chain(), "", wallet::MakeInMemoryWalletDatabase());
    wallet::CWallet& wallet{*setup.wallet};
    wallet.LoadWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    CExtKey master;
    master.SetSeed(std::vector<std::byte>(32, std::byte{0x2f}));
    const std::string xpub{FormatExtPubKey(master.ToExtPubKey())};
    AddWatchManager(wallet, "wpkh(" + xpub + "/0/*)", /*internal=*/false);
    AddWatchManager(wallet, "wpkh(" + xpub + "/1/*)", /*internal=*/true);
    // Without fee estimates every build falls back to this rate.
    wallet.m_fallback_fee = CFeeRate{20000};
    const CBlockIndex* start{node.Tip()};
    wallet.SetLastBlockProcessedInMemory(start->nHeight, start->GetBlockHash());
    setup.subscription = std::make_unique<wallet_test::WalletSubscription>(node, wallet);

    for (int i = 0; i < WALLET_COINBASES; ++i) {
        const auto dest{wallet.NewReceiveDestination(OutputType::BECH32, "")};
        FUZZ_CHECK(static_cast<bool>(dest));
        wallet_test::MineWith(node, *node.Tip(), {}, ScriptForDestination(*dest));
    }
    // Empty blocks on top: the node's own block maker would spend the
    // coinbases 100 blocks down, which here are the wallet's.
    for (int i = 0; i < 100; ++i)
        wallet_test::MineWith(node, *node.Tip(), {}, CScript{} << OP_1);
    node.SyncQueue();
    // Every run sees the same clock, shortly after the tip: the node is out
    // of initial download.
    SetMockTime(std::chrono::seconds{int64_t{node.Tip()->nTime} + 60});

    setup.context.chain = &node.Chain();
    setup.context.args = &node.Args();
    // The wallet belongs to the set-up; the context only points at it.
    FUZZ_CHECK(wallet::RegisterLoadedWallet(
        setup.context, std::shared_ptr<wallet::CWallet>{&wallet, [](wallet::CWallet*) {}}));

    uint160 payee_hash;
    std::fill(payee_hash.data(), payee_hash.data() + payee_hash.size(), 0x51);
    const CTxDestination payee{WitnessV0KeyHash{payee_hash}};
    setup.payee = FormatDestination(payee);
    CMutableTransaction raw;
    raw.version = 2;
    raw.vout.emplace_back(COIN, ScriptForDestination(payee));
    setup.raw_tx_hex = TransactionToHex(CTransaction{raw});

    if (!gArgs.LookupOptionFlags("-rpcdoccheck")) {
        gArgs.AddArg("-rpcdoccheck=<v>", "", ArgsManager::ANY_VALUE, OptionsCategory::HIDDEN);
    }
    gArgs.ForceSetOption("-rpcdoccheck", "1");
    ReloadRPCDocCheck();
    g_setup = &setup;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FundingSetup& setup{*g_setup};
    fuzz::Input in{data, size};

    const std::string line{in.Line()};
    std::string command;
    if (const auto it{std::ranges::find(COMMANDS, line)}; it != COMMANDS.end()) {
        command = *it;
    } else {
        const size_t pick{std::accumulate(line.begin(), line.end(), size_t{0}, [](size_t sum, char c) {
            return sum + static_cast<unsigned char>(c);
        })};
        command = COMMANDS[pick % COMMANDS.size()];
    }
    const UniValue options{NextArgument(in)};
    UniValue first{NextArgument(in)};

    UniValue params{UniValue::JARR};
    if (command == "fundrawtransaction") {
        params.append(first.is_null() ? UniValue{setup.raw_tx_hex} : first);
        params.append(options);
        params.append(NextArgument(in)); // iswitness
    } else if (command == "walletcreatefundedpsbt") {
        if (first.is_null()) {
            first = UniValue{UniValue::JOBJ};
            first.append_pair(setup.payee, 1);
        }
        params.append(NextArgument(in)); // inputs
        params.append(first);
        params.append(NextArgument(in)); // locktime
        params.append(options);
    } else {
        if (first.is_null()) {
            if (command == "send") {
                first = UniValue{UniValue::JOBJ};
                first.append_pair(setup.payee, 1);
            } else {
                first = UniValue{UniValue::JARR};
                first.append(setup.payee);
            }
        }
        params.append(first);
        for (int i = 0; i < 3; ++i) // conf_target, estimate_mode, fee_rate
            params.append(NextArgument(in));
        params.append(options);
    }

    try {
        const UniValue result{wallet_test::CallWalletCommandWithParams(command, std::move(params),
                                                                       std::any{&setup.context}, "/wallet/")};
        FUZZ_CHECK(result.is_object());
    } catch (const UniValue& error) {
        CheckError(error);
    }
    {
        LockGuard lock{setup.wallet->m_wallet_mutex};
        setup.wallet->ReleaseAllLockedCoins();
    }
    return 0;
}
