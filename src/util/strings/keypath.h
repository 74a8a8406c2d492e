// Key paths of hierarchical deterministic keys: one child number per step
// from the master key, bit 31 marking a hardened step; their text form
// ("m/0'/1h/2") in both hardened markers.
#ifndef ZARNOCK_UTIL_STRINGS_KEYPATH_H
#define ZARNOCK_UTIL_STRINGS_KEYPATH_H

#include <util/base/result.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

/** Bit 31 of a child number: the step is hardened. */
constexpr uint32_t HARDENED_BIT = 0x80000000;

/** One element of a key path text: decimal digits below 2^31, optionally
 *  followed by ' or h (hardened). Gives the value (without bit 31) and the
 *  hardened flag, or the message that says why the element is not valid. */
util::Result<std::pair<uint32_t, bool>> ParseKeyPathElement(std::span<const char> elem);

/** Parses "m/0'/1h/2"-style text (the leading "m" optional) and appends each
 *  child number, with bit 31 for hardened steps, to keypath. False on any bad
 *  element; the elements appended before it stay. */
bool ParseKeyPath(const std::string& path, std::vector<uint32_t>& keypath);

/** "/0'/1" (apostrophe set) or "/0h/1" (clear); empty for an empty path. */
std::string FormatKeyPath(const std::vector<uint32_t>& path, bool apostrophe);

/** "m" followed by FormatKeyPath. */
std::string FormatKeyPathWithRoot(const std::vector<uint32_t>& path, bool apostrophe);

/** True when any step has bit 31 set. */
bool KeyPathHasHardenedStep(const std::vector<uint32_t>& path);

#endif // ZARNOCK_UTIL_STRINGS_KEYPATH_H
