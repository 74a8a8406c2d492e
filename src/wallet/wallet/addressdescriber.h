// What the wallet's keys and scripts reveal about an address: the public key
// behind a key hash and, for a script hash, the script with its kind, its own
// address and the keys of a bare multisig script. The address-information
// command merges this into its generic description of the address.
#ifndef ZARNOCK_WALLET_WALLET_ADDRESSDESCRIBER_H
#define ZARNOCK_WALLET_WALLET_ADDRESSDESCRIBER_H

#include <common/keys/addresstype.h>
#include <consensus/script/script.h>
#include <util/json/univalue.h>

class SigningProvider;

namespace wallet {

//! A visitor over CTxDestination: operator() returns a JSON object with the
//! details the provider knows. The provider is not owned and may be null, in
//! which case every destination yields an empty object.
class WalletAddressDescriber
{
public:
    explicit WalletAddressDescriber(const SigningProvider* provider) : m_provider{provider} {}

    //! Adds "script", "hex" and, as the script allows, "pubkey" with
    //! "embedded" (the script's own destination, described by this same
    //! visitor) or "sigsrequired" with "pubkeys" (bare multisig) to `obj`.
    void DescribeSubScript(const CScript& script, UniValue& obj) const;

    UniValue operator()(const CNoDestination&) const { return UniValue{UniValue::JOBJ}; }
    UniValue operator()(const PubKeyDestination&) const { return UniValue{UniValue::JOBJ}; }
    UniValue operator()(const PKHash& pkhash) const;
    UniValue operator()(const ScriptHash& scripthash) const;
    UniValue operator()(const WitnessV0ScriptHash& id) const;
    UniValue operator()(const WitnessV0KeyHash& id) const;
    UniValue operator()(const WitnessV1Taproot&) const { return UniValue{UniValue::JOBJ}; }
    UniValue operator()(const PayToAnchor&) const { return UniValue{UniValue::JOBJ}; }
    UniValue operator()(const WitnessUnknown&) const { return UniValue{UniValue::JOBJ}; }

private:
    //! The object of a script that the provider holds under `id`; empty when
    //! there is no provider or no such script.
    UniValue DescribeKnownScript(const ScriptId& id) const;

    const SigningProvider* m_provider;
};

} // namespace wallet

#endif // ZARNOCK_WALLET_WALLET_ADDRESSDESCRIBER_H
