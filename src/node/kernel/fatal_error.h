// The path of a failure after which the node must not go on (it cannot
// write to disk, its data is inconsistent): the notifications are told, so
// the node stops, and the check that met it ends with an error state.
#ifndef ZARNOCK_NODE_KERNEL_FATAL_ERROR_H
#define ZARNOCK_NODE_KERNEL_FATAL_ERROR_H

#include <consensus/rules/validation.h>
#include <node/kernel/notifications.h>
#include <util/strings/translation.h>

/** Raises `message` through notifications.fatalErrorRaised, then marks the
 *  state as error with the untranslated message as its reject reason (kept
 *  only when the state was still valid). Returns false. */
bool FatalError(kernel::Notifications& notifications, BlockValidationState& state,
                const bilingual_str& message);

#endif // ZARNOCK_NODE_KERNEL_FATAL_ERROR_H
