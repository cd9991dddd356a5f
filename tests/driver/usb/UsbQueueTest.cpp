#include <gtest/gtest.h>

#include "usb/UsbQueue.h"

#include <vector>

#include "support/KernelTest.h"

namespace {

constexpr ULONG NODE_TAG = 24; // queue nodes carry their size as tag

struct UsbQueueTest : KernelTest {
    // Dequeues until empty.
    static std::vector<ULONG> Drain(UsbQueue& queue) {
        std::vector<ULONG> values;
        ULONG value;
        while (queue.Dequeue(&value))
            values.push_back(value);
        return values;
    }
    static bool Enqueue(UsbQueue& queue, ULONG value) { return queue.Enqueue(&value); }
};

TEST_F(UsbQueueTest, DeliversEventsOldestFirst) {
    UsbQueue queue;
    EXPECT_TRUE(queue.IsEmpty());
    for (ULONG value : {0x00903C7Fu, 0x0B80483Cu, 0x0F000000u})
        ASSERT_TRUE(Enqueue(queue, value));
    EXPECT_FALSE(queue.IsEmpty());
    EXPECT_EQ(Drain(queue), (std::vector<ULONG>{0x00903C7F, 0x0B80483C, 0x0F000000}));
    EXPECT_TRUE(queue.IsEmpty());
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(UsbQueueTest, RefusesNullPointers) {
    UsbQueue queue;
    EXPECT_FALSE(queue.Enqueue(nullptr));
    EXPECT_TRUE(queue.IsEmpty());
    ASSERT_TRUE(Enqueue(queue, 7));
    EXPECT_FALSE(queue.Dequeue(nullptr));
    EXPECT_EQ(Drain(queue), std::vector<ULONG>{7});
}

TEST_F(UsbQueueTest, DequeueOfAnEmptyQueueLeavesTheOutputAlone) {
    UsbQueue queue;
    ULONG value = 0xDEADBEEF;
    EXPECT_FALSE(queue.Dequeue(&value));
    EXPECT_EQ(value, 0xDEADBEEFu);
}

// The first event allocates a node; once dequeued it is the spare that the
// next event takes, so no further allocation is needed.
TEST_F(UsbQueueTest, ReusesTheNodeOfADequeuedEvent) {
    UsbQueue queue;
    ASSERT_TRUE(Enqueue(queue, 1));
    Verifier().FailAllocationsWithTag(NODE_TAG);
    EXPECT_EQ(Drain(queue), std::vector<ULONG>{1});
    ASSERT_TRUE(Enqueue(queue, 2));
    EXPECT_FALSE(Enqueue(queue, 3)); // needs a second node
    EXPECT_EQ(Drain(queue), std::vector<ULONG>{2});
}

TEST_F(UsbQueueTest, PreallocatedNodesServeWithoutAllocating) {
    UsbQueue queue;
    ASSERT_TRUE(queue.Preallocate(3));
    Verifier().FailAllocationsWithTag(NODE_TAG);
    for (ULONG value : {1u, 2u, 3u})
        ASSERT_TRUE(Enqueue(queue, value));
    EXPECT_FALSE(Enqueue(queue, 4));
    EXPECT_EQ(Drain(queue), (std::vector<ULONG>{1, 2, 3}));
}

// Preallocate replaces the nodes it had rather than adding to them; the leak
// check at teardown sees every node freed.
TEST_F(UsbQueueTest, PreallocateReplacesEveryNode) {
    UsbQueue queue;
    ASSERT_TRUE(queue.Preallocate(4));
    ASSERT_TRUE(Enqueue(queue, 9));
    ASSERT_TRUE(queue.Preallocate(2));
    EXPECT_TRUE(queue.IsEmpty());
    Verifier().FailAllocationsWithTag(NODE_TAG);
    EXPECT_TRUE(Enqueue(queue, 1));
    EXPECT_TRUE(Enqueue(queue, 2));
    EXPECT_FALSE(Enqueue(queue, 3));
}

// A failure on the first, a middle or the last allocation leaves no node
// behind, not even the ones held before.
TEST_F(UsbQueueTest, PreallocateFailingMidwayLeavesNoNode) {
    for (ULONG failing : {1u, 3u, 5u}) {
        UsbQueue queue;
        ASSERT_TRUE(queue.Preallocate(2));
        ASSERT_TRUE(Enqueue(queue, 1));
        Verifier().FailNthAllocation(failing);
        EXPECT_FALSE(queue.Preallocate(5)) << failing;
        EXPECT_TRUE(queue.IsEmpty()) << failing;
        Verifier().FailAllocationsWithTag(NODE_TAG);
        EXPECT_FALSE(Enqueue(queue, 2)) << failing; // no spare node survived
        Verifier().ClearAllocationFailures();
        EXPECT_TRUE(Enqueue(queue, 3)) << failing; // the queue still works
        EXPECT_EQ(Drain(queue), std::vector<ULONG>{3}) << failing;
    }
}

TEST_F(UsbQueueTest, FlushKeepsTheNodesAsSpares) {
    UsbQueue queue;
    for (ULONG value : {1u, 2u, 3u})
        ASSERT_TRUE(Enqueue(queue, value));
    queue.Flush();
    EXPECT_TRUE(queue.IsEmpty());
    ULONG value;
    EXPECT_FALSE(queue.Dequeue(&value));
    Verifier().FailAllocationsWithTag(NODE_TAG);
    for (ULONG v : {4u, 5u, 6u})
        ASSERT_TRUE(Enqueue(queue, v));
    EXPECT_FALSE(Enqueue(queue, 7));
    EXPECT_EQ(Drain(queue), (std::vector<ULONG>{4, 5, 6}));
}

TEST_F(UsbQueueTest, DestroyAllFreesQueuedAndSpareNodes) {
    UsbQueue queue;
    ASSERT_TRUE(queue.Preallocate(2));
    ASSERT_TRUE(Enqueue(queue, 1));
    queue.DestroyAll();
    EXPECT_TRUE(queue.IsEmpty());
    Verifier().FailAllocationsWithTag(NODE_TAG);
    EXPECT_FALSE(Enqueue(queue, 2));
    Verifier().ClearAllocationFailures();
    EXPECT_TRUE(Enqueue(queue, 3)); // left for the destructor to free
}

// Completion routines and DPCs use the queue at DISPATCH_LEVEL.
TEST_F(UsbQueueTest, WorksAtDispatchLevel) {
    UsbQueue queue;
    KIRQL oldIrql;
    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    ASSERT_TRUE(Enqueue(queue, 5));
    ULONG value = 0;
    EXPECT_TRUE(queue.Dequeue(&value));
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeLowerIrql(oldIrql);
    EXPECT_EQ(value, 5u);
}

} // namespace
