#include <cli/driver/commandline.h>

#include <cli/dashboards/getinfo.h>
#include <cli/dashboards/netinfo.h>
#include <cli/handlers/handlers.h>
#include <cli/rpc/callrpc.h>
#include <common/options/args.h>
#include <common/options/secret_option_words.h>
#include <common/rpc/keyplaces.h>
#include <common/rpc/paramconversion.h>
#include <compat/console.h>
#include <util/base/exception.h>
#include <util/format/tinyformat.h>
#include <util/strings/text_lines.h>
#include <util/strings/utf8.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int RPC_WALLET_NOT_SPECIFIED{-19};

//! The lines of standard input, read by one reader for all that reads them
//! (-stdinrpcpass, -stdinwalletpassphrase, -stdin), so that a byte order
//! mark is dropped only at its start and errors number the lines as the
//! file does.
TextLineReader& StandardInputLines()
{
    static TextLineReader reader{std::cin};
    return reader;
}

//! Reads one text line of standard input, without its line end: LF, CR LF or
//! CR, as TextLineReader reads them. A passphrase kept in a file from any
//! editor must not keep a character the user never typed and could not type
//! at a prompt, nor take the next lines' words into it. A line holding
//! another line break is refused before anything is sent, by its number
//! only: it may be a passphrase.
bool ReadTextLine(std::string& line)
{
    TextLineReader& lines{StandardInputLines()};
    if (!lines.Next(line)) return false;
    if (HoldsOtherLineBreak(line)) {
        throw std::runtime_error(
            tinyformat::FormatToString("line %i of standard input holds a line break other than LF, CR or CR "
                                       "LF (%s); nothing was sent. End "
                                       "each line with LF, CR or CR LF",
                                       lines.LineNumber(), OTHER_LINE_BREAKS_NAMED));
    }
    return true;
}

//! Reads one line for a secret, with a prompt when standard input is a
//! terminal.
std::string ReadSecretLine(const char* prompt, const char* failure)
{
    ConsoleEchoGuard no_echo;
    if (!IsStdinReady()) {
        std::fputs(prompt, stderr);
        std::fflush(stderr);
    }
    std::string line;
    if (!ReadTextLine(line)) throw std::runtime_error(failure);
    if (compat::IsStdinTerminal()) std::fputs("\n", stdout);
    return line;
}

//! Blanks the bytes of an argument in place.
void Scrub(char* text) { std::memset(text, 0, std::strlen(text)); }

/** Refuses a word after the method that begins with the name of an option
 *  whose value is a secret, or a slip of it, with more run in
 *  ("-rpcpaswordhunter2", "-password=hunter2"): it would be sent as a value
 *  and stored (a wallet's name, a label, a file's name), the secret with it.
 *  Only the option's name is shown. */
void RefuseSecretOptionRunIn(std::string_view word)
{
    const std::optional<SecretOptionStart> start{ReadSecretOptionStart(word)};
    if (!start) return;
    throw std::runtime_error(tinyformat::FormatToString(
        "a word after the method's name begins with %s, the name of an option whose value is a secret (or a "
        "slip of it), with more after it (%u characters, not shown: it may be the secret). Nothing was sent. "
        "Write the option before the method's name, with its value after its \"=\"; to pass a value that "
        "begins so, give it on standard input with -stdin.",
        start->shown_name, word.size() - start->name_size));
}

/** Refuses a word after the method that is an option of the client: options
 *  are read only before the method, so `encryptwallet -stdin` would make
 *  "-stdin" the passphrase. Only the option's name is shown: a value after
 *  its "=" may be a password. */
void RefuseOptionsAfterTheMethod(const std::vector<std::string>& words)
{
    for (std::string_view word : words) {
        // A word that reads as an option to a reader ("/rpcpassword...",
        // "\u2013rpcpassword...", a quote or a blank before its "-") is
        // judged as one.
        if (!word.starts_with('-')) {
            RefuseSecretOptionRunIn(word);
            continue;
        }
        const std::string_view whole{word};
        word.remove_prefix(word.starts_with("--") ? 2 : 1);
        // Options are read whatever their letters' case.
        std::string name{"-" + std::string{word.substr(0, word.find('='))}};
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // A negated option ("-nostdin") is as much the client's.
        const bool negated{name.starts_with("-no") && name.size() > 3 &&
                           gArgs.LookupOptionFlags("-" + name.substr(3))};
        if (name.size() < 2 || (!gArgs.LookupOptionFlags(name) && !negated)) {
            RefuseSecretOptionRunIn(whole);
            continue;
        }
        throw std::runtime_error(tinyformat::FormatToString(
            "a word after the method's name is the option %s of zarnock-cli, which is read only before the "
            "method's name; it would be taken as a value (a passphrase, say). Nothing was sent. Write the "
            "option before the method; to pass a value that begins with %s, give it on standard input with "
            "-stdin. (The method's name is the first word after the options: an option's value written after "
            "a blank, as in -rpcwallet <name>, is taken as it; write -rpcwallet=<name>.)",
            name, name));
    }
}

/** Refuses a word taken as the method's name that holds anything but
 *  lower-case letters, digits, "_" and ".", as no method's name does, before
 *  anything is sent or waited for: such a word is a value written where the
 *  method goes (a passphrase before the method, or after an option whose
 *  value belongs after its "=", as in "-rpcwallet w1"), which the node would
 *  write to its log as the method's name, and which stays in the command
 *  line while the client waits. The word is named by its length only; a
 *  near method's name is given, which shows nothing of it. */
void RefuseWordThatIsNoMethod(const std::string& word)
{
    const bool may_be_a_method{!word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    })};
    if (may_be_a_method) return;
    const std::optional<std::string_view> near{NearMethodName(word)};
    throw std::runtime_error(tinyformat::FormatToString(
        "the word taken as the method's name (%u characters, not shown: it may be a value, a passphrase say, "
        "written where the method goes) holds other characters than lower-case letters, digits, \"_\" and "
        "\".\", as no method's name does%s. Nothing was sent. Write the method's name first after the "
        "options, and "
        "each option's value after its \"=\" (-rpcwallet=<name>, not -rpcwallet <name>); help lists the "
        "methods.",
        word.size(),
        near ? tinyformat::FormatToString("; the method nearest to it is %s", std::string{*near})
             : std::string{}));
}

//! Overwrites the secrets of the command line that the process has copied:
//! the password options' values, and every word after the first (the
//! method's parameters).
void ScrubCommandLine(int argc, char* argv[], int first_word)
{
    BlankPasswordArguments(first_word, argv);
    for (int i{first_word + 1}; i < argc; ++i)
        Scrub(argv[i]);
}

//! The balances of every loaded wallet, when more than one is loaded.
void AddWalletBalances(UniValue& result)
{
    DefaultRequestHandler list_handler;
    const UniValue wallets_reply{CallRPCServer(list_handler, "listwallets", {}, std::nullopt)};
    if (!wallets_reply.lookup_key("error").is_null()) return;
    const UniValue& wallets{wallets_reply.lookup_key("result")};
    if (!wallets.is_array() && !wallets.is_object()) return;
    if (wallets.size() <= 1) return;
    UniValue balances{UniValue::JOBJ};
    for (const UniValue& wallet : wallets.element_values()) {
        const std::string& name{wallet.get_str()};
        DefaultRequestHandler balance_handler;
        const UniValue reply{CallRPCServer(balance_handler, "getbalances", {}, name)};
        balances.set_member(name, reply["result"]["mine"]["trusted"]);
    }
    result.set_member("balances", std::move(balances));
}

//! Refuses a command word that is not UTF-8 before anything is sent: the
//! request is JSON text, which the node reads as UTF-8 only, so such a word
//! could only give a request it cannot parse. The word itself is not shown,
//! since it may be a secret; its place is.
void CheckWordsAreUtf8(const std::vector<std::string>& words, bool first_is_method)
{
    for (size_t i{0}; i < words.size(); ++i) {
        if (IsWellFormedUtf8(words[i])) continue;
        if (first_is_method && i == 0) throw std::runtime_error("the method name is not valid UTF-8 text");
        throw std::runtime_error(
            tinyformat::FormatToString("parameter %u is not valid UTF-8 text", first_is_method ? i : i + 1));
    }
}

/** Refuses a word given to one of the client's own commands (`command`:
 *  -getinfo, -netinfo, -generate, -addrinfo) that holds a private key,
 *  before anything is sent: none of them takes one, -netinfo's errors name
 *  its words, and -generate asks the node for an address before its words
 *  are converted. Nothing of the word is shown. */
void RefusePrivateKeyInCommandWords(const std::vector<std::string>& words, std::string_view command)
{
    for (size_t i{0}; i < words.size(); ++i) {
        if (!HoldsPrivateKey(words[i])) continue;
        throw std::runtime_error(tinyformat::FormatToString(
            "A word at position %u after %s holds a private key, which %s does not take; the word is not "
            "shown, and nothing was sent. Remove the key from the command line: import it into a wallet with "
            "importdescriptors (a descriptor holding it, as the request's \"desc\"), add an extended private "
            "key with addhdkey, or sign with signrawtransactionwithkey or signmessagewithprivkey.",
            i + 1, std::string{command}, std::string{command}));
    }
}

} // namespace

std::optional<std::string> SelectedWalletName()
{
    if (gArgs.IsOptionNegated("-rpcwallet")) return std::nullopt;
    return gArgs.GetStringOptionIfSet("-rpcwallet");
}

void FormatErrorReply(const UniValue& error, std::string& text, int& exit_code)
{
    if (error.is_object()) {
        const UniValue& code{error.lookup_key("code")};
        const UniValue& message{error.lookup_key("message")};
        if (!code.is_null()) text = "error code: " + code.text() + "\n";
        if (message.is_string()) text += "error message:\n" + message.get_str();
        if (code.is_number() && code.read_int<int>() == RPC_WALLET_NOT_SPECIFIED) {
            text += " Or for the CLI, specify the \"-rpcwallet=<walletname>\" option before the command";
            text +=
                " (run \"zarnock-cli -h\" for help or \"zarnock-cli listwallets\" to see which wallets are "
                "currently loaded).";
        }
    } else {
        text = "error: " + error.to_json();
    }
    const int code{error.lookup_key("code").read_int<int>()};
    // The process status keeps the low 8 bits only: an error whose code
    // would read as success there is reported as a plain failure.
    const int64_t magnitude{std::llabs(static_cast<int64_t>(code))};
    exit_code = magnitude % 256 == 0 ? 1 : static_cast<int>(magnitude);
}

void SetConsoleInputEcho(bool on)
{
    switch (compat::SetStdinEcho(on)) {
    case compat::ConsoleEchoResult::OK:
        return;
    case compat::ConsoleEchoResult::READ_FAILED:
        std::fputs("GetConsoleMode failed\n", stderr);
        return;
    case compat::ConsoleEchoResult::WRITE_FAILED:
        std::fputs("SetConsoleMode failed\n", stderr);
        return;
    }
}

bool IsStdinReady() { return !compat::IsStdinTerminal(); }

ConsoleEchoGuard::ConsoleEchoGuard()
{
    if (compat::IsStdinTerminal()) SetConsoleInputEcho(false);
}

ConsoleEchoGuard::~ConsoleEchoGuard()
{
    if (compat::IsStdinTerminal()) SetConsoleInputEcho(true);
}

/** Refuses a value of the switch `option` (-stdinrpcpass,
 *  -stdinwalletpassphrase) other than a number: read as a switch it would
 *  be off ("-stdinrpcpass=yes"), and it is most likely the secret itself,
 *  typed where the switch goes. The value is named by its length only. */
void RefuseSecretSwitchValue(const std::string& option)
{
    const std::optional<std::string> value{gArgs.GetStringOptionIfSet(option)};
    if (!value || std::all_of(value->begin(), value->end(), [](char c) { return c >= '0' && c <= '9'; }))
        return;
    throw std::runtime_error(
        tinyformat::FormatToString("%s takes no value but 0 or 1: the value given (%u characters) is not "
                                   "shown, as it may be the secret; "
                                   "write %s alone and give the secret on standard input. Nothing was sent.",
                                   option, value->size(), option));
}

int CommandLineRPC(int argc, char* argv[])
{
    std::string text;
    int exit_code{0};
    try {
        int first_word{1};
        while (first_word < argc && (argv[first_word][0] == '-' || argv[first_word][0] == '/'))
            ++first_word;
        // The words are copied and overwritten before anything is read from
        // standard input: while the client waits there, any local user can
        // read its command line.
        std::vector<std::string> words(argv + first_word, argv + argc);
        ScrubCommandLine(argc, argv, first_word);
        RefuseOptionsAfterTheMethod(words);
        RefuseSecretSwitchValue("-stdinrpcpass");
        RefuseSecretSwitchValue("-stdinwalletpassphrase");
        if (gArgs.GetBoolOption("-stdinrpcpass", false)) {
            gArgs.ForceSetOption(
                "-rpcpassword",
                ReadSecretLine("RPC password> ",
                               "-stdinrpcpass specified but failed to read from standard input"));
        }
        if (gArgs.GetBoolOption("-stdinwalletpassphrase", false)) {
            if (words.empty() || !words.front().starts_with("walletpassphrase")) {
                throw std::runtime_error(
                    "-stdinwalletpassphrase is only applicable for walletpassphrase(change); the passphrase "
                    "of another method (encryptwallet, createwallet, migratewallet) is given "
                    "with -stdin, which reads the method's parameters from standard input, one on each line");
            }
            // The first parameter word: the request is built with it whole
            // (see DefaultRequestHandler::BuildRequest).
            words.insert(
                words.begin() + 1,
                ReadSecretLine("Wallet passphrase> ",
                               "-stdinwalletpassphrase specified but failed to read from standard input"));
        }
        if (gArgs.GetBoolOption("-stdin", false)) {
            std::string line;
            while (ReadTextLine(line))
                words.push_back(line);
            if (compat::IsStdinTerminal()) std::fputs("\n", stdout);
        }
        gArgs.CheckSingleCliCommand();
        const bool getinfo{gArgs.GetBoolOption("-getinfo", false)};
        const bool netinfo{gArgs.GetBoolOption("-netinfo", false)};
        const bool generate{gArgs.GetBoolOption("-generate", false)};
        const bool addrinfo{gArgs.GetBoolOption("-addrinfo", false)};
        // The commands given by an option take every word as a parameter.
        CheckWordsAreUtf8(words, /*first_is_method=*/!(getinfo || netinfo || generate || addrinfo));
        if (getinfo || netinfo || generate || addrinfo) {
            RefusePrivateKeyInCommandWords(words, getinfo    ? "-getinfo"
                                                  : netinfo  ? "-netinfo"
                                                  : generate ? "-generate"
                                                             : "-addrinfo");
        }

        std::unique_ptr<BaseRequestHandler> handler;
        std::string method;
        bool call{true};
        if (getinfo) {
            handler = std::make_unique<GetinfoRequestHandler>();
        } else if (netinfo) {
            if (!words.empty() && (words.front() == "h" || words.front() == "help")) {
                std::fprintf(stdout, "%s\n", NetinfoRequestHandler{}.m_help_text.c_str());
                return 0;
            }
            handler = std::make_unique<NetinfoRequestHandler>();
        } else if (generate) {
            DefaultRequestHandler address_handler;
            const UniValue reply{CallRPCServer(address_handler, "getnewaddress", {}, SelectedWalletName())};
            const UniValue& error{reply.lookup_key("error")};
            if (!error.is_null()) {
                FormatErrorReply(error, text, exit_code);
                call = false;
            } else {
                words = GenerateWords(std::move(words), reply.lookup_key("result").get_str());
                handler = std::make_unique<GenerateToAddressRequestHandler>();
            }
        } else if (addrinfo) {
            handler = std::make_unique<AddrinfoRequestHandler>();
        } else {
            if (words.empty()) throw std::runtime_error("too few parameters (need at least command)");
            // No method's name holds "=": such a word is a parameter written
            // before the method (a passphrase, say), which the node would
            // log as the method's name.
            if (words.front().find('=') != std::string::npos) {
                throw std::runtime_error(
                    "the method's name holds \"=\", which no method's name does: it may be a parameter (or a "
                    "passphrase) written before the method, and is not shown. Nothing was sent. Write the "
                    "method's name first, after the options, and its parameters after it.");
            }
            RefuseWordThatIsNoMethod(words.front());
            handler = std::make_unique<DefaultRequestHandler>();
            method = words.front();
            words.erase(words.begin());
        }

        if (call) {
            const UniValue reply{CallRPCServer(*handler, method, words, SelectedWalletName())};
            UniValue result{reply.lookup_key("result")};
            const UniValue& error{reply.lookup_key("error")};
            if (error.is_null()) {
                if (getinfo) {
                    if (!SelectedWalletName()) AddWalletBalances(result);
                    FormatGetinfoResult(result);
                }
                if (result.is_null()) {
                    text.clear();
                } else if (result.is_string()) {
                    text = result.get_str();
                } else {
                    text = result.to_json(2);
                }
            } else {
                FormatErrorReply(error, text, exit_code);
            }
        }
    } catch (const std::exception& e) {
        text = std::string{"error: "} + e.what();
        exit_code = 1;
    } catch (...) {
        PrintExceptionContinue(nullptr, "CommandLineRPC()");
        throw;
    }
    if (!text.empty()) std::fprintf(exit_code == 0 ? stdout : stderr, "%s\n", text.c_str());
    return exit_code;
}
