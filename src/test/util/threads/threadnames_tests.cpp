/*
 * Checks the two names a thread carries: the internal one, kept per thread, and the description
 * given to the system, which has "z-" in front. Renaming sets both, while SetInternalThreadName
 * leaves the description alone. The two have different length limits.
 */
#include <gtest/gtest.h>

#include <compat/threadname.h>
#include <util/threads/threadnames.h>

#include <string>
#include <thread>

namespace {

//! Runs `fn` on a fresh thread, so the test's own thread keeps its names.
template <typename F>
void OnNewThread(F fn)
{
    std::thread{fn}.join();
}

} // namespace

TEST(ThreadNamesTest, NeverNamedThreadHasEmptyName)
{
    OnNewThread([] { EXPECT_EQ(util::GetInternalThreadName(), ""); });
}

TEST(ThreadNamesTest, RenameSetsBothNames)
{
    OnNewThread([] {
        util::RenameCurrentThread("scheduler");
        EXPECT_EQ(util::GetInternalThreadName(), "scheduler");
        EXPECT_EQ(compat::GetCurrentThreadDescription(), "z-scheduler");
    });
}

TEST(ThreadNamesTest, LongNames)
{
    const std::string name(200, 'n');
    EXPECT_EQ(util::ThreadDescription(name), "z-" + name);
    OnNewThread([&] {
        util::RenameCurrentThread(name);
        // The internal name is cut to 127 bytes, so 73 of the 200 are lost without an error.
        EXPECT_EQ(util::GetInternalThreadName(), name.substr(0, 127));
        // The kernel keeps 15 bytes of the description.
        EXPECT_EQ(compat::GetCurrentThreadDescription(), ("z-" + name).substr(0, 15));
    });
}

TEST(ThreadNamesTest, EmptyAndNonAsciiNames)
{
    EXPECT_EQ(util::ThreadDescription(""), "z-");
    OnNewThread([] {
        util::RenameCurrentThread("x");
        util::RenameCurrentThread("");
        EXPECT_EQ(util::GetInternalThreadName(), "");
        EXPECT_EQ(compat::GetCurrentThreadDescription(), "z-");
        // The lone byte e9 is not valid UTF-8; it must come back unchanged, neither replaced nor
        // dropped.
        util::RenameCurrentThread("caf\xe9");
        EXPECT_EQ(compat::GetCurrentThreadDescription(), "z-caf\xe9");
    });
}

TEST(ThreadNamesTest, InternalNameOnlyAndPerThread)
{
    OnNewThread([] {
        util::RenameCurrentThread("outer");
        util::SetInternalThreadName("inner");
        EXPECT_EQ(util::GetInternalThreadName(), "inner");
        EXPECT_EQ(compat::GetCurrentThreadDescription(), "z-outer");
        OnNewThread([] { EXPECT_EQ(util::GetInternalThreadName(), ""); });
        EXPECT_EQ(util::GetInternalThreadName(), "inner");
    });
}
