#include <wallet/wallet/addressdescriber.h>

#include <common/keys/key_io.h>
#include <common/script/signingprovider.h>
#include <consensus/pubkey/pubkey.h>
#include <consensus/script/solver.h>
#include <crypto/bytes/hex_base.h>
#include <crypto/hash/ripemd160.h>
#include <node/rpc/result_helpers.h>

#include <span>
#include <variant>
#include <vector>

namespace wallet {
namespace {
std::string Hex(std::span<const unsigned char> bytes) { return BytesToHex(bytes); }

std::string PubKeyHex(const CPubKey& key) { return Hex(std::span{key.data(), key.size()}); }

//! A multisig solution element as a key: its bytes when their length is the
//! one the first byte announces, else the empty text of an invalid key.
std::string MultisigKeyHex(const std::vector<unsigned char>& element)
{
    return PubKeyHex(CPubKey{std::span{element}});
}
} // namespace

void WalletAddressDescriber::DescribeSubScript(const CScript& script, UniValue& obj) const
{
    std::vector<std::vector<unsigned char>> solutions;
    const OutputScriptType type = ClassifyScript(script, solutions);
    obj.append_pair("script", OutputScriptTypeName(type));
    obj.append_pair("hex", Hex(std::span{script.data(), script.size()}));

    CTxDestination dest;
    if (DestinationFromScript(script, dest)) {
        UniValue embedded = DescribeDestination(dest);
        embedded.merge_members(std::visit(*this, dest));
        embedded.append_pair("address", FormatDestination(dest));
        embedded.append_pair("scriptPubKey", Hex(std::span{script.data(), script.size()}));
        // The key shows at the top level too, so a wrapped witness key hash
        // reads like a plain one.
        if (const UniValue& pubkey = embedded["pubkey"]; !pubkey.is_null()) obj.append_pair("pubkey", pubkey);
        obj.append_pair("embedded", std::move(embedded));
    } else if (type == OutputScriptType::MULTISIG) {
        obj.append_pair("sigsrequired", static_cast<int>(solutions.front().at(0)));
        UniValue pubkeys{UniValue::JARR};
        for (size_t i = 1; i + 1 < solutions.size(); ++i)
            pubkeys.append(MultisigKeyHex(solutions[i]));
        obj.append_pair("pubkeys", std::move(pubkeys));
    }
}

UniValue WalletAddressDescriber::DescribeKnownScript(const ScriptId& id) const
{
    UniValue obj{UniValue::JOBJ};
    CScript script;
    if (m_provider && m_provider->LookupScript(id, script)) DescribeSubScript(script, obj);
    return obj;
}

UniValue WalletAddressDescriber::operator()(const PKHash& pkhash) const
{
    UniValue obj{UniValue::JOBJ};
    CPubKey pubkey;
    if (m_provider && m_provider->LookupPubKey(KeyIDFromHash(pkhash), pubkey)) {
        obj.append_pair("pubkey", PubKeyHex(pubkey));
        obj.append_pair("iscompressed", pubkey.IsCompressed());
    }
    return obj;
}

UniValue WalletAddressDescriber::operator()(const ScriptHash& scripthash) const
{
    return DescribeKnownScript(KeyIDFromHash(scripthash));
}

UniValue WalletAddressDescriber::operator()(const WitnessV0ScriptHash& id) const
{
    // The provider files witness scripts under the RIPEMD-160 of their
    // single SHA-256, which is the witness program itself.
    ScriptId script_id;
    Ripemd160Hasher{}.Append(id.data(), id.size()).Digest(script_id.data());
    return DescribeKnownScript(script_id);
}

UniValue WalletAddressDescriber::operator()(const WitnessV0KeyHash& id) const
{
    UniValue obj{UniValue::JOBJ};
    CPubKey pubkey;
    if (m_provider && m_provider->LookupPubKey(KeyIDFromHash(id), pubkey))
        obj.append_pair("pubkey", PubKeyHex(pubkey));
    return obj;
}

} // namespace wallet
