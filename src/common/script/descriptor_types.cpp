/*
 * Implements the descriptor kinds other than taproot: each builds its output scripts from keys
 * already resolved for one position, or from the scripts its inner descriptor has built. The
 * wrappers sh() and wsh() also record the inner script in the provider, because their output holds
 * just its hash. Size estimates run the same way, from the inside out: a wrapper combines the
 * satisfaction size and script size of its inner descriptor and passes on "unknown" when either is
 * missing. Sizes count bytes as serialised, while weights count a byte outside the witness four
 * times.
 */
#include <common/script/descriptor_types.h>

#include <common/keys/key_io.h>
#include <consensus/script/solver.h>
#include <consensus/serialize/serialize.h>
#include <crypto/bytes/hex_base.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>

#include <algorithm>
#include <utility>

namespace {

// The vector is filled by push_back because a braced initialiser would have to copy the move-only
// pointer.
std::vector<std::unique_ptr<PubkeyProvider>> OneKey(std::unique_ptr<PubkeyProvider> key)
{
    std::vector<std::unique_ptr<PubkeyProvider>> keys;
    keys.push_back(std::move(key));
    return keys;
}

/** Length of the minimal push of the number n. */
int64_t NumberPushSize(int64_t n)
{
    CScript script;
    // Numbers from 1 to 16 have their own one-byte opcode, so 16 gives 1, while 17 needs a length
    // byte and a data byte and gives 2.
    script.PushNumber(n);
    return static_cast<int64_t>(script.size());
}

/** A DER signature with its sighash byte and length byte. */
int64_t EcdsaSigElementSize(bool use_max_sig) { return 72 + (use_max_sig ? 1 : 0); }

} // namespace

// addr()

AddressDescriptor::AddressDescriptor(CTxDestination destination)
    : DescriptorImpl({}, "addr"), m_destination{std::move(destination)}
{}

std::optional<OutputType> AddressDescriptor::GetOutputType() const { return OutputTypeOfDestination(m_destination); }

std::optional<int64_t> AddressDescriptor::ScriptSize() const
{
    return static_cast<int64_t>(ScriptForDestination(m_destination).size());
}

// The text is encoded afresh from the destination, since the string it was parsed from is not
// kept.
std::string AddressDescriptor::ToStringExtra() const { return FormatDestination(m_destination); }

std::vector<CScript> AddressDescriptor::MakeScripts(const std::vector<CPubKey>&, std::span<const CScript>,
                                                    FlatSigningProvider&) const
{
    // The script depends on the destination alone, so the result is the same whatever keys or
    // position the caller passes.
    return {ScriptForDestination(m_destination)};
}

std::unique_ptr<DescriptorImpl> AddressDescriptor::Clone() const
{
    return std::make_unique<AddressDescriptor>(m_destination);
}

// raw()

RawDescriptor::RawDescriptor(CScript script) : DescriptorImpl({}, "raw"), m_script{std::move(script)} {}

std::optional<OutputType> RawDescriptor::GetOutputType() const
{
    CTxDestination dest;
    // The return value is not looked at; the output type follows from whatever dest holds after
    // the call.
    DestinationFromScript(m_script, dest);
    return OutputTypeOfDestination(dest);
}

std::string RawDescriptor::ToStringExtra() const
{
    return BytesToHex(std::span<const uint8_t>{m_script.data(), m_script.size()});
}

std::vector<CScript> RawDescriptor::MakeScripts(const std::vector<CPubKey>&, std::span<const CScript>,
                                                FlatSigningProvider&) const
{
    return {m_script};
}

std::unique_ptr<DescriptorImpl> RawDescriptor::Clone() const { return std::make_unique<RawDescriptor>(m_script); }

// pk()

PKDescriptor::PKDescriptor(std::unique_ptr<PubkeyProvider> prov, bool xonly)
    : DescriptorImpl(OneKey(std::move(prov)), "pk"), m_xonly{xonly}
{}

std::optional<int64_t> PKDescriptor::ScriptSize() const
{
    // An x-only key takes a push byte, 32 key bytes and OP_CHECKSIG, 34 in total. The other form
    // has the same layout around the full key: 35 bytes for a compressed key and 67 for an
    // uncompressed one.
    if (m_xonly) return 1 + 32 + 1;
    return 1 + static_cast<int64_t>(m_key_args[0]->GetSize()) + 1;
}

std::optional<int64_t> PKDescriptor::MaxSatSize(bool use_max_sig) const
{
    // A Schnorr signature of 64 bytes, its optional sighash byte and a length byte. The size does
    // not vary as DER does, so use_max_sig plays no part.
    if (m_xonly) return 66;
    return EcdsaSigElementSize(use_max_sig);
}

std::optional<int64_t> PKDescriptor::MaxSatisfactionWeight(bool use_max_sig) const
{
    // The dereference relies on MaxSatSize returning a value on both of its paths. The factor 4 is
    // for a signature in the script signature: 72 bytes weigh 288.
    return 4 * *MaxSatSize(use_max_sig);
}

std::vector<CScript> PKDescriptor::MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>,
                                               FlatSigningProvider&) const
{
    if (m_xonly) {
        CScript script;
        // Dropping the prefix byte leaves the 32 bytes that tapscript's OP_CHECKSIG reads as an
        // x-only key; this must agree with the 34 bytes ScriptSize reports.
        script << std::span<const unsigned char>{keys[0].data() + 1, 32} << OP_CHECKSIG;
        return {std::move(script)};
    }
    return {ScriptForRawPubKey(keys[0])};
}

std::unique_ptr<DescriptorImpl> PKDescriptor::Clone() const
{
    return std::make_unique<PKDescriptor>(m_key_args[0]->Clone(), m_xonly);
}

// pkh()

PKHDescriptor::PKHDescriptor(std::unique_ptr<PubkeyProvider> prov) : DescriptorImpl(OneKey(std::move(prov)), "pkh")
{}

std::optional<int64_t> PKHDescriptor::MaxSatSize(bool use_max_sig) const
{
    // The signature element is followed by the key and its length byte: with a compressed key 72 +
    // 1 + 33 = 106 bytes, which the weight below turns into 424.
    return EcdsaSigElementSize(use_max_sig) + 1 + static_cast<int64_t>(m_key_args[0]->GetSize());
}

std::optional<int64_t> PKHDescriptor::MaxSatisfactionWeight(bool use_max_sig) const
{
    return 4 * *MaxSatSize(use_max_sig);
}

std::vector<CScript> PKHDescriptor::MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>,
                                                FlatSigningProvider&) const
{
    return {ScriptForDestination(PKHash(keys[0].ComputeKeyID()))};
}

std::unique_ptr<DescriptorImpl> PKHDescriptor::Clone() const
{
    return std::make_unique<PKHDescriptor>(m_key_args[0]->Clone());
}

// wpkh()

WPKHDescriptor::WPKHDescriptor(std::unique_ptr<PubkeyProvider> prov)
    : DescriptorImpl(OneKey(std::move(prov)), "wpkh")
{}

std::vector<CScript> WPKHDescriptor::MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>,
                                                 FlatSigningProvider&) const
{
    // The key hash is the same one pkh() uses; what differs is the destination type, which makes
    // it a version 0 witness program.
    return {ScriptForDestination(WitnessV0KeyHash(keys[0].ComputeKeyID()))};
}

std::unique_ptr<DescriptorImpl> WPKHDescriptor::Clone() const
{
    return std::make_unique<WPKHDescriptor>(m_key_args[0]->Clone());
}

// combo()

ComboDescriptor::ComboDescriptor(std::unique_ptr<PubkeyProvider> prov)
    : DescriptorImpl(OneKey(std::move(prov)), "combo")
{}

// One key gives four scripts when compressed and two when not, so callers can't assume a fixed
// count. The order is bare key, key hash, witness key hash, and that witness script wrapped in
// P2SH.
std::vector<CScript> ComboDescriptor::MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>,
                                                  FlatSigningProvider& out) const
{
    std::vector<CScript> scripts;
    const CKeyID id = keys[0].ComputeKeyID();
    scripts.push_back(ScriptForRawPubKey(keys[0]));
    scripts.push_back(ScriptForDestination(PKHash(id)));
    // Version 0 witness outputs are meant for compressed keys, so an uncompressed one stops after
    // the two legacy forms.
    if (keys[0].IsCompressed()) {
        CScript p2wpkh = ScriptForDestination(WitnessV0KeyHash(id));
        // The witness script is the redeem script of the P2SH form added last, and a signer finds
        // it by this id. It is copied here and in the next push because the hash below still reads
        // it.
        out.scripts.emplace(ScriptIdFromScript(p2wpkh), p2wpkh);
        scripts.push_back(p2wpkh);
        scripts.push_back(ScriptForDestination(ScriptHash(p2wpkh)));
    }
    return scripts;
}

std::unique_ptr<DescriptorImpl> ComboDescriptor::Clone() const
{
    return std::make_unique<ComboDescriptor>(m_key_args[0]->Clone());
}

// multi(), sortedmulti()

MultisigDescriptor::MultisigDescriptor(int threshold, std::vector<std::unique_ptr<PubkeyProvider>> providers,
                                       bool sorted)
    : DescriptorImpl(std::move(providers), sorted ? "sortedmulti" : "multi"), m_threshold{threshold},
      m_sorted{sorted}
{}

std::optional<int64_t> MultisigDescriptor::ScriptSize() const
{
    // Each key costs its bytes plus a push byte, then come the two numbers and OP_CHECKMULTISIG.
    // For 2-of-3 with compressed keys that is 3 * 34 + 1 + 1 + 1 = 105.
    int64_t size = 0;
    for (const auto& key : m_key_args)
        size += static_cast<int64_t>(key->GetSize()) + 1;
    return size + NumberPushSize(static_cast<int64_t>(m_key_args.size())) + NumberPushSize(m_threshold) + 1;
}

std::optional<int64_t> MultisigDescriptor::MaxSatSize(bool use_max_sig) const
{
    // The leading 1 is the empty dummy element that OP_CHECKMULTISIG pops besides the signatures.
    // A threshold of 2 gives 1 + 2 * 72 = 145.
    return 1 + m_threshold * EcdsaSigElementSize(use_max_sig);
}

std::optional<int64_t> MultisigDescriptor::MaxSatisfactionWeight(bool use_max_sig) const
{
    return 4 * *MaxSatSize(use_max_sig);
}

std::string MultisigDescriptor::ToStringExtra() const { return tinyformat::FormatToString("%i", m_threshold); }

std::vector<CScript> MultisigDescriptor::MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>,
                                                     FlatSigningProvider&) const
{
    if (!m_sorted) return {ScriptForMultisig(m_threshold, keys)};
    // Sorts a copy of the resolved keys, not the providers: the order can differ from one derived
    // position to the next, while the descriptor text keeps the order as written.
    std::vector<CPubKey> sorted_keys(keys);
    std::sort(sorted_keys.begin(), sorted_keys.end());
    return {ScriptForMultisig(m_threshold, sorted_keys)};
}

std::unique_ptr<DescriptorImpl> MultisigDescriptor::Clone() const
{
    // Key providers are uniquely owned, so the copy receives clones of its own; the sorted flag
    // must go along, as it selects both the name and the key order.
    return std::make_unique<MultisigDescriptor>(m_threshold, CloneKeys(), m_sorted);
}

// multi_a(), sortedmulti_a()

MultiADescriptor::MultiADescriptor(int threshold, std::vector<std::unique_ptr<PubkeyProvider>> providers,
                                   bool sorted)
    : DescriptorImpl(std::move(providers), sorted ? "sortedmulti_a" : "multi_a"), m_threshold{threshold},
      m_sorted{sorted}
{}

std::optional<int64_t> MultiADescriptor::ScriptSize() const
{
    // The 34 bytes per key are a push byte, the 32-byte key and its check opcode; the threshold
    // and OP_NUMEQUAL follow. For 2-of-3 this gives 102 + 1 + 1 = 104.
    return 34 * static_cast<int64_t>(m_key_args.size()) + NumberPushSize(m_threshold) + 1;
}

std::optional<int64_t> MultiADescriptor::MaxSatSize(bool) const
{
    // Every key has a witness element, empty where it does not sign, so each costs a length byte;
    // a signature adds up to 65 bytes. For 2-of-3 that is 3 + 130 = 133.
    return static_cast<int64_t>(m_key_args.size()) + 65 * static_cast<int64_t>(m_threshold);
}

std::string MultiADescriptor::ToStringExtra() const { return tinyformat::FormatToString("%i", m_threshold); }

std::vector<CScript> MultiADescriptor::MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>,
                                                   FlatSigningProvider&) const
{
    std::vector<std::vector<unsigned char>> xkeys;
    xkeys.reserve(keys.size());
    for (const CPubKey& key : keys)
        xkeys.emplace_back(key.data() + 1, key.data() + 33);
    // Sorting comes after the prefix bytes are gone, so the order rests on the X coordinates alone
    // and parity can't affect it.
    if (m_sorted) std::sort(xkeys.begin(), xkeys.end());
    CScript script;
    // The first OP_CHECKSIG leaves the count at 0 or 1, and OP_CHECKSIGADD adds to it for each
    // later key. The final comparison is for equality, so more signatures than the threshold fail
    // as well.
    for (size_t i = 0; i < xkeys.size(); ++i)
        script << std::span<const unsigned char>{xkeys[i]} << (i == 0 ? OP_CHECKSIG : OP_CHECKSIGADD);
    script.PushNumber(m_threshold);
    script << OP_NUMEQUAL;
    return {std::move(script)};
}

std::unique_ptr<DescriptorImpl> MultiADescriptor::Clone() const
{
    return std::make_unique<MultiADescriptor>(m_threshold, CloneKeys(), m_sorted);
}

// sh()

SHDescriptor::SHDescriptor(std::unique_ptr<DescriptorImpl> desc) : DescriptorImpl({}, std::move(desc), "sh") {}

std::optional<OutputType> SHDescriptor::GetOutputType() const
{
    Assert(m_subdescriptor_args.size() == 1);
    // An inner descriptor with no output type compares unequal to BECH32 and therefore counts as
    // legacy.
    if (m_subdescriptor_args[0]->GetOutputType() == OutputType::BECH32) return OutputType::P2SH_SEGWIT;
    return OutputType::LEGACY;
}

std::optional<int64_t> SHDescriptor::MaxSatisfactionWeight(bool use_max_sig) const
{
    const auto& inner = m_subdescriptor_args[0];
    const std::optional<int64_t> sat = inner->MaxSatSize(use_max_sig);
    const std::optional<int64_t> script_size = inner->ScriptSize();
    if (!sat || !script_size) return std::nullopt;
    // A witness satisfaction counts once; one in the script signature four times.
    const int64_t factor = inner->GetOutputType() == OutputType::BECH32 ? 1 : 4;
    // The redeem script's push: one length byte up to 75 bytes, then
    // OP_PUSHDATA1 or OP_PUSHDATA2 with their lengths, as the spending
    // scriptSig really holds it (a 3-of-4 multisig is already 139 bytes).
    const int64_t push_prefix = *script_size < OP_PUSHDATA1 ? 1 : *script_size <= 0xff ? 2 : 3;
    // The redeem script push sits in the script signature even for a witness spend, so it weighs
    // four times in both cases. A 105-byte script with a 145-byte legacy satisfaction gives 4 * (2
    // + 105) + 4 * 145 = 1008.
    return 4 * (push_prefix + *script_size) + factor * *sat;
}

std::optional<int64_t> SHDescriptor::MaxSatisfactionElems() const
{
    const std::optional<int64_t> inner = m_subdescriptor_args[0]->MaxSatisfactionElems();
    if (!inner) return std::nullopt;
    // The extra element is the redeem script itself, pushed after the inner satisfaction.
    return *inner + 1;
}

std::vector<CScript> SHDescriptor::MakeScripts(const std::vector<CPubKey>&, std::span<const CScript> scripts,
                                               FlatSigningProvider& out) const
{
    // The output reveals a hash and not the script, so without this entry a signer could not
    // recover what to satisfy. emplace leaves an entry that already has this id in place.
    out.scripts.emplace(ScriptIdFromScript(scripts[0]), scripts[0]);
    return {ScriptForDestination(ScriptHash(scripts[0]))};
}

std::unique_ptr<DescriptorImpl> SHDescriptor::Clone() const
{
    return std::make_unique<SHDescriptor>(m_subdescriptor_args[0]->Clone());
}

// wsh()

WSHDescriptor::WSHDescriptor(std::unique_ptr<DescriptorImpl> desc) : DescriptorImpl({}, std::move(desc), "wsh") {}

std::optional<int64_t> WSHDescriptor::MaxSatSize(bool use_max_sig) const
{
    const auto& inner = m_subdescriptor_args[0];
    const std::optional<int64_t> sat = inner->MaxSatSize(use_max_sig);
    const std::optional<int64_t> script_size = inner->ScriptSize();
    if (!sat || !script_size) return std::nullopt;
    // The witness script is itself a witness element, so its bytes and length prefix are added
    // unscaled. A 105-byte script with a 145-byte satisfaction gives 145 + 105 + 1 = 251; from 253
    // script bytes on, the prefix takes 3 bytes.
    return *sat + *script_size + CompactSizeLength(static_cast<uint64_t>(*script_size));
}

std::optional<int64_t> WSHDescriptor::MaxSatisfactionElems() const
{
    const std::optional<int64_t> inner = m_subdescriptor_args[0]->MaxSatisfactionElems();
    if (!inner) return std::nullopt;
    return *inner + 1;
}

std::vector<CScript> WSHDescriptor::MakeScripts(const std::vector<CPubKey>&, std::span<const CScript> scripts,
                                                FlatSigningProvider& out) const
{
    // Stored under the same kind of id as in sh(), although the output commits to the script
    // through a different hash; lookups must go by the script id.
    out.scripts.emplace(ScriptIdFromScript(scripts[0]), scripts[0]);
    return {ScriptForDestination(WitnessV0ScriptHash(scripts[0]))};
}

std::unique_ptr<DescriptorImpl> WSHDescriptor::Clone() const
{
    return std::make_unique<WSHDescriptor>(m_subdescriptor_args[0]->Clone());
}

// unused()

UnusedDescriptor::UnusedDescriptor(std::unique_ptr<PubkeyProvider> prov)
    : DescriptorImpl(OneKey(std::move(prov)), "unused")
{}

std::unique_ptr<DescriptorImpl> UnusedDescriptor::Clone() const
{
    // The clone gets its own key provider, so either descriptor can be destroyed without affecting
    // the other.
    return std::make_unique<UnusedDescriptor>(m_key_args[0]->Clone());
}
