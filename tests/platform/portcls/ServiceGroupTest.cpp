// Service groups: requests for service reach every member, now or after the
// requested delay in virtual time.
#include <portcls.h>

#include "support/KernelTest.h"
#include "TestObjects.h"

namespace {

class ServiceGroupTest : public KernelTest {
protected:
    // Passing no outer object asks for a plain group, and the group comes back with one reference,
    // which the test owns.
    void SetUp() override { ASSERT_EQ(PcNewServiceGroup(&group_, nullptr), STATUS_SUCCESS); }
    void TearDown() override {
        // A test that drops the last reference itself sets the pointer to null, so the group is
        // not released twice here.
        if (group_)
            group_->Release();
        KernelTest::TearDown();
    }

    PSERVICEGROUP group_ = nullptr;
};

TEST_F(ServiceGroupTest, AServiceRequestReachesEveryMemberUntilRemoved) {
    CountingSink first, second;
    ASSERT_EQ(group_->AddMember(&first), STATUS_SUCCESS);
    ASSERT_EQ(group_->AddMember(&second), STATUS_SUCCESS);
    // The sink starts at one reference of its own, so AddMember brings the count to two.
    EXPECT_EQ(first.refs, 2) << "the group holds its members";
    group_->RequestService();
    group_->RemoveMember(&first);
    EXPECT_EQ(first.refs, 1);
    group_->RequestService();
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 2);
    group_->Release();
    group_ = nullptr;
    EXPECT_EQ(second.refs, 1) << "the last release lets go of the members";
}

TEST_F(ServiceGroupTest, DelayedServiceComesAfterTheDelayAndOnlyWhenSupported) {
    CountingSink sink;
    ASSERT_EQ(group_->AddMember(&sink), STATUS_SUCCESS);
    constexpr LONGLONG k5Milliseconds = -5 * 10000; // relative, in 100 ns units
    // The cast keeps the bit pattern of -50000; a negative due time counts from now, here 5 ms.
    group_->RequestDelayedService(ULONGLONG(k5Milliseconds));
    Clock().RunFor(10 * sim::kMillisecond);
    EXPECT_EQ(sink.calls, 0) << "a group serves delayed requests only once told to";

    group_->SupportDelayedService();
    const sim::TimeNs requested = Clock().Now();
    group_->RequestDelayedService(ULONGLONG(k5Milliseconds));
    Clock().RunFor(10 * sim::kMillisecond);
    ASSERT_EQ(sink.serviceTimes.size(), 1u);
    EXPECT_EQ(sink.serviceTimes[0], requested + 5 * sim::kMillisecond);

    // The cancel comes 2 ms into the 5 ms delay, and the 10 ms run then passes the time at which
    // the request was due.
    group_->RequestDelayedService(ULONGLONG(k5Milliseconds));
    Clock().RunFor(2 * sim::kMillisecond);
    group_->CancelDelayedService();
    Clock().RunFor(10 * sim::kMillisecond);
    EXPECT_EQ(sink.calls, 1) << "a cancelled request is not served";
    // The sink lives on this stack while the group lives until TearDown, so it has to leave the
    // group first.
    group_->RemoveMember(&sink);
}

TEST_F(ServiceGroupTest, AGroupIsNeverAggregated) {
    // A value other than null shows that the refused call itself clears the output.
    PSERVICEGROUP other = reinterpret_cast<PSERVICEGROUP>(1);
    EXPECT_EQ(PcNewServiceGroup(&other, group_), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(other, nullptr);
}

} // namespace
