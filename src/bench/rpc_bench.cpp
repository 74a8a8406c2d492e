// The cost of the RPC framework around a command: building a method of ten
// arguments and dispatching a call through its checks and accessors, against
// the same handler body reading its parameters by hand; and rendering the
// help of 100 methods.
#include <node/rpc/named_params.h>
#include <node/rpc/util.h>

#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Type = RPCArg::Type;
using RType = RPCResult::Type;
constexpr auto REQUIRED{RPCArg::Presence::REQUIRED};
constexpr auto OMITTABLE{RPCArg::Presence::OMITTABLE};

//! What both handler forms compute from the ten parameters.
int64_t Digest(int height, std::string_view hash, bool verbose, int count, std::string_view label,
               const UniValue& amount, const UniValue* flags, const UniValue* options, int start,
               bool mempool)
{
    // Adds up every parameter, so a value fetched from the request cannot be dropped as unused. A
    // null flags or options pointer stands for an omitted argument and counts 0. The sizes are
    // cast to int64_t before adding, which keeps the whole sum signed.
    return height + static_cast<int64_t>(hash.size()) + verbose + count + static_cast<int64_t>(label.size()) +
           static_cast<int64_t>(amount.text().size()) + (flags ? static_cast<int64_t>(flags->size()) : 0) +
           (options ? static_cast<int64_t>(options->size()) : 0) + start + mempool;
}

// Returns a fresh method on each call. Nothing is cached, so a caller that builds one inside its
// timing loop pays for all ten argument declarations, the result and the examples on each pass.
RPCMethod TenArgumentMethod()
{
    return RPCMethod{
        "scanthings",
        "Scans things.",
        {
            RPCArg{"height", Type::NUM, REQUIRED, "The height"},
            RPCArg{"hash", Type::STR_HEX, REQUIRED, "The block hash"},
            RPCArg{"verbose", Type::BOOL, RPCArg::Default{false}, "More output"},
            RPCArg{"count", Type::NUM, RPCArg::Default{10}, "How many"},
            RPCArg{"label", Type::STR, RPCArg::Default{""}, "A label"},
            RPCArg{"amount", Type::AMOUNT, REQUIRED, "An amount"},
            RPCArg{"flags", Type::ARR, OMITTABLE, "Flags", {RPCArg{"flag", Type::STR, OMITTABLE, "A flag"}}},
            RPCArg{"options",
                   Type::OBJ,
                   OMITTABLE,
                   "Options",
                   {RPCArg{"a", Type::NUM, OMITTABLE, "A"}, RPCArg{"b", Type::STR, OMITTABLE, "B"}}},
            RPCArg{"start", Type::NUM, RPCArg::Default{0}, "First position"},
            RPCArg{"include_mempool", Type::BOOL, RPCArg::Default{true}, "Include the mempool"},
        },
        RPCResult{RType::NUM, "", "A digest"},
        RPCExamples{HelpExampleCommandLine("scanthings", "100 \"00ff\" true")},
        [](const RPCMethod& self, const JSONRPCRequest&) -> UniValue {
            // The indices are positions in the argument list above, so inserting or moving an
            // argument means renumbering them here and in BareHandler. ArgValue reads the
            // arguments that are required or have a default. The two omittable ones go through
            // OptionalArg, as pointers that Digest tests for null.
            return Digest(self.ArgValue<int>(0), self.ArgValue<std::string_view>(1), self.ArgValue<bool>(2),
                          self.ArgValue<int>(3), self.ArgValue<std::string_view>(4),
                          self.ArgValue<const UniValue&>(5), self.OptionalArg<const UniValue*>(6),
                          self.OptionalArg<const UniValue*>(7), self.ArgValue<int>(8),
                          self.ArgValue<bool>(9));
        },
    };
}

//! The same body without the framework: kinds, defaults and omissions by hand.
UniValue BareHandler(const JSONRPCRequest& request)
{
    // The request is only borrowed: Digest gets references and pointers into its params, which
    // must outlive the call.
    const UniValue& p{request.params};
    // Gives the same null-for-omitted form that OptionalArg hands to Digest for positions 6 and 7.
    const auto or_null{[&](size_t i) { return p[i].is_null() ? nullptr : &p[i]; }};
    // The fallbacks repeat the defaults declared in TenArgumentMethod: false, 10, an empty label,
    // 0 and true. A default changed there must be changed here too, or the two handlers stop
    // computing the same digest.
    return Digest(p[0].read_int<int>(), p[1].get_str(), p[2].is_null() ? false : p[2].read_bool(),
                  p[3].is_null() ? 10 : p[3].read_int<int>(),
                  p[4].is_null() ? std::string_view{} : p[4].get_str(), p[5], or_null(6), or_null(7),
                  p[8].is_null() ? 0 : p[8].read_int<int>(), p[9].is_null() ? true : p[9].read_bool());
}

JSONRPCRequest TenArgumentRequest()
{
    JSONRPCRequest request;
    request.method_name = "scanthings";
    // All ten positions are filled, so no default is taken in either handler. The digest is 100 +
    // 4 + 1 + 5 + 3 + 3 + 2 + 1 + 2 + 0 = 121, taking "1.5" as three characters of amount text.
    if (!request.params.parse_json(R"([100,"00ff",true,5,"lbl","1.5",["x","y"],{"a":1},2,false])")) {
        throw std::runtime_error{"bad parameters"};
    }
    return request;
}

void RpcDispatchTenArgs(benchmark::State& state)
{
    const JSONRPCRequest request{TenArgumentRequest()};
    for (auto _ : state) {
        // The method is built again for each call, so this time contains what RpcBuildTenArgMethod
        // measures. The difference between the two is the dispatch itself.
        UniValue result{TenArgumentMethod().HandleRequest(request)};
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(RpcDispatchTenArgs);

void RpcBuildTenArgMethod(benchmark::State& state)
{
    for (auto _ : state) {
        RPCMethod method{TenArgumentMethod()};
        // Passing the address lets the object escape, and the clobber makes its writes count as
        // observed. Together they keep the compiler from removing a method that is never called.
        benchmark::DoNotOptimize(&method);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(RpcBuildTenArgMethod);

void RpcDispatchTenArgsNamed(benchmark::State& state)
{
    JSONRPCRequest request{TenArgumentRequest()};
    const RPCArgNames names{TenArgumentMethod().ListArgNames()};
    UniValue named{UniValue::JOBJ};
    // Pairs each declared name with the value at the same position. The values are read from the
    // positional request, so params is replaced only after this loop.
    for (size_t i = 0; i < names.size(); ++i)
        named.append_pair(names[i].first, request.params[i]);
    request.params = named;
    for (auto _ : state) {
        // The step from named back to positional parameters is timed along with the build and the
        // dispatch, while the name list is prepared once outside the loop.
        UniValue result{TenArgumentMethod().HandleRequest(TransformNamedParameters(request, names))};
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(RpcDispatchTenArgsNamed);

void RpcBareHandlerTenArgs(benchmark::State& state)
{
    const JSONRPCRequest request{TenArgumentRequest()};
    for (auto _ : state) {
        UniValue result{BareHandler(request)};
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(RpcBareHandlerTenArgs);

//! 100 declarations of varied shape: scalar, nested and optional
//! arguments, object, array and conditional results.
std::vector<RPCMethod> HundredMethods()
{
    std::vector<RPCMethod> methods;
    // Room for all methods up front, so growing the vector never relocates those already built.
    methods.reserve(100);
    for (int m = 0; m < 100; ++m) {
        std::vector<RPCArg> args;
        // Methods take 0 to 5 arguments in turn. The object argument at position 3 needs m % 6 to
        // be 4 or 5, which holds for 32 of the 100 methods.
        for (int a = 0; a < m % 6; ++a) {
            const std::string name{"arg" + std::to_string(a)};
            if (a == 3) {
                args.emplace_back(
                    name, Type::OBJ, OMITTABLE, "An object",
                    std::vector<RPCArg>{
                        RPCArg{"x", Type::NUM, REQUIRED, "X"},
                        RPCArg{
                            "y", Type::ARR, OMITTABLE, "Y", {RPCArg{"e", Type::STR_HEX, OMITTABLE, "E"}}}});
            } else {
                const bool text{a % 2 == 1};
                // Each branch is wrapped in Fallback because a conditional expression needs one
                // common type. Position 0 is required, position 1 defaults to its own name as
                // text, and positions 2 and 4 default to their own number.
                const RPCArg::Fallback fallback{a == 0 ? RPCArg::Fallback{REQUIRED}
                                                : text ? RPCArg::Fallback{RPCArg::Default{name}}
                                                       : RPCArg::Fallback{RPCArg::Default{a}}};
                args.emplace_back(name, text ? Type::STR : Type::NUM, fallback,
                                  "The argument\nwith a second line");
            }
        }
        RPCResults results{
            RPCResult{"for verbose = false", RType::STR_HEX, "", "The hash"},
            RPCResult{"for verbose = true",
                      RType::OBJ,
                      "",
                      "",
                      {RPCResult{RType::NUM, "height", "The height"},
                       RPCResult{RType::ARR, "items", "", {RPCResult{RType::STR, "", "An item"}}},
                       RPCResult{RType::BOOL, "flag", /*optional=*/true, "A flag"}}},
        };
        const std::string name{"method" + std::to_string(m)};
        methods.emplace_back(name, "Does thing number " + std::to_string(m) + ".", std::move(args),
                             std::move(results),
                             RPCExamples{HelpExampleCommandLine(name, "1") + HelpExampleJsonRpc(name, "1")});
    }
    return methods;
}

void RpcHelpHundredMethods(benchmark::State& state)
{
    // The declarations are built once, outside the timing, so only the rendering is measured.
    const std::vector<RPCMethod> methods{HundredMethods()};
    for (auto _ : state) {
        size_t size{0};
        for (const RPCMethod& method : methods)
            size += method.ToString().size();
        // The summed length depends on each rendered text. One iteration covers all 100 methods,
        // so the reported time is for the whole set, not for one help text.
        benchmark::DoNotOptimize(size);
    }
}
BENCHMARK(RpcHelpHundredMethods)->Unit(benchmark::kMicrosecond);

} // namespace
