// The four bytes that begin every peer-to-peer message of a network.
#ifndef ZARNOCK_COMMON_CHAINPARAMS_MESSAGESTARTCHARS_H
#define ZARNOCK_COMMON_CHAINPARAMS_MESSAGESTARTCHARS_H

#include <array>
#include <cstdint>

using MessageStartChars = std::array<uint8_t, 4>;

#endif // ZARNOCK_COMMON_CHAINPARAMS_MESSAGESTARTCHARS_H
