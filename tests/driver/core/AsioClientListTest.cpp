/*
 * Tests an AsioClientList directly, without an adapter around it, on a simulated kernel that
 * supplies processes, handles, events and mappings. A client is known by the address of its file
 * object: Register ties an event to it, Map gives its process a view of a shared region,
 * SetChannel places half-buffers there and Run connects the masked channels. The tests then act as
 * the engine, calling the mixing, copying and signalling methods themselves and checking the
 * result through the host's view. Handles and views belong to one process, so a ProcessScope makes
 * that process current for calls that depend on it.
 */
#include "support/KernelTest.h"

#include "core/AsioClientList.h"
#include "core/Pool.h"

#include <sim/SystemCalls.h>
#include <wdm.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

using namespace sim;

namespace {

// Taken from the list itself, so the boundary cases below move along when the region size changes.
constexpr ULONG kRegion = AsioClientList::SHARED_REGION_BYTES;
// Frames per period in these tests: 64 samples of 4 bytes make 256 bytes, which is the spacing of
// the packed half-buffers in the Run test.
constexpr ULONG kFrames = 64;

// One ASIO host process with its open handle (a file object) and its event.
struct Host {
    PEPROCESS process = nullptr;
    // The list finds its client by the address of this member, so a copy of a Host is not the same
    // client.
    FILE_OBJECT file{};
    // A handle has meaning only in the table of its process, so registering it and waiting on it
    // both need that process current.
    HANDLE event = nullptr;
    ULONGLONG user = 0; // the mapped region in the process
};

// Holds the list under test and the processes a test created. A test may end with clients still
// registered and mapped, because TearDown ends the processes and then destroys the list.
class AsioClientListTest : public KernelTest {
protected:
    void TearDown() override {
        // As at driver unload: the processes are gone, then the adapter.
        for (PEPROCESS process : processes_)
            Kernel().CloseProcess(process);
        list_.Destroy();
        KernelTest::TearDown();
    }

    PEPROCESS NewProcess(const char* name) {
        processes_.push_back(Kernel().CreateProcess(name));
        return processes_.back();
    }

    // The process object goes with its last reference: it is not closed again.
    void EndProcess(PEPROCESS process) {
        std::erase(processes_, process);
        Kernel().CloseProcess(process);
    }

    // Creates an auto-reset event, not yet set, in the handle table of the given process. The
    // access mask lets a test make a handle that registration must refuse. The check is an EXPECT
    // because a gtest ASSERT cannot be used in a function that returns a value.
    HANDLE NewEvent(PEPROCESS process, ACCESS_MASK access = EVENT_ALL_ACCESS) {
        ProcessScope scope(process);
        HANDLE handle = nullptr;
        EXPECT_EQ(SysCreateEvent(&handle, access, SynchronizationEvent, FALSE), STATUS_SUCCESS);
        return handle;
    }

    // Registered and mapped, as the ASIO driver leaves a handle before createBuffers.
    void Connect(Host& host, const char* name) {
        host.process = NewProcess(name);
        host.event = NewEvent(host.process);
        ProcessScope scope(host.process);
        // A failed ASSERT leaves only Connect, not the calling test, which would then go on with
        // user still 0.
        ASSERT_TRUE(list_.Register(&host.file, host.event));
        ControlValue value{};
        ASSERT_EQ(list_.Map(&value, &host.file), STATUS_SUCCESS);
        host.user = value.AsioShared.UserAddress;
    }

    // The zero timeout turns the wait into a poll. A successful wait resets the event, so one
    // signal answers true once and the next call gives false until the list sets the event again.
    static bool Signalled(const Host& host) {
        ProcessScope scope(host.process);
        LARGE_INTEGER now{};
        return SysWaitForSingleObject(host.event, &now) == STATUS_SUCCESS;
    }

    // The offset counts bytes but the result counts samples: At(host, 4096)[1] is the sample at
    // byte 4100. The tests use the pointer without switching to the host's process.
    static LONG* At(const Host& host, ULONG byteOffset) {
        return reinterpret_cast<LONG*>(host.user + byteOffset);
    }

    std::vector<PEPROCESS> processes_;
    AsioClientList list_;
};

// The handle has to be looked up in the caller's table, as an event, with the right to set it.
// Each refused row breaks one of these conditions, or passes no handle at all.
TEST_F(AsioClientListTest, RegistrationNeedsAnEventHandleOfTheCallerWithModifyAccess) {
    PEPROCESS app = NewProcess("host");
    PEPROCESS other = NewProcess("other");
    HANDLE modify = NewEvent(app, EVENT_MODIFY_STATE);
    HANDLE waitOnly = NewEvent(app, SYNCHRONIZE);
    HANDLE otherOnly = nullptr;
    for (int i = 0; i < 4; ++i) // the last value is one the host's table does not have
        otherOnly = NewEvent(other);
    HANDLE notAnEvent = nullptr;
    // Inserted with full access, so the refusal can come only from the object being a process and
    // not an event.
    ASSERT_EQ(Kernel().InsertHandle(app, other, GENERIC_ALL, &notAnEvent), STATUS_SUCCESS);

    const struct {
        const char* name;
        HANDLE handle;
        BOOLEAN registered;
    } cases[] = {
        {"event with modify access", modify, TRUE},
        {"event without modify access", waitOnly, FALSE},
        {"handle of another process", otherOnly, FALSE},
        {"not an event", notAnEvent, FALSE},
        {"null handle", nullptr, FALSE},
    };
    ProcessScope scope(app);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new file object per row keeps the rows independent. Unregister also runs after a
        // refused registration, where it finds no client and must leave the list empty.
        FILE_OBJECT file{};
        EXPECT_EQ(list_.Register(&file, c.handle), c.registered);
        EXPECT_EQ(list_.Count(), ULONG(c.registered));
        list_.Unregister(&file);
        EXPECT_TRUE(list_.IsEmpty());
    }
}

TEST_F(AsioClientListTest, TheRegionIsMappedIntoTheHostAndSharesItsBytesWithTheKernel) {
    Host host;
    Connect(host, "host");
    const auto mappings = Kernel().Mappings(host.process);
    ASSERT_EQ(mappings.size(), 1u);
    EXPECT_EQ(ULONGLONG(reinterpret_cast<ULONG_PTR>(mappings[0].userAddress)), host.user);
    EXPECT_EQ(mappings[0].length, kRegion);
    // The region must reach the host zeroed, or old kernel memory would become readable in a user
    // process.
    for (ULONG i = 0; i < kRegion / sizeof(LONG); ++i)
        ASSERT_EQ(At(host, 0)[i], 0) << "at sample " << i;

    // What the host writes at the end of its view, the kernel reads through its own address.
    const ULONG last = kRegion - AsioClientList::LARGEST_PERIOD_FRAMES * sizeof(LONG);
    // The address is the last one at which a period of the largest size still fits, so both views
    // are tested at their far end.
    ASSERT_EQ(list_.SetChannel(&host.file, BusPlayback, 1, 0, 1, host.user + last), STATUS_SUCCESS);
    ASSERT_EQ(list_.Run(&host.file, 2, 0, 1), STATUS_SUCCESS);
    // The product is unsigned and wraps for the first sample: 0 * 1000 - 7 becomes -7 after the
    // cast, and the next sample is 993.
    for (ULONG i = 0; i < kFrames; ++i)
        At(host, last)[i] = LONG(i * 1000 - 7);
    // Filled with 1, a value that none of the samples takes, so a frame the copy leaves out shows
    // up.
    std::vector<LONG> device(kFrames, 1);
    list_.CopyClientOutput(&host.file, 1, 0, Channel{device.data(), 1}, kFrames);
    for (ULONG i = 0; i < kFrames; ++i)
        ASSERT_EQ(device[i], LONG(i * 1000 - 7));

    ProcessScope scope(host.process);
    // Removes the view and the channels that point into it, while the registration stays: the
    // count below is still 1 and the client could map again.
    list_.Unmap(&host.file);
    EXPECT_TRUE(Kernel().Mappings(host.process).empty());
    EXPECT_FALSE(list_.AnyChannelConnected()) << "channels into a region that went stay behind";
    EXPECT_EQ(list_.Count(), 1u);
}

// A failed Map must not write a size or an address into the caller's value, which is why the whole
// value is compared byte by byte with what was sent.
TEST_F(AsioClientListTest, MapWithoutRegistrationOrMemoryLeavesTheValueAsSent) {
    PEPROCESS app = NewProcess("host");
    FILE_OBJECT stranger{};
    ControlValue sent{};
    sent.AsioShared.Id = DEVCTL_ASIO_SHARED;
    sent.AsioShared.Size = kRegion;
    ProcessScope scope(app);
    ControlValue value = sent;
    EXPECT_EQ(list_.Map(&value, &stranger), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(std::memcmp(&value, &sent, sizeof value), 0);

    FILE_OBJECT file{};
    HANDLE event = nullptr;
    ASSERT_EQ(SysCreateEvent(&event, EVENT_ALL_ACCESS, SynchronizationEvent, FALSE),
              STATUS_SUCCESS);
    ASSERT_TRUE(list_.Register(&file, event));
    // With n = 2 the region already exists when the descriptor list fails, so Map has to undo its
    // first step. The second round also shows that the first failure kept the registration, since
    // otherwise it would give STATUS_INVALID_PARAMETER.
    for (ULONG n : {1u, 2u}) { // the region, then the descriptor list
        SCOPED_TRACE(n);
        Verifier().FailNthAllocation(n);
        EXPECT_EQ(list_.Map(&value, &file), STATUS_INSUFFICIENT_RESOURCES);
        Verifier().ClearAllocationFailures();
        EXPECT_EQ(std::memcmp(&value, &sent, sizeof value), 0);
        EXPECT_TRUE(Kernel().Mappings(app).empty());
    }
}

// SetChannel is not told the period in use, so it has to demand room for the largest one at the
// given stride. The later period walks can then rely on the stored address.
TEST_F(AsioClientListTest, AChannelMustHoldTheLargestPeriodInsideTheRegion) {
    Host host;
    Connect(host, "host");
    // Registered from the same process but not mapped, so even an address that is valid for the
    // first client must be refused for this one.
    FILE_OBJECT unmapped{};
    {
        ProcessScope scope(host.process);
        ASSERT_TRUE(list_.Register(&unmapped, NewEvent(host.process)));
    }
    const ULONG period = AsioClientList::LARGEST_PERIOD_FRAMES * sizeof(LONG);
    const ULONGLONG start = host.user;
    // With stride 2 the last sample begins 2 * period - 8 bytes after the first and takes 4 bytes,
    // so the last allowed start is kRegion - 2 * period + 4. The huge stride makes 0x80000000 * 4
    // = 2^33 bytes, which 32-bit arithmetic would wrap to 0 and accept.
    const struct {
        const char* name;
        PFILE_OBJECT file;
        ULONG direction, channel, half, stride;
        ULONGLONG address;
        NTSTATUS status;
    } cases[] = {
        {"start of the region", &host.file, 0, 0, 0, 1, start, STATUS_SUCCESS},
        {"last place for a period", &host.file, 1, 1, 1, 1, start + kRegion - period,
         STATUS_SUCCESS},
        {"interleaved, last sample at the end", &host.file, 0, 1, 0, 2,
         start + kRegion - 2 * period + 4, STATUS_SUCCESS},
        {"16 bytes before the end", &host.file, 0, 0, 0, 1, start + kRegion - 16,
         STATUS_INVALID_PARAMETER},
        {"one sample too far", &host.file, 0, 0, 0, 1, start + kRegion - period + 4,
         STATUS_INVALID_PARAMETER},
        {"before the region", &host.file, 0, 0, 0, 1, start - 4, STATUS_INVALID_PARAMETER},
        {"far beyond the region", &host.file, 0, 0, 0, 1, start + 4 * kRegion,
         STATUS_INVALID_PARAMETER},
        {"huge stride", &host.file, 0, 0, 0, 0x80000000u, start, STATUS_INVALID_PARAMETER},
        {"not on a sample", &host.file, 0, 0, 0, 1, start + 2, STATUS_INVALID_PARAMETER},
        {"channel 2", &host.file, 0, 2, 0, 1, start, STATUS_INVALID_PARAMETER},
        {"half 2", &host.file, 0, 0, 2, 1, start, STATUS_INVALID_PARAMETER},
        {"direction 2", &host.file, 2, 0, 0, 1, start, STATUS_INVALID_PARAMETER},
        {"a client without region", &unmapped, 0, 0, 0, 1, start, STATUS_INVALID_PARAMETER},
        {"no client", nullptr, 0, 0, 0, 1, start, STATUS_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(list_.SetChannel(c.file, c.direction, c.channel, c.half, c.stride, c.address),
                  c.status);
    }
}

// All places are set for both directions, yet only channels whose bit is in the masks given to Run
// take part in the period walks.
TEST_F(AsioClientListTest, RunConnectsTheMaskedChannelsAndZeroesTheRegion) {
    Host host;
    Connect(host, "host");
    EXPECT_EQ(list_.Run(nullptr, 3, 3, 1), STATUS_INVALID_PARAMETER);
    EXPECT_FALSE(list_.AnyChannelConnected());

    // Output channel 0 and input channel 1 only.
    for (ULONG half = 0; half < 2; ++half)
        for (ULONG c = 0; c < 2; ++c) {
            // The half-buffers are packed 256 bytes apart: channel 0 has offsets 0 and 256,
            // channel 1 has 512 and 768. Inputs use the same layout from the middle of the region,
            // so they do not overlap the outputs.
            const ULONG offset = (c * 2 + half) * kFrames * sizeof(LONG);
            ASSERT_EQ(list_.SetChannel(&host.file, BusPlayback, c, half, 1, host.user + offset),
                      STATUS_SUCCESS);
            ASSERT_EQ(list_.SetChannel(&host.file, BusCapture, c, half, 1,
                                       host.user + kRegion / 2 + offset),
                      STATUS_SUCCESS);
        }
    // Marks in the first and last sample of the region show that Run clears all of it, so a start
    // does not play what was left there.
    At(host, 0)[0] = 5;
    At(host, kRegion - 4)[0] = 6;
    // The masks are bit sets: 1 selects output channel 0 and 2 selects input channel 1.
    ASSERT_EQ(list_.Run(&host.file, 1, 2, 1), STATUS_SUCCESS);
    EXPECT_TRUE(list_.AnyChannelConnected());
    EXPECT_EQ(At(host, 0)[0], 0);
    EXPECT_EQ(At(host, kRegion - 4)[0], 0);

    for (ULONG half = 0; half < 2; ++half) {
        // Each buffer gets its own value, 1 and 2 for the halves of channel 0 and 101 and 102 for
        // channel 1, so a wrong channel or half can be told from the result.
        for (ULONG i = 0; i < kFrames; ++i)
            for (ULONG c = 0; c < 2; ++c)
                At(host, (c * 2 + half) * kFrames * sizeof(LONG))[i] = LONG(100 * c + half + 1);
        list_.SetHalf(&host.file, half);
        std::vector<LONG> mix[2] = {std::vector<LONG>(kFrames), std::vector<LONG>(kFrames)};
        std::vector<LONG> capture(kFrames, 77);
        const Channel mixes[] = {{mix[0].data(), 1}, {mix[1].data(), 1}};
        const Channel captured[] = {{capture.data(), 1}, {capture.data(), 1}};
        list_.MixOutputs(mixes, kFrames);
        list_.CopyInputs(captured, kFrames);
        EXPECT_EQ(mix[0][kFrames - 1], LONG(half + 1)) << "connected output";
        EXPECT_EQ(mix[1][kFrames - 1], 0) << "output not in the mask";
        // Inputs go to the half the client is handed next.
        const ULONG next = 1 - half;
        const ULONG in0 = kRegion / 2 + next * kFrames * sizeof(LONG);
        const ULONG in1 = kRegion / 2 + (2 + next) * kFrames * sizeof(LONG);
        EXPECT_EQ(At(host, in0)[0], 0) << "input not in the mask";
        EXPECT_EQ(At(host, in1)[kFrames - 1], 77) << "connected input";
    }

    // With the last argument 0 the client is stopped, and its channels are disconnected although
    // the masks still name them.
    ASSERT_EQ(list_.Run(&host.file, 1, 2, 0), STATUS_SUCCESS);
    EXPECT_FALSE(list_.AnyChannelConnected());
}

// Two clients at opposite halves share one period. Outputs are read from a client's current half
// and inputs written to its other half, so the host never sees the buffer it works on change.
TEST_F(AsioClientListTest, ThePeriodWalksServeEveryClientAtItsOwnHalf) {
    Host a, b;
    Connect(a, "host a");
    Connect(b, "host b");
    // Each client: output 0 at offset 0 (half 0) and 4096 (half 1), input 0 at 8192 and 12288.
    for (Host* host : {&a, &b}) {
        for (ULONG half = 0; half < 2; ++half) {
            ASSERT_EQ(
                list_.SetChannel(&host->file, BusPlayback, 0, half, 1, host->user + half * 4096),
                STATUS_SUCCESS);
            ASSERT_EQ(list_.SetChannel(&host->file, BusCapture, 0, half, 1,
                                       host->user + 8192 + half * 4096),
                      STATUS_SUCCESS);
        }
        ASSERT_EQ(list_.Run(&host->file, 1, 1, 1), STATUS_SUCCESS);
    }
    list_.SetHalf(&a.file, 0);
    list_.SetHalf(&b.file, 1);
    list_.SetHalf(&b.file, 5); // ignored: b stays at half 1

    for (ULONG i = 0; i < kFrames; ++i) {
        // The right halves give INT_MAX - 10 + 100 or more, which saturates in every frame. Taking
        // the wrong half of a would give -900 in frame 0, and the wrong half of b would give -11.
        At(a, 0)[i] = INT_MAX - 10;     // a's current half
        At(a, 4096)[i] = -1000;         // a's other half
        At(b, 4096)[i] = LONG(100 + i); // b's current half
        At(b, 0)[i] = INT_MIN;          // b's other half
    }
    std::vector<LONG> mix(kFrames, 0);
    // The second channel is empty, which is allowed here because no client has channel 1
    // connected.
    const Channel mixes[] = {{mix.data(), 1}, {}};
    list_.MixOutputs(mixes, kFrames);
    EXPECT_EQ(mix[0], INT_MAX) << "the sum saturates";
    EXPECT_EQ(mix[kFrames - 1], INT_MAX);

    std::vector<LONG> capture(kFrames);
    for (ULONG i = 0; i < kFrames; ++i)
        capture[i] = LONG(i) - 32;
    // Inputs go to the half each client is handed next: a's half 1, b's half 0.
    const Channel captured[] = {{capture.data(), 1}, {}};
    list_.CopyInputs(captured, kFrames);
    for (ULONG i = 0; i < kFrames; ++i) {
        ASSERT_EQ(At(a, 8192 + 4096)[i], LONG(i) - 32);
        ASSERT_EQ(At(b, 8192)[i], LONG(i) - 32);
        // The half not written keeps the zeros that Run left.
        ASSERT_EQ(At(a, 8192)[i], 0);
        ASSERT_EQ(At(b, 8192 + 4096)[i], 0);
    }
}

// Clients with different channels connected: each channel of the mix sums
// the outputs connected on it, saturating, whichever clients they come from;
// a channel not connected adds nothing.
TEST_F(AsioClientListTest, TheMixSumsEachChannelOverTheClientsThatPlayIt) {
    Host a, b, c;
    const struct {
        Host* host;
        const char* name;
        ULONG mask;
        // Values for both channels are written even where the mask leaves one out: the 1000 of a
        // and of c would spoil the sums if it were added.
        LONG samples[2];
    } clients[] = {{&a, "channel 0 only", 1, {INT_MAX - 103, 1000}},
                   {&b, "both channels", 3, {100, -7}},
                   {&c, "channel 1 only", 2, {1000, INT_MIN + 5}}};
    for (const auto& client : clients) {
        Connect(*client.host, client.name);
        // Only half 0 gets a place and SetHalf is not called, so the test relies on a client
        // starting at half 0.
        for (ULONG ch = 0; ch < 2; ++ch)
            ASSERT_EQ(list_.SetChannel(&client.host->file, BusPlayback, ch, 0, 1,
                                       client.host->user + ch * 4096),
                      STATUS_SUCCESS);
        ASSERT_EQ(list_.Run(&client.host->file, client.mask, 0, 1), STATUS_SUCCESS);
        // The samples have to be written after Run, which zeroes the region.
        for (ULONG ch = 0; ch < 2; ++ch)
            for (ULONG i = 0; i < kFrames; ++i)
                At(*client.host, ch * 4096)[i] = client.samples[ch] + LONG(i % 3);
    }
    std::vector<LONG> frames(2 * kFrames, 0);
    const Channel mix[] = {{frames.data(), 2}, {frames.data() + 1, 2}};
    list_.MixOutputs(mix, kFrames);
    for (ULONG i = 0; i < kFrames; ++i) {
        // Computed in 64 bits, since the plain sums leave the 32-bit range. Channel 0 gives
        // INT_MAX - 3, INT_MAX - 1 and INT_MAX + 1 in turn, channel 1 gives INT_MIN - 2, INT_MIN
        // and INT_MIN + 2, so both the limits and the values just inside them are met.
        const LONGLONG step = i % 3;
        const LONGLONG sums[] = {LONGLONG(INT_MAX) - 3 + 2 * step,
                                 LONGLONG(INT_MIN) - 2 + 2 * step};
        for (ULONG ch = 0; ch < 2; ++ch)
            ASSERT_EQ(frames[2 * i + ch], LONG(std::clamp<LONGLONG>(sums[ch], INT_MIN, INT_MAX)))
                << "frame " << i << ", channel " << ch;
    }
}

TEST_F(AsioClientListTest, EveryPeriodSetsTheEventOfEveryClient) {
    Host a, b;
    Connect(a, "host a");
    Connect(b, "host b"); // nothing connected: its event is set all the same
    // Run succeeds although no channel has a place yet, and by itself it does not set the event,
    // as the two checks below show.
    ASSERT_EQ(list_.Run(&a.file, 3, 3, 1), STATUS_SUCCESS);
    EXPECT_FALSE(Signalled(a));
    EXPECT_FALSE(Signalled(b));
    for (int period = 0; period < 3; ++period) {
        list_.SignalEvents();
        EXPECT_TRUE(Signalled(a));
        EXPECT_TRUE(Signalled(b));
        EXPECT_FALSE(Signalled(a)) << "auto-reset: set once per period";
    }
    EXPECT_NE(a.user, b.user);
}

// Registering a known file object replaces its event and does not add a second client. The view
// goes as well, so the host has to call Map again before it can set channels.
TEST_F(AsioClientListTest, RegisteringAgainTakesTheNewEventAndDropsTheOldRegion) {
    Host host;
    Connect(host, "host");
    HANDLE second = NewEvent(host.process);
    {
        ProcessScope scope(host.process);
        ASSERT_TRUE(list_.Register(&host.file, second));
    }
    EXPECT_EQ(list_.Count(), 1u);
    EXPECT_TRUE(Kernel().Mappings(host.process).empty());
    list_.SignalEvents();
    EXPECT_FALSE(Signalled(host)) << "the old event is no longer the client's";
    // The copy serves only to poll the second event through Signalled; its file object is not
    // registered.
    Host again = host;
    again.event = second;
    EXPECT_TRUE(Signalled(again));

    // A refused registration keeps the one there is.
    {
        ProcessScope scope(host.process);
        ASSERT_FALSE(list_.Register(&host.file, nullptr));
    }
    EXPECT_EQ(list_.Count(), 1u);
    list_.SignalEvents();
    EXPECT_TRUE(Signalled(again));
}

// Mapping again leaves one view, not two. Channels set before pointed into the old region, so they
// are dropped and must be set again with the new address.
TEST_F(AsioClientListTest, ASecondMapReplacesTheRegion) {
    Host host;
    Connect(host, "host");
    ASSERT_EQ(list_.SetChannel(&host.file, BusPlayback, 0, 0, 1, host.user), STATUS_SUCCESS);
    ASSERT_EQ(list_.Run(&host.file, 1, 0, 1), STATUS_SUCCESS);
    ProcessScope scope(host.process);
    ControlValue value{};
    ASSERT_EQ(list_.Map(&value, &host.file), STATUS_SUCCESS);
    const auto mappings = Kernel().Mappings(host.process);
    ASSERT_EQ(mappings.size(), 1u);
    EXPECT_EQ(ULONGLONG(reinterpret_cast<ULONG_PTR>(mappings[0].userAddress)),
              value.AsioShared.UserAddress);
    EXPECT_FALSE(list_.AnyChannelConnected());
    EXPECT_EQ(list_.SetChannel(&host.file, BusPlayback, 0, 0, 1, value.AsioShared.UserAddress),
              STATUS_SUCCESS);
}

TEST_F(AsioClientListTest, ClosingTheHandleReleasesEverything) {
    Host a, b;
    Connect(a, "host a");
    Connect(b, "host b");
    ASSERT_EQ(list_.SetChannel(&a.file, BusCapture, 0, 0, 1, a.user), STATUS_SUCCESS);
    ASSERT_EQ(list_.Run(&a.file, 0, 1, 1), STATUS_SUCCESS);
    {
        ProcessScope scope(a.process);
        // Closed from the owner's process, a single call removes the view, the channels and the
        // registration, and the other client is left as it was.
        list_.Close(&a.file);
    }
    EXPECT_EQ(list_.Count(), 1u);
    EXPECT_TRUE(Kernel().Mappings(a.process).empty());
    EXPECT_FALSE(list_.AnyChannelConnected());
    list_.SignalEvents();
    EXPECT_FALSE(Signalled(a));
    EXPECT_TRUE(Signalled(b));
    {
        ProcessScope scope(b.process);
        list_.Close(&b.file);
    }
    EXPECT_TRUE(list_.IsEmpty());
    EXPECT_TRUE(Kernel().Mappings(b.process).empty());
}

// A view can be removed only while its own process is current. Close from elsewhere therefore
// drops the client at once but keeps the view on record until a call arrives from the owner.
TEST_F(AsioClientListTest, AViewClosedFromAnotherProcessIsUnmappedInItsOwnProcess) {
    Host host;
    Connect(host, "host");
    PEPROCESS other = NewProcess("other");
    {
        ProcessScope scope(other);
        list_.Close(&host.file);
    }
    EXPECT_TRUE(list_.IsEmpty());
    EXPECT_EQ(Kernel().Mappings(host.process).size(), 1u) << "not unmapped from another process";

    // The next call from the owner's process takes the view away.
    ProcessScope scope(host.process);
    FILE_OBJECT next{};
    ASSERT_TRUE(list_.Register(&next, NewEvent(host.process)));
    EXPECT_TRUE(Kernel().Mappings(host.process).empty());
}

TEST_F(AsioClientListTest, AViewOfAnEndedProcessIsFreedWithoutUnmapping) {
    Host host;
    Connect(host, "host");
    // A dying process's handles are closed by the system before its views go.
    list_.Close(&host.file);
    EXPECT_EQ(Kernel().Mappings(host.process).size(), 1u);
    EndProcess(host.process);
    PEPROCESS later = NewProcess("later");
    ProcessScope scope(later);
    // The null file matches no client. The call matters because it comes after the process ended,
    // when the memory behind the view can be freed with no unmapping.
    list_.Unregister(nullptr);   // any later call frees what the ended process left
    Verifier().CheckPoolLeaks(); // only the list's own blocks would be reported
}

} // namespace
