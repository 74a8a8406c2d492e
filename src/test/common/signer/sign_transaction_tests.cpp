/*
 * Runs ExternalSigner::SignTransaction against a real child process, a Python script that
 * SignerFixture writes into a directory and steers through small files beside it. A test first
 * writes "mode" and "reply", then signs a request PSBT; the script leaves its arguments, open
 * descriptors, standard input and process id as files in the same directory, where the test reads
 * them back. PSBTs are compared by their base64 text, and the request is built the same way on
 * every call, so a fresh copy shows whether a failed call changed the caller's PSBT. Failures
 * arrive in two ways, as a false result with an error text or as a std::runtime_error, and the
 * tests cover both.
 */
#include <common/script/psbt_transaction.h>
#include <common/signer/external_signer.h>
#include <consensus/serialize/streams.h>
#include <test/fixtures/child_scripts.h>
#include <test/fixtures/key_origin_builders.h>
#include <util/json/univalue.h>
#include <util/strings/strencodings.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

const std::vector<unsigned char> G{
    HexToBytes("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798")};

//! The signer program: Python standard library only. It records its
//! argument vector, the descriptors it was started with and its standard
//! input, then behaves as the file "mode" says.
const char* SIGNER_PROGRAM{R"PY(#!/usr/bin/env python3
import json, os, signal, sys, time
here = os.path.dirname(os.path.abspath(__file__))
def path(name): return os.path.join(here, name)
open_fds = []
for fd in range(256):
    try:
        os.fstat(fd)
        open_fds.append(fd)
    except OSError:
        pass
with open(path("pid"), "w") as f: f.write(str(os.getpid()))
with open(path("args.json"), "w") as f: json.dump(sys.argv[1:], f)
with open(path("fds.json"), "w") as f: json.dump(open_fds, f)
mode = open(path("mode")).read().strip()
reply = open(path("reply")).read() if os.path.exists(path("reply")) else "{}"
if mode == "early":
    sys.stdout.write(reply + "\n")
    sys.exit(0)
data = sys.stdin.read()
with open(path("stdin"), "w") as f: f.write(data)
out = sys.stdout
if mode == "reply": out.write(reply + "\n")
elif mode == "twolines": out.write(reply + "\n" + '{"error":"second"}' + "\n")
elif mode == "nonewline": out.write(reply)
elif mode == "nonjson": out.write("Traceback (most recent call last)\n")
elif mode == "exit1":
    sys.stderr.write("device\x1b[31m unplugged\n"); sys.exit(1)
elif mode == "exit255": sys.exit(255)
elif mode == "kill": os.kill(os.getpid(), signal.SIGKILL)
elif mode == "flood":
    chunk = "x" * (1 << 20)
    for _ in range(100): out.write(chunk)
elif mode == "silence": pass
elif mode == "hang":
    while True: time.sleep(1)
out.flush()
)PY"};

// One fixture can serve several runs, because the script reads "mode" and "reply" anew at each
// start. Files recorded by an earlier run stay until a later run overwrites them, so they may be
// stale if the program did not start.
class SignerFixture
{
public:
    SignerFixture()
    {
        m_path = m_dir.Write("signer", "");
        // Truncating an existing file keeps its permission bits, so those that Write gave it
        // remain. The temporary stream is closed at the end of the statement, before the script
        // can be run.
        std::ofstream{m_path, std::ios::trunc} << SIGNER_PROGRAM;
    }

    void Set(const std::string& name, const std::string& text) const
    {
        std::ofstream{m_dir.File(name), std::ios::trunc} << text;
    }
    std::string Get(const std::string& name) const { return ReadFileText(m_dir.File(name)); }
    // The script records sys.argv[1:], so the program's own path is not among the words and
    // "--fixed" comes first.
    std::vector<std::string> Args() const
    {
        UniValue args;
        EXPECT_TRUE(args.parse_json(Get("args.json")));
        std::vector<std::string> words;
        for (const UniValue& word : args.element_values())
            words.push_back(word.get_str());
        return words;
    }
    int Pid() const { return RecordedPid(m_dir.File("pid")); }
    // Removes only the process id, which is enough for Pid() to tell whether the program has
    // started since. Without it, Pid() would still give the id of the previous run. A file that is
    // not there is no error.
    void Reset() const { std::filesystem::remove(m_dir.File("pid")); }

    ExternalSigner Signer(const std::string& fingerprint = "d34db33f") const
    {
        ExternalSigner signer{{m_path, "--fixed"}, "regtest", fingerprint, "test"};
        // The "hang" case waits out this whole timeout, and its expected message says "5 seconds",
        // so the two must change together.
        signer.m_device_limits = CommandLimits{.timeout = 5s, .term_grace = 200ms};
        return signer;
    }

    const std::string& Path() const { return m_path; }

private:
    ChildScriptDir m_dir;
    std::string m_path;
};

PartiallySignedTransaction RequestPsbt()
{
    CMutableTransaction tx;
    tx.version = 2;
    tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{std::vector<uint8_t>(32, 0x11)}), 0});
    tx.vout.emplace_back(1000, CScript{} << OP_1);
    PartiallySignedTransaction psbt{tx, 0};
    psbt.inputs[0].m_witness_utxo = CTxOut{2000, CScript{} << OP_1};
    // This key origin on the input is what the signer's fingerprint is matched against; the
    // fixture's default fingerprint is the same d34db33f.
    psbt.inputs[0].MutableDetails().m_vip32_keypaths[CPubKey{G}] =
        test_keys::Origin("d34db33f", {0x80000054});
    return psbt;
}

std::string Base64Of(const PartiallySignedTransaction& psbt)
{
    DataStream s;
    psbt.Serialize(s);
    return Base64Encode(
        std::span<const unsigned char>{reinterpret_cast<const unsigned char*>(s.data()), s.size()});
}

//! What the signer made: the request with a partial signature added.
PartiallySignedTransaction SignedPsbt()
{
    PartiallySignedTransaction signed_psbt{RequestPsbt()};
    const CPubKey key{G};
    // The entry is keyed by the key's hash and holds the full key beside the signature. It is the
    // sole difference from RequestPsbt(), so finding it in the caller's PSBT proves that the reply
    // was taken over.
    signed_psbt.inputs[0].MutableDetails().m_partial_sigs[key.ComputeKeyID()] = {
        key, HexToBytes("300602010102010101")};
    return signed_psbt;
}

// Joins the text without JSON escaping, which works because base64 has no quotes or backslashes:
// "AA==" gives {"psbt":"AA=="}.
std::string Reply(const std::string& psbt_base64) { return R"({"psbt":")" + psbt_base64 + R"("})"; }

TEST(ExternalSignerSignTest, SendsTheProtocolAndTakesTheSignedPsbt)
{
    const SignerFixture fixture;
    fixture.Set("mode", "reply");
    fixture.Set("reply", Reply(Base64Of(SignedPsbt())));
    // The shutdown switch holds one descriptor for the life of the process.
    ShutdownCommandInterrupt();
    const std::vector<int> fds_before{OpenDescriptors()};

    PartiallySignedTransaction psbt{RequestPsbt()};
    // Taken before the call, as a successful SignTransaction replaces psbt.
    const std::string request{Base64Of(psbt)};
    std::string error;
    // The upper-case fingerprint must match the lower-case origin in the PSBT, and it reaches the
    // program in the spelling given here.
    ASSERT_TRUE(fixture.Signer("D34DB33F").SignTransaction(psbt, error)) << error;
    EXPECT_TRUE(error.empty());
    EXPECT_EQ(Base64Of(psbt), Base64Of(SignedPsbt()));

    EXPECT_EQ(fixture.Args(), (std::vector<std::string>{"--fixed", "--stdin", "--fingerprint", "D34DB33F",
                                                        "--chain", "regtest"}));
    // The script reads until end of file, so this also needs the writing end to be closed. The
    // comparison is exact: no newline follows the request.
    EXPECT_EQ(fixture.Get("stdin"), "signtx " + request);
    // The program holds its three standard streams and nothing else.
    EXPECT_EQ(fixture.Get("fds.json"), "[0, 1, 2]");
    EXPECT_TRUE(ProcessIsGone(fixture.Pid()));
    EXPECT_EQ(OpenDescriptors(), fds_before);
}

TEST(ExternalSignerSignTest, TaprootKeyOriginsCountOutputsDoNot)
{
    const SignerFixture fixture;
    fixture.Set("mode", "reply");

    PartiallySignedTransaction taproot{RequestPsbt()};
    taproot.inputs[0].MutableDetails().m_vip32_keypaths.clear();
    // subspan(1) drops the prefix byte of the 33-byte compressed key, leaving the 32-byte x-only
    // key.
    taproot.inputs[0].MutableDetails().m_taproot_vip32_keypaths[XOnlyPubKey{std::span{G}.subspan(1)}] = {
        {}, test_keys::Origin("d34db33f", {})};
    // The reply is the request itself with no signature added, and it is still accepted: success
    // does not mean that the signer signed anything.
    fixture.Set("reply", Reply(Base64Of(taproot)));
    std::string error;
    EXPECT_TRUE(fixture.Signer().SignTransaction(taproot, error)) << error;

    PartiallySignedTransaction output_only{RequestPsbt()};
    output_only.inputs[0].MutableDetails().m_vip32_keypaths.clear();
    output_only.outputs[0].m_vip32_keypaths[CPubKey{G}] = test_keys::Origin("d34db33f", {});
    // The successful run above left its process id, which would hide that the second call starts
    // nothing.
    fixture.Reset();
    EXPECT_FALSE(fixture.Signer().SignTransaction(output_only, error));
    EXPECT_EQ(error,
              "Signer fingerprint d34db33f does not match any of the inputs:\n" + Base64Of(output_only));
    // The program was not started.
    EXPECT_EQ(fixture.Pid(), -1);
}

TEST(ExternalSignerSignTest, FalseResultsLeaveThePsbtUnchanged)
{
    const SignerFixture fixture;
    fixture.Set("mode", "reply");
    PartiallySignedTransaction other_tx{SignedPsbt()};
    // 999 in place of 1000 alters the unsigned transaction, while the input and its partial
    // signature stay as they were.
    other_tx.outputs[0].m_amount = 999;
    struct Case
    {
        std::string reply;
        std::string error;
    };
    // The first case shows that an "error" text wins over a valid "psbt" in the same reply. In the
    // second, the JSON escapes decode to a newline and a control character, and both are removed
    // from the message, so a signer cannot start a new line with its text.
    const std::vector<Case> cases{
        {R"({"error":"user refused","psbt":")" + Base64Of(SignedPsbt()) + R"("})", "user refused"},
        {R"({"error":"line\nforged\u0007"})", "lineforged"},
        {R"({"psbt":12})", "Unexpected result from signer"},
        {R"({})", "Unexpected result from signer"},
        {R"(["psbt"])", "Unexpected result from signer"},
        {R"({"psbt":"not base64!"})", "TX decode failed invalid base64"},
        {R"({"psbt":"cHNidP8="})", "TX decode failed Separator is missing at the end of the global map"},
        // A reply for another transaction would change what is signed.
        {Reply(Base64Of(other_tx)), "Signer returned a PSBT of another transaction"},
    };
    for (const Case& c : cases) {
        fixture.Set("reply", c.reply);
        PartiallySignedTransaction psbt{RequestPsbt()};
        std::string error;
        EXPECT_FALSE(fixture.Signer().SignTransaction(psbt, error)) << c.reply;
        EXPECT_EQ(error, c.error) << c.reply;
        EXPECT_EQ(Base64Of(psbt), Base64Of(RequestPsbt())) << c.reply;
    }

    // An "error" that is not a text is ignored.
    fixture.Set("reply", R"({"error":1,"psbt":")" + Base64Of(SignedPsbt()) + R"("})");
    PartiallySignedTransaction psbt{RequestPsbt()};
    std::string error;
    EXPECT_TRUE(fixture.Signer().SignTransaction(psbt, error));
    EXPECT_EQ(Base64Of(psbt), Base64Of(SignedPsbt()));
}

TEST(ExternalSignerSignTest, MisbehavingProgramsGiveTheirErrors)
{
    const SignerFixture fixture;
    fixture.Set("reply", Reply(Base64Of(SignedPsbt())));
    // Built at run time because the message quotes the full command line, which includes the
    // fixture's path.
    const std::string shown{"RunCommandParseJSON error: process(" + fixture.Path() +
                            " --fixed --stdin --fingerprint d34db33f --chain regtest)"};
    struct Case
    {
        std::string mode;
        std::string outcome; //!< the exception text, or "signed"
    };
    // Only the first output line counts, so the second line of "twolines" is ignored, and "early"
    // succeeds although the program exits without reading the request. "exit1" loses its escape
    // byte but keeps the printable "[31m" and the newline. Death by signal is shown as 128 plus
    // the signal number, so SIGKILL gives 128 + 9 = 137. "flood" writes 100 chunks of 1048576
    // bytes, 104857600 in all, well past the limit of 33554432.
    const std::vector<Case> cases{
        {"twolines", "signed"},
        {"nonewline", "signed"},
        {"early", "signed"},
        {"nonjson", "Unable to parse JSON: Traceback (most recent call last)"},
        {"silence", "Unable to parse JSON: "},
        {"exit1", shown + " returned 1: device[31m unplugged\n"},
        {"exit255", shown + " returned 255: \n"},
        {"kill", shown + " returned 137: \n"},
        {"flood", shown + " wrote more than 33554432 bytes to standard output"},
        {"hang", shown + " did not finish within 5 seconds"},
    };
    for (const Case& c : cases) {
        fixture.Set("mode", c.mode);
        fixture.Reset();
        // Opens the switch's descriptor before the count even if this test runs alone; otherwise
        // it could look like a leak of the first round.
        ShutdownCommandInterrupt();
        const std::vector<int> fds_before{OpenDescriptors()};
        PartiallySignedTransaction psbt{RequestPsbt()};
        std::string error;
        std::string outcome;
        try {
            // The "false: " prefix keeps a false result apart from an exception with the same
            // text. No case expects it, so a failure reported the wrong way shows up as a
            // mismatch.
            outcome = fixture.Signer().SignTransaction(psbt, error) ? "signed" : "false: " + error;
        } catch (const std::runtime_error& e) {
            outcome = e.what();
            EXPECT_EQ(Base64Of(psbt), Base64Of(RequestPsbt())) << c.mode;
        }
        EXPECT_EQ(outcome, c.outcome) << c.mode;
        // Holds for "hang" and "flood" too, where the program does not end by itself in the normal
        // way: the call may not return or throw while its child is still there.
        EXPECT_TRUE(ProcessIsGone(fixture.Pid())) << c.mode;
        EXPECT_EQ(OpenDescriptors(), fds_before) << c.mode;
    }
}

} // namespace
