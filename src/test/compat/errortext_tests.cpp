/*
 * Checks that known error numbers give their system text and that unknown ones give an empty
 * optional.
 */
#include <gtest/gtest.h>

#include <compat/errortext.h>

#include <cerrno>

TEST(ErrorTextTest, SystemTexts)
{
    EXPECT_EQ(compat::ErrorNumberText(ENOENT), "No such file or directory");
    EXPECT_EQ(compat::ErrorNumberText(EPIPE), "Broken pipe");
    EXPECT_FALSE(compat::ErrorNumberText(-1).has_value());
    EXPECT_FALSE(compat::ErrorNumberText(987654).has_value());
}
