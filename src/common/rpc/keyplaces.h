// The places of the node's methods where a private key belongs (a key to
// sign with, a descriptor that may hold one, an extended private key given
// to a wallet), and the check that a word holds a private key. The client
// refuses a key at every other place before anything is sent: there it
// would be stored in the clear (a label, a wallet's or a file's name, a
// comment) and reach the node's logs, and no parameter's name makes it
// belong there.
//
// The tables are constants; the functions keep no state and may be called
// from any thread.
#ifndef ZARNOCK_COMMON_RPC_KEYPLACES_H
#define ZARNOCK_COMMON_RPC_KEYPLACES_H

#include <util/json/univalue.h>

#include <string>
#include <string_view>

/**
 * The text with the escapes and markup a key copied from a JSON dump, a
 * page or a link carries written as the characters they stand for: the
 * backslash escapes of JSON and C as typed ("\n", "\u200b", "\u003d"),
 * HTML's character references ("&shy;", "&#8203;", "&#x200B;", "&#61;"; a
 * named one the reading does not know stands for no letter and is left
 * out) and tags ("<wbr>", "<br/>", left out), and percent escapes
 * ("%E2%80%8B", "%20", "%3D"). One pass over the text. The key check reads
 * a word so, and so does the client's reading of a word's names for a
 * passphrase (a name and its "=" written as an escape).
 */
std::string WithoutMarkup(std::string_view text);

/**
 * Whether `text` holds the text of a private key: a run of Base58
 * characters (parted from the rest by any other character: "key: <it>",
 * "privkey <it>"), or the first or last characters of such a run
 * ("privkey<it>"), that is Base58Check of a WIF key (a version byte, a
 * valid 32-byte secret and, for a compressed key, 0x01) or of an extended
 * private key (78 bytes holding 0x00 and a valid secret where a public one
 * holds its public key), whatever network or program the version bytes
 * name. The text is read with its characters that stand for ASCII letters
 * and digits as those and everything else left out, and once more so with
 * its escape and markup text ("\u200b", "&shy;", "<wbr>", "%20") written
 * as what it stands for. An address and an extended public key hold none.
 */
bool HoldsPrivateKey(std::string_view text);

/**
 * Whether the parameter of `method` at `position` (-1 when it is given by
 * name) named `name` (empty when the client has no name for the place)
 * takes a private key or a descriptor holding one as a whole:
 * signrawtransactionwithkey's privkeys, signmessagewithprivkey's privkey,
 * addhdkey's hdkey, the descriptors of getdescriptorinfo, deriveaddresses,
 * generatetodescriptor, descriptorprocesspsbt and utxoupdatepsbt, and the
 * scan objects of scantxoutset, scanblocks and getdescriptoractivity.
 */
bool IsPrivateKeyPlace(std::string_view method, int position, std::string_view name);

/**
 * Whether `value`, given at a place of `method` that IsPrivateKeyPlace does
 * not take a key at, holds one (HoldsPrivateKey): as a string, or as a
 * member's name or a string at any depth of a JSON value, except within a
 * member whose name holds a descriptor there (importdescriptors' "desc",
 * the "descriptors" of a funding command's solving_data).
 */
bool HoldsPrivateKeyOutOfPlace(std::string_view method, const UniValue& value);

#endif // ZARNOCK_COMMON_RPC_KEYPLACES_H
