#include <common/script/descriptor.h>

#include <common/script/descriptor_checksum.h>
#include <common/script/descriptor_infer.h>
#include <common/script/descriptor_parse.h>
#include <common/script/quoted_input.h>

#include <span>

std::vector<std::unique_ptr<Descriptor>> ParseDescriptorString(const std::string& descriptor,
                                                              FlatSigningProvider& out, std::string& error,
                                                              bool require_checksum)
{
    // The parts of the text an error names are placed by their offset in it.
    const ParsedInputScope scope{descriptor};
    std::span<const char> sp{descriptor};
    if (!VerifyChecksum(sp, require_checksum, error)) return {};
    uint32_t key_exp_index = 0;
    std::vector<std::unique_ptr<DescriptorImpl>> parsed =
        ParseScript(key_exp_index, sp, ParseScriptContext::TOP, out, error);
    if (parsed.empty()) return {};
    // A complete expression with more text after it is refused with a reason
    // the caller can show.
    if (!sp.empty()) {
        error = "Invalid characters after descriptor";
        return {};
    }
    std::vector<std::unique_ptr<Descriptor>> ret;
    ret.reserve(parsed.size());
    for (auto& desc : parsed)
        ret.push_back(std::move(desc));
    return ret;
}

std::unique_ptr<Descriptor> InferDescriptorFromScript(const CScript& script, const SigningProvider& provider)
{
    return InferDescriptorForScript(script, ParseScriptContext::TOP, provider);
}
