// The output-script and signer commands beside what they wrap, each run
// through its table entry as a request would be: deriveaddresses of
// wpkh(xpub/0/*) over 10,000 positions against expanding and encoding them
// directly; getdescriptorinfo of a 3-of-5 wsh(multi()) with origins against
// parsing and printing it; createmultisig of 20 keys against building the
// script and inferring its descriptor (and against that with the keys read
// from their texts as the command reads them); enumeratesigners of a
// program that prints [] against running the same program through the
// runner.
#include <bench/bench_dir.h>
#include <bench/bench_rpc.h>
#include <common/chainparams/selection.h>
#include <common/keys/key_io.h>
#include <common/keys/outputtype.h>
#include <common/options/args.h>
#include <common/rpc/request.h>
#include <common/script/descriptor.h>
#include <common/script/signingprovider.h>
#include <consensus/pubkey/pubkey.h>
#include <crypto/bytes/hex_base.h>
#include <node/rpc/arg_parsers.h>
#include <node/rpc/multisig.h>
#include <node/rpc/server.h>
#include <util/names/chaintype.h>
#include <util/process/run_command.h>
#include <util/strings/strencodings.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// An extended public key of the test networks, and the compressed public
// keys of the secrets 100 to 119.
const std::string TPUB{
    "tpubD6NzVbkrYhZ4WPX7BQ9gXbpb21HnoBuDAEQWpE5KZkPdUk6gbUHg2jbF9DfSqXBYn35EozHw3mqZk2eYuwushbfzHhZgH"
    "RDVTAs4hbHcNhE"};
const std::vector<std::string> KEYS{
    "02ed3bace23c5e17652e174c835fb72bf53ee306b3406a26890221b4cef7500f88",
    "02311091dd9860e8e20ee13473c1155f5f69635e394704eaa74009452246cfa9b3",
    "023049f7ffc71d744bd9bed6f42dc6a28974e3a1b9d30671f800e5d46389103c7e",
    "0234c1fd04d301be89b31c0442d3e6ac24883928b45a9340781867d4232ec2dbdf",
    "021880c9ad32fbb07e1fb52a688d9d6fe6db0df90ecd4c9483203f636ee00926dc",
    "03f219ea5d6b54701c1c14de5b557eb42a8d13f3abbcd08affcc2a5e6b049b8d63",
    "031fc757d383e4250772310db34c1e79f3888043b17bcbe91490c7f04f8accb725",
    "03d7b8740f74a8fbaab1f683db8f45de26543a5490bca627087236912469a0b448",
    "037e660beda020e9cc20391cef85374576853b0f22b8925d5d81c5845bb834c21e",
    "0332d31c222f8f6f0ef86f7c98d3a3335ead5bcd32abdd94289fe4d3091aa824bf",
    "033bb9aec1f1eb9ec7fa735fc4fcd0ab7c7b00f024a9728087f745ddaa42583d11",
    "027461f371914ab32671045a155d9831ea8793d77cd59592c4340f86cbc18347b5",
    "02bc82dd73e5161dba0884a36f2080d682ffc274bf62fca8f9eb0aadf82a8d733c",
    "02ee079adb1df1860074356a25aa38206a6d716b2c3e67453d287698bad7b2b2d6",
    "02b74f0c165b4a943593cc339096d66ad588d6b130b16695e5bd95ec557a93eab5",
    "0316ec93e447ec83f0467b18302ee620f7e65de331874c9dc72bfd8616ba9da6b5",
    "03fc6040fe245682cdf81eee193a3af355ef6cc374ce1438469306fe7f8957f489",
    "02eaa5f980c245f6f038978290afa70b6bd8855897f98b6aa485b96065d537bd99",
    "02a7c0ea7395d8785253de84833ccffdb31dc81f9c32bb84a53ec1775d0fadae00",
    "02078c9407544ac132692ee1910a02439958ae04877151342ea96c4b6b35a49f51",
};

// Shared by the command's range and the anchor's loop, so both always derive the same number of
// addresses.
constexpr int POSITIONS{10000};

/** The command tables, with the RPC server running so that the
 *  derivation's shutdown check passes. */
void Setup()
{
    // The static's initialiser runs once per process, so every benchmark can call Setup() first
    // and later calls cost nothing. A test network has to be selected because TPUB is a test
    // network key.
    static const bool done{[] {
        SelectChainParams(ChainType::Regtest);
        StartBenchRpc();
        return true;
    }()};
    (void)done;
}

// Runs a command's handler directly, without a connection or any JSON text. An unknown method
// makes at() throw, and a handler that returns false becomes an exception, so a declined call is
// never timed as a success. Params are taken by value: callers that reuse theirs across iterations
// pay for one copy per call, which is part of the measured time.
UniValue Call(const std::string& method, UniValue params)
{
    JSONRPCRequest request;
    request.method_name = method;
    request.params = std::move(params);
    UniValue result;
    const CRPCCommand& command{*g_rpc_table.Commands().at(method).front()};
    if (!command.handler(request, result, true)) throw std::runtime_error{"command declined"};
    return result;
}

// Parses the text with the checksum optional and prints the descriptor back, so the caller gets
// the printed form rather than its own spelling. Text that yields no descriptor throws the
// parser's message.
std::string WithChecksum(const std::string& text)
{
    FlatSigningProvider provider;
    std::string error;
    const auto parsed{ParseDescriptorString(text, provider, error, /*require_checksum=*/false)};
    if (parsed.empty()) throw std::runtime_error{error};
    return parsed.front()->ToString();
}

void RpcDeriveAddresses(benchmark::State& state)
{
    Setup();
    UniValue params{UniValue::JARR};
    params.append(WithChecksum("wpkh(" + TPUB + "/0/*)"));
    UniValue range{UniValue::JARR};
    range.append(0);
    // The range includes both ends: 0 to 9,999 is 10,000 positions, the count reported as items.
    range.append(POSITIONS - 1);
    params.append(range);
    for (auto _ : state)
        benchmark::DoNotOptimize(Call("deriveaddresses", params).size());
    state.SetItemsProcessed(state.iterations() * POSITIONS);
}
BENCHMARK(RpcDeriveAddresses)->Unit(benchmark::kMillisecond);

// The descriptor is parsed once, ahead of the loop, so only expansion and address encoding are
// timed. The command also parses its descriptor text on each call, a cost spread over 10,000
// addresses.
void ExpandAndFormatAnchor(benchmark::State& state)
{
    Setup();
    FlatSigningProvider keys;
    std::string error;
    const auto parsed{ParseDescriptorString("wpkh(" + TPUB + "/0/*)", keys, error, false)};
    for (auto _ : state) {
        size_t total{0};
        for (int i = 0; i < POSITIONS; ++i) {
            // Fresh outputs for every position keep scripts.front() the script of position i and
            // stop keys from piling up across the loop.
            FlatSigningProvider out;
            std::vector<CScript> scripts;
            parsed.front()->Expand(i, keys, scripts, out);
            CTxDestination dest;
            DestinationFromScript(scripts.front(), dest);
            // Adding up the lengths makes the final value depend on every address, so no encoding
            // can be dropped as unused.
            total += FormatDestination(dest).size();
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * POSITIONS);
}
BENCHMARK(ExpandAndFormatAnchor)->Unit(benchmark::kMillisecond);

// Each key brings its own leading comma, because the threshold always stands before it. The text
// begins "wsh(multi(3,[d34db33f/48h/1h/0h/2h]02ed3b..." and the fourth path step counts from 0h to
// 4h, giving each key a different origin.
std::string MultisigWithOrigins()
{
    std::string text{"wsh(multi(3"};
    for (size_t i = 0; i < 5; ++i)
        text += ",[d34db33f/48h/1h/" + std::to_string(i) + "h/2h]" + KEYS[i];
    return text + "))";
}

void RpcGetDescriptorInfo(benchmark::State& state)
{
    Setup();
    UniValue params{UniValue::JARR};
    params.append(MultisigWithOrigins());
    for (auto _ : state)
        benchmark::DoNotOptimize(Call("getdescriptorinfo", params).size());
}
BENCHMARK(RpcGetDescriptorInfo)->Unit(benchmark::kMicrosecond);

void ParseAndPrintAnchor(benchmark::State& state)
{
    Setup();
    const std::string text{MultisigWithOrigins()};
    for (auto _ : state) {
        // The provider is new in each iteration, so a pass does not start with the keys that an
        // earlier parse left in it.
        FlatSigningProvider provider;
        std::string error;
        const auto parsed{ParseDescriptorString(text, provider, error, false)};
        benchmark::DoNotOptimize(parsed.front()->ToString().size());
    }
}
BENCHMARK(ParseAndPrintAnchor)->Unit(benchmark::kMicrosecond);

void RpcCreateMultisig(benchmark::State& state)
{
    Setup();
    UniValue keys{UniValue::JARR};
    for (const std::string& key : KEYS)
        keys.append(key);
    UniValue params{UniValue::JARR};
    // Requires all 20 signatures. The number has to stay in step with the size of KEYS and with
    // the 20 in MultisigDescriptorLength(), or the command and its anchors would build different
    // scripts.
    params.append(20);
    params.append(keys);
    params.append("bech32");
    for (auto _ : state)
        benchmark::DoNotOptimize(Call("createmultisig", params).size());
}
BENCHMARK(RpcCreateMultisig)->Unit(benchmark::kMicrosecond);

//! The 20-of-20 witness multisig of the keys, its descriptor inferred and
//! printed; the length of the text.
size_t MultisigDescriptorLength(const std::vector<CPubKey>& pubkeys)
{
    FillableSigningProvider provider;
    CScript script;
    const CTxDestination dest{BuildMultisigRedeemScript(20, pubkeys, OutputType::BECH32, provider, script)};
    // Inference starts from the output script, which holds only a hash of the multisig script. It
    // relies on the provider that BuildMultisigRedeemScript() was given above, so the build has to
    // come first and use the same provider.
    return InferDescriptorFromScript(ScriptForDestination(dest), provider)->ToString().size();
}

// The key texts are decoded before the loop, which leaves only the build, the inference and the
// printing in the measured time.
void BuildAndInferAnchor(benchmark::State& state)
{
    Setup();
    std::vector<CPubKey> pubkeys;
    for (const std::string& key : KEYS) {
        const std::vector<unsigned char> bytes{HexToBytes(key)};
        pubkeys.emplace_back(std::span{bytes});
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(MultisigDescriptorLength(pubkeys));
}
BENCHMARK(BuildAndInferAnchor)->Unit(benchmark::kMicrosecond);

//! The same with the command's reading of the key texts, which checks each
//! key on the curve: what separates the command from the anchor above.
void ParseKeysBuildAndInferAnchor(benchmark::State& state)
{
    Setup();
    for (auto _ : state) {
        // The list is rebuilt inside the loop on purpose: reading the 20 key texts is the work
        // this anchor adds to the one above.
        std::vector<CPubKey> pubkeys;
        for (const std::string& key : KEYS)
            pubkeys.push_back(ParsePubKeyHex(key));
        benchmark::DoNotOptimize(MultisigDescriptorLength(pubkeys));
    }
}
BENCHMARK(ParseKeysBuildAndInferAnchor)->Unit(benchmark::kMicrosecond);

/** A signer program that prints [] and its -signer setting. */
class EmptySigner
{
public:
    EmptySigner()
    {
        std::filesystem::create_directories(m_dir);
        {
            // The inner block closes the stream before anything runs the script. That flushes the
            // text to disk, and Linux refuses to execute a file that is still open for writing.
            std::ofstream script{m_path};
            script << "#!/bin/sh\necho '[]'\n";
        }
        // A file made by ofstream has no execute permission, so the owner's is added here.
        std::filesystem::permissions(m_path, std::filesystem::perms::owner_all);
        // Two benchmarks in this process each create an EmptySigner, so the option is registered
        // only when it is not known yet.
        if (!gArgs.LookupOptionFlags("-signer")) {
            gArgs.AddArg("-signer=<cmd>", "", ArgsManager::ANY_VALUE, OptionsCategory::HIDDEN);
        }
        gArgs.ForceSetOption("-signer", m_path.string());
    }
    ~EmptySigner()
    {
        // The setting is replaced before the directory is removed, so it does not go on naming a
        // deleted script.
        gArgs.ForceSetOption("-signer", "");
        // With an error code remove_all() reports a failed removal instead of throwing, which
        // would end the program if it left a destructor.
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    std::string Path() const { return m_path.string(); }

private:
    std::filesystem::path m_dir{UniqueBenchDir("zarnock_signer_bench_")};
    // Built from m_dir, so it has to be declared after it: members are initialised in the order of
    // their declaration.
    std::filesystem::path m_path{m_dir / "signer.sh"};
};

// Each iteration starts the script as a new process, so process creation is part of the time here
// and in the anchor below.
void RpcEnumerateSigners(benchmark::State& state)
{
    Setup();
    const EmptySigner signer;
    for (auto _ : state)
        benchmark::DoNotOptimize(Call("enumeratesigners", UniValue{UniValue::JARR}).size());
}
BENCHMARK(RpcEnumerateSigners)->Unit(benchmark::kMillisecond);

void RunSignerProgramAnchor(benchmark::State& state)
{
    Setup();
    const EmptySigner signer;
    // The script ignores its arguments and prints [] whatever it is passed.
    for (auto _ : state)
        benchmark::DoNotOptimize(RunCommandParseJSON({signer.Path(), "enumerate"}).size());
}
BENCHMARK(RunSignerProgramAnchor)->Unit(benchmark::kMillisecond);

} // namespace
