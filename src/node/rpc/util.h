// The declaration of an RPC command: its arguments (RPCArg), the documented
// shapes of its result (RPCResult, RPCResults), its examples (RPCExamples) and
// its handler, gathered in one RPCMethod. The same declaration renders the
// help text, lists the argument tables of the command table and checks the
// arguments and the result when the command runs.
//
// A command's factory builds a fresh RPCMethod for every call and every help
// rendering, so the consistency checks of the constructors run each time
// (result subtrees a factory builds once and shares are checked once). A
// broken declaration raises NonFatalCheckError: the call fails, the node goes
// on. All types are plain values used by one thread at a time.
#ifndef ZARNOCK_NODE_RPC_UTIL_H
#define ZARNOCK_NODE_RPC_UTIL_H

#include <common/rpc/request.h>
#include <common/texts/rpc_sections.h>
#include <node/rpc/examples.h>
#include <util/base/check.h>
#include <util/json/univalue.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

class RPCMethod;

//! Carries a command's complete help text out of RPCMethod::HandleRequest.
class HelpResult : public std::runtime_error
{
public:
    explicit HelpResult(const std::string& help_text) : std::runtime_error{help_text} {}
};

struct RPCArgOptions
{
    //! The passed value is not checked against the argument's kind.
    bool skip_type_check{false};
    //! Replaces the argument in the one-line synopsis of the help.
    std::string oneline_description{};
    //! Empty, or two texts: the value placeholder shown for an object member,
    //! and the type name shown instead of the kind's.
    std::vector<std::string> type_text{};
    //! The argument only keeps its position; its value is ignored or fixed.
    bool placeholder{false};
    //! Left out of the help from here on; hidden arguments come last.
    bool hidden{false};
    //! For a member of a named-parameters object: it may also be passed by
    //! position, under a top-level argument of the same name.
    bool also_positional{false};
};

struct RPCArg
{
    enum class Type : int32_t {
        OBJ = 0, //!< object with the listed members
        ARR = 1, //!< array; m_inner describes the elements
        STR = 2,
        NUM = 3,
        BOOL = 4,
        OBJ_NAMED_PARAMS = 5, //!< object whose members are also named parameters
        OBJ_USER_KEYS = 6,    //!< object whose keys the caller chooses
        AMOUNT = 7,           //!< number or string
        STR_HEX = 8,
        RANGE = 9, //!< number (end) or [begin, end]
    };

    enum class Presence : int32_t {
        REQUIRED = 0,  //!< must be given
        OMITTABLE = 1, //!< may be omitted; no default stated
    };
    //! May be omitted; the default is told in words.
    using DefaultText = std::string;
    //! May be omitted; this value stands in for it.
    using Default = UniValue;
    using Fallback = std::variant<Presence, DefaultText, Default>;

    //! One name, or aliases joined by "|"; the first is the primary name.
    std::string m_names;
    Type m_type;
    std::vector<RPCArg> m_inner;
    Fallback m_fallback;
    std::string m_description;
    RPCArgOptions m_opts;

    //! A scalar argument; the kind must not be a container.
    RPCArg(std::string names, Type type, Fallback fallback, std::string description, RPCArgOptions opts = {});
    //! A container argument (OBJ, ARR, OBJ_NAMED_PARAMS, OBJ_USER_KEYS).
    RPCArg(std::string names, Type type, Fallback fallback, std::string description,
           std::vector<RPCArg> inner, RPCArgOptions opts = {});

    //! The whole name; a non-fatal check refuses a name with aliases.
    std::string GetName() const;
    //! The text before the first "|".
    std::string PrimaryName() const;
    //! False only for Presence::REQUIRED.
    bool MayBeOmitted() const;

    //! The argument as the synopsis (oneline) or an array element shows it.
    std::string ToString(bool oneline) const;
    //! The argument as an object member: "name": value.
    std::string ToStringObj(bool oneline) const;
    //! The right-hand column: "(type, omission)", the options sentence and
    //! the description. `is_named` is false for an array element.
    std::string ToHelpDescription(bool is_named) const;

    //! True, or the message why `value` (null when not passed) does not fit.
    UniValue CheckValueType(const UniValue& value) const;
};

struct NoElision
{
};
struct SilentElision
{
};
//! How a result node is shown in help: drawn, left out, or replaced by one
//! "..." row carrying the summary text.
using RPCResultElision = std::variant<NoElision, SilentElision, std::string>;

struct RPCResultOptions
{
    //! The returned value is not checked against this node.
    bool skip_type_check{false};
    RPCResultElision elision{};
};

struct RPCResult;

/** The inner nodes of a result node, held behind a shared pointer to const:
 *  copying a description (which every factory call does for the larger
 *  trees it builds once) then shares its subtrees instead of copying each
 *  node and text. Read as a const vector; nothing changes a node in place. */
class RPCResultNodes
{
public:
    RPCResultNodes() = default;
    RPCResultNodes(std::vector<RPCResult> nodes);

    operator const std::vector<RPCResult>&() const { return Nodes(); }
    const std::vector<RPCResult>& Nodes() const;
    // Defined after RPCResult: a vector's element access needs the complete type.
    bool empty() const;
    size_t size() const;
    std::vector<RPCResult>::const_iterator begin() const;
    std::vector<RPCResult>::const_iterator end() const;
    const RPCResult& operator[](size_t i) const;
    const RPCResult& at(size_t i) const;
    const RPCResult& front() const;
    const RPCResult& back() const;
    void clear() { m_nodes.reset(); }

private:
    std::shared_ptr<const std::vector<RPCResult>> m_nodes;
};

struct RPCResult
{
    enum class Type : int32_t {
        OBJ = 0,
        ARR = 1,
        STR = 2,
        NUM = 3,
        BOOL = 4,
        JSON_NULL = 5,
        ANY = 6,
        AMOUNT = 7,
        STR_HEX = 8,
        OBJ_DYNAMIC = 9, //!< keys are data; the first inner node describes every value
        ARR_TUPLE = 10,  //!< elements described position by position
        NUM_TIMESTAMP = 11,
    };

    Type m_type;
    std::string m_key_name;
    RPCResultNodes m_inner;
    bool m_optional;
    RPCResultOptions m_opts;
    std::string m_description;
    //! When this shape applies, for example "for verbosity = 1"; empty for
    //! unconditional results.
    std::string m_cond;

    RPCResult(std::string cond, Type type, std::string key_name, std::string description,
              std::vector<RPCResult> inner = {}, RPCResultOptions opts = {})
        : RPCResult{
              std::move(cond), type, std::move(key_name), false, std::move(description), std::move(inner),
              std::move(opts), true}
    {}
    template<typename B>
    requires std::same_as<B, bool> RPCResult(std::string cond, Type type, std::string key_name, B optional,
                                             std::string description, std::vector<RPCResult> inner = {},
                                             RPCResultOptions opts = {})
        : RPCResult{
              std::move(cond), type, std::move(key_name), optional, std::move(description), std::move(inner),
              std::move(opts), true}
    {}
    RPCResult(Type type, std::string key_name, std::string description, std::vector<RPCResult> inner = {},
              RPCResultOptions opts = {})
        : RPCResult{{},
                    type,
                    std::move(key_name),
                    false,
                    std::move(description),
                    std::move(inner),
                    std::move(opts),
                    false}
    {}
    // The optional flag is a bool exactly, so that a description text never
    // binds to it.
    template<typename B>
    requires std::same_as<B, bool> RPCResult(Type type, std::string key_name, B optional,
                                             std::string description, std::vector<RPCResult> inner = {},
                                             RPCResultOptions opts = {})
        : RPCResult{{},
                    type,
                    std::move(key_name),
                    optional,
                    std::move(description),
                    std::move(inner),
                    std::move(opts),
                    false}
    {}
    //! A copy of `other` with other options; no check runs.
    RPCResult(const RPCResult& other, RPCResultOptions opts);

    //! Inner nodes are needed exactly by ARR, OBJ_DYNAMIC and ARR_TUPLE, and
    //! forbidden for all kinds but OBJ, which may have them or not.
    void CheckInnerDoc() const;

    //! Appends the rows of this node and its inner nodes (the top level
    //! passes OuterType::NONE and indent 0).
    void ToSections(Sections& sections, OuterType outer_type = OuterType::NONE, int current_indent = 0) const;

    //! True, a message string, or an object of member or element messages.
    UniValue CheckValueType(const UniValue& result) const;

private:
    //! Stores the parts; a conditional node must name its condition. Then
    //! CheckInnerDoc runs.
    RPCResult(std::string cond, Type type, std::string key_name, bool optional, std::string description,
              std::vector<RPCResult> inner, RPCResultOptions opts, bool conditional);
};

inline bool RPCResultNodes::empty() const { return !m_nodes || Nodes().empty(); }
inline size_t RPCResultNodes::size() const { return m_nodes ? Nodes().size() : 0; }
inline std::vector<RPCResult>::const_iterator RPCResultNodes::begin() const { return Nodes().begin(); }
inline std::vector<RPCResult>::const_iterator RPCResultNodes::end() const { return Nodes().end(); }
inline const RPCResult& RPCResultNodes::operator[](size_t i) const { return Nodes()[i]; }
inline const RPCResult& RPCResultNodes::at(size_t i) const { return Nodes().at(i); }
inline const RPCResult& RPCResultNodes::front() const { return Nodes().front(); }
inline const RPCResult& RPCResultNodes::back() const { return Nodes().back(); }

inline RPCResultNodes::RPCResultNodes(std::vector<RPCResult> nodes)
    : m_nodes{nodes.empty() ? nullptr : std::make_shared<const std::vector<RPCResult>>(std::move(nodes))}
{}

inline const std::vector<RPCResult>& RPCResultNodes::Nodes() const
{
    static const std::vector<RPCResult> none;
    return m_nodes ? *m_nodes : none;
}

//! The alternative shapes of a command's result.
struct RPCResults
{
    std::vector<RPCResult> m_results;

    RPCResults(RPCResult result) : m_results{{std::move(result)}} {}
    RPCResults(std::initializer_list<RPCResult> results) : m_results{results} {}

    //! The result blocks of the help text; empty when nothing is drawn.
    std::string ToHelpText() const;
};

struct RPCExamples
{
    std::string m_examples;
    explicit RPCExamples(std::string examples) : m_examples{std::move(examples)} {}

    //! Empty for empty examples, else "\nExamples:\n" and the text.
    std::string ToHelpText() const;
};

using RPCMethodImpl = std::function<UniValue(const RPCMethod&, const JSONRPCRequest&)>;

//! The JSON type an argument's value must have; none for AMOUNT and RANGE.
std::optional<UniValue::VType> ExpectedType(RPCArg::Type type);
//! The JSON type a returned value must have; none for ANY.
std::optional<UniValue::VType> ExpectedType(RPCResult::Type type);

//! The passed value at position i, the declared default when it is null or
//! absent, or null. Runs `check` on the declared argument first. Must run
//! inside the handler (`req` set) for a declared position.
const UniValue* DetailMaybeArg(void (*check)(const RPCArg&), const std::vector<RPCArg>& params,
                               const JSONRPCRequest* req, size_t i);
//! RPCMethod::ArgValue reads only required arguments and arguments with a
//! default value.
void CheckRequiredOrDefault(const RPCArg& param);

//! Whether -rpcdoccheck is on: every command's result is then checked
//! against its documented shapes, and help refuses a quoted one-line text of
//! a non-string argument. The setting is read from the arguments on first
//! use and kept, since a settings lookup on every call takes the arguments'
//! lock and searches their maps; the server reads it again as it starts
//! (the arguments are final by then).
bool RPCDocCheckEnabled();
//! Reads -rpcdoccheck from the arguments again; for the server's start and
//! for tests that change the setting.
void ReloadRPCDocCheck();

namespace rpc_detail {
//! The conversions of the argument accessors; each throws the JSON errors of
//! UniValue for a value of another kind or out of range.
template<typename R> R ReadArg(const UniValue& value);
template<> bool ReadArg<bool>(const UniValue& value);
template<> std::string_view ReadArg<std::string_view>(const UniValue& value);
template<> int ReadArg<int>(const UniValue& value);
template<> unsigned int ReadArg<unsigned int>(const UniValue& value);
template<> uint64_t ReadArg<uint64_t>(const UniValue& value);
template<> int64_t ReadArg<int64_t>(const UniValue& value);
template<> double ReadArg<double>(const UniValue& value);
} // namespace rpc_detail

class RPCMethod
{
public:
    RPCMethod(std::string name, std::string description, std::vector<RPCArg> args, RPCResults results,
              RPCExamples examples, RPCMethodImpl fun);
    //! A declaration without handler (for help and argument tables only).
    RPCMethod(std::string name, std::string description, std::vector<RPCArg> args, RPCResults results,
              RPCExamples examples);

    /**
     * Runs the command for `request`, whose params are an array. The
     * argument-map mode returns ListArgConversions; the help mode and a wrong
     * argument count throw HelpResult; mismatched argument types throw one
     * error object (code -3) naming every mismatch. With -rpcdoccheck on, a
     * returned value that fits no declared shape throws std::runtime_error.
     */
    UniValue HandleRequest(const JSONRPCRequest& request);

    //! The complete help text.
    std::string ToString() const;
    //! Whether `num_args` positional arguments fit the declaration.
    bool AcceptsArgCount(size_t num_args) const;
    //! Rows [method, position, name, is-string] for every alias of every
    //! argument and of every member of a named-parameters object.
    UniValue ListArgConversions() const;
    //! (names pattern, named-only) of every argument; the members of a
    //! named-parameters object come just before the object itself.
    std::vector<std::pair<std::string, bool>> ListArgNames() const;
    //! The position of the argument named `key` (alias-free names only).
    size_t GetParamIndex(std::string_view key) const;

    //! The argument at position i, or its default; only for required
    //! arguments and arguments with a default value. R is const UniValue&,
    //! bool, std::string_view, int, unsigned int or uint64_t.
    template<typename R> R ArgValue(size_t i) const
    {
        const UniValue* maybe_arg{DetailMaybeArg(CheckRequiredOrDefault, m_decl->args, m_req, i)};
        CHECK_NONFATAL(maybe_arg);
        if constexpr (std::is_same_v<R, const UniValue&>) {
            return *maybe_arg;
        } else {
            return rpc_detail::ReadArg<R>(*maybe_arg);
        }
    }

    //! The argument at position i or its default, or nothing: the pointer
    //! itself for R = const UniValue*, else std::optional<R> of bool, double,
    //! std::string_view or int64_t.
    template<typename R> auto OptionalArg(size_t i) const
    {
        const UniValue* maybe_arg{DetailMaybeArg(nullptr, m_decl->args, m_req, i)};
        if constexpr (std::is_same_v<R, const UniValue*>) {
            return maybe_arg;
        } else {
            if (!maybe_arg) return std::optional<R>{};
            return std::optional<R>{rpc_detail::ReadArg<R>(*maybe_arg)};
        }
    }

    const std::string m_name;

    //! The declaration, for the service description.
    const std::string& Description() const { return m_decl->description; }
    const std::vector<RPCArg>& Args() const { return m_decl->args; }
    const RPCResults& Results() const { return m_decl->results; }

private:
    //! The texts, arguments, results and examples: fixed once made, so
    //! every copy of the method (the command table hands each call its
    //! own) shares them rather than copying every text and argument.
    struct Declaration
    {
        std::string description;
        std::vector<RPCArg> args;
        RPCResults results;
        RPCExamples examples;
    };

    RPCMethodImpl m_fun;
    std::shared_ptr<const Declaration> m_decl;
    //! The request being handled; set only while the handler runs.
    const JSONRPCRequest* m_req{nullptr};

    void CheckDeclaration() const;
};

#endif // ZARNOCK_NODE_RPC_UTIL_H
