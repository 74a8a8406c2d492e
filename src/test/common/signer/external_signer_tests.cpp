/*
 * Runs small shell scripts in place of signing devices and checks how ExternalSigner calls them
 * and reads their replies. SignerProgram writes a script that records its arguments and prints a
 * fixed reply. Tests pass its path as the command, then compare the recorded arguments, the
 * signers found or the exact text of the exception. Enumerate fills a list of signers, whose
 * GetDescriptors and DisplayAddress start the program again with the stored command, fingerprint
 * and chain. The last tests cover time limits, shutdown and processes that a signer leaves behind.
 */
#include <gtest/gtest.h>

#include <common/signer/external_signer.h>
#include <test/fixtures/child_scripts.h>
#include <util/json/univalue.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Words = std::vector<std::string>;

// Each separator ends a word, even an empty one, so n separators give n + 1 words: a space and a
// tab alone give three empty words, and empty text gives one. A newline does not separate.
TEST(SplitCommandWordsTest, SplitsAtEverySpaceAndTab)
{
    struct Case
    {
        std::string text;
        Words words;
    };
    const std::vector<Case> cases{
        {"signer", {"signer"}},
        {"/usr/bin/signer --flag value", {"/usr/bin/signer", "--flag", "value"}},
        {"a\tb", {"a", "b"}},
        {"a  b", {"a", "", "b"}},
        {" a", {"", "a"}},
        {"a ", {"a", ""}},
        {"", {""}},
        {" \t", {"", "", ""}},
        // Quotes and backslashes are ordinary characters.
        {"'x y' \"z\"", {"'x", "y'", "\"z\""}},
        {"a\\ b", {"a\\", "b"}},
        {"line\nfeed", {"line\nfeed"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SplitCommandWords(c.text), c.words) << '[' << c.text << ']';
}

//! A signer program that records its arguments and answers `reply`.
class SignerProgram
{
public:
    // The quoted 'REPLY' marker keeps the shell from expanding anything in the reply, so JSON
    // arrives as written. `extra` runs after the arguments are recorded and before the answer, so
    // an `exit` in it leaves a recorded call without a reply.
    explicit SignerProgram(const std::string& reply, const std::string& extra = {})
        : m_path{m_dir.Write("signer", m_dir.RecordArgs("args") + "\n" + extra + "\ncat <<'REPLY'\n" + reply +
                                           "\nREPLY")}
    {}

    const std::string& Path() const { return m_path; }
    // Holds the arguments of the latest run only, without the program's own path.
    Words Args() const { return m_dir.RecordedArgs("args"); }

private:
    // Must stay declared before m_path, whose initializer writes the script through it.
    ChildScriptDir m_dir;
    std::string m_path;
};

//! The message of the runtime_error that enumerating with `command` throws;
//! the list is left as the enumeration left it.
std::string EnumerateFailure(const std::string& command, std::vector<ExternalSigner>& signers)
{
    // type_error is itself a runtime_error, so its handler has to come first; otherwise the
    // general one would take it and return the library's text.
    try {
        ExternalSigner::Enumerate(command, signers, "regtest");
    } catch (const UniValue::type_error&) {
        return "type_error";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    // Reached only when nothing was thrown. The failure is recorded and the test goes on with an
    // empty message.
    ADD_FAILURE() << "no exception";
    return {};
}

//! The message of the runtime_error that `operation` throws.
std::string OperationFailure(const std::function<void()>& operation)
{
    try {
        operation();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    ADD_FAILURE() << "no exception";
    return {};
}

// The part of a signer that most enumeration tests compare. Equality is by exact text, so
// fingerprints in different letter case differ.
struct Found
{
    std::string fingerprint;
    std::string name;
    bool operator==(const Found&) const = default;
};

std::vector<Found> FoundSigners(const std::vector<ExternalSigner>& signers)
{
    std::vector<Found> found;
    for (const ExternalSigner& signer : signers)
        found.push_back({signer.m_fingerprint, signer.m_name});
    return found;
}

// The program object ends with this call, so callers look only at the fields of the returned
// signers and run no operation on them.
std::vector<ExternalSigner> EnumerateReply(const std::string& reply)
{
    const SignerProgram program{reply};
    std::vector<ExternalSigner> signers;
    EXPECT_TRUE(ExternalSigner::Enumerate(program.Path(), signers, "regtest"));
    return signers;
}

TEST(ExternalSignerTest, EnumerateCallsTheCommandWordsAndEnumerate)
{
    const SignerProgram program{R"([{"fingerprint":"0a1b2c3d","model":"trezor-ish"}])"};
    // Two spaces give an empty argument; the words are kept as split.
    const std::string command{program.Path() + " --fixed  arg\tx"};
    std::vector<ExternalSigner> signers;
    EXPECT_TRUE(ExternalSigner::Enumerate(command, signers, "testnet4"));
    // "enumerate" comes last and the chain is not sent. The chain name is only stored in the
    // signer, for its later operations.
    EXPECT_EQ(program.Args(), (Words{"--fixed", "", "arg", "x", "enumerate"}));
    ASSERT_EQ(signers.size(), 1U);
    // The stored command leaves out "enumerate", so that operations can append their own arguments
    // to it.
    EXPECT_EQ(signers[0].m_command, (Words{program.Path(), "--fixed", "", "arg", "x"}));
    EXPECT_EQ(signers[0].m_chain_name, "testnet4");
    EXPECT_EQ(signers[0].m_fingerprint, "0a1b2c3d");
    EXPECT_EQ(signers[0].m_name, "trezor-ish");
    EXPECT_EQ(signers[0].ChainArguments(), (Words{"--chain", "testnet4"}));
}

TEST(ExternalSignerTest, EnumerateFindsNoneOneOrSeveral)
{
    // An empty array is a valid answer: the call still returns true and adds nothing.
    EXPECT_TRUE(EnumerateReply("[]").empty());
    // A missing model gives an empty name. Below, an unknown member is ignored and upper-case hex
    // digits are kept as sent.
    EXPECT_EQ(FoundSigners(EnumerateReply(R"([{"fingerprint":"deadbeef"}])")),
              (std::vector<Found>{{"deadbeef", ""}}));
    EXPECT_EQ(FoundSigners(EnumerateReply(
                  R"([{"fingerprint":"00000001","model":"one"},{"fingerprint":"00000002","model":"two"},)"
                  R"({"fingerprint":"ABCDEF09","model":"three","extra":[1]}])")),
              (std::vector<Found>{{"00000001", "one"}, {"00000002", "two"}, {"ABCDEF09", "three"}}));
}

TEST(ExternalSignerTest, EnumerateKeepsTheFirstOfEachFingerprintText)
{
    // The same text twice gives one signer; a different letter case is a
    // different signer.
    EXPECT_EQ(
        FoundSigners(EnumerateReply(
            R"([{"fingerprint":"abcdef01","model":"first"},{"fingerprint":"abcdef01","model":"second"},)"
            R"({"fingerprint":"ABCDEF01","model":"upper"}])")),
        (std::vector<Found>{{"abcdef01", "first"}, {"ABCDEF01", "upper"}}));

    // Signers already in the list are not added again; new ones are appended.
    const SignerProgram program{R"([{"fingerprint":"11111111","model":"again"},{"fingerprint":"22222222"}])"};
    // The listed signer has the same fingerprint but another command, chain and name, so an
    // overwrite would show.
    std::vector<ExternalSigner> signers{ExternalSigner{{"old"}, "main", "11111111", "kept"}};
    EXPECT_TRUE(ExternalSigner::Enumerate(program.Path(), signers, "regtest"));
    EXPECT_EQ(FoundSigners(signers), (std::vector<Found>{{"11111111", "kept"}, {"22222222", ""}}));
    // The known entry is not updated either: it keeps its old command.
    EXPECT_EQ(signers[0].m_command, Words{"old"});
}

// Unlike a bad fingerprint, a model that is a number or null is no error and just gives an empty
// name. An "error" member that is null counts as absent.
TEST(ExternalSignerTest, EnumerateNameIsANonEmptyModelText)
{
    EXPECT_EQ(
        FoundSigners(EnumerateReply(
            R"([{"fingerprint":"00000001","model":""},{"fingerprint":"00000002","model":7},)"
            R"({"fingerprint":"00000003","model":null},{"fingerprint":"00000004","model":"ok","error":null}])")),
        (std::vector<Found>{{"00000001", ""}, {"00000002", ""}, {"00000003", ""}, {"00000004", "ok"}}));
}

TEST(ExternalSignerTest, EnumerateRefusesBadReplies)
{
    struct Case
    {
        std::string reply;
        std::string message; //!< after the quoted command
    };
    // The cases also fix the order of the checks: an element with both an error and a valid
    // fingerprint reports the error. Any value but null counts as an error, even false, and only a
    // text value is added to the message.
    const std::vector<Case> cases{
        {R"({"fingerprint":"00000001"})", " received invalid response, expected array of signers"},
        {R"("signers")", " received invalid response, expected array of signers"},
        {"null", " received invalid response, expected array of signers"},
        {R"([{"error":"device locked","fingerprint":"00000001"}])", " error: device locked"},
        {R"([{"error":1,"fingerprint":"00000001"}])", " error"},
        {R"([{"error":{"code":2}}])", " error"},
        {R"([{"error":false}])", " error"},
        {R"([{"model":"no fingerprint"}])", " received invalid response, missing signer fingerprint"},
        {R"([{"fingerprint":null}])", " received invalid response, missing signer fingerprint"},
        // Members of an element that is not an object read as null.
        {R"(["00000001"])", " received invalid response, missing signer fingerprint"},
        {R"([[{"fingerprint":"00000001"}]])", " received invalid response, missing signer fingerprint"},
        {R"([{"fingerprint":"0000001"}])", " received invalid fingerprint, must be 8 hex characters"},
        {R"([{"fingerprint":"000000001"}])", " received invalid fingerprint, must be 8 hex characters"},
        {R"([{"fingerprint":"0000000g"}])", " received invalid fingerprint, must be 8 hex characters"},
        {R"([{"fingerprint":""}])", " received invalid fingerprint, must be 8 hex characters"},
        {R"([{"fingerprint":"0000 001"}])", " received invalid fingerprint, must be 8 hex characters"},
    };
    for (const Case& c : cases) {
        const SignerProgram program{c.reply};
        // The message quotes the command text as given, unsplit.
        const std::string command{program.Path() + "  --x"};
        // A fresh list for each case, so that the check below shows that a refused reply adds
        // nothing.
        std::vector<ExternalSigner> signers;
        EXPECT_EQ(EnumerateFailure(command, signers), "'" + command + "'" + c.message) << c.reply;
        EXPECT_TRUE(signers.empty());
    }
}

// Three outcomes are kept apart: a null or absent fingerprint is reported as missing, a text of
// the wrong form as invalid, and a value of another type surfaces as type_error. The number
// 12345678 has eight digits and still fails, because it is not text.
TEST(ExternalSignerTest, EnumerateFingerprintOfAnotherTypeIsATypeError)
{
    for (const std::string reply : {R"([{"fingerprint":12345678}])", R"([{"fingerprint":true}])"}) {
        const SignerProgram program{reply};
        std::vector<ExternalSigner> signers;
        EXPECT_EQ(EnumerateFailure(program.Path(), signers), "type_error") << reply;
    }
}

// Elements are read in order and added as they pass, so a failure leaves the earlier ones in the
// list. Here the third element throws, the first two stay and the fourth is never reached. A
// caller that catches the exception must expect a partly filled list.
TEST(ExternalSignerTest, EnumerateStopsAtTheFailingElement)
{
    const SignerProgram program{
        R"([{"fingerprint":"00000001"},{"fingerprint":"00000002"},{"error":"second device"},{"fingerprint":"00000003"}])"};
    std::vector<ExternalSigner> signers;
    EXPECT_EQ(EnumerateFailure(program.Path(), signers), "'" + program.Path() + "' error: second device");
    EXPECT_EQ(FoundSigners(signers), (std::vector<Found>{{"00000001", ""}, {"00000002", ""}}));
}

TEST(ExternalSignerTest, EnumeratePassesProgramFailuresOn)
{
    // The script exits before it prints "[]". Its exit status and standard error text both end up
    // in the message.
    const SignerProgram failing{"[]", "echo 'no device' >&2; exit 2"};
    std::vector<ExternalSigner> signers;
    EXPECT_EQ(EnumerateFailure(failing.Path() + " -v", signers),
              "RunCommandParseJSON error: process(" + failing.Path() +
                  " -v enumerate) returned 2: no device\n");

    // This program succeeds, but its output is not JSON. The message quotes that output without
    // its final newline.
    const SignerProgram garbage{"<html>"};
    EXPECT_EQ(EnumerateFailure(garbage.Path(), signers), "Unable to parse JSON: <html>");
    EXPECT_TRUE(signers.empty());
}

TEST(ExternalSignerTest, DisplayAddressAndGetDescriptorsSendTheirArgumentLists)
{
    // The reply itself contains a parenthesis followed by a quote, which would end a plain raw
    // string, hence the j delimiter. It is written without spaces so that it equals the text
    // to_json gives back.
    const std::string reply{
        R"j({"receive":["wpkh([0a1b2c3d/84h/1h/0h]xpub/0/*)"],"internal":[],"error":"kept"})j"};
    const SignerProgram program{reply};
    // Built directly, without enumeration. The empty word and the upper-case fingerprint must
    // reach the program unchanged.
    const ExternalSigner signer{{program.Path(), "--fixed", ""}, "signet", "0A1B2C3D", "model"};

    // Replies come back unexamined, whatever they hold.
    EXPECT_EQ(signer.GetDescriptors(0).to_json(), reply);
    // The order is fixed: the command's own words, then fingerprint and chain, then the operation
    // with its options.
    EXPECT_EQ(program.Args(), (Words{"--fixed", "", "--fingerprint", "0A1B2C3D", "--chain", "signet",
                                     "getdescriptors", "--account", "0"}));
    // The account number is not checked for range; negative values and the largest 32-bit int are
    // sent in decimal as they are.
    EXPECT_EQ(signer.GetDescriptors(-7).to_json(), reply);
    EXPECT_EQ(program.Args().back(), "-7");
    EXPECT_EQ(signer.GetDescriptors(2147483647).to_json(), reply);
    EXPECT_EQ(program.Args().back(), "2147483647");

    // Holds brackets, parentheses and a hash sign, which a shell could act on. It has to arrive as
    // one argument, unaltered.
    const std::string descriptor{"wpkh([0a1b2c3d/84h/1h/0h/0/3]03abcdef)#checksum"};
    EXPECT_EQ(signer.DisplayAddress(descriptor).to_json(), reply);
    EXPECT_EQ(program.Args(), (Words{"--fixed", "", "--fingerprint", "0A1B2C3D", "--chain", "signet",
                                     "displayaddress", "--desc", descriptor}));
}

TEST(ExternalSignerTest, OperationsPassProgramFailuresOn)
{
    // Exits without writing to standard error, so the messages below end right after "returned 9:
    // " and a newline.
    const SignerProgram program{"{}", "exit 9"};
    const ExternalSigner signer{{program.Path()}, "main", "00000001", ""};
    // The start that both messages share, since both operations send the fingerprint and chain
    // before their own words.
    const std::string shown{"RunCommandParseJSON error: process(" + program.Path() +
                            " --fingerprint 00000001 --chain main "};
    try {
        signer.GetDescriptors(1);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string{e.what()}, shown + "getdescriptors --account 1) returned 9: \n");
    }
    try {
        signer.DisplayAddress("raw(00)");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string{e.what()}, shown + "displayaddress --desc raw(00)) returned 9: \n");
    }
}

TEST(ExternalSignerTest, OperationsAreBoundedByTheirLimits)
{
    using namespace std::chrono_literals;
    // `exec` replaces the shell with sleep, so there is a single process to stop. The reply is
    // never printed.
    const SignerProgram program{"{}", "exec sleep 1000"};
    const CommandLimits short_limits{.timeout = 200ms, .term_grace = 100ms};
    std::vector<ExternalSigner> signers;
    EXPECT_EQ(OperationFailure(
                  [&] { ExternalSigner::Enumerate(program.Path(), signers, "regtest", short_limits); }),
              "RunCommandParseJSON error: process(" + program.Path() +
                  " enumerate) did not finish within 200 milliseconds");

    // Enumerated signers take the limits they were found with for their
    // quick operations; a device operation has its own.
    const SignerProgram found{R"([{"fingerprint":"00000001"}])"};
    // The list is used again on purpose: the count of one below also shows that the run that timed
    // out added nothing.
    ASSERT_TRUE(ExternalSigner::Enumerate(found.Path(), signers, "regtest", short_limits));
    ASSERT_EQ(signers.size(), 1U);
    // The limits given to Enumerate become the quick limits only. The device limits keep their
    // default.
    EXPECT_EQ(signers[0].m_quick_limits.timeout, 200ms);
    EXPECT_EQ(signers[0].m_device_limits.timeout, COMMAND_DEVICE_TIMEOUT);

    ExternalSigner signer{{program.Path()}, "main", "00000001", ""};
    signer.m_quick_limits = short_limits;
    // The two timeouts differ so that the messages show which one applied: 200 milliseconds for
    // GetDescriptors and 300 for DisplayAddress.
    signer.m_device_limits = CommandLimits{.timeout = 300ms, .term_grace = 100ms};
    const std::string shown{"RunCommandParseJSON error: process(" + program.Path() +
                            " --fingerprint 00000001 --chain main "};
    EXPECT_EQ(OperationFailure([&] { signer.GetDescriptors(1); }),
              shown + "getdescriptors --account 1) did not finish within 200 milliseconds");
    EXPECT_EQ(OperationFailure([&] { signer.DisplayAddress("raw(00)"); }),
              shown + "displayaddress --desc raw(00)) did not finish within 300 milliseconds");
}

TEST(ExternalSignerTest, ErrorTextsLoseTheirControlCharacters)
{
    const SignerProgram program{R"([{"error":"locked\n2026-01-01 forged log line\u001b[2J"}])"};
    std::vector<ExternalSigner> signers;
    EXPECT_EQ(EnumerateFailure(program.Path(), signers),
              "'" + program.Path() + "' error: locked2026-01-01 forged log line[2J");
}

// A signer that starts a program of its own which keeps standard output
// open (here a background sleep) has answered once it ends: the call returns
// its answer at once instead of waiting out the time limit for the end of
// the output, and the program it left is ended with it.
TEST(ExternalSignerTest, SignerEndsItsRunEvenWhenItsChildHoldsTheOutput)
{
    using namespace std::chrono_literals;
    const ChildScriptDir dir;
    const std::string left_pid{dir.File("left.pid").string()};
    // The background sleep inherits standard output, so a reader that waited for end of file would
    // wait 1000 seconds. `$!` is the process id of that sleep, which the test needs to check that
    // it ended.
    const std::string signer{
        dir.Write("signer", "sleep 1000 & echo $! > '" + left_pid + "'\necho '[{\"fingerprint\":\"00000001\"}]'")};
    // A bound that only limits a failure: reaching it is the fault.
    const CommandLimits limits{.timeout = 2min, .term_grace = 100ms};
    std::vector<ExternalSigner> signers;
    ASSERT_TRUE(ExternalSigner::Enumerate(signer, signers, "regtest", limits));
    EXPECT_EQ(FoundSigners(signers), (std::vector<Found>{{"00000001", ""}}));
    // Waits instead of checking once, because the sleep is not a direct child of the test and may
    // take a moment to disappear.
    EXPECT_TRUE(WaitForProcessToEnd(RecordedPid(left_pid))) << "the signer's child still runs";
}

// At the time limit and at shutdown the signer's whole process group ends:
// the signer and the program it started, which would otherwise stay behind.
TEST(ExternalSignerTest, StoppedSignerEndsWithEverythingItStarted)
{
    using namespace std::chrono_literals;
    const ChildScriptDir dir;
    const std::string signer_pid{dir.File("signer.pid").string()};
    const std::string left_pid{dir.File("left.pid").string()};
    // Both ids are written before the signer waits for ever.
    const std::string signer{dir.Write(
        "signer", "sleep 1000 & echo $! > '" + left_pid + "'\necho $$ > '" + signer_pid + "'\nsleep 1000")};
    const std::string shown{"RunCommandParseJSON error: process(" + signer + " enumerate) "};
    struct Case
    {
        std::string name;
        bool at_shutdown;
        std::string what;
    };
    const std::vector<Case> cases{
        {"time limit", false, "did not finish within 2 seconds"},
        {"shutdown", true, "stopped: the node is shutting down"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Ids left from the previous case would make the stopper act before the new signer runs,
        // and the checks at the end would look at the wrong processes.
        std::filesystem::remove(signer_pid);
        std::filesystem::remove(left_pid);
        // limits keeps a pointer to this object and the stopper a reference, so it must outlive
        // both the call and the thread.
        CommandInterrupt interrupt;
        // The shutdown case gets ten minutes so that the interrupt comes well before the time
        // limit. The other case sets no thread going and simply runs out its two seconds.
        CommandLimits limits{.timeout = c.at_shutdown ? 10min : 2s, .term_grace = 100ms, .interrupt = &interrupt};
        std::thread stopper;
        if (c.at_shutdown) {
            stopper = std::thread{[&] {
                // Shutdown comes while the signer runs: once it has written
                // both ids.
                while (RecordedPid(signer_pid) < 0)
                    std::this_thread::sleep_for(10ms);
                // The script writes left_pid before signer_pid, so once signer_pid can be read
                // both ids are there.
                interrupt.Interrupt();
            }};
        }
        std::vector<ExternalSigner> signers;
        EXPECT_EQ(OperationFailure([&] { ExternalSigner::Enumerate(signer, signers, "regtest", limits); }),
                  shown + c.what);
        // Joined before the ASSERT lines, which return from the test on failure: destroying a
        // joinable thread would terminate the whole program.
        if (stopper.joinable()) stopper.join();
        // Without a recorded id the checks below would say nothing about the signer.
        ASSERT_GT(RecordedPid(signer_pid), 0) << "the signer did not start within the limit";
        ASSERT_GT(RecordedPid(left_pid), 0);
        // The signer must be gone by the time the call returns, so this check does not wait. Its
        // child gets some time, since another process collects it.
        EXPECT_TRUE(ProcessIsGone(RecordedPid(signer_pid)));
        EXPECT_TRUE(WaitForProcessToEnd(RecordedPid(left_pid))) << "the signer's child still runs";
    }
}

} // namespace
