// The kernel context: its construction runs the once-per-process
// cryptographic set-up (SHA-256 implementation, first seeding of the random
// generator); the start-up sanity checks run on it.
#ifndef ZARNOCK_NODE_INIT_KERNEL_CONTEXT_H
#define ZARNOCK_NODE_INIT_KERNEL_CONTEXT_H

#include <util/base/result.h>

namespace kernel {

class Context
{
public:
    /** Runs the process set-up the first time a context is made in the
     *  process; later contexts do nothing. Throws std::system_error when the
     *  once flag cannot be used. */
    Context();
};

/** The random-number self test; its failure message is untranslated. */
util::Result<void> SanityChecks(const Context& context);

} // namespace kernel

#endif // ZARNOCK_NODE_INIT_KERNEL_CONTEXT_H
