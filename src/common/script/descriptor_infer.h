// Inference: from an output script back to the most specific descriptor that
// a signing provider explains. Used by the descriptor units only.
#ifndef ZARNOCK_COMMON_SCRIPT_DESCRIPTOR_INFER_H
#define ZARNOCK_COMMON_SCRIPT_DESCRIPTOR_INFER_H

#include <common/script/descriptor_impl.h>
#include <common/script/pubkey_parse.h>

#include <memory>

/** The descriptor of script in ctx (TOP, P2SH, P2WSH or P2TR), or null when
 *  nothing fits at this level; never null in TOP. */
std::unique_ptr<DescriptorImpl> InferDescriptorForScript(const CScript& script, ParseScriptContext ctx,
                                                         const SigningProvider& provider);

/** A fixed key expression over pubkey with its known origin; null when the
 *  key is not allowed in ctx. */
std::unique_ptr<PubkeyProvider> InferKeyProvider(const CPubKey& pubkey, ParseScriptContext ctx,
                                                 const SigningProvider& provider);

/** A fixed x-only key expression with its known origin (either parity). */
std::unique_ptr<PubkeyProvider> InferXOnlyKeyProvider(const XOnlyPubKey& xkey, const SigningProvider& provider);

#endif // ZARNOCK_COMMON_SCRIPT_DESCRIPTOR_INFER_H
