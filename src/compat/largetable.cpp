#include <compat/largetable.h>

#include <compat/lockedpage.h>

#include <cstdint>

#include <sys/mman.h>

namespace {

void* MapAnonymous(size_t len)
{
    void* addr = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return addr == MAP_FAILED ? nullptr : addr;
}

} // namespace

void* MapLargeTable(size_t len)
{
    if (len < LARGE_TABLE_ALIGNMENT) return MapAnonymous(len);
    // Map one alignment unit more than the table's whole pages, then give
    // back the unaligned head and whatever lies beyond the table, so that
    // the table starts on a huge-page boundary. What is given back was never
    // touched, so this costs no page faults.
    const size_t page{SystemPageSize()};
    const size_t table_len{(len + page - 1) / page * page};
    const size_t padded{table_len + LARGE_TABLE_ALIGNMENT};
    auto* const base = static_cast<unsigned char*>(MapAnonymous(padded));
    if (base == nullptr) return nullptr;
    const auto base_address{reinterpret_cast<uintptr_t>(base)};
    const uintptr_t table_address{(base_address + LARGE_TABLE_ALIGNMENT - 1) & ~(LARGE_TABLE_ALIGNMENT - 1)};
    unsigned char* const table{base + (table_address - base_address)};
    unsigned char* const end{base + padded};
    if (table != base) munmap(base, static_cast<size_t>(table - base));
    if (table + table_len != end) munmap(table + table_len, static_cast<size_t>(end - (table + table_len)));
#if defined(MADV_HUGEPAGE)
    // Advice only: without huge pages the table works the same on small ones.
    madvise(table, table_len, MADV_HUGEPAGE);
#endif
    return table;
}

void UnmapLargeTable(void* addr, size_t len)
{
    munmap(addr, len);
}
