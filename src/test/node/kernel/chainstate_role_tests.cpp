/*
 * Checks the text a chainstate role formats to, and that a role is refused where the format needs
 * an integer.
 */
#include <node/kernel/chainstate_role.h>

#include <test/fixtures/format_cases.h>

#include <gtest/gtest.h>

namespace {

using namespace format_cases;

TEST(ChainstateRoleTest, FormatsThroughTheFormatter)
{
    // An unvalidated role prints "assumedvalid" whatever historical says. Width and precision
    // apply to the text: %12s puts two spaces before the ten letters of "background".
    CheckCases({
        {"%s", With(kernel::ChainstateRole{}), "normal"},
        {"%s", With(kernel::ChainstateRole{.validated = false, .historical = false}), "assumedvalid"},
        {"%s", With(kernel::ChainstateRole{.validated = false, .historical = true}), "assumedvalid"},
        {"%s", With(kernel::ChainstateRole{.validated = true, .historical = true}), "background"},
        {"%12s", With(kernel::ChainstateRole{.validated = true, .historical = true}), "  background"},
        {"%.4s", With(kernel::ChainstateRole{}), "norm"},
    });
    CheckErrors({
        {"%*d", With(kernel::ChainstateRole{}, 1), NOT_INT},
    });
}

} // namespace
