// enumeratesigners reads the process-wide options directly: it needs no node
// component, only the -signer text and the selected chain's name. Each call
// starts the signer program once and blocks its worker until it ends.
#include <node/rpc/external_signer.h>

#include <common/options/args.h>
#include <common/rpc/protocol.h>
#include <common/rpc/request.h>
#include <common/signer/external_signer.h>
#include <node/rpc/examples.h>
#include <node/rpc/server.h>
#include <node/rpc/util.h>

#include <exception>
#include <string>
#include <vector>

namespace {

using Type = RPCResult::Type;

// Builds the command's description: help text, declared result and the handler that serves a call.
// The keys "signers", "fingerprint" and "name" stand both in the declared result and in the
// handler, so a change to one must be made in the other.
RPCMethod enumeratesigners()
{
    return RPCMethod{
        "enumeratesigners",
        "Returns a list of external signers from -signer. Signers with duplicate master key fingerprints are "
        "skipped.",
        {},
        RPCResult{Type::OBJ,
                  "",
                  "",
                  {
                      {Type::ARR,
                       "signers",
                       "",
                       {
                           {Type::OBJ,
                            "",
                            "",
                            {
                                {Type::STR_HEX, "fingerprint", "Master key fingerprint"},
                                {Type::STR, "name", "Device name, the model returned by the signer"},
                            }},
                       }},
                  }},
        RPCExamples{HelpExampleCommandLine("enumeratesigners", "") +
                    HelpExampleJsonRpc("enumeratesigners", "")},
        [](const RPCMethod&, const JSONRPCRequest&) -> UniValue {
            const std::string command{gArgs.GetStringOption("-signer", "")};
            // An option that was not given and one given as empty text both arrive here as "", and
            // both are refused before the signer program is started.
            if (command.empty()) {
                throw BuildRPCErrorObject(RPC_MISC_ERROR, "Error: restart zarnockd with -signer=<cmd>");
            }
            const std::string chain{gArgs.GetChainName()};
            // Stays an empty array when no device is found, so the reply is then {"signers": []}
            // and not an error.
            UniValue signers_json{UniValue::JARR};
            // A failure midway drops the entries gathered so far: the caller gets the exception's
            // text as an error, never a partial list.
            try {
                std::vector<ExternalSigner> signers;
                ExternalSigner::Enumerate(command, signers, chain);
                // Copies every element in the order Enumerate left them; the skipping of duplicate
                // fingerprints that the help promises is not done here.
                for (const ExternalSigner& signer : signers) {
                    UniValue entry{UniValue::JOBJ};
                    entry.append_pair("fingerprint", signer.m_fingerprint);
                    entry.append_pair("name", signer.m_name);
                    signers_json.append(std::move(entry));
                }
            } catch (const std::exception& e) {
                throw BuildRPCErrorObject(RPC_MISC_ERROR, e.what());
            }
            UniValue result{UniValue::JOBJ};
            result.append_pair("signers", std::move(signers_json));
            return result;
        }};
}

} // namespace

void AppendSignerRPCCommands(CRPCTable& table)
{
    // Static, as the table is handed pointers to these elements, which thus stay valid after the
    // function returns. A further command of this family needs only another row.
    static const CRPCCommand commands[]{
        {"signer", &enumeratesigners},
    };
    // Taken by reference so that &command points into the static array; a copy would end with each
    // pass.
    for (const CRPCCommand& command : commands)
        table.appendCommand(command.name, &command);
}
