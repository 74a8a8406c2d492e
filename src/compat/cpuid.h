// Processor identification: CPUID and XGETBV of extended control register 0.
// On processors other than x86 both report nothing (all zeros).
#ifndef ZARNOCK_COMPAT_CPUID_H
#define ZARNOCK_COMPAT_CPUID_H

#include <cstdint>

/** Executes CPUID with the given leaf and sub-leaf. The caller checks the
 *  maximum leaf (leaf 0, eax) before asking for a higher one. */
inline void ReadCpuid(uint32_t leaf, uint32_t subleaf, uint32_t& eax, uint32_t& ebx, uint32_t& ecx,
                      uint32_t& edx)
{
#if defined(__x86_64__) || defined(__i386__)
    __asm__ __volatile__("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(leaf), "c"(subleaf));
#else
    (void)leaf;
    (void)subleaf;
    eax = ebx = ecx = edx = 0;
#endif
}

/** Reads XCR0, the mask of register states the operating system saves. Only
 *  valid when CPUID leaf 1 reports OSXSAVE (ecx bit 27); XGETBV faults
 *  otherwise. */
inline uint64_t ReadXcr0()
{
#if defined(__x86_64__) || defined(__i386__)
    uint32_t lo, hi;
    __asm__ __volatile__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (uint64_t{hi} << 32) | lo;
#else
    return 0;
#endif
}

#endif // ZARNOCK_COMPAT_CPUID_H
