/*
 * Runs small hand-made RPC methods through HandleRequest and checks argument counts and types,
 * reads of arguments inside a handler, and results compared with their documentation. Json and
 * Request build the call, Arg and Method build the declaration, and Outcome joins the two and
 * flattens the ending into one string that a test can compare. DocCheck wraps Outcome while
 * -rpcdoccheck is switched on; that option is shared by the whole process, so it is set back to
 * "0" before DocCheck returns.
 */
#include <node/rpc/util.h>

#include <common/options/args.h>
#include <common/rpc/protocol.h>
#include <test/fixtures/check_failure.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using Type = RPCArg::Type;
using RType = RPCResult::Type;
constexpr auto REQUIRED{RPCArg::Presence::REQUIRED};
constexpr auto OMITTABLE{RPCArg::Presence::OMITTABLE};

UniValue Json(const std::string& text)
{
    UniValue value;
    // A text that does not parse is recorded as a failure but does not stop the test, which goes
    // on with whatever `value` holds.
    EXPECT_TRUE(value.parse_json(text)) << text;
    return value;
}

JSONRPCRequest Request(const std::string& params, JSONRPCRequest::Mode mode = JSONRPCRequest::EXECUTE)
{
    JSONRPCRequest request;
    request.params = Json(params);
    request.mode = mode;
    return request;
}

// Leaves the description empty and takes no options; tests that need skip_type_check or inner
// arguments construct RPCArg directly.
RPCArg Arg(std::string name, Type type, RPCArg::Fallback fallback)
{
    return RPCArg{std::move(name), type, std::move(fallback), ""};
}

// The fixed name "m" reappears in expected texts, such as the ARG_MAP row and the prefix that
// DocCheck strips, so it cannot be changed here alone.
RPCMethod Method(std::vector<RPCArg> args, RPCMethodImpl fun,
                 RPCResults results = RPCResult{RType::ANY, "", ""})
{
    return RPCMethod{"m", "d", std::move(args), std::move(results), RPCExamples{""}, std::move(fun)};
}

const RPCMethodImpl RETURN_NULL{[](const RPCMethod&, const JSONRPCRequest&) { return UniValue{}; }};

//! How a call ended: "ok", "help", "error <code>: <message>", "check: <first
//! line>", or "runtime: <text>".
std::string Outcome(RPCMethod method, const std::string& params)
{
    // Catch clauses are tried in order, and one for a base class also takes derived exceptions, so
    // the general std::runtime_error has to stay last.
    try {
        method.HandleRequest(Request(params));
        return "ok";
    } catch (const HelpResult&) {
        return "help";
    } catch (const UniValue& error) {
        return "error " + error["code"].text() + ": " + error["message"].get_str();
    } catch (const NonFatalCheckError& e) {
        const std::string text{e.what()};
        // If there is no newline, find returns npos and substr keeps the whole text.
        return "check: " + text.substr(0, text.find('\n'));
    } catch (const std::runtime_error& e) {
        // Keeps all lines, unlike the check branch: DocCheck needs the explanation that follows
        // the first line.
        return std::string{"runtime: "} + e.what();
    }
}

TEST(HandleRequest, ArgumentCounts)
{
    const std::vector<RPCArg> args{Arg("a", Type::NUM, REQUIRED), Arg("b", Type::NUM, RPCArg::Default{1}),
                                   Arg("c", Type::NUM, REQUIRED)};
    EXPECT_EQ(Outcome(Method(args, RETURN_NULL), "[1,2,3]"), "ok");
    // Two arguments are too few although one of the three has a default: `b` stands before the
    // required `c`, so the minimum count reaches up to `c`.
    EXPECT_EQ(Outcome(Method(args, RETURN_NULL), "[1,2]"), "help");
    EXPECT_EQ(Outcome(Method(args, RETURN_NULL), "[1,2,3,4]"), "help");
    const RPCMethod one_optional{Method({Arg("a", Type::NUM, OMITTABLE)}, RETURN_NULL)};
    EXPECT_TRUE(one_optional.AcceptsArgCount(0));
    EXPECT_TRUE(one_optional.AcceptsArgCount(1));
    EXPECT_FALSE(one_optional.AcceptsArgCount(2));
    EXPECT_TRUE(Method({}, RETURN_NULL).AcceptsArgCount(0));
}

TEST(HandleRequest, ModesAndHelpText)
{
    RPCMethod method{Method({Arg("s", Type::STR, REQUIRED)}, RETURN_NULL)};
    // `s` is required, yet the empty parameter list is no error here: this mode answers from the
    // declaration without applying the argument count.
    EXPECT_EQ(method.HandleRequest(Request("[]", JSONRPCRequest::ARG_MAP)).to_json(),
              R"([["m",0,"s",true]])");
    try {
        // The parameters would be valid for a normal call, so the help comes from the mode alone.
        // ADD_FAILURE covers the case that nothing is thrown, which would otherwise pass
        // unnoticed.
        method.HandleRequest(Request(R"(["x"])", JSONRPCRequest::HELP));
        ADD_FAILURE() << "no help";
    } catch (const HelpResult& help) {
        EXPECT_EQ(help.what(), method.ToString());
    }
}

TEST(HandleRequest, WrongTypesAreReportedTogether)
{
    const std::vector<RPCArg> args{Arg("n", Type::NUM, REQUIRED), Arg("verbose|v", Type::BOOL, OMITTABLE),
                                   RPCArg{"o", Type::OBJ_USER_KEYS, OMITTABLE, "", std::vector<RPCArg>{}}};
    const auto method{[&] { return Method(args, RETURN_NULL); }};
    // Positions in the message count from 1, and the name is shown as declared, with its alias
    // after the bar.
    EXPECT_EQ(Outcome(method(), R"([1,"true"])"),
              "error -3: Wrong type passed:\n"
              "{\n"
              "    \"Position 2 (verbose|v)\": \"JSON value of type string is not "
              "of expected type bool\"\n"
              "}");
    // Two wrong arguments end up in one error, and the correct one between them is left out.
    EXPECT_EQ(Outcome(method(), R"(["1",true,[]])"),
              "error -3: Wrong type passed:\n"
              "{\n"
              "    \"Position 1 (n)\": \"JSON value of type string is not of expected type number\",\n"
              "    \"Position 3 (o)\": \"JSON value of type array is not of expected type object\"\n"
              "}");
    // Null stands for an omitted optional argument, not for a required one.
    EXPECT_EQ(Outcome(method(), "[1,null,null]"), "ok");
    // One argument satisfies the count, so the null gets as far as the type check and ends in
    // error -3 rather than in help.
    EXPECT_EQ(Outcome(method(), "[null]"),
              "error -3: Wrong type passed:\n"
              "{\n"
              "    \"Position 1 (n)\": \"JSON value of type null is not of expected type "
              "number\"\n"
              "}");
}

TEST(HandleRequest, UncheckedKinds)
{
    // Text, number and object all pass for both types, so a handler that takes an amount or a
    // range has to check the value itself.
    for (const std::string value : {R"("1.5")", "1.5", "{}"}) {
        EXPECT_EQ(Outcome(Method({Arg("amount", Type::AMOUNT, REQUIRED)}, RETURN_NULL), "[" + value + "]"),
                  "ok");
        EXPECT_EQ(Outcome(Method({Arg("range", Type::RANGE, REQUIRED)}, RETURN_NULL), "[" + value + "]"),
                  "ok");
    }
    // Declared as a string but called with the number 5: the option turns off the check for this
    // argument.
    const RPCArg skipped{"s", Type::STR, REQUIRED, "", RPCArgOptions{.skip_type_check = true}};
    EXPECT_EQ(Outcome(Method({skipped}, RETURN_NULL), "[5]"), "ok");
}

TEST(HandleRequest, HandlerWithoutFunctionAndRequestPointer)
{
    // A declaration without a function can be built; the empty std::function throws when it is
    // called, not before.
    RPCMethod bare{"m", "d", {}, RPCResults{}, RPCExamples{""}};
    EXPECT_THROW(bare.HandleRequest(Request("[]")), std::bad_function_call);

    // The accessors work inside the handler only, also after a handler threw.
    RPCMethod throwing{
        Method({Arg("n", Type::NUM, REQUIRED)}, [](const RPCMethod&, const JSONRPCRequest&) -> UniValue {
            throw std::runtime_error{"boom"};
        })};
    EXPECT_THROW(throwing.HandleRequest(Request("[1]")), std::runtime_error);
    // The second call shows that the first throw left the method usable.
    EXPECT_THROW(throwing.HandleRequest(Request("[1]")), std::runtime_error);
    // The request was a temporary of the finished call, so a pointer kept after the throw would
    // dangle. The accessor has to find no request and fail its check.
    EXPECT_EQ(NonFatalCheckLine([&] { throwing.ArgValue<int>(0); }), "Internal bug detected: req");
}

TEST(HandleRequest, CopiesShareTheDeclarationAndKeepTheirOwnRequest)
{
    // Held in an optional so that the test can destroy the original while the copy lives on.
    std::optional<RPCMethod> original{
        Method({Arg("n", Type::NUM, REQUIRED), Arg("s", Type::STR, RPCArg::Default{"dflt"})},
               [](const RPCMethod& self, const JSONRPCRequest&) {
                   // Reads through `self`, the object being called. A captured original would have
                   // no request while the copy runs.
                   return UniValue{std::to_string(self.ArgValue<int>(0)) +
                                   std::string{self.ArgValue<std::string_view>(1)}};
               })};
    const std::string help{original->ToString()};
    RPCMethod copy{*original};
    // One declaration for both: the copy made no texts or arguments of its own.
    EXPECT_EQ(&copy.Args(), &original->Args());
    // Addresses are compared because equal contents would not tell a shared declaration from a
    // duplicated one.
    EXPECT_EQ(&copy.Description(), &original->Description());
    EXPECT_EQ(&copy.Results(), &original->Results());
    // A call on the copy reads its own request; the original handles none.
    EXPECT_EQ(copy.HandleRequest(Request("[5]")).get_str(), "5dflt");
    EXPECT_EQ(NonFatalCheckLine([&] { original->ArgValue<int>(0); }), "Internal bug detected: req");
    // The copy keeps the declaration after the original is gone.
    original.reset();
    // `help` was taken from the original while it still existed, so this compares the text across
    // its destruction.
    EXPECT_EQ(copy.ToString(), help);
    EXPECT_EQ(copy.GetParamIndex("s"), 1u);
    EXPECT_EQ(copy.HandleRequest(Request("[6,\"x\"]")).get_str(), "6x");
    EXPECT_EQ(Outcome(copy, "[]"), "help");
}

// The handler appends twelve strings per call to `seen`, one for each read. The first call checks
// defaults and absent values, the second checks the same reads with values given.
TEST(ArgAccess, ValuesAndDefaults)
{
    const std::vector<RPCArg> args{
        Arg("n", Type::NUM, RPCArg::Default{7}),
        Arg("b", Type::BOOL, REQUIRED),
        Arg("s", Type::STR, RPCArg::Default{"dflt"}),
        Arg("u", Type::NUM, REQUIRED),
        Arg("o", Type::NUM, OMITTABLE),
        Arg("t", Type::STR, RPCArg::DefaultText{"words"}),
        Arg("big", Type::NUM, RPCArg::Default{UniValue{uint64_t{18446744073709551615u}}}),
    };
    std::vector<std::string> seen;
    RPCMethod method{Method(args, [&](const RPCMethod& self, const JSONRPCRequest&) {
        seen.push_back(std::to_string(self.ArgValue<int>(0)));
        seen.push_back(self.ArgValue<bool>(1) ? "true" : "false");
        seen.push_back(std::string{self.ArgValue<std::string_view>(2)});
        seen.push_back(std::to_string(self.ArgValue<unsigned int>(3)));
        // The default is the largest uint64_t, which would not survive a detour through a signed
        // 64-bit integer or a double.
        seen.push_back(std::to_string(self.ArgValue<uint64_t>(6)));
        seen.push_back(self.ArgValue<const UniValue&>(0).to_json());
        seen.push_back(self.OptionalArg<int64_t>(4) ? "set" : "unset");
        // A default described in words gives no value to fall back on, so the argument counts as
        // absent and value_or supplies "unset".
        seen.push_back(std::string{self.OptionalArg<std::string_view>(5).value_or("unset")});
        seen.push_back(self.OptionalArg<const UniValue*>(4) ? "set" : "unset");
        // An argument with a real default is never absent: the null at position 0 reads as 7 here
        // too.
        seen.push_back(std::to_string(self.OptionalArg<int64_t>(0).value()));
        // std::to_string prints a double with six decimals, hence "4294967295.000000" in the
        // expected list.
        seen.push_back(std::to_string(self.OptionalArg<double>(3).value()));
        seen.push_back(self.OptionalArg<bool>(1).value() ? "true" : "false");
        return UniValue{};
    })};
    // Four values are enough for seven arguments, because the last required one is at index 3.
    method.HandleRequest(Request("[null,true,null,4294967295]"));
    const std::vector<std::string> expected{
        "7",     "true",  "dflt",  "4294967295", "18446744073709551615", "7",
        "unset", "unset", "unset", "7",          "4294967295.000000",    "true"};
    EXPECT_EQ(seen, expected);
    // Outcome takes the method by value, but its handler captured `seen` by reference, so the copy
    // appends to the same vector. The new strings start at index 12: entry 6 of this call tells
    // whether `o` was set, entry 7 holds `t`.
    EXPECT_EQ(Outcome(method, "[1,false,\"x\",3,9,\"y\"]"), "ok");
    EXPECT_EQ(seen.at(expected.size() + 6), "set");
    EXPECT_EQ(seen.at(expected.size() + 7), "y");
}

TEST(ArgAccess, DeclarationErrorsAndConversions)
{
    // Declares a method with the single argument `arg`, calls it with `params` and runs `body`
    // inside the handler, where the accessors have a request to read.
    const auto read{[](RPCArg arg, std::function<void(const RPCMethod&)> body, const std::string& params) {
        return Outcome(Method({std::move(arg)},
                              [body](const RPCMethod& self, const JSONRPCRequest&) {
                                  body(self);
                                  return UniValue{};
                              }),
                       params);
    }};
    const auto int_at_0{[](const RPCMethod& self) { self.ArgValue<int>(0); }};
    const std::string not_readable{"check: Internal bug detected: required || "
                                   "std::holds_alternative<RPCArg::Default>(param.m_fallback)"};
    // The empty call is accepted since the argument is optional; it is the read that fails,
    // because ArgValue wants a required argument or one with a real default.
    EXPECT_EQ(read(Arg("o", Type::NUM, OMITTABLE), int_at_0, "[]"), not_readable);
    // Passing a value does not help: the declaration decides, so a handler using the wrong
    // accessor fails even when the caller supplies the argument.
    EXPECT_EQ(read(Arg("o", Type::NUM, RPCArg::DefaultText{"x"}), int_at_0, "[1]"), not_readable);
    // A required argument that skips the type check may still arrive as null.
    EXPECT_EQ(read(RPCArg{"n", Type::NUM, REQUIRED, "", RPCArgOptions{.skip_type_check = true}}, int_at_0,
                   "[null]"),
              "check: Internal bug detected: maybe_arg");
    // A null default is a value: reading it as a number is a type error.
    EXPECT_EQ(read(Arg("n", Type::NUM, RPCArg::Default{UniValue{}}), int_at_0, "[]"),
              "runtime: JSON value of type null is not of expected type number");
    // One argument is declared, so 0 is the only valid index.
    EXPECT_EQ(read(
                  Arg("n", Type::NUM, REQUIRED), [](const RPCMethod& self) { self.ArgValue<int>(1); }, "[1]"),
              "check: Internal bug detected: i < params.size()");
    // 2147483648 is 2^31, one more than a 32-bit int can hold.
    EXPECT_EQ(read(Arg("n", Type::NUM, REQUIRED), int_at_0, "[2147483648]"),
              "runtime: JSON integer out of range");
    // 1.5 passes the type check as a number, but is refused as an integer instead of being cut to
    // 1.
    EXPECT_EQ(read(Arg("n", Type::NUM, REQUIRED), int_at_0, "[1.5]"), "runtime: JSON integer out of range");
    // A negative number must not wrap to a large unsigned one.
    EXPECT_EQ(read(
                  Arg("n", Type::NUM, REQUIRED),
                  [](const RPCMethod& self) { self.ArgValue<unsigned int>(0); }, "[-1]"),
              "runtime: JSON integer out of range");
    // Amounts skip the type check before the handler, so the string is refused at the read, as a
    // plain runtime error and not as error -3.
    EXPECT_EQ(read(Arg("a", Type::AMOUNT, REQUIRED), int_at_0, R"(["1"])"),
              "runtime: JSON value of type string is not of expected type number");
}

//! Runs a method declaring `results` that returns `value`, under
//! -rpcdoccheck.
std::string DocCheck(RPCResults results, const std::string& value)
{
    const UniValue returned{Json(value)};
    gArgs.ForceSetOption("-rpcdoccheck", "1");
    ReloadRPCDocCheck();
    std::string outcome{Outcome(
        Method(
            {}, [returned](const RPCMethod&, const JSONRPCRequest&) { return returned; }, std::move(results)),
        "[]")};
    // Outcome has turned the exceptions it catches into text, so a failed check still gets here.
    // Later calls that expect no checking, like the last one in ObjectMembers, depend on this
    // reset.
    gArgs.ForceSetOption("-rpcdoccheck", "0");
    ReloadRPCDocCheck();
    const std::string prefix{"runtime: Internal bug detected: RPC call \"m\" returned incorrect type:\n"};
    if (outcome.starts_with(prefix)) {
        // Keep the explanation: drop the three lines of place, version and
        // report address that end the internal-bug text.
        std::string rest{outcome.substr(prefix.size())};
        // Each pass cuts from the last newline to the end. The text needs at least four newlines
        // after the prefix, since erase throws std::out_of_range when rfind finds none.
        for (int line = 0; line < 4; ++line)
            rest.erase(rest.rfind('\n'));
        return rest;
    }
    // Without the prefix the outcome goes back unchanged, such as "ok" for a result that matches.
    return outcome;
}

TEST(ResultCheck, ObjectMembers)
{
    const RPCResult doc{RType::OBJ,
                        "",
                        "",
                        {RPCResult{RType::NUM, "a", ""}, RPCResult{RType::NUM, "b", /*optional=*/true, ""}}};
    EXPECT_EQ(DocCheck(doc, R"({"a":1})"), "ok");
    EXPECT_EQ(DocCheck(doc, R"({"a":1,"b":2})"), "ok");
    EXPECT_EQ(DocCheck(doc, "{}"), "{\n    \"a\": \"key missing, despite not being optional in doc\"\n}");
    EXPECT_EQ(DocCheck(doc, R"({"c":3,"a":1})"), "{\n    \"c\": \"key returned that was not in doc\"\n}");
    // Being optional excuses `b` from being present, not from having the declared type.
    EXPECT_EQ(DocCheck(doc, R"({"a":"x","b":true})"),
              "{\n"
              "    \"a\": \"returned type is string, but declared as number in doc\",\n"
              "    \"b\": \"returned type is bool, but declared as number in doc\"\n"
              "}");
    // An object documented without members allows no keys at all, rather than any.
    EXPECT_EQ(DocCheck(RPCResult{RType::OBJ, "", ""}, R"({"x":1})"),
              "{\n    \"x\": \"key returned that was not in doc\"\n}");
    // Without the option nothing is checked.
    EXPECT_EQ(Outcome(Method(
                          {}, [](const RPCMethod&, const JSONRPCRequest&) { return UniValue{"x"}; }, doc),
                      "[]"),
              "ok");
}

TEST(ResultCheck, ArraysTuplesAndAlternatives)
{
    const RPCResult numbers{RType::ARR, "", "", {RPCResult{RType::NUM, "", ""}}};
    // The single inner entry describes every element, and an explanation is keyed by the element's
    // index from 0, so "x" is reported under "1".
    EXPECT_EQ(DocCheck(numbers, R"([1,"x"])"),
              "{\n    \"1\": \"returned type is string, but declared as number in doc\"\n}");
    const RPCResult tuple{
        RType::ARR_TUPLE, "", "", {RPCResult{RType::STR, "", ""}, RPCResult{RType::NUM, "", ""}}};
    // The tuple documents two elements, but a third is accepted if it fits the last documented
    // type: 2 passes as a number, while "b" below fails as one.
    EXPECT_EQ(DocCheck(tuple, R"(["a",1,2])"), "ok");
    EXPECT_EQ(DocCheck(tuple, R"(["a",1,"b"])"),
              "{\n    \"2\": \"returned type is string, but declared as number in doc\"\n}");
    const RPCResult dynamic{RType::OBJ_DYNAMIC, "", "", {RPCResult{RType::BOOL, "", ""}}};
    // The keys are free here, but each value has to fit the one documented type.
    EXPECT_EQ(DocCheck(dynamic, R"({"x":true,"y":1})"),
              "{\n    \"y\": \"returned type is number, but declared as bool in doc\"\n}");
    // One matching alternative is enough; the number fits `c2`.
    EXPECT_EQ(DocCheck({RPCResult{"c1", RType::STR, "", ""}, RPCResult{"c2", RType::NUM, "", ""}}, "2"),
              "ok");
    // If no alternative fits, the explanations of all of them are listed in the order of
    // declaration.
    EXPECT_EQ(DocCheck({RPCResult{"c1", RType::STR, "", ""}, RPCResult{"c2", RType::BOOL, "", ""}}, "2"),
              "[\n"
              "    \"returned type is number, but declared as string in doc\",\n"
              "    \"returned type is number, but declared as bool in doc\"\n"
              "]");
    // With no documented result there is nothing to match, so even a plain number is refused.
    EXPECT_EQ(DocCheck(RPCResults{}, "2"), "no possible results defined");
    EXPECT_EQ(DocCheck(RPCResult{RType::STR, "", "", {}, RPCResultOptions{.skip_type_check = true}}, "2"),
              "ok");
}

} // namespace
