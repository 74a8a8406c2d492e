/*
 * Pins the table that maps signature hash type bytes to their display names, comparing it whole so
 * that an added, dropped or renamed entry fails.
 */
#include <gtest/gtest.h>

#include <util/names/sighash_names.h>

#include <map>
#include <string>

namespace {

TEST(SighashNamesTest, Contents)
{
    const std::map<unsigned char, std::string> expected{
        {0x01, "ALL"},
        {0x02, "NONE"},
        {0x03, "SINGLE"},
        {0x81, "ALL|ANYONECANPAY"},
        {0x82, "NONE|ANYONECANPAY"},
        {0x83, "SINGLE|ANYONECANPAY"},
    };
    EXPECT_EQ(SighashTypeNames, expected);
    EXPECT_FALSE(SighashTypeNames.contains(0x00));
    EXPECT_FALSE(SighashTypeNames.contains(0x40));
}

} // namespace
