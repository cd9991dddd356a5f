/*
 * Checks how memory described by an MDL is mapped into a simulated process and how that mapping
 * ends. The tests build an MDL over the fixture's pool block or another buffer and map it inside a
 * ProcessScope, because a user mapping belongs to the process that is current at the call. The
 * outcome is checked against the kernel's list of mappings, and in some tests against the host's
 * memory through msync. A mapping ends by being unmapped, by its process closing, or by its MDL
 * being freed, which is reported.
 */
#include "support/KernelTest.h"

#include <wdm.h>

#include <cerrno>
#include <cstring>
#include <sys/mman.h>

using namespace sim;

namespace {

constexpr ULONG kTag = 0x7264744D; // 'Mtdr'

// Asks the host: msync fails with ENOMEM when the page is not mapped, and any other error still
// counts as mapped. The address is rounded down because msync takes only page-aligned ones.
bool IsMapped(const void* address) {
    return msync(PAGE_ALIGN(address), PAGE_SIZE, MS_ASYNC) == 0 || errno != ENOMEM;
}

class MdlTest : public KernelTest {
protected:
    void SetUp() override {
        block_ = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, kBlockSize, kTag));
        ASSERT_NE(block_, nullptr);
        app_ = Kernel().CreateProcess("app");
    }
    // Closing the process first removes any mapping that a test left, so none refers to the block
    // when it is freed.
    void TearDown() override {
        Kernel().CloseProcess(app_);
        ExFreePoolWithTag(block_, kTag);
        KernelTest::TearDown();
    }

    static constexpr SIZE_T kBlockSize = 3 * PAGE_SIZE;
    UCHAR* block_ = nullptr;
    PEPROCESS app_ = nullptr;
};

TEST_F(MdlTest, AUserMappingAliasesTheKernelViewAtAnotherAddress) {
    const struct {
        SIZE_T offset;
        // The middle region covers bytes 100 to 5099, so it starts inside one 4096-byte page and
        // ends in the next.
        ULONG length;
    } regions[] = {{0, kBlockSize}, {100, 5000}, {PAGE_SIZE, 16}};
    std::memset(block_, 0x5A, kBlockSize); // before the block's first view
    for (auto [offset, length] : regions) {
        SCOPED_TRACE(offset);
        UCHAR* kernel = block_ + offset;
        PMDL mdl = IoAllocateMdl(kernel, length, FALSE, FALSE, nullptr);
        ASSERT_NE(mdl, nullptr);
        MmBuildMdlForNonPagedPool(mdl);
        EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), kernel);
        ProcessScope scope(app_);
        auto* user = static_cast<UCHAR*>(MmMapLockedPagesSpecifyCache(
            mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority | MdlMappingNoExecute));
        ASSERT_NE(user, nullptr);
        EXPECT_NE(user, kernel);
        // Mapping works on whole pages, so the position within the page is kept: offset 100 stays
        // 100.
        EXPECT_EQ(BYTE_OFFSET(user), BYTE_OFFSET(kernel));
        EXPECT_EQ(std::memcmp(user, kernel, length), 0) << "the view shows what the block holds";

        std::memcpy(kernel, "kernel", 6);
        EXPECT_EQ(std::memcmp(user, "kernel", 6), 0);
        // Written at the far end so that the region's last page is checked too: for the middle
        // region, bytes 5096 to 5099 of the block.
        std::memcpy(user + length - 4, "user", 4);
        EXPECT_EQ(std::memcmp(kernel + length - 4, "user", 4), 0);

        auto mappings = Kernel().Mappings(app_);
        ASSERT_EQ(mappings.size(), 1u);
        EXPECT_EQ(mappings[0].userAddress, user);
        EXPECT_EQ(mappings[0].length, length);
        EXPECT_EQ(mappings[0].mdl, mdl);

        MmUnmapLockedPages(user, mdl);
        EXPECT_TRUE(Kernel().Mappings(app_).empty());
        EXPECT_FALSE(IsMapped(user));
        // Unmapping removes only the process's view; the block itself stays.
        EXPECT_TRUE(IsMapped(kernel));
        IoFreeMdl(mdl);
    }
}

TEST_F(MdlTest, ClosingTheProcessRemovesItsMappings) {
    PMDL mdl = IoAllocateMdl(block_, PAGE_SIZE, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    PEPROCESS process = Kernel().CreateProcess("short-lived");
    // The extra reference keeps the process object usable for the Mappings call after
    // CloseProcess.
    ObReferenceObject(process);
    PVOID user;
    {
        ProcessScope scope(process);
        user = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE,
                                            NormalPagePriority);
    }
    ASSERT_NE(user, nullptr);
    Kernel().CloseProcess(process);
    EXPECT_TRUE(Kernel().Mappings(process).empty());
    EXPECT_FALSE(IsMapped(user));
    ObDereferenceObject(process);
    IoFreeMdl(mdl);
}

// A user mapping exposes whole pages, so a 64-byte pool allocation and a stack buffer are both
// refused, while the kernel view of the same MDL needs no new mapping.
TEST_F(MdlTest, OnlyPageSizedPoolBlocksCanBeMappedIntoAProcess) {
    PVOID small = ExAllocatePoolWithTag(NonPagedPoolNx, 64, kTag);
    UCHAR onStack[64];
    for (PVOID address : {small, static_cast<PVOID>(onStack)}) {
        PMDL mdl = IoAllocateMdl(address, 64, FALSE, FALSE, nullptr);
        MmBuildMdlForNonPagedPool(mdl);
        ProcessScope scope(app_);
        EXPECT_EQ(MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE,
                                               NormalPagePriority),
                  nullptr);
        EXPECT_EQ(MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE,
                                               NormalPagePriority),
                  address)
            << "the kernel view is the address itself";
        IoFreeMdl(mdl);
    }
    ExFreePoolWithTag(small, kTag);
}

TEST_F(MdlTest, UnmappingWhatIsNotMappedIsReported) {
    PMDL mdl = IoAllocateMdl(block_, PAGE_SIZE, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    PVOID user;
    {
        ProcessScope scope(app_);
        user = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE,
                                            NormalPagePriority);
    }
    ExpectViolation(ViolationKind::BadMapping);
    MmUnmapLockedPages(user, mdl); // from the system process, not from app
    ExpectViolation(ViolationKind::BadMapping);
    IoFreeMdl(mdl); // still mapped in app: reported and unmapped
    EXPECT_TRUE(Kernel().Mappings(app_).empty());
    // Index 0 is the report from MmUnmapLockedPages, index 1 the one from IoFreeMdl.
    EXPECT_NE(Violations()[1].message.find("still mapped into process app"), std::string::npos);
}

} // namespace
