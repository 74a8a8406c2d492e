/*
 * Pins the text that block file types and cursors give when formatted, through tables of format,
 * arguments and expected output. The later tests cover values used as star arguments, an enum
 * value without a name, and a writer that formats while another format call is running.
 */
#include <node/blockstorage/blockstorage_types.h>

#include <test/fixtures/format_cases.h>
#include <util/format/tinyformat.h>

#include <gtest/gtest.h>

#include <sstream>

namespace {

using tinyformat::FormatToString;
using namespace format_cases;

TEST(BlockstorageTypesTest, FormatsThroughTheFormatter)
{
    CheckCases({
        {"%9s", With(node::ASSUMED), "  assumed"},
        {"%5s", With(node::ASSUMED), "assumed"}, // a width is a minimum
        {"%-7s|", With(node::NORMAL), "normal |"},
        {"%d", With(node::ASSUMED), "assumed"},
        {"%.3s", With(node::ASSUMED), "ass"},
        {"%c", With(static_cast<node::BlockfileType>(65)), "A"},
        {"%s", With(node::BlockfileCursor{3, 120}), "BlockfileCursor(file_num=3, undo_height=120)"},
        {"%.15s", With(node::BlockfileCursor{3, 120}), "BlockfileCursor"},
        {"%50s", With(node::BlockfileCursor{-1, 0}), "       BlockfileCursor(file_num=-1, undo_height=0)"},
    });
}

TEST(BlockstorageTypesTest, StarArguments)
{
    // ASSUMED converts to 1 here: a width of 1 adds no padding to "7", and a precision of 1 prints
    // 1.0 with one decimal.
    CheckCases({
        {"%*d", With(node::ASSUMED, 7), "7"},
        {"%.*f", With(node::ASSUMED, 1.0), "1.0"},
    });
    // A cursor has no conversion to int, so it cannot supply a width.
    CheckErrors({
        {"%*d", With(node::BlockfileCursor{}, 1), NOT_INT},
    });
}

TEST(BlockstorageTypesTest, BlockfileTypeOutOfRange)
{
    std::ostringstream out;
    node::StreamBlockfileType(out, static_cast<node::BlockfileType>(2));
    EXPECT_TRUE(out.fail());
    EXPECT_EQ(out.str(), "");
    // The failbit stays in the stream, so nothing after it is written.
    EXPECT_EQ(FormatToString("[%s]", static_cast<node::BlockfileType>(2)), "[");
    // A precision sends the value through a temporary stream first. The failbit stays there, so
    // the closing bracket is still written.
    EXPECT_EQ(FormatToString("[%.3s]", static_cast<node::BlockfileType>(2)), "[]");
}

TEST(BlockstorageTypesTest, NestedFormattingInsideAWriter)
{
    // BlockfileCursor formats through FormatToString while the outer call is running.
    EXPECT_EQ(FormatToString("[%s] [%s] %d", node::BlockfileCursor{1, 2}, node::BlockfileCursor{3, 4}, 5),
              "[BlockfileCursor(file_num=1, undo_height=2)] [BlockfileCursor(file_num=3, undo_height=4)] 5");
}

} // namespace
