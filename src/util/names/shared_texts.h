// Texts and byte strings that several parts of the node share: currency
// units, fixed keys and names, and constants of the script and address code.
// Each is one process-wide object, whichever unit includes it first builds it.
#ifndef ZARNOCK_UTIL_NAMES_SHARED_TEXTS_H
#define ZARNOCK_UTIL_NAMES_SHARED_TEXTS_H

#include <array>
#include <string>
#include <vector>

//! The currency unit and the text of its smallest unit, for help texts and
//! fee-rate units.
inline const std::string CURRENCY_UNIT{"KZQ"};
inline const std::string CURRENCY_ATOM{"pel"};

//! The prefix that marks a local-socket address ("unix:/path").
inline const std::string ADDR_PREFIX_UNIX{"unix:"};

//! The key of the warning entry that the settings file carries.
inline const std::string SETTINGS_WARNING_KEY{"_warning_"};

//! The user name of the RPC authentication cookie.
inline const std::string COOKIEAUTH_USER{"__cookie__"};

//! The names of the output types.
inline const std::string OUTPUT_TYPE_STRING_LEGACY{"legacy"};
inline const std::string OUTPUT_TYPE_STRING_P2SH_SEGWIT{"p2sh-segwit"};
inline const std::string OUTPUT_TYPE_STRING_BECH32{"bech32"};
inline const std::string OUTPUT_TYPE_STRING_BECH32M{"bech32m"};
inline const std::string OUTPUT_TYPE_STRING_UNKNOWN{"unknown"};

//! The text hashed ahead of every signed message (ends in a line feed).
inline const std::string MessageSigningMagic{"Zarnock Signed Message:\n"};

//! The witness program (version 1) of a pay-to-anchor output.
inline const std::vector<unsigned char> PayToAnchorProgram{0x4e, 0x73};

//! The synthetic chain code of MuSig2 aggregate extended keys (VIP 328):
//! SHA-256 of the text "MuSig2MuSig2MuSig2".
inline constexpr std::array<unsigned char, 32> MUSIG_CHAINCODE{
    0x86, 0x80, 0x87, 0xca, 0x02, 0xa6, 0xf9, 0x74, 0xc4, 0x59, 0x89, 0x24, 0xc3, 0x6b, 0x57, 0x76,
    0x2d, 0x32, 0xcb, 0x45, 0x71, 0x71, 0x67, 0xe3, 0x00, 0x62, 0x2c, 0x71, 0x67, 0xe3, 0x89, 0x65,
};

#endif // ZARNOCK_UTIL_NAMES_SHARED_TEXTS_H
