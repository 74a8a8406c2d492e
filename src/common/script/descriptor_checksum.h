// The checksum that ends every descriptor text: eight characters of a BCH
// code over the text's printable ASCII characters, which catches typing
// errors. Writers append it; readers check it when present (or demand it).
#ifndef ZARNOCK_COMMON_SCRIPT_DESCRIPTOR_CHECKSUM_H
#define ZARNOCK_COMMON_SCRIPT_DESCRIPTOR_CHECKSUM_H

#include <cstdint>
#include <span>
#include <string>

/** One step of the checksum: the 40-bit state times x plus a 5-bit value,
 *  reduced by the code's generator. */
uint64_t PolyMod(uint64_t state, int value);

/** The 8-character checksum of text; empty when a character is not
 *  printable ASCII. The empty text has a checksum. */
std::string ChecksumOfText(std::span<const char> text);

/** text + "#" + its checksum. */
std::string AppendChecksum(std::string text);

/** Checks a "payload#checksum" text (the "#checksum" part optional unless
 *  require_checksum). On success the span is narrowed to the payload and
 *  out_checksum (when given) receives the computed checksum; on failure error
 *  says why and the span is unchanged. */
bool VerifyChecksum(std::span<const char>& text, bool require_checksum, std::string& error,
                    std::string* out_checksum = nullptr);

/** The checksum of the text's payload when the text is acceptable (no
 *  checksum, or a correct one); empty otherwise. */
std::string ComputeDescriptorChecksum(const std::string& text);

#endif // ZARNOCK_COMMON_SCRIPT_DESCRIPTOR_CHECKSUM_H
