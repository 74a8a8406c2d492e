/*
 * Runs the parameter interaction over small command lines and compares both the log lines it
 * writes and the option values it leaves behind. Interact does the work for each test: it parses
 * the words into an options manager of its own, runs the interaction once or more, and returns an
 * Outcome. One test walks a table of command lines with their exact results; the other compares a
 * single run with a double run. No case touches the process-wide options, so the cases do not
 * depend on their order.
 */
#include <node/init/parameter_interaction.h>

#include <test/fixtures/args_test_util.h>
#include <test/fixtures/log_capture.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

struct Outcome
{
    // Kept in the order logged, since the comparison of two vectors also checks which rule acted
    // first.
    Lines logged;
    //! The value each option reads as afterwards ("" when unset).
    std::map<std::string, std::string> values;
};

// Only these options enter Outcome::values. That is why "-proxy=0" can expect an empty map: -proxy
// is given but not watched. A rule that sets another option would show here only once its name is
// added.
const std::vector<std::string> WATCHED{"-listen",         "-dnsseed",     "-natpmp",
                                       "-discover",       "-listenonion", "-i2pacceptincoming",
                                       "-whitelistrelay", "-maxmempool"};

Outcome Interact(const std::vector<std::string>& words, int runs = 1)
{
    TestArgsManager args;
    // Both the words of the cases and the names in WATCHED must come from this list, so a case
    // with a new option needs its name added here.
    for (const char* name :
         {"-bind", "-whitebind", "-connect", "-maxconnections", "-proxy", "-listen", "-natpmp", "-discover",
          "-listenonion", "-i2pacceptincoming", "-externalip", "-blocksonly", "-whitelistrelay",
          "-maxmempool", "-whitelistforcerelay", "-onlynet", "-dnsseed"}) {
        args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
    }
    std::string error;
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns an Outcome.
    EXPECT_TRUE(args.Parse(words, error)) << error;
    // Starts after the parse, so the capture covers the interaction alone. It spans all the runs,
    // and lines from a later run add to those of the first.
    LogCapture log;
    for (int i = 0; i < runs; ++i)
        InitParameterInteraction(args);
    Outcome outcome{log.Lines(), {}};
    for (const std::string& name : WATCHED) {
        // An option neither set nor negated gets no entry, so the map tells an untouched option
        // from one set to an empty value.
        if (args.IsOptionSet(name) || args.IsOptionNegated(name)) {
            outcome.values[name] = args.GetStringOption(name, "");
        }
    }
    return outcome;
}

// The newline is part of the expected text because captured lines are compared whole.
std::string Line(const std::string& text) { return "parameter interaction: " + text + "\n"; }

TEST(ParameterInteraction, RulesInOrderFirstSoftSetWins)
{
    struct Case
    {
        std::vector<std::string> words;
        Lines logged;
        // Has to name the watched options given in the words too, not just those a rule sets:
        // "-listen=0" with "-discover=1" expects both, beside the three that follow from
        // -listen=0.
        std::map<std::string, std::string> values;
    };
    // Rules feed one another: "-maxconnections=0" first yields -listen=0, and that value in turn
    // switches off -natpmp, -discover, -listenonion and -i2pacceptincoming, six lines in all. With
    // -proxy and "-natpmp=1", the user's value stands and its line is missing.
    const Case cases[] = {
        {{}, {}, {}},
        {{"-bind=1.2.3.4"}, {Line("-bind set -> setting -listen=1")}, {{"-listen", "1"}}},
        {{"-whitebind=1.2.3.4"}, {Line("-whitebind set -> setting -listen=1")}, {{"-listen", "1"}}},
        // -bind wins -listen before -connect can take it away.
        {{"-bind=1.2.3.4", "-connect=5.6.7.8"},
         {Line("-bind set -> setting -listen=1"),
          Line("-connect or -maxconnections=0 set -> setting -dnsseed=0")},
         {{"-listen", "1"}, {"-dnsseed", "0"}}},
        {{"-maxconnections=0"},
         {Line("-connect or -maxconnections=0 set -> setting -dnsseed=0"),
          Line("-connect or -maxconnections=0 set -> setting -listen=0"),
          Line("-listen=0 -> setting -natpmp=0"), Line("-listen=0 -> setting -discover=0"),
          Line("-listen=0 -> setting -listenonion=0"), Line("-listen=0 -> setting -i2pacceptincoming=0")},
         {{"-dnsseed", "0"},
          {"-listen", "0"},
          {"-natpmp", "0"},
          {"-discover", "0"},
          {"-listenonion", "0"},
          {"-i2pacceptincoming", "0"}}},
        // A negated -connect counts as given; user values stay and log nothing.
        {{"-noconnect", "-dnsseed=1", "-listen=1"}, {}, {{"-dnsseed", "1"}, {"-listen", "1"}}},
        // "0" and a negated proxy are no proxy.
        {{"-proxy=0"}, {}, {}},
        {{"-noproxy"}, {}, {}},
        {{"-proxy=127.0.0.1:9050", "-natpmp=1"},
         {Line("-proxy set -> setting -listen=0"), Line("-proxy set -> setting -discover=0"),
          Line("-listen=0 -> setting -listenonion=0"), Line("-listen=0 -> setting -i2pacceptincoming=0")},
         {{"-listen", "0"},
          {"-natpmp", "1"},
          {"-discover", "0"},
          {"-listenonion", "0"},
          {"-i2pacceptincoming", "0"}}},
        {{"-listen=0", "-discover=1"},
         {Line("-listen=0 -> setting -natpmp=0"), Line("-listen=0 -> setting -listenonion=0"),
          Line("-listen=0 -> setting -i2pacceptincoming=0")},
         {{"-listen", "0"},
          {"-natpmp", "0"},
          {"-discover", "1"},
          {"-listenonion", "0"},
          {"-i2pacceptincoming", "0"}}},
        {{"-externalip=1.2.3.4"}, {Line("-externalip set -> setting -discover=0")}, {{"-discover", "0"}}},
        {{"-blocksonly=1"},
         {Line("-blocksonly=1 -> setting -whitelistrelay=0"), Line("-blocksonly=1 -> setting -maxmempool=5")},
         {{"-whitelistrelay", "0"}, {"-maxmempool", "5"}}},
        {{"-blocksonly=1", "-maxmempool=50"},
         {Line("-blocksonly=1 -> setting -whitelistrelay=0")},
         {{"-whitelistrelay", "0"}, {"-maxmempool", "50"}}},
        // -blocksonly takes -whitelistrelay first; the force-relay rule then does nothing.
        {{"-blocksonly=1", "-whitelistforcerelay=1"},
         {Line("-blocksonly=1 -> setting -whitelistrelay=0"), Line("-blocksonly=1 -> setting -maxmempool=5")},
         {{"-whitelistrelay", "0"}, {"-maxmempool", "5"}}},
        {{"-whitelistforcerelay=1"},
         {Line("-whitelistforcerelay=1 -> setting -whitelistrelay=1")},
         {{"-whitelistrelay", "1"}}},
        {{"-onlynet=onion", "-onlynet=i2p"},
         {Line("-onlynet excludes IPv4 and IPv6 -> setting -dnsseed=0")},
         {{"-dnsseed", "0"}}},
        {{"-onlynet=onion", "-onlynet=IPv6"}, {}, {}},
        {{"-onlynet=nowhere"},
         {Line("-onlynet excludes IPv4 and IPv6 -> setting -dnsseed=0")},
         {{"-dnsseed", "0"}}},
    };
    for (const Case& c : cases) {
        const Outcome outcome{Interact(c.words)};
        EXPECT_EQ(outcome.logged, c.logged) << ::testing::PrintToString(c.words);
        // Equality of whole maps also fails on an extra entry, so a rule that sets a watched
        // option it should leave alone is caught.
        EXPECT_EQ(outcome.values, c.values) << ::testing::PrintToString(c.words);
    }
}

TEST(ParameterInteraction, ASecondRunChangesAndLogsNothing)
{
    const Outcome once{Interact({"-maxconnections=0", "-blocksonly=1"})};
    // Both runs share one options manager, so the second starts from the values the first one set.
    // Any line it logged again would make this list longer than that of the single run.
    const Outcome twice{Interact({"-maxconnections=0", "-blocksonly=1"}, 2)};
    EXPECT_EQ(twice.logged, once.logged);
    EXPECT_EQ(twice.values, once.values);
}

} // namespace
