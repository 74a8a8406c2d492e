#include <node/init/hostport_checks.h>

#include <node/kernel/ui_interface.h>
#include <test/fixtures/address_builders.h>
#include <test/fixtures/args_test_util.h>
#include <test/fixtures/private_key_texts.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Parses a command line with the checked options registered and runs the
// check; returns the reported error ("" when the options passed).
std::string Check(const std::vector<std::string>& words)
{
    TestArgsManager args;
    for (const char* name :
         {"-port=<port>", "-rpcport=<port>", "-i2psam=<ip:port>", "-onion=<ip:port>", "-proxy=<ip:port>",
          "-bind=<addr>", "-rpcbind=<addr>", "-torcontrol=<ip:port>", "-whitebind=<addr>",
          "-zmqpubhashblock=<address>", "-zmqpubhashtx=<address>", "-zmqpubrawblock=<address>",
          "-zmqpubrawtx=<address>", "-zmqpubsequence=<address>"}) {
        args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
    }
    std::string error;
    EXPECT_TRUE(args.Parse(words, error)) << error;
    std::string reported;
    auto slot{g_ui_signals.ThreadSafeMessageBox.attach_slot(
        [&](const bilingual_str& message, unsigned int) { reported = message.untranslated; })};
    const bool ok{ValidateHostPortOptions(args)};
    slot.disconnect();
    EXPECT_EQ(ok, reported.empty()) << reported;
    return reported;
}

std::string Invalid(const std::string& option, const std::string& value)
{
    return "Invalid port specified in " + option + ": '" + value + "'";
}

//! The error for a port option given digits that make no port: the invalid
//! port text, then a line with the cause and the range.
std::string OutOfRange(const std::string& option, const std::string& value)
{
    return Invalid(option, value) + "\nThe port is out of range: a port is a number from 1 to 65535.";
}

TEST(HostPortChecks, PortsAndAddressValues)
{
    struct Case
    {
        std::vector<std::string> words;
        std::string error;
    };
    const Case cases[] = {
        {{}, ""},
        {{"-port=018444"}, ""},
        {{"-port=0"}, OutOfRange("-port", "0")},
        {{"-port=65536"}, OutOfRange("-port", "65536")},
        {{"-port=99999"}, OutOfRange("-port", "99999")},
        {{"-rpcport=99999"}, OutOfRange("-rpcport", "99999")},
        {{"-rpcport=000"}, OutOfRange("-rpcport", "000")},
        {{"-port=65535", "-rpcport=1"}, ""},
        {{"-port=+18444"}, Invalid("-port", "+18444")},
        {{"-port=12ab"}, Invalid("-port", "12ab")},
        {{"-port=1", "-rpcport= 2"}, Invalid("-rpcport", " 2")},
        // The qualifier after the last "=" is cut where it is allowed...
        {{"-proxy=127.0.0.1:9050=onion"}, ""},
        {{"-bind=127.0.0.1:8000=onion"}, ""},
        // ...and is a bad port text where it is not.
        {{"-onion=127.0.0.1:9050=onion"}, Invalid("-onion", "127.0.0.1:9050=onion")},
        {{"-bind=0.0.0.0:0"}, Invalid("-bind", "0.0.0.0:0")},
        {{"-rpcbind=127.0.0.1"}, ""},
        {{"-rpcbind=[::1]:8332"}, ""},
        {{"-proxy=unix:/run/tor/socks"}, Invalid("-proxy", "unix:/run/tor/socks")},
        // Every value of a list is checked, in order; the first bad one is named.
        {{"-whitebind=1.2.3.4:5", "-whitebind=1.2.3.4:x", "-whitebind=1.2.3.4:0"},
         Invalid("-whitebind", "1.2.3.4:x")},
        // Options are checked in table order: -i2psam before -zmqpubsequence.
        {{"-zmqpubsequence=tcp:1", "-i2psam=h:99999"}, Invalid("-i2psam", "h:99999")},
        {{"-zmqpubrawtx=127.0.0.1:28332"}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Check(c.words), c.error) << ::testing::PrintToString(c.words);
    }
}

TEST(HostPortChecks, PastedKeysAreNamedByTheirLength)
{
    for (const test::PastedKey& pasted : test::PastedPrivateKeys()) {
        const std::string& t{pasted.text};
        const std::string n{test::NamedByLength(t)};
        const std::vector<std::pair<std::string, std::string>> outcomes{
            {Check({"-port=" + t}), "Invalid port specified in -port: " + n},
            {Check({"-rpcport=" + t}), "Invalid port specified in -rpcport: " + n},
            {Check({"-bind=127.0.0.1:" + t}), Invalid("-bind", "127.0.0.1:" + n)},
            {Check({"-bind=127.0.0.1:" + t + "=onion"}),
             Invalid("-bind", "127.0.0.1:" + test::NamedByLength(t + "=onion"))},
            {Check({"-rpcbind=127.0.0.1:" + t}), Invalid("-rpcbind", "127.0.0.1:" + n)},
            {Check({"-whitebind=" + t + "@127.0.0.1:" + t}), Invalid("-whitebind", n + "@127.0.0.1:" + n)},
        };
        EXPECT_EQ(test::UnexpectedOutcomes(outcomes, pasted.key), "") << pasted.name;
    }
}

TEST(HostPortChecks, DuplicateBinds)
{
    const CService a{test_addr::IPv4(127, 0, 0, 1), 8000};
    const CService a_other_port{test_addr::IPv4(127, 0, 0, 1), 8001};
    const CService b{test_addr::IPv4(10, 0, 0, 1), 8000};
    CConnman::Options options;
    EXPECT_EQ(FindDuplicateBind(options), std::nullopt);

    // The same host on two ports is no duplicate.
    options.whitebinds = {WhitebindPermissions{NetPermissionFlags::None, a}};
    options.binds = {a_other_port, b};
    EXPECT_EQ(FindDuplicateBind(options), std::nullopt);

    // A white-bind address bound again, as a plain or an onion bind.
    options.binds = {b, a};
    EXPECT_EQ(FindDuplicateBind(options), a);
    options.binds = {b};
    options.tor_binds = {a_other_port, a};
    EXPECT_EQ(FindDuplicateBind(options), a);

    // The first repeat in insertion order is reported.
    options.whitebinds.clear();
    options.binds = {b, a_other_port};
    options.tor_binds = {a_other_port, b};
    EXPECT_EQ(FindDuplicateBind(options), a_other_port);
}

TEST(HostPortChecks, BadPortWarningText)
{
    const bilingual_str warning{MakeBadPortWarning("-bind", 22)};
    EXPECT_EQ(warning.untranslated,
              "-bind request to listen on port 22. This port is considered \"bad\" and thus it is unlikely "
              "that any "
              "peer will connect to it. See doc/p2p-bad-ports.md for details and a full list.");
    EXPECT_EQ(warning.translated, warning.untranslated);
}

} // namespace
