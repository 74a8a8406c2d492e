/*
 * Turns each signer operation into an argument list, runs the program through RunCommandParseJSON
 * and interprets the JSON that comes back. Enumerate builds ExternalSigner values from a reply,
 * and the later operations reuse the command words, chain name and fingerprint stored in them to
 * address one particular signer. Malformed enumeration replies surface as exceptions, whereas
 * SignTransaction reports a reply it rejects through its return value and error text. The PSBT
 * passed to SignTransaction is both the input and, after every check has passed, the output.
 */
#include <common/signer/external_signer.h>

#include <common/script/psbt_transaction.h>
#include <common/script/signer_match.h>
#include <consensus/serialize/streams.h>
#include <util/format/tinyformat.h>
#include <util/process/run_command.h>
#include <util/strings/strencodings.h>
#include <util/strings/string.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace {

// Both letter cases pass, so "d34db33f" and "D34DB33F" are valid; a "0x" prefix makes ten
// characters and fails on length.
bool IsFingerprintText(const std::string& text) { return text.size() == 8 && IsHexString(text); }

bool HasFingerprint(const std::vector<ExternalSigner>& signers, const std::string& fingerprint)
{
    return std::any_of(signers.begin(), signers.end(),
                       [&](const ExternalSigner& signer) { return signer.m_fingerprint == fingerprint; });
}

//! Throws when the element reports an error of its own.
void CheckNoSignerError(const std::string& command, const UniValue& element)
{
    // A missing member reads as null and counts as no error. Any other value does not: even
    // "error": false ends in the throw without a text.
    const UniValue& error{element["error"]};
    if (error.is_null()) return;
    if (error.is_string())
        throw std::runtime_error(
            tinyformat::FormatToString("'%s' error: %s", command, WithoutControlCharacters(error.get_str())));
    throw std::runtime_error(tinyformat::FormatToString("'%s' error", command));
}

//! The element's fingerprint text, checked.
std::string SignerFingerprint(const std::string& command, const UniValue& element)
{
    const UniValue& value{element["fingerprint"]};
    if (value.is_null()) {
        throw std::runtime_error(tinyformat::FormatToString(
            "'%s' received invalid response, missing signer fingerprint", command));
    }
    const std::string& fingerprint{value.get_str()};
    if (!IsFingerprintText(fingerprint)) {
        throw std::runtime_error(tinyformat::FormatToString(
            "'%s' received invalid fingerprint, must be 8 hex characters", command));
    }
    return fingerprint;
}

} // namespace

std::vector<std::string> SplitCommandWords(const std::string& command) { return SplitText(command, " \t"); }

ExternalSigner::ExternalSigner(std::vector<std::string> command, std::string chain_name,
                               std::string fingerprint, std::string name)
    : m_command{std::move(command)}, m_chain_name{std::move(chain_name)},
      m_fingerprint{std::move(fingerprint)}, m_name{std::move(name)}
{}

std::vector<std::string> ExternalSigner::ChainArguments() const { return {"--chain", m_chain_name}; }

bool ExternalSigner::Enumerate(const std::string& command, std::vector<ExternalSigner>& signers,
                               const std::string& chain_name, const CommandLimits& limits)
{
    // With the command "signer --fast" the words become "signer", "--fast", "enumerate".
    std::vector<std::string> args{SplitCommandWords(command)};
    args.emplace_back("enumerate");
    const UniValue reply{RunCommandParseJSON(args, {}, limits)};
    if (!reply.is_array()) {
        throw std::runtime_error(
            tinyformat::FormatToString("'%s' received invalid response, expected array of signers", command));
    }
    // An element's own error is checked before its fingerprint, so a signer that reports a failure
    // without a fingerprint yields its own message, not the missing-fingerprint one.
    for (const UniValue& element : reply.element_values()) {
        // Every member of an element that is not an object reads as null.
        CheckNoSignerError(command, element);
        std::string fingerprint{SignerFingerprint(command, element)};
        // The list holds signers from earlier calls as well as from this reply, so one list can be
        // filled from several commands without repeats. Text differing only in letter case counts
        // as another signer.
        if (HasFingerprint(signers, fingerprint)) continue;
        const UniValue& model{element["model"]};
        // The model is optional: a missing or non-text value gives an empty name, not an
        // exception.
        std::string name{model.is_string() ? model.get_str() : std::string{}};
        // The command is split again because args now ends in "enumerate", which must not become
        // part of the stored command.
        signers.emplace_back(SplitCommandWords(command), chain_name, std::move(fingerprint), std::move(name));
        signers.back().m_quick_limits = limits;
    }
    return true;
}

std::vector<std::string> ExternalSigner::OperationArguments(std::vector<std::string> operation) const
{
    // Works on a copy, since m_command must stay reusable for the next operation. For chain "main"
    // the result reads: command words, "--fingerprint", the fingerprint, "--chain", "main", then
    // the operation's words.
    std::vector<std::string> args{m_command};
    args.emplace_back("--fingerprint");
    args.push_back(m_fingerprint);
    for (std::string& arg : ChainArguments())
        args.push_back(std::move(arg));
    for (std::string& arg : operation)
        args.push_back(std::move(arg));
    return args;
}

UniValue ExternalSigner::DisplayAddress(const std::string& descriptor) const
{
    // The descriptor is one element of the list and is not split at spaces.
    return RunCommandParseJSON(OperationArguments({"displayaddress", "--desc", descriptor}), {},
                               m_device_limits);
}

UniValue ExternalSigner::GetDescriptors(int32_t account) const
{
    return RunCommandParseJSON(
        OperationArguments({"getdescriptors", "--account", tinyformat::FormatToString("%d", account)}), {},
        m_quick_limits);
}

namespace {

//! Whether any input names the fingerprint among its key origins.
bool AnyInputHasFingerprint(const PartiallySignedTransaction& psbt, const std::string& fingerprint)
{
    // Converted once here, because the inputs are matched against bytes while the signer stores
    // hex text.
    const std::vector<unsigned char> bytes{SignerFingerprintBytes(fingerprint)};
    return std::any_of(psbt.inputs.begin(), psbt.inputs.end(),
                       [&](const PSBTInput& input) { return InputHasSignerFingerprint(bytes, input); });
}

} // namespace

bool ExternalSigner::SignTransaction(PartiallySignedTransaction& psbt, std::string& error) const
{
    // Encoded before the fingerprint check because the mismatch message quotes the Base64 text
    // too.
    DataStream stream;
    psbt.Serialize(stream);
    const std::string base64{Base64Encode(std::span<const unsigned char>{
        reinterpret_cast<const unsigned char*>(stream.data()), stream.size()})};

    if (!AnyInputHasFingerprint(psbt, m_fingerprint)) {
        error = "Signer fingerprint " + m_fingerprint + " does not match any of the inputs:\n" + base64;
        return false;
    }

    // OperationArguments is not used here: "signtx" and the PSBT travel on standard input, which
    // "--stdin" announces, so the arguments name no operation.
    std::vector<std::string> args{m_command};
    args.emplace_back("--stdin");
    args.emplace_back("--fingerprint");
    args.push_back(m_fingerprint);
    for (std::string& arg : ChainArguments())
        args.push_back(std::move(arg));
    const UniValue reply{RunCommandParseJSON(args, "signtx " + base64, m_device_limits)};

    // A text error wins even if the reply also carries a "psbt". An "error" of another type is
    // passed over, and the "psbt" member then decides the outcome.
    if (const UniValue & reply_error{reply["error"]}; reply_error.is_string()) {
        error = WithoutControlCharacters(reply_error.get_str());
        return false;
    }
    const UniValue& returned{reply["psbt"]};
    if (!returned.is_string()) {
        error = "Unexpected result from signer";
        return false;
    }
    util::Result<PartiallySignedTransaction> decoded{DecodePSBTFromBase64(returned.get_str())};
    if (!decoded) {
        error =
            tinyformat::FormatToString("TX decode failed %s", util::ResultErrorMessage(decoded).untranslated);
        return false;
    }
    // The signer may add signatures and data, never change the transaction.
    if (decoded->GetUniqueId() != psbt.GetUniqueId()) {
        error = "Signer returned a PSBT of another transaction";
        return false;
    }
    // Assigned only after decoding and the identity check, which is what keeps the caller's PSBT
    // intact on every false return.
    psbt = std::move(*decoded);
    return true;
}
