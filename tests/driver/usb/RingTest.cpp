/*
 * Drives the driver's byte ring through writes, reads, overwrites, resets and reallocations, and
 * checks result codes, fill level and byte order. A table of short scripts runs on a ring of 8
 * bytes beside a std::deque that acts as the model, so a mistake at the end of storage shows as a
 * byte mismatch. The later tests cover large contents, null buffers, missing storage, refused
 * sizes and failed allocations. Allocation failures are injected through the verifier of the test
 * base, and the leak check at teardown covers the storage that tests leave to the destructor.
 */
#include <gtest/gtest.h>

#include "usb/Ring.h"

#include "core/Pool.h"

#include <algorithm>
#include <deque>
#include <vector>

#include "support/KernelTest.h"

namespace {

using RingTest = KernelTest;

// One step on a ring of 8 bytes. Every write stores fresh bytes, so a read
// shows both order and wrapping; the expected content is kept in a model FIFO.
enum Op { WRITE, READ, OVERWRITE };
// The count n sizes the test's buffer as well as the request. A step whose result is not success
// must leave the ring's content alone, because the model is not changed for it either.
struct Step {
    Op op;
    ULONG n;
    RingResult result;
};
// The steps share one ring, so each expected result depends on the fill and positions left by the
// steps before it.
struct Scenario {
    const char* name;
    std::vector<Step> steps;
};

// The results follow from the fill. In "a write and a read across the end", writing 6 and reading
// 4 leaves 2 bytes; writing 5 more makes 7, so the next write of 2 finds 1 byte free and is
// refused whole, and the read of 7 drains the ring. Positions count modulo 8: that write of 5
// starts at 6 and ends at 2.
const Scenario scenarios[] = {
    {"fill completely, refuse one more, drain, start again",
     {{WRITE, 8, RING_SUCCESS},
      {WRITE, 1, RING_NO_ROOM},
      {READ, 8, RING_SUCCESS},
      {READ, 1, RING_NO_ROOM},
      {WRITE, 3, RING_SUCCESS},
      {READ, 3, RING_SUCCESS}}},
    {"a write ending exactly at the end of storage, and one starting there",
     {{WRITE, 6, RING_SUCCESS},
      {READ, 5, RING_SUCCESS},
      {WRITE, 2, RING_SUCCESS},
      {WRITE, 2, RING_SUCCESS},
      {READ, 5, RING_SUCCESS}}},
    {"a write and a read across the end",
     {{WRITE, 6, RING_SUCCESS},
      {READ, 4, RING_SUCCESS},
      {WRITE, 5, RING_SUCCESS},
      {WRITE, 2, RING_NO_ROOM},
      {READ, 7, RING_SUCCESS}}},
    {"a write up to the read position",
     {{WRITE, 8, RING_SUCCESS},
      {READ, 4, RING_SUCCESS},
      {WRITE, 2, RING_SUCCESS},
      {WRITE, 2, RING_SUCCESS},
      {WRITE, 1, RING_NO_ROOM},
      {READ, 8, RING_SUCCESS}}},
    {"a read that ends exactly at the end of storage, and one starting there",
     {{WRITE, 8, RING_SUCCESS},
      {READ, 7, RING_SUCCESS},
      {WRITE, 6, RING_SUCCESS},
      {READ, 1, RING_SUCCESS},
      {READ, 6, RING_SUCCESS}}},
    {"drained, and filled again",
     {{WRITE, 5, RING_SUCCESS},
      {READ, 5, RING_SUCCESS},
      {WRITE, 8, RING_SUCCESS},
      {WRITE, 1, RING_NO_ROOM},
      {READ, 8, RING_SUCCESS}}},
    {"reading more than is stored",
     {{WRITE, 3, RING_SUCCESS}, {READ, 4, RING_NO_ROOM}, {READ, 3, RING_SUCCESS}}},
    {"zero lengths", {{WRITE, 0, RING_BAD_ARGUMENT}, {READ, 0, RING_BAD_ARGUMENT}}},
    {"overwrite of wrapping content, and of a wrong length",
     {{WRITE, 6, RING_SUCCESS},
      {READ, 4, RING_SUCCESS},
      {WRITE, 5, RING_SUCCESS},
      {OVERWRITE, 6, RING_BAD_ARGUMENT},
      {OVERWRITE, 8, RING_BAD_ARGUMENT},
      {OVERWRITE, 7, RING_SUCCESS},
      {WRITE, 1, RING_SUCCESS},
      {READ, 8, RING_SUCCESS}}},
    {"overwrite of an empty ring",
     {{OVERWRITE, 0, RING_SUCCESS}, {OVERWRITE, 1, RING_BAD_ARGUMENT}, {WRITE, 1, RING_SUCCESS}}},
};

TEST_F(RingTest, KeepsItsContentInOrder) {
    for (const Scenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        Ring ring;
        // The ring holds twice the size asked for, so 4 gives the 8 bytes that the scenarios count
        // on.
        ASSERT_EQ(ring.Allocate(4), RING_SUCCESS);
        std::deque<UCHAR> model;
        // The counter runs on through a scenario, and refused writes use up values too. No
        // scenario reaches 128, so its byte values stay distinct.
        UCHAR next = 1;
        for (size_t i = 0; i < scenario.steps.size(); i++) {
            const Step& step = scenario.steps[i];
            SCOPED_TRACE(testing::Message() << "step " << i);
            // The filler shows whether a refused read touched the buffer. With n = 0 the vector is
            // empty and data() may be null, and an overwrite of zero bytes on an empty ring must
            // still succeed.
            std::vector<UCHAR> bytes(step.n, 0xEE);
            switch (step.op) {
            case WRITE:
                for (UCHAR& b : bytes)
                    b = next++;
                // A wrong result ends the test at once, since ring and model would differ from
                // here on and later steps would report only follow-on errors.
                ASSERT_EQ(ring.Write(bytes.data(), step.n), step.result);
                if (step.result == RING_SUCCESS)
                    model.insert(model.end(), bytes.begin(), bytes.end());
                break;
            case READ:
                ASSERT_EQ(ring.Read(bytes.data(), step.n), step.result);
                if (step.result == RING_SUCCESS) {
                    EXPECT_EQ(bytes, std::vector<UCHAR>(model.begin(), model.begin() + step.n));
                    model.erase(model.begin(), model.begin() + step.n);
                } else {
                    EXPECT_EQ(bytes, std::vector<UCHAR>(step.n, 0xEE)); // nothing read
                }
                break;
            case OVERWRITE:
                // The high bit sets these bytes apart from written ones, so old content that was
                // left in place cannot pass as overwritten.
                for (UCHAR& b : bytes)
                    b = UCHAR(0x80 | next++);
                ASSERT_EQ(ring.OverwritePending(bytes.data(), step.n), step.result);
                // An overwrite replaces the whole pending content, so its length must equal the
                // fill: with 7 bytes stored, 6 and 8 are refused and 7 is taken.
                if (step.result == RING_SUCCESS)
                    model.assign(bytes.begin(), bytes.end());
                break;
            }
            // The fill is compared after refused steps as well, which catches a partial write or
            // read.
            ASSERT_EQ(ring.GetFill(), model.size());
        }
    }
}

// Reads far into a large ring move a short content back to the start of the
// storage: it keeps its order, and the free space its size.
TEST_F(RingTest, ContentMovedBackKeepsItsOrderAndItsRoom) {
    Ring ring;
    constexpr ULONG kSize = 100000;
    ASSERT_EQ(ring.Allocate(kSize / 2), RING_SUCCESS);
    // The test stores 70000 + 99000 = 169000 bytes in all, more than the ring's 100000 but within
    // this source.
    std::vector<UCHAR> written(2 * kSize);
    // Without the i / 251 term the pattern would repeat every 256 bytes, and content displaced by
    // a multiple of 256 would look right.
    for (size_t i = 0; i < written.size(); i++)
        written[i] = UCHAR(i * 7 + i / 251);
    std::vector<UCHAR> read(kSize);
    ASSERT_EQ(ring.Write(written.data(), 70000), RING_SUCCESS);
    // The 1000 bytes left over are numbers 69000 to 69999 of the source.
    ASSERT_EQ(ring.Read(read.data(), 69000), RING_SUCCESS);
    // 1000 bytes left: the rest of the storage is free, to the byte.
    ASSERT_EQ(ring.Write(written.data() + 70000, kSize - 1000), RING_SUCCESS);
    EXPECT_EQ(ring.Write(written.data(), 1), RING_NO_ROOM);
    ASSERT_EQ(ring.Read(read.data(), kSize), RING_SUCCESS);
    // The last read returns the 1000 old bytes followed by the 99000 new ones. They are neighbours
    // in the source, so one comparison starting at 69000 covers both and the seam between them.
    EXPECT_TRUE(std::equal(read.begin(), read.end(), written.begin() + 69000));
    EXPECT_EQ(ring.GetFill(), 0u);
}

TEST_F(RingTest, HoldsTwiceTheRequestedSize) {
    // The room is exactly double, with no rounding: 1 gives 2 bytes, 3 gives 6, and 409600 gives
    // 819200.
    for (ULONG n : {1u, 3u, 409600u}) {
        Ring ring;
        ASSERT_EQ(ring.Allocate(n), RING_SUCCESS);
        std::vector<UCHAR> bytes(2 * n + 1, 0x11);
        // The write that is one byte too long comes first, on an empty ring. Had it stored a part,
        // the full write after it would find no room.
        EXPECT_EQ(ring.Write(bytes.data(), 2 * n + 1), RING_NO_ROOM) << n;
        EXPECT_EQ(ring.Write(bytes.data(), 2 * n), RING_SUCCESS) << n;
        EXPECT_EQ(ring.Write(bytes.data(), 1), RING_NO_ROOM) << n;
        EXPECT_EQ(ring.GetFill(), 2 * n);
    }
}

TEST_F(RingTest, RefusesNullBuffers) {
    Ring ring;
    ASSERT_EQ(ring.Allocate(4), RING_SUCCESS);
    const UCHAR bytes[3] = {1, 2, 3};
    EXPECT_EQ(ring.Write(nullptr, 3), RING_BAD_ARGUMENT);
    ASSERT_EQ(ring.Write(bytes, 3), RING_SUCCESS);
    // Three bytes are pending and three are asked for, so the null pointer is the only reason for
    // the refusal here and in the overwrite below.
    EXPECT_EQ(ring.Read(nullptr, 3), RING_BAD_ARGUMENT);
    EXPECT_EQ(ring.OverwritePending(nullptr, 3), RING_BAD_ARGUMENT);
    UCHAR out[3] = {};
    // The content has survived the refused calls.
    ASSERT_EQ(ring.Read(out, 3), RING_SUCCESS);
    EXPECT_EQ(std::vector<UCHAR>(out, out + 3), std::vector<UCHAR>(bytes, bytes + 3));
}

// Without storage (never allocated, freed, or a failed allocation) reads and
// writes are refused and the ring is empty.
TEST_F(RingTest, WithoutStorageRefusesReadsAndWrites) {
    UCHAR bytes[2] = {1, 2};
    Ring never;
    Ring freed;
    ASSERT_EQ(freed.Allocate(4), RING_SUCCESS);
    ASSERT_EQ(freed.Write(bytes, 2), RING_SUCCESS);
    freed.Free();
    for (Ring* ring : {&never, &freed}) {
        EXPECT_EQ(ring->Write(bytes, 1), RING_BAD_ARGUMENT);
        EXPECT_EQ(ring->Read(bytes, 1), RING_BAD_ARGUMENT);
        // The freed ring held 2 bytes before Free, and they no longer count.
        EXPECT_EQ(ring->GetFill(), 0u);
        // Reset reports success without storage but does not create any, so the write after it is
        // still refused.
        EXPECT_EQ(ring->Reset(), RING_SUCCESS);
        EXPECT_EQ(ring->Write(bytes, 1), RING_BAD_ARGUMENT);
    }
}

TEST_F(RingTest, ResetEmptiesTheRing) {
    Ring ring;
    ASSERT_EQ(ring.Allocate(4), RING_SUCCESS);
    const UCHAR first[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(ring.Write(first, 6), RING_SUCCESS);
    EXPECT_EQ(ring.Reset(), RING_SUCCESS);
    EXPECT_EQ(ring.GetFill(), 0u);
    UCHAR out[8];
    EXPECT_EQ(ring.Read(out, 1), RING_NO_ROOM);
    const UCHAR second[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    // Filling all 8 bytes shows that Reset gave back the whole room, including the 6 bytes in use
    // before it.
    ASSERT_EQ(ring.Write(second, 8), RING_SUCCESS);
    ASSERT_EQ(ring.Read(out, 8), RING_SUCCESS);
    EXPECT_EQ(std::vector<UCHAR>(out, out + 8), std::vector<UCHAR>(second, second + 8));
}

TEST_F(RingTest, RefusesSizesItCannotHold) {
    Ring ring;
    ASSERT_EQ(ring.Allocate(4), RING_SUCCESS);
    const UCHAR bytes[2] = {1, 2};
    ASSERT_EQ(ring.Write(bytes, 2), RING_SUCCESS);
    // Doubling 0x80000000 gives 2 to the power of 32, which wraps to 0 in a 32-bit ULONG, so this
    // size has to be refused before the doubled value is used.
    for (ULONG n : {0u, 0x80000000u}) {
        EXPECT_EQ(ring.Allocate(n), RING_BAD_ARGUMENT) << n;
        EXPECT_EQ(ring.GetFill(), 2u) << n; // the ring is left as it was
    }
}

// Storage is the driver's own pool block: failing that tag fails the
// allocation, which leaves the ring without storage (the old storage freed,
// as the leak check at teardown confirms).
TEST_F(RingTest, FailedAllocationLeavesNoStorage) {
    Ring ring;
    ASSERT_EQ(ring.Allocate(4), RING_SUCCESS);
    const UCHAR bytes[2] = {1, 2};
    ASSERT_EQ(ring.Write(bytes, 2), RING_SUCCESS);
    Verifier().FailAllocationsWithTag(POOL_TAG_DRIVER);
    EXPECT_EQ(ring.Allocate(8), RING_NO_MEMORY);
    EXPECT_EQ(ring.GetFill(), 0u);
    EXPECT_EQ(ring.Write(bytes, 2), RING_BAD_ARGUMENT);
    Verifier().ClearAllocationFailures();
    // The failed attempt does not spoil the ring: once allocations work again it can be given
    // storage as usual.
    EXPECT_EQ(ring.Allocate(8), RING_SUCCESS);
    EXPECT_EQ(ring.Write(bytes, 2), RING_SUCCESS);
}

// Reallocating empties the ring and frees the old storage; the destructor
// frees the last one.
TEST_F(RingTest, AllocateReplacesTheStorage) {
    Ring ring;
    const UCHAR bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(ring.Allocate(2), RING_SUCCESS);
    ASSERT_EQ(ring.Write(bytes, 3), RING_SUCCESS);
    ASSERT_EQ(ring.Allocate(4), RING_SUCCESS);
    EXPECT_EQ(ring.GetFill(), 0u);
    // Eight bytes fit only in the new storage, as the first one had room for 4.
    EXPECT_EQ(ring.Write(bytes, 8), RING_SUCCESS);
}

} // namespace
