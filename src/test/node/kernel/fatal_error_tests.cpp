/*
 * Checks that a fatal error is passed to the notifications and then marks the validation state as
 * an error, with false as the result.
 */
#include <node/kernel/fatal_error.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class RecordingNotifications : public kernel::Notifications
{
public:
    std::vector<bilingual_str> fatal;
    // Keeps both forms of the message, so a test can compare the whole of it.
    void fatalErrorRaised(const bilingual_str& message) override { fatal.push_back(message); }
};

TEST(FatalError, NotifiesThenMarksTheStateAsError)
{
    RecordingNotifications notifications;
    BlockValidationState state;
    // The two forms differ, so the check on the reject reason shows that the untranslated one is
    // stored.
    const bilingual_str message{"Disk space is too low!", "Plus assez d'espace"};
    EXPECT_FALSE(FatalError(notifications, state, message));
    ASSERT_EQ(notifications.fatal.size(), 1U);
    EXPECT_EQ(notifications.fatal[0], message);
    EXPECT_TRUE(state.IsError());
    EXPECT_EQ(state.GetRejectReason(), "Disk space is too low!");
}

TEST(FatalError, KeepsTheReasonOfAnEarlierFailure)
{
    RecordingNotifications notifications;
    BlockValidationState state;
    // The state has already failed: the fatal error turns it into an error but leaves the first
    // reason in place.
    state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-blk-length");
    FatalError(notifications, state, BilingualFromText("Failed to write block."));
    EXPECT_EQ(notifications.fatal.size(), 1U);
    EXPECT_TRUE(state.IsError());
    EXPECT_EQ(state.GetRejectReason(), "bad-blk-length");
}

TEST(FatalError, DefaultNotificationsIgnoreTheCall)
{
    // The base class can be used as it is; its handler does nothing, and the state is still
    // marked.
    kernel::Notifications notifications;
    BlockValidationState state;
    EXPECT_FALSE(FatalError(notifications, state, BilingualFromText("Failed to write undo data.")));
    EXPECT_EQ(state.Describe(), "Failed to write undo data.");
}

} // namespace
