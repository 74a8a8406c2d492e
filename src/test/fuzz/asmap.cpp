// ASMap programs from any bytes: the structural check decides every program
// without reading past its end, and a program that passes it for 128-bit
// addresses answers every lookup (the interpreter asserts otherwise).
//
// Input: one byte of address bits to check for (0 to 255; 128 is the
// standard), 16 address bytes, then the program.
#include <test/fuzz/util/fuzz.h>

#include <common/net/asmap.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    constexpr size_t HEADER = 1 + 16;
    if (size < HEADER) return 0;
    const std::span<const std::byte> input = std::as_bytes(std::span{data, size});
    const int bits = data[0];
    const std::span<const std::byte> ip = input.subspan(1, 16);
    const std::span<const std::byte> program = input.subspan(HEADER);

    const bool fits = CheckAsmapStructure(program, bits);
    // A program checked for fewer bits also serves more.
    if (fits && bits < 128) FUZZ_CHECK(CheckAsmapStructure(program, 128));
    if (CheckAsmapStructure(program, 128)) {
        (void)InterpretAsmap(program, ip);
        // Lookups of shorter addresses may consume no more than they have.
        if (fits && bits % 8 == 0 && bits <= 128)
            (void)InterpretAsmap(program, ip.first(static_cast<size_t>(bits / 8)));
    }
    return 0;
}
