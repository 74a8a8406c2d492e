// External signers: separate programs that hold keys (usually the front end
// of a signing device), named by the -signer option and driven one program
// start per operation. Each start passes a list of arguments and reads one
// line of JSON back (RunCommandParseJSON).
#ifndef ZARNOCK_COMMON_SIGNER_EXTERNAL_SIGNER_H
#define ZARNOCK_COMMON_SIGNER_EXTERNAL_SIGNER_H

#include <util/json/univalue.h>
#include <util/process/run_command.h>

#include <cstdint>
#include <string>
#include <vector>

struct PartiallySignedTransaction;

/**
 * The words of a -signer text: split at every space and tab. Empty words
 * stay (two separators in a row, one at either end, an empty text); quotes
 * and backslashes are ordinary characters. The words become the program's
 * arguments directly, never a shell command line.
 */
std::vector<std::string> SplitCommandWords(const std::string& command);

/**
 * One signer that an enumeration found. A plain value: never changed after
 * construction, safe to copy to and read from any thread. Operations keep no
 * state and take no lock; each starts the program once and waits for it on
 * the calling thread.
 */
class ExternalSigner
{
public:
    ExternalSigner(std::vector<std::string> command, std::string chain_name, std::string fingerprint,
                   std::string name);

    //! The command words, program first.
    std::vector<std::string> m_command;
    //! The chain type name of the selected network ("main", "regtest", ...).
    std::string m_chain_name;
    //! The master key fingerprint as the signer reported it: 8 hex digits,
    //! letter case kept.
    std::string m_fingerprint;
    //! The signer's "model" text, or empty.
    std::string m_name;
    //! The bounds of the operations that answer by themselves (listing
    //! descriptors), and of those that wait for a person at the device
    //! (showing an address, signing).
    CommandLimits m_quick_limits{};
    CommandLimits m_device_limits{.timeout = COMMAND_DEVICE_TIMEOUT};

    //! "--chain" and the chain name.
    std::vector<std::string> ChainArguments() const;

    /**
     * Runs the words of `command` followed by "enumerate" and appends a
     * signer for each element of the reply whose fingerprint text is not
     * already in `signers` (exact, case-sensitive comparison; the first
     * element of a fingerprint wins). Returns true.
     *
     * Throws std::runtime_error, <command> standing for `command` as given:
     * - "'<command>' received invalid response, expected array of signers"
     *   for a reply that is not an array;
     * - "'<command>' error: <text>" for an element whose "error" is a text
     *   (its control characters left out),
     *   "'<command>' error" for one whose "error" is any other non-null value;
     * - "'<command>' received invalid response, missing signer fingerprint";
     * - "'<command>' received invalid fingerprint, must be 8 hex characters".
     * A fingerprint that is not a JSON text raises UniValue::type_error.
     * Members of an element that is not an object read as null. The signers
     * appended before a failing element remain; the exceptions of
     * RunCommandParseJSON pass unchanged. The run is bounded by `limits`
     * (by default a minute and the node's shutdown switch), which the new
     * signers take as their quick limits.
     */
    static bool Enumerate(const std::string& command, std::vector<ExternalSigner>& signers,
                          const std::string& chain_name, const CommandLimits& limits = {});

    //! Asks the signer to show the address of the descriptor text; returns
    //! the reply unexamined. Exceptions of RunCommandParseJSON pass.
    UniValue DisplayAddress(const std::string& descriptor) const;

    //! Asks the signer for the output descriptors of an account; returns the
    //! reply unexamined. Exceptions of RunCommandParseJSON pass.
    UniValue GetDescriptors(int32_t account) const;

    /**
     * Asks the signer to sign the PSBT. Sends "signtx " and the Base64 text
     * of the PSBT on standard input when an input carries this signer's
     * fingerprint among its key origins, and replaces the PSBT with the one
     * the signer returns. False with `error` set, the PSBT unchanged:
     * - "Signer fingerprint <F> does not match any of the inputs:\n<Base64>"
     *   (the program is not started);
     * - the reply's "error" text (control characters left out);
     * - "Unexpected result from signer" when "psbt" is not a text;
     * - "TX decode failed <message>" when it does not decode;
     * - "Signer returned a PSBT of another transaction" when the returned
     *   PSBT's identity differs from the one sent, so that a faulty program
     *   cannot change what is being signed.
     * Exceptions of RunCommandParseJSON pass.
     */
    bool SignTransaction(PartiallySignedTransaction& psbt, std::string& error) const;

private:
    //! The command words, "--fingerprint" and the fingerprint, the chain
    //! arguments, then `operation`.
    std::vector<std::string> OperationArguments(std::vector<std::string> operation) const;
};

#endif // ZARNOCK_COMMON_SIGNER_EXTERNAL_SIGNER_H
