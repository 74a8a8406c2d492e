// Output descriptors: parsed descriptor text that expands, at a position,
// into output scripts and the data needed to sign for them, prints itself in
// public, private, normalised, canonical and compatibility form, and reports
// its output type and satisfaction sizes. Scripts infer back to the most
// specific descriptor the provider can explain.
#ifndef ZARNOCK_COMMON_SCRIPT_DESCRIPTOR_H
#define ZARNOCK_COMMON_SCRIPT_DESCRIPTOR_H

#include <common/keys/key_ext.h>
#include <common/keys/outputtype.h>
#include <common/script/descriptor_cache.h>
#include <common/script/signingprovider.h>
#include <consensus/pubkey/pubkey.h>
#include <consensus/script/script.h>
#include <consensus/arith/uint256.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

/** A parsed output descriptor: an immutable tree, queried only. */
class Descriptor
{
public:
    virtual ~Descriptor() = default;

    /** Some key expression of the tree depends on the position. */
    virtual bool IsRange() const = 0;
    /** Enough is known to sign for the scripts (false for addr() and raw()). */
    virtual bool IsSolvable() const = 0;
    /** Public text with checksum; compat_format writes every hardened step
     *  as "'". */
    virtual std::string ToString(bool compat_format = false) const = 0;
    /** Public text with every hardened step as "h", with checksum. */
    virtual std::string ToCanonicalString() const = 0;
    /** All scripts have one output type (false only for combo()). */
    virtual bool IsSingleType() const = 0;
    virtual bool HasAllPrivateKeys(const SigningProvider& provider) const = 0;
    /** Text with the private keys provider knows; true when it knew one. */
    virtual bool ToPrivateString(const SigningProvider& provider, std::string& out) const = 0;
    /** Text with every key at its last hardened step; false when a key
     *  cannot be written so. */
    virtual bool ToNormalizedString(const SigningProvider& provider, std::string& out,
                                    const DescriptorCache* cache = nullptr) const = 0;
    /** Every position expands from public data alone. */
    virtual bool CanExpandPublicly() const = 0;
    /** The scripts at pos with their keys, origins and scripts in out;
     *  derived extended keys go to write_cache when given. */
    virtual bool Expand(int pos, const SigningProvider& provider, std::vector<CScript>& output_scripts,
                        FlatSigningProvider& out, DescriptorCache* write_cache = nullptr) const = 0;
    /** As Expand, every key taken from read_cache. */
    virtual bool ExpandFromCache(int pos, const DescriptorCache& read_cache, std::vector<CScript>& output_scripts,
                                 FlatSigningProvider& out) const = 0;
    /** Adds the private keys at pos that provider can give. */
    virtual void ExpandPrivate(int pos, const SigningProvider& provider, FlatSigningProvider& out) const = 0;
    /** ExpandPrivate at every position of positions, the work shared by
     *  the positions done once. */
    virtual void ExpandPrivate(std::span<const int> positions, const SigningProvider& provider,
                               FlatSigningProvider& out) const = 0;
    virtual std::optional<OutputType> GetOutputType() const = 0;
    /** Bytes of the output script. */
    virtual std::optional<int64_t> ScriptSize() const = 0;
    /** Weight units the satisfaction adds to a spending input. */
    virtual std::optional<int64_t> MaxSatisfactionWeight(bool use_max_sig) const = 0;
    /** Stack elements of the largest satisfaction. */
    virtual std::optional<int64_t> MaxSatisfactionElems() const = 0;
    /** Root keys of the tree: constant keys and extended keys. */
    virtual void CollectPubKeys(std::set<CPubKey>& pubkeys, std::set<ExtPubKey>& ext_pubs) const = 0;
    /** False only for unused(). */
    virtual bool ProducesScripts() const = 0;
    virtual std::vector<std::string> CollectWarnings() const = 0;
    virtual uint32_t MaxKeyExpressionIndex() const = 0;
    virtual size_t KeyExpressionCount() const = 0;
};

/** SHA-256 of the compatibility text with its checksum: the identity of a
 *  stored descriptor. */
uint256 ComputeDescriptorId(const Descriptor& descriptor);

/** Checksummed descriptor text into one descriptor per path alternative;
 *  empty with error on failure. out receives the private keys and origins
 *  of the text (also those met before a failure). */
std::vector<std::unique_ptr<Descriptor>> ParseDescriptorString(const std::string& descriptor,
                                                              FlatSigningProvider& out, std::string& error,
                                                              bool require_checksum);

/** The most specific descriptor of script that provider explains; addr() or
 *  raw() at worst, never null. */
std::unique_ptr<Descriptor> InferDescriptorFromScript(const CScript& script, const SigningProvider& provider);

#endif // ZARNOCK_COMMON_SCRIPT_DESCRIPTOR_H
