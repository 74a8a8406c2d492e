// Text forms that users see and type: private keys in wallet import format,
// extended keys and addresses, with the address parser's error messages and
// the positions of likely errors in Bech32 text. Every form depends on the
// network: the forms taking an AddressPrefixes use those, the others the
// prefixes of the selected network's parameters.
#ifndef ZARNOCK_COMMON_KEYS_KEY_IO_H
#define ZARNOCK_COMMON_KEYS_KEY_IO_H

#include <common/keys/addresstype.h>
#include <common/keys/key.h>
#include <common/keys/key_ext.h>
#include <common/keys/key_io_prefixes.h>

#include <string>
#include <vector>

/** WIF text of a valid key. */
std::string FormatSecret(const CKey& key, const AddressPrefixes& params);
/** The key of WIF text of this network; invalid for anything else. */
CKey ParseSecret(const std::string& str, const AddressPrefixes& params);

/** Text of an extended private key (its key must be valid). */
std::string FormatExtKey(const CExtKey& key, const AddressPrefixes& params);
/** Its key is invalid on failure (the other fields are then meaningless). */
CExtKey ParseExtKey(const std::string& str, const AddressPrefixes& params);
/** Text of an extended public key (its key must be compressed). */
std::string FormatExtPubKey(const ExtPubKey& key, const AddressPrefixes& params);
/** Its pubkey is invalid on failure. */
ExtPubKey ParseExtPubKey(const std::string& str, const AddressPrefixes& params);

/** Address text, or empty for destinations without one. */
std::string FormatDestination(const CTxDestination& dest, const AddressPrefixes& params);

/** The destination of address text, or CNoDestination with the reason in
 *  error_msg. For Bech32 text that fails to decode, error_locations (when
 *  given) receives the positions of likely errors. */
CTxDestination ParseDestination(const std::string& str, const AddressPrefixes& params, std::string& error_msg,
                                std::vector<int>* error_locations = nullptr);
/** As above, the message discarded. */
CTxDestination ParseDestination(const std::string& str, const AddressPrefixes& params);

bool IsValidDestinationText(const std::string& str, const AddressPrefixes& params);

// The same forms on the selected network. Each stops the program when no
// network is selected.

std::string FormatSecret(const CKey& key);
CKey ParseSecret(const std::string& str);
std::string FormatExtKey(const CExtKey& key);
CExtKey ParseExtKey(const std::string& str);
std::string FormatExtPubKey(const ExtPubKey& key);
ExtPubKey ParseExtPubKey(const std::string& str);
std::string FormatDestination(const CTxDestination& dest);
CTxDestination ParseDestination(const std::string& str, std::string& error_msg,
                                std::vector<int>* error_locations = nullptr);
CTxDestination ParseDestination(const std::string& str);
bool IsValidDestinationText(const std::string& str);

#endif // ZARNOCK_COMMON_KEYS_KEY_IO_H
