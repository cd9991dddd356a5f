#include "KernelImpl.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <unistd.h>

namespace sim {

namespace {

constexpr SIZE_T kPage = PAGE_SIZE;
constexpr SIZE_T kAlignment = 16; // what the pool promises every block
constexpr UCHAR kSlackFill = 0xBD;
// What a driver finds in a block it has just allocated: not zeros, since the
// pool does not clear its blocks, so a byte read before it is written shows.
constexpr UCHAR kFreshFill = 0xC9;
// Freed blocks kept for reuse, at most this many bytes of them: a driver
// start maps and unmaps megabytes of blocks, and the mappings cost far more
// than the blocks' use.
constexpr SIZE_T kFreedBytesKept = 64 << 20;
// Address space reserved at a time for blocks: nothing is made present until
// a block is, and one release at the kernel's end unmaps them all.
constexpr SIZE_T kArenaLength = SIZE_T(1) << 30;

bool IsPaged(POOL_TYPE type) {
    return (type & 1) == PagedPool;
}

SIZE_T SlackOf(SIZE_T size) {
    const SIZE_T aligned = size ? (size + kAlignment - 1) & ~(kAlignment - 1) : kAlignment;
    return aligned - size;
}

#if defined(__SANITIZE_ADDRESS__)
#define VDA_POOL_POISONS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VDA_POOL_POISONS 1
#endif
#endif
#ifdef VDA_POOL_POISONS
constexpr bool kPoisonFreed = true;
#else
constexpr bool kPoisonFreed = false;
#endif

// Opens or closes a kept block's pages.
bool SetBlockAccess(char* pages, SIZE_T length, bool open) {
    if (kPoisonFreed) {
        if (open)
            ASAN_UNPOISON_MEMORY_REGION(pages, length);
        else
            ASAN_POISON_MEMORY_REGION(pages, length);
        return true;
    }
    return mprotect(pages, length, open ? PROT_READ | PROT_WRITE : PROT_NONE) == 0;
}

} // namespace

// The verifier's special pool, for every block: each block has pages of its
// own between two guard pages and ends right at the second guard (up to the
// pool's 16-byte alignment, a slack that is filled, checked at the free and
// poisoned for AddressSanitizer). An overrun of any block, the largest
// included, faults at once. Its pages are private until a process first maps
// a view of it (ShareBlock).
PVOID Kernel::Impl::Allocate(const char* call, POOL_TYPE type, SIZE_T size, ULONG tag,
                             bool mayFail) {
    SimThread* self = CurrentThread();
    if (tag == 0)
        verifier.Report(ViolationKind::UntaggedPool, std::string(call) + "(" +
                                                         std::to_string(size) +
                                                         " bytes) without a pool tag");
    if (IsPaged(type) && self->Irql() >= DISPATCH_LEVEL)
        verifier.Report(ViolationKind::PagedPoolAtDispatch, std::string(call) + "(PagedPool, " +
                                                                std::to_string(size) +
                                                                " bytes) at DISPATCH_LEVEL");
    if (mayFail && verifier.ShouldFailAllocation(tag))
        return nullptr;

    if (size > SIZE_T(-1) / 2)
        return nullptr;
    const SIZE_T slack = SlackOf(size);
    const SIZE_T pages = ROUND_TO_PAGES(size + slack);
    PoolBlock block{size, tag};
    if (!ReuseBlock(pages, &block)) {
        char* firstPage = ReserveBlockPages(pages);
        // Its pages are made present at once: a block is filled when it is
        // handed out, and one call costs less than a fault a page.
        if (mmap(firstPage, pages, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_POPULATE, -1, 0) == MAP_FAILED)
            Fatal(std::string(call) + ": mapping a pool block failed: " + std::strerror(errno));
        block.reservation = firstPage - kPage;
        block.reservationLength = pages + 2 * kPage;
    }
    char* firstPage = static_cast<char*>(block.reservation) + kPage;
    char* data = firstPage + pages - size - slack;
    // The pages before the block are part of no block: poisoned, like the slack.
    ASAN_POISON_MEMORY_REGION(firstPage, SIZE_T(data - firstPage));
    std::memset(data + size, kSlackFill, slack);
    ASAN_POISON_MEMORY_REGION(data + size, slack);
    pool.emplace(reinterpret_cast<ULONG_PTR>(data), block);
    return data;
}

void Kernel::Impl::Free(const char* call, PVOID p, const ULONG* tag) {
    auto it = pool.find(reinterpret_cast<ULONG_PTR>(p));
    if (it == pool.end()) {
        verifier.Report(ViolationKind::BadFree,
                        std::string(call) + ": " + Hex(p) + " is not a live pool block");
        return;
    }
    if (tag && *tag != it->second.tag)
        verifier.Report(ViolationKind::BadFree, std::string(call) + ": block " + Hex(p) +
                                                    " has tag " + FormatPoolTag(it->second.tag) +
                                                    ", freed with tag " + FormatPoolTag(*tag));
    verifier.ForgetLocks(p, it->second.size);
    const PoolBlock block = it->second;
    pool.erase(it);
    // A write past the end that stayed inside the alignment slack.
    auto* slack = static_cast<UCHAR*>(p) + block.size;
    const SIZE_T slackLength = SlackOf(block.size);
    ASAN_UNPOISON_MEMORY_REGION(slack, slackLength);
    for (SIZE_T i = 0; i < slackLength; ++i)
        if (slack[i] != kSlackFill) {
            verifier.Report(ViolationKind::PoolCorruption,
                            std::string(call) + ": block " + Hex(p) + " (" +
                                std::to_string(block.size) + " bytes, tag " +
                                FormatPoolTag(block.tag) + ") was written past its end");
            break;
        }
    KeepOrReleaseBlock(block);
}

// A kept block's pages are inaccessible until it is handed out again, so a
// use after the free is still caught, as on an unmapped block: poisoned under
// AddressSanitizer (a report naming the free), else protected (a fault).
void Kernel::Impl::KeepOrReleaseBlock(const PoolBlock& block) {
    const SIZE_T pages = block.reservationLength - 2 * kPage;
    if (block.fd >= 0 || freedBytes + pages > kFreedBytesKept) {
        ReleaseBlock(block);
        return;
    }
    char* firstPage = static_cast<char*>(block.reservation) + kPage;
    if (!SetBlockAccess(firstPage, pages, false)) {
        ReleaseBlock(block);
        return;
    }
    freedBlocks.emplace(pages, block);
    freedBytes += pages;
}

// A kept block of `pages` pages, zeroed as a new mapping is, into `block` (its
// size and tag kept). Kept blocks are private: no process has mapped them.
bool Kernel::Impl::ReuseBlock(SIZE_T pages, PoolBlock* block) {
    auto kept = freedBlocks.find(pages);
    if (kept == freedBlocks.end())
        return false;
    char* firstPage = static_cast<char*>(kept->second.reservation) + kPage;
    if (!SetBlockAccess(firstPage, pages, true))
        return false;
    std::memset(firstPage, 0, pages);
    block->reservation = kept->second.reservation;
    block->reservationLength = kept->second.reservationLength;
    freedBlocks.erase(kept);
    freedBytes -= pages;
    return true;
}

char* Kernel::Impl::ReserveBlockPages(SIZE_T pages) {
    const SIZE_T needed = pages + kPage; // and the guard after them
    if (arenas.empty() || arenas.back().length - arenas.back().used < needed) {
        const SIZE_T length = std::max(kArenaLength, needed + kPage);
        void* base =
            mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (base == MAP_FAILED)
            Fatal(std::string("reserving address space for the pool failed: ") +
                  std::strerror(errno));
        arenas.push_back({static_cast<char*>(base), length, kPage}); // the first guard
    }
    PoolArena& arena = arenas.back();
    char* firstPage = arena.base + arena.used;
    arena.used += needed;
    return firstPage;
}

// The block's pages go; its addresses stay reserved, as guards.
void Kernel::Impl::ReleaseBlock(const PoolBlock& block) {
    char* firstPage = static_cast<char*>(block.reservation) + kPage;
    const SIZE_T pages = block.reservationLength - 2 * kPage;
    if (mmap(firstPage, pages, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE,
             -1, 0) == MAP_FAILED)
        Fatal("pool block " + Hex(firstPage) +
              ": releasing its pages failed: " + std::strerror(errno));
    if (block.fd >= 0)
        close(block.fd);
}

void Kernel::Impl::ReleaseArenas() {
    for (const PoolArena& arena : arenas) {
        // The addresses will be reused by later mappings: leave no poison behind.
        ASAN_UNPOISON_MEMORY_REGION(arena.base, arena.used);
        munmap(arena.base, arena.length);
    }
    arenas.clear();
}

// The block's pages move to a memfd in place, their contents with them, so
// that a process can map a second view of them. Only blocks a process maps pay
// for it: a memfd's pages cost several times a private page's.
bool Kernel::Impl::ShareBlock(PoolBlock& block) {
    char* firstPage = static_cast<char*>(block.reservation) + kPage;
    const SIZE_T pages = block.reservationLength - 2 * kPage;
    const int fd = memfd_create("vda-pool", MFD_CLOEXEC);
    if (fd < 0)
        return false;
    // The copy reads the poisoned bytes around the block too.
    char* data = firstPage + pages - block.size - SlackOf(block.size);
    ASAN_UNPOISON_MEMORY_REGION(firstPage, pages);
    SIZE_T copied = 0;
    while (copied < pages) {
        const ssize_t n = pwrite(fd, firstPage + copied, pages - copied, off_t(copied));
        if (n <= 0)
            break;
        copied += SIZE_T(n);
    }
    ASAN_POISON_MEMORY_REGION(firstPage, SIZE_T(data - firstPage));
    ASAN_POISON_MEMORY_REGION(data + block.size, SlackOf(block.size));
    if (copied < pages) {
        close(fd);
        return false;
    }
    if (mmap(firstPage, pages, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED)
        Fatal("pool block " + Hex(data) +
              ": moving its pages to a memfd failed: " + std::strerror(errno));
    block.fd = fd;
    return true;
}

PoolBlock* Kernel::Impl::BlockContaining(const void* p, SIZE_T length, ULONG_PTR* start) {
    const auto address = reinterpret_cast<ULONG_PTR>(p);
    auto it = pool.upper_bound(address);
    if (it == pool.begin())
        return nullptr;
    --it;
    if (address + length > it->first + it->second.size)
        return nullptr;
    *start = it->first;
    return &it->second;
}

} // namespace sim

namespace {

PVOID Fresh(PVOID block, SIZE_T bytes) {
    if (block)
        std::memset(block, sim::kFreshFill, bytes);
    return block;
}

} // namespace

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    return Fresh(sim::KernelFor("ExAllocatePoolWithTag")
                     .Allocate("ExAllocatePoolWithTag", PoolType, NumberOfBytes, Tag),
                 NumberOfBytes);
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
    auto& k = sim::KernelFor("ExAllocatePool");
    k.verifier.Report(sim::ViolationKind::UntaggedPool, "ExAllocatePool(" +
                                                            std::to_string(NumberOfBytes) +
                                                            " bytes) without a pool tag");
    return Fresh(k.Allocate("ExAllocatePool", PoolType, NumberOfBytes, sim::kTagNone),
                 NumberOfBytes);
}

VOID ExFreePool(PVOID P) {
    sim::KernelFor("ExFreePool").Free("ExFreePool", P, nullptr);
}

VOID ExFreePoolWithTag(PVOID P, ULONG Tag) {
    sim::KernelFor("ExFreePoolWithTag").Free("ExFreePoolWithTag", P, &Tag);
}

SIZE_T RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length) {
    auto a = static_cast<const UCHAR*>(Source1);
    auto b = static_cast<const UCHAR*>(Source2);
    SIZE_T n = 0;
    while (n < Length && a[n] == b[n])
        ++n;
    return n;
}

VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    SIZE_T length = 0;
    if (SourceString)
        while (SourceString[length])
            ++length;
    DestinationString->Buffer = const_cast<PWCH>(SourceString);
    DestinationString->Length = USHORT(length * sizeof(WCHAR));
    DestinationString->MaximumLength = SourceString ? USHORT((length + 1) * sizeof(WCHAR)) : 0;
}

VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
    if (UnicodeString->Buffer)
        ExFreePool(UnicodeString->Buffer);
    UnicodeString->Buffer = nullptr;
    UnicodeString->Length = UnicodeString->MaximumLength = 0;
}
