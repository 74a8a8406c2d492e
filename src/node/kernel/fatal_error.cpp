/*
 * Tells the notifications first, then records the untranslated message in the caller's state.
 */
#include <node/kernel/fatal_error.h>

bool FatalError(kernel::Notifications& notifications, BlockValidationState& state,
                const bilingual_str& message)
{
    notifications.fatalErrorRaised(message);
    return state.Error(message.untranslated);
}
