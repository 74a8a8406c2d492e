// The example lines of command help: a call through the command-line client
// with positional or named parameters, the same call as an HTTP POST with
// curl, and the texts that several help texts quote.
#ifndef ZARNOCK_NODE_RPC_EXAMPLES_H
#define ZARNOCK_NODE_RPC_EXAMPLES_H

#include <util/json/univalue.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

//! Two addresses of the main network for help examples: a pay-to-witness
//! key hash and a pay-to-witness script hash.
inline const std::array<std::string, 2> HELP_EXAMPLE_ADDRESSES{
    "qmtx1qw2fmxam7a5l33uxa7vudckxurrrhcwwfrjklcs",
    "qmtx1qedcnndjjamkf637jfnnr3fwpuj2ecyw7pwzv5frjgpwr0jk8z7jq856t8k",
};

//! Parameter name and value pairs of a named call, in order.
using RPCNamedArgs = std::vector<std::pair<std::string, UniValue>>;

//! "> zarnock-cli <method> <args>\n"; the space follows the method also when
//! `args` is empty.
std::string HelpExampleCommandLine(const std::string& method, const std::string& args);
//! "> zarnock-cli -named <method> name=value ...\n"; strings stand bare,
//! other values as compact JSON, and a value with a space or a quote is
//! quoted for a POSIX shell.
std::string HelpExampleCommandLineNamed(const std::string& method, const RPCNamedArgs& args);
//! The call as a JSON-RPC 2.0 POST with curl; `args` are the positional
//! parameters already written as JSON, separated by commas.
std::string HelpExampleJsonRpc(const std::string& method, const std::string& args);
//! The same with the parameters as one object (a name given twice keeps the
//! later value).
std::string HelpExampleJsonRpcNamed(const std::string& method, const RPCNamedArgs& args);

//! The names of the output script types 0 to 10, joined by ", ".
std::string JoinScriptTypeNames();

#endif // ZARNOCK_NODE_RPC_EXAMPLES_H
