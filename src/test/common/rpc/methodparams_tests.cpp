#include <common/rpc/methodparams.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// The lookup halves the list: its methods must be strictly ascending, byte
// by byte, for every one of them to be found.
TEST(MethodParameters, ListIsAscendingAndEveryRowIsFound)
{
    for (size_t i{1}; i < g_method_parameters.size(); ++i) {
        EXPECT_LT(g_method_parameters[i - 1].m_method, g_method_parameters[i].m_method) << i;
    }
    for (const MethodParameters& row : g_method_parameters) {
        EXPECT_EQ(FindMethodParameters(row.m_method), &row) << row.m_method;
        EXPECT_EQ(row.m_names.find("  "), std::string_view::npos) << row.m_method;
        EXPECT_FALSE(row.m_names.starts_with(' ') || row.m_names.ends_with(' ')) << row.m_method;
    }
}

TEST(MethodParameters, MethodsAreComparedExactly)
{
    ASSERT_NE(FindMethodParameters("getblock"), nullptr);
    EXPECT_EQ(FindMethodParameters("getblock")->m_method, "getblock");
    EXPECT_EQ(FindMethodParameters("GetBlock"), nullptr);
    EXPECT_EQ(FindMethodParameters("getbloc"), nullptr);
    EXPECT_EQ(FindMethodParameters("getblockx"), nullptr);
    EXPECT_EQ(FindMethodParameters(""), nullptr);
    EXPECT_EQ(FindMethodParameters(std::string{"getblock\0", 9}), nullptr);
    // A method without parameters is known all the same.
    ASSERT_NE(FindMethodParameters("getblockcount"), nullptr);
    EXPECT_EQ(FindMethodParameters("getblockcount")->m_names, "");
}

TEST(MethodParameters, EveryNameOfAParameterCounts)
{
    const MethodParameters& getblock{*FindMethodParameters("getblock")};
    EXPECT_TRUE(HasParameterName(getblock, "blockhash"));
    // Both aliases of one parameter.
    EXPECT_TRUE(HasParameterName(getblock, "verbosity"));
    EXPECT_TRUE(HasParameterName(getblock, "verbose"));
    // Pieces and joins of names are none.
    EXPECT_FALSE(HasParameterName(getblock, "verb"));
    EXPECT_FALSE(HasParameterName(getblock, "verbosity|verbose"));
    EXPECT_FALSE(HasParameterName(getblock, "blockhash verbosity"));
    EXPECT_FALSE(HasParameterName(getblock, "Blockhash"));
    EXPECT_FALSE(HasParameterName(getblock, ""));
    // The members of an options object and the object itself.
    const MethodParameters& bumpfee{*FindMethodParameters("bumpfee")};
    EXPECT_TRUE(HasParameterName(bumpfee, "fee_rate"));
    EXPECT_TRUE(HasParameterName(bumpfee, "options"));
    EXPECT_TRUE(HasParameterName(bumpfee, "txid"));
    EXPECT_FALSE(HasParameterName(bumpfee, "feerate"));
    EXPECT_FALSE(HasParameterName(*FindMethodParameters("getblockcount"), ""));
    EXPECT_FALSE(HasParameterName(*FindMethodParameters("getblockcount"), "height"));
}

// The client refuses a method's name of other characters, which would be a
// value written where the method goes: no method of the node has one.
TEST(MethodParameters, EveryMethodsNameIsOfLowerCaseLettersDigitsUnderscoresAndDots)
{
    for (const MethodParameters& row : g_method_parameters) {
        EXPECT_FALSE(row.m_method.empty());
        EXPECT_EQ(row.m_method.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_."),
                  std::string_view::npos)
            << row.m_method;
    }
}

} // namespace
