/*
 * Describes buffers by MDLs and maps them into user processes. A user view is a second, shared
 * mmap of the memfd behind the buffer's pool block, so the driver and the process see the same
 * bytes at different addresses, while a kernel mapping is just the buffer's own address. Each view
 * is recorded in its process's `mappings` until MmUnmapLockedPages, called in that process, or
 * IoFreeMdl removes it.
 */
#include "KernelImpl.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

namespace sim {

// The poison marks belong to the address range, not the mapping, so they are cleared first;
// otherwise a later mapping at the same address would inherit them.
void Kernel::Impl::UnmapUserView(const MappingRecord& record) {
    ASAN_UNPOISON_MEMORY_REGION(record.base, record.length);
    munmap(record.base, record.length);
}

namespace {

// Prints the reason, then either bug-checks, which does not return, or gives the caller null.
PVOID MappingFailed(const std::string& message, ULONG bugCheckOnFailure, PMDL mdl) {
    std::fprintf(stderr, "kernel: MmMapLockedPagesSpecifyCache: %s\n", message.c_str());
    if (bugCheckOnFailure)
        KeBugCheckEx(0x1A /* MEMORY_MANAGEMENT */, reinterpret_cast<ULONG_PTR>(mdl), 0, 0, 0);
    return nullptr;
}

} // namespace

} // namespace sim

using namespace sim;

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN, PIRP Irp) {
    auto& k = KernelFor("IoAllocateMdl");
    auto* mdl = static_cast<PMDL>(k.Allocate("IoAllocateMdl", NonPagedPool, sizeof(MDL), kTagMdl));
    if (!mdl)
        return nullptr;
    std::memset(mdl, 0, sizeof(MDL));
    mdl->Size = sizeof(MDL);
    // The address is split into page and offset: with 4 KB pages, 0x12345 gives StartVa 0x12000
    // and ByteOffset 0x345.
    mdl->StartVa = PAGE_ALIGN(VirtualAddress);
    mdl->ByteOffset = BYTE_OFFSET(VirtualAddress);
    mdl->ByteCount = Length;
    if (Irp) {
        // A secondary MDL is hung at the end of the IRP's chain; otherwise `link` still points at
        // MdlAddress and the new MDL becomes its head.
        PMDL* link = &Irp->MdlAddress;
        if (SecondaryBuffer)
            while (*link)
                link = &(*link)->Next;
        *link = mdl;
    }
    return mdl;
}

VOID IoFreeMdl(PMDL Mdl) {
    auto& k = KernelFor("IoFreeMdl");
    // Every process is searched, as views are recorded per process and the MDL may be freed while
    // another one is current. A view left over is reported and unmapped, so no record keeps a
    // pointer to the freed MDL.
    for (PVOID body : k.objects) {
        if (HeaderOf(body)->type != k.processType)
            continue;
        auto* process = static_cast<PEPROCESS>(body);
        std::erase_if(process->mappings, [&](const MappingRecord& record) {
            if (record.mapping.mdl != Mdl)
                return false;
            k.verifier.Report(ViolationKind::BadMapping,
                              "IoFreeMdl: MDL " + Hex(Mdl) + " is still mapped into process " +
                                  process->name + " at " + Hex(record.mapping.userAddress));
            Kernel::Impl::UnmapUserView(record);
            return true;
        });
    }
    k.Free("IoFreeMdl", Mdl, nullptr);
}

VOID MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList) {
    KernelFor("MmBuildMdlForNonPagedPool");
    MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
    MemoryDescriptorList->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

VOID MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION) {
    auto& k = KernelFor("MmProbeAndLockPages");
    MemoryDescriptorList->MdlFlags |= MDL_PAGES_LOCKED;
    if (AccessMode == UserMode)
        MemoryDescriptorList->Process = k.CurrentProcess();
}

VOID MmUnlockPages(PMDL MemoryDescriptorList) {
    KernelFor("MmUnlockPages");
    MemoryDescriptorList->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA);
}

PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                   MEMORY_CACHING_TYPE, PVOID, ULONG BugCheckOnFailure, ULONG) {
    auto& k = KernelFor("MmMapLockedPagesSpecifyCache");
    PMDL mdl = MemoryDescriptorList;
    PVOID va = MmGetMdlVirtualAddress(mdl);
    if (AccessMode == KernelMode) {
        // Kernel and system addresses are the same in the machine.
        mdl->MappedSystemVa = va;
        if (!(mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL))
            mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
        return va;
    }
    SimThread* self = CurrentThread();
    // Only reported: the mapping still goes ahead.
    if (self->IsInterrupt() || self->Irql() >= DISPATCH_LEVEL)
        k.verifier.Report(ViolationKind::MappingAtDispatch,
                          "MmMapLockedPagesSpecifyCache(UserMode) of MDL " + Hex(mdl) + " at " +
                              IrqlName(self->Irql()));
    PEPROCESS process = k.CurrentProcess();
    if (process == k.system) {
        k.verifier.Report(ViolationKind::BadMapping,
                          "MmMapLockedPagesSpecifyCache(UserMode) of MDL " + Hex(mdl) +
                              " from a thread that is not in a user process");
        return MappingFailed("no user process to map into", BugCheckOnFailure, mdl);
    }
    ULONG_PTR blockStart;
    // The whole range of the MDL has to lie in one pool block, whose size and start decide below
    // what part of the view may be touched.
    PoolBlock* block = k.BlockContaining(va, mdl->ByteCount, &blockStart);
    if (!block || block->size < PAGE_SIZE)
        return MappingFailed("MDL " + Hex(mdl) + " (" + Hex(va) + ", " +
                                 std::to_string(mdl->ByteCount) +
                                 " bytes) is not inside a pool block of at least PAGE_SIZE; only "
                                 "those can be mapped into a process",
                             BugCheckOnFailure, mdl);
    // The block gets its memfd at its first user mapping; later views of it reuse the same one.
    if (block->fd < 0 && !k.ShareBlock(*block))
        return MappingFailed("no memfd for the pages of MDL " + Hex(mdl) + ": " +
                                 std::strerror(errno),
                             BugCheckOnFailure, mdl);
    // The block's memfd starts at the block's first page.
    const SIZE_T offset = reinterpret_cast<ULONG_PTR>(mdl->StartVa) -
                          reinterpret_cast<ULONG_PTR>(PAGE_ALIGN(blockStart));
    // Whole pages are mapped: offset 0x345 with 0x1000 bytes makes 0x1345, rounded up to two
    // pages.
    const SIZE_T length = ROUND_TO_PAGES(mdl->ByteOffset + mdl->ByteCount);
    void* base =
        mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, block->fd, off_t(offset));
    if (base == MAP_FAILED)
        return MappingFailed("mmap of the user view failed", BugCheckOnFailure, mdl);
    // The user view has the same bounds as the block.
    const auto viewStart = reinterpret_cast<ULONG_PTR>(mdl->StartVa);
    // Bytes of the mapped pages outside the block are poisoned, so AddressSanitizer catches a
    // stray access through the view. A block at 0x10010 of size 0x1800, mapped from its start, has
    // `before` 0x10 and `valid` 0x1810, which leaves the last 0x7F0 bytes of the 0x2000 poisoned.
    const SIZE_T before = blockStart > viewStart ? blockStart - viewStart : 0;
    const SIZE_T valid = blockStart + block->size - viewStart;
    ASAN_POISON_MEMORY_REGION(base, before);
    if (valid < length)
        ASAN_POISON_MEMORY_REGION(static_cast<char*>(base) + valid, length - valid);
    PVOID userAddress = static_cast<char*>(base) + mdl->ByteOffset;
    // The record keeps `base` and `length` beside the user address, because munmap needs the
    // page-aligned start, not the address inside the page.
    process->mappings.push_back({{userAddress, mdl->ByteCount, mdl}, base, length});
    return userAddress;
}

VOID MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList) {
    auto& k = KernelFor("MmUnmapLockedPages");
    PMDL mdl = MemoryDescriptorList;
    // The address of a kernel mapping is the buffer itself, so there is nothing to unmap, only a
    // flag to clear.
    if (BaseAddress == mdl->MappedSystemVa) {
        mdl->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
        return;
    }
    // Only the current process is searched, so a view must be unmapped in the process it was made
    // for, with the MDL it was made from. Otherwise the call is reported and the view stays.
    PEPROCESS process = k.CurrentProcess();
    auto& mappings = process->mappings;
    auto it = std::find_if(mappings.begin(), mappings.end(), [&](const MappingRecord& record) {
        return record.mapping.userAddress == BaseAddress && record.mapping.mdl == mdl;
    });
    if (it == mappings.end()) {
        k.verifier.Report(ViolationKind::BadMapping, "MmUnmapLockedPages: " + Hex(BaseAddress) +
                                                         " is not a mapping of MDL " + Hex(mdl) +
                                                         " in process " + process->name);
        return;
    }
    Kernel::Impl::UnmapUserView(*it);
    mappings.erase(it);
}
