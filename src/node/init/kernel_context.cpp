#include <node/init/kernel_context.h>

#include <crypto/hash/sha256.h>
#include <util/logging/logging.h>
#include <util/random/random.h>

#include <mutex>

namespace kernel {

Context::Context()
{
    static std::once_flag set_up;
    std::call_once(set_up, [] {
        const std::string sha256{SelectSha256Implementation(PermitSse4 | PermitAvx2 | PermitShaExt)};
        LogAtInfo("Using the '%s' SHA256 implementation\n", sha256);
        // Seeds the generator on its first use and reports the processor's
        // entropy sources.
        StartRandomGenerator();
    });
}

util::Result<void> SanityChecks(const Context&)
{
    if (!OsRandomSanityCheck()) {
        return util::Error{BilingualFromText("OS cryptographic RNG sanity check failure. Aborting.")};
    }
    return {};
}

} // namespace kernel
