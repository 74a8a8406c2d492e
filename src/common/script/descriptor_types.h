// The concrete descriptor kinds: the key-based types, the sh() and wsh()
// wrappers, addr() and raw(), unused(), and the taproot kinds tr() and
// rawtr(). Used by the descriptor units only.
#ifndef ZARNOCK_COMMON_SCRIPT_DESCRIPTOR_TYPES_H
#define ZARNOCK_COMMON_SCRIPT_DESCRIPTOR_TYPES_H

#include <common/keys/addresstype.h>
#include <common/script/descriptor_impl.h>

// Builds output scripts for the descriptor forms and, where a form allows it, reports script size
// and spending cost. Key providers and nested descriptors go to the constructor, while MakeScripts
// takes public keys and subscripts as arguments and is const. Many size figures are constants that
// follow from the byte layout of a standard output; others depend on the keys or the wrapped
// descriptor. Data members declared here are const, which rules out assignment, so Clone supplies
// a second object.
class AddressDescriptor final : public DescriptorImpl
{
public:
    explicit AddressDescriptor(CTxDestination destination);
    bool IsSolvable() const override { return false; }
    bool ToPrivateString(const SigningProvider&, std::string&) const override { return false; }
    std::optional<OutputType> GetOutputType() const override;
    std::optional<int64_t> ScriptSize() const override;
    std::string ToStringExtra() const override;
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>&, std::span<const CScript>,
                                     FlatSigningProvider&) const override;
    std::unique_ptr<DescriptorImpl> Clone() const override;

private:
    const CTxDestination m_destination;
};

// Holds a literal script without knowing how to spend it, hence unsolvable and with no
// satisfaction figures of its own. ToPrivateString fails without touching its string, so check the
// result before using the text.
class RawDescriptor final : public DescriptorImpl
{
public:
    explicit RawDescriptor(CScript script);
    bool IsSolvable() const override { return false; }
    bool ToPrivateString(const SigningProvider&, std::string&) const override { return false; }
    std::optional<OutputType> GetOutputType() const override;
    std::optional<int64_t> ScriptSize() const override { return static_cast<int64_t>(m_script.size()); }
    std::string ToStringExtra() const override;
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>&, std::span<const CScript>,
                                     FlatSigningProvider&) const override;
    std::unique_ptr<DescriptorImpl> Clone() const override;

private:
    const CScript m_script;
};

// The key sits in the script, so a spend supplies one element, the signature. Script size varies
// with the key: 1 + 33 + 1 = 35 bytes for a compressed key, 1 + 32 + 1 = 34 for an x-only one.
class PKDescriptor final : public DescriptorImpl
{
public:
    PKDescriptor(std::unique_ptr<PubkeyProvider> prov, bool xonly = false);
    std::optional<int64_t> ScriptSize() const override;
    std::optional<int64_t> MaxSatSize(bool use_max_sig) const override;
    std::optional<int64_t> MaxSatisfactionWeight(bool use_max_sig) const override;
    std::optional<int64_t> MaxSatisfactionElems() const override { return 1; }
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>,
                                     FlatSigningProvider&) const override;
    std::unique_ptr<DescriptorImpl> Clone() const override;

private:
    // A clone must carry this over: the constructor's default of false would describe a different
    // script.
    const bool m_xonly;
};

class PKHDescriptor final : public DescriptorImpl
{
public:
    explicit PKHDescriptor(std::unique_ptr<PubkeyProvider> prov);
    std::optional<OutputType> GetOutputType() const override { return OutputType::LEGACY; }
    // DUP, HASH160, a 20-byte push, EQUALVERIFY and CHECKSIG: 1 + 1 + 21 + 1 + 1 = 25.
    std::optional<int64_t> ScriptSize() const override { return 25; }
    std::optional<int64_t> MaxSatSize(bool use_max_sig) const override;
    // Cannot simply equal the size as in WPKHDescriptor: these bytes go into the scriptSig, where
    // each weighs 4 units.
    std::optional<int64_t> MaxSatisfactionWeight(bool use_max_sig) const override;
    std::optional<int64_t> MaxSatisfactionElems() const override { return 2; }
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>,
                                     FlatSigningProvider&) const override;
    std::unique_ptr<DescriptorImpl> Clone() const override;
};

class WPKHDescriptor final : public DescriptorImpl
{
public:
    explicit WPKHDescriptor(std::unique_ptr<PubkeyProvider> prov);
    std::optional<OutputType> GetOutputType() const override { return OutputType::BECH32; }
    std::optional<int64_t> ScriptSize() const override { return 22; }
    // A length byte and a 71-byte signature, then a length byte and a 33-byte compressed key: 72 +
    // 34 = 106. With use_max_sig the signature may take 72 bytes, giving 107.
    std::optional<int64_t> MaxSatSize(bool use_max_sig) const override { return 106 + (use_max_sig ? 1 : 0); }
    // Witness bytes weigh 1 unit each, so size and weight are the same number.
    std::optional<int64_t> MaxSatisfactionWeight(bool use_max_sig) const override { return MaxSatSize(use_max_sig); }
    std::optional<int64_t> MaxSatisfactionElems() const override { return 2; }
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>,
                                     FlatSigningProvider&) const override;
    std::unique_ptr<DescriptorImpl> Clone() const override;
};

// Expands one key into scripts of several types, so it overrides no output type, script size or
// satisfaction bound: no single figure would hold for them all.
class ComboDescriptor final : public DescriptorImpl
{
public:
    explicit ComboDescriptor(std::unique_ptr<PubkeyProvider> prov);
    bool IsSingleType() const override { return false; }
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>,
                                     FlatSigningProvider& out) const override;
    std::unique_ptr<DescriptorImpl> Clone() const override;
};

class MultisigDescriptor final : public DescriptorImpl
{
public:
    MultisigDescriptor(int threshold, std::vector<std::unique_ptr<PubkeyProvider>> providers, bool sorted = false);
    std::optional<int64_t> ScriptSize() const override;
    std::optional<int64_t> MaxSatSize(bool use_max_sig) const override;
    std::optional<int64_t> MaxSatisfactionWeight(bool use_max_sig) const override;
    // CHECKMULTISIG pops one element more than the signatures, so a 2-of-3 spend needs 1 + 2 = 3.
    std::optional<int64_t> MaxSatisfactionElems() const override { return 1 + m_threshold; }
    std::string ToStringExtra() const override;
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>,
                                     FlatSigningProvider&) const override;
    std::unique_ptr<DescriptorImpl> Clone() const override;

private:
    const int m_threshold;
    // Key order changes the script bytes and thus the address, so clones must keep this flag.
    const bool m_sorted;
};

class MultiADescriptor final : public DescriptorImpl
{
public:
    MultiADescriptor(int threshold, std::vector<std::unique_ptr<PubkeyProvider>> providers, bool sorted = false);
    std::optional<int64_t> ScriptSize() const override;
    std::optional<int64_t> MaxSatSize(bool use_max_sig) const override;
    std::optional<int64_t> MaxSatisfactionElems() const override
    {
        // Each key consumes one element, empty where no signature is given, so the count follows
        // the keys and not the threshold: 2-of-5 takes 5.
        return static_cast<int64_t>(m_key_args.size());
    }
    std::string ToStringExtra() const override;
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>,
                                     FlatSigningProvider&) const override;
    std::unique_ptr<DescriptorImpl> Clone() const override;

private:
    const int m_threshold;
    const bool m_sorted;
};

// Output type and weight depend on what is wrapped: with a segwit script inside, signatures move
// to the witness at 1 unit a byte while the scriptSig still weighs 4. The script size stays 1 + 21
// + 1 = 23, as only a 20-byte hash is stored.
class SHDescriptor final : public DescriptorImpl
{
public:
    explicit SHDescriptor(std::unique_ptr<DescriptorImpl> desc);
    std::optional<OutputType> GetOutputType() const override;
    std::optional<int64_t> ScriptSize() const override { return 23; }
    std::optional<int64_t> MaxSatisfactionWeight(bool use_max_sig) const override;
    std::optional<int64_t> MaxSatisfactionElems() const override;
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>&, std::span<const CScript> scripts,
                                     FlatSigningProvider& out) const override;
    std::unique_ptr<DescriptorImpl> Clone() const override;
};

class WSHDescriptor final : public DescriptorImpl
{
public:
    explicit WSHDescriptor(std::unique_ptr<DescriptorImpl> desc);
    std::optional<OutputType> GetOutputType() const override { return OutputType::BECH32; }
    // Version opcode plus a push of a 32-byte SHA256 hash: 1 + 33 = 34.
    std::optional<int64_t> ScriptSize() const override { return 34; }
    std::optional<int64_t> MaxSatSize(bool use_max_sig) const override;
    // The satisfaction lies wholly in the witness, so size is weight; an empty optional passes
    // through unchanged.
    std::optional<int64_t> MaxSatisfactionWeight(bool use_max_sig) const override { return MaxSatSize(use_max_sig); }
    std::optional<int64_t> MaxSatisfactionElems() const override;
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>&, std::span<const CScript> scripts,
                                     FlatSigningProvider& out) const override;
    std::unique_ptr<DescriptorImpl> Clone() const override;
};

// Carries a key but describes no output. ProducesScripts and MakeScripts must stay in step: the
// vector is empty, so code that wants a first script has to ask beforehand.
class UnusedDescriptor final : public DescriptorImpl
{
public:
    explicit UnusedDescriptor(std::unique_ptr<PubkeyProvider> prov);
    bool ProducesScripts() const override { return false; }
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>&, std::span<const CScript>,
                                     FlatSigningProvider&) const override
    {
        return {};
    }
    std::unique_ptr<DescriptorImpl> Clone() const override;
};

// Commits to an internal key and a script tree in one 32-byte output key, so the size is 34
// however many leaves there are. The satisfaction figures cover the key path only; a leaf spend
// also reveals its script and a control block.
class TRDescriptor final : public DescriptorImpl
{
public:
    TRDescriptor(std::unique_ptr<PubkeyProvider> internal_key, std::vector<std::unique_ptr<DescriptorImpl>> descs,
                 std::vector<int> depths);
    std::optional<OutputType> GetOutputType() const override { return OutputType::BECH32M; }
    std::optional<int64_t> ScriptSize() const override { return 34; }
    // A key-path spend: one Schnorr signature element.
    std::optional<int64_t> MaxSatisfactionWeight(bool) const override { return 66; }
    std::optional<int64_t> MaxSatisfactionElems() const override { return 1; }
    bool ToStringSubScriptHelper(const SigningProvider* arg, std::string& out, StringType type,
                                 const DescriptorCache* cache) const override;
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript> scripts,
                                     FlatSigningProvider& out) const override;
    std::unique_ptr<DescriptorImpl> Clone() const override;

private:
    // Read left to right, leaf depths fix the tree's shape: 1, 2, 2 is {a,{b,c}}. Keep them in the
    // order of the leaf descriptors.
    const std::vector<int> m_depths;
};

class RawTRDescriptor final : public DescriptorImpl
{
public:
    explicit RawTRDescriptor(std::unique_ptr<PubkeyProvider> output_key);
    std::optional<OutputType> GetOutputType() const override { return OutputType::BECH32M; }
    std::optional<int64_t> ScriptSize() const override { return 34; }
    // Length byte, 64-byte Schnorr signature and optional sighash byte: 1 + 64 + 1 = 66. That
    // length does not vary as DER does, so the flag is ignored.
    std::optional<int64_t> MaxSatisfactionWeight(bool) const override { return 66; }
    std::optional<int64_t> MaxSatisfactionElems() const override { return 1; }
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>,
                                     FlatSigningProvider&) const override;
    std::unique_ptr<DescriptorImpl> Clone() const override;
};

#endif // ZARNOCK_COMMON_SCRIPT_DESCRIPTOR_TYPES_H
