// Wave-cyclic pins: what a create request must carry, the instance limits,
// the connection state and the pin properties the framework refuses.
#include "WaveCyclicFixture.h"

#include <cstddef>

namespace {

using ::PrintTo;

// One create request and its outcome. miniportStatus is what the miniport is told to return from
// its stream creation, while status is what the client must see; the two are equal on failure only
// when the miniport itself refuses.
struct CreateCase {
    const char* what;
    ULONG pinId;
    GUID majorFormat;
    ULONG formatSize;
    NTSTATUS miniportStatus;
    NTSTATUS status;
};

class PinCreationTest : public WaveCyclicTest, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(PinCreationTest, ChecksTheRequestThenMakesTheMiniportsStream) {
    const CreateCase& c = GetParam();
    // Only the header fields change, and they must be set before Open, which sends format_ with
    // the create request.
    format_.DataFormat.MajorFormat = c.majorFormat;
    format_.DataFormat.FormatSize = c.formatSize;
    observations_.newStreamStatus = c.miniportStatus;
    auto client = Open(c.pinId, 8 * kHalfBytes, c.status);
    // Rows refused by the framework keep miniportStatus at success, so their failure status
    // differs from it and no stream call is expected. In the last row both are
    // STATUS_INSUFFICIENT_RESOURCES, so one call is expected although the create fails.
    const bool reachesMiniport = NT_SUCCESS(c.status) || c.status == c.miniportStatus;
    ASSERT_EQ(observations_.newStreams.size(), reachesMiniport ? 1u : 0u) << c.what;
    if (!reachesMiniport)
        return;
    const NewStreamCall& call = observations_.newStreams[0];
    EXPECT_EQ(call.pinId, c.pinId);
    EXPECT_EQ(call.capture, c.pinId == kCapturePin) << "the pin's data flows out";
    EXPECT_EQ(call.poolType, NonPagedPool);
    // A refusal by the miniport ends here: the call was recorded and checked, but there is no
    // client whose buffer or stream could be examined.
    if (!client)
        return;
    EXPECT_EQ(observations_.notificationIntervals, std::vector<ULONG>{10});
    EXPECT_EQ(client->BufferBytes(), kBufferBytes);
    EXPECT_EQ(client->FrameBytes(), kFrameBytes);
    EXPECT_EQ(client->QueueCapacity(), 8 * kHalfBytes);
    EXPECT_EQ(observations_.streamsAlive, 1);
    // Destroying the client closes its pin, and the count of live streams must fall from 1 to 0,
    // which shows that no reference to the stream is left behind.
    client.reset();
    EXPECT_EQ(observations_.streamsAlive, 0) << "the close releases the stream";
}

// A wave format's size without the structure's tail padding.
constexpr ULONG kFormat = offsetof(KSDATAFORMAT_WAVEFORMATEX, WaveFormatEx) + sizeof(WAVEFORMATEX);

// The same other major format is accepted on the render pin and gives no match on the capture pin,
// so matching uses the ranges of the requested pin. The short format claims 63 bytes, one less
// than the KSDATAFORMAT header.
INSTANTIATE_TEST_SUITE_P(
    Framework, PinCreationTest,
    ::testing::Values(
        CreateCase{"a render pin", kRenderPin, KSDATAFORMAT_TYPE_AUDIO, kFormat, STATUS_SUCCESS,
                   STATUS_SUCCESS},
        CreateCase{"a capture pin that communicates both ways", kCapturePin,
                   KSDATAFORMAT_TYPE_AUDIO, kFormat, STATUS_SUCCESS, STATUS_SUCCESS},
        CreateCase{"the format of the pin's first range", kRenderPin, kOtherMajorFormat, kFormat,
                   STATUS_SUCCESS, STATUS_SUCCESS},
        CreateCase{"a format no range of the pin has", kCapturePin, kOtherMajorFormat, kFormat,
                   STATUS_SUCCESS, STATUS_NO_MATCH},
        CreateCase{"a pin past the last", kPinCount, KSDATAFORMAT_TYPE_AUDIO, kFormat,
                   STATUS_SUCCESS, STATUS_INVALID_PARAMETER},
        CreateCase{"a bridge pin that does not communicate", kRenderBridge, KSDATAFORMAT_TYPE_AUDIO,
                   kFormat, STATUS_SUCCESS, STATUS_INVALID_DEVICE_REQUEST},
        CreateCase{"a bridge pin", kCaptureBridge, KSDATAFORMAT_TYPE_AUDIO, kFormat, STATUS_SUCCESS,
                   STATUS_INVALID_DEVICE_REQUEST},
        CreateCase{"a format shorter than its header", kRenderPin, KSDATAFORMAT_TYPE_AUDIO,
                   sizeof(KSDATAFORMAT) - 1, STATUS_SUCCESS, STATUS_INVALID_PARAMETER},
        CreateCase{"the miniport refuses the stream", kRenderPin, KSDATAFORMAT_TYPE_AUDIO, kFormat,
                   STATUS_INSUFFICIENT_RESOURCES, STATUS_INSUFFICIENT_RESOURCES}));

TEST_F(WaveCyclicTest, APinCreateRequestMustCarryItsWholeFormatUnderAFilter) {
    TestFile filter, pin;
    ASSERT_EQ(OpenFilter(filter).status, STATUS_SUCCESS);
    // The last argument is how many bytes of the format go into the name. The header still claims
    // the full FormatSize, so a name one byte shorter must be refused.
    pin.name = PinCreateName(kRenderPin, format_, format_.DataFormat.FormatSize - 1);
    EXPECT_EQ(Create(pin, &filter.file).status, STATUS_INVALID_PARAMETER) << "a format cut short";
    pin.name = PinCreateName(kRenderPin, format_, sizeof(KSDATAFORMAT) - 1);
    EXPECT_EQ(Create(pin, &filter.file).status, STATUS_INVALID_PARAMETER) << "a header cut short";
    pin.name = PinCreateName(kRenderPin, format_, format_.DataFormat.FormatSize);
    // The name is held as bytes of UTF-16 text. Bytes 0 and 1 are the separator, so flipping a bit
    // in byte 4 alters the second character after it and the name no longer matches, though the
    // format behind it is whole.
    pin.name[4] ^= 1;
    EXPECT_EQ(Create(pin, &filter.file).status, STATUS_OBJECT_NAME_NOT_FOUND) << "another name";
    TestFile notAFilter;
    EXPECT_EQ(CreatePin(pin, notAFilter, kRenderPin).status, STATUS_INVALID_PARAMETER)
        << "related to a file the framework did not open";
    EXPECT_TRUE(observations_.newStreams.empty());
    // The pin's name may come without its separator.
    pin.name = PinCreateName(kRenderPin, format_, format_.DataFormat.FormatSize);
    // Removes one UTF-16 unit, two bytes, from the front. The rest of the request is complete, so
    // this create succeeds.
    pin.name.erase(pin.name.begin(), pin.name.begin() + sizeof(char16_t));
    EXPECT_EQ(Create(pin, &filter.file).status, STATUS_SUCCESS);
    // The context pointer marks an open pin: it is set by the successful create and must be
    // cleared again by the close.
    EXPECT_NE(pin.file.FsContext, nullptr);
    Close(pin);
    EXPECT_EQ(pin.file.FsContext, nullptr);
    Close(filter);
}

TEST_F(WaveCyclicTest, InstanceLimitsHoldPerFilterAndAcrossFilters) {
    // Streams are counted along the way: the first capture pin, the one in other, and the render
    // pin make three. Each refused open must leave that number unchanged.
    TestFile filter, first, second;
    ASSERT_EQ(OpenFilter(filter).status, STATUS_SUCCESS);
    ASSERT_EQ(CreatePin(first, filter, kCapturePin).status, STATUS_SUCCESS);
    EXPECT_EQ(CreatePin(second, filter, kCapturePin).status, STATUS_UNSUCCESSFUL)
        << "one capture pin per filter";
    auto other = Open(kCapturePin); // a filter of its own; two capture pins in all
    // This open uses a new filter, so the limit per filter cannot be the cause; the two capture
    // pins already open across filters are.
    Open(kCapturePin, kHalfBytes, STATUS_UNSUCCESSFUL);
    ASSERT_EQ(CreatePin(second, filter, kRenderPin).status, STATUS_SUCCESS);
    // The render limit across filters is one, and the pin just made on the first filter uses it
    // up.
    Open(kRenderPin, kHalfBytes, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(observations_.newStreams.size(), 3u) << "refusals never reach the miniport";
    Close(second);
    Close(first);
    // Both clients here are temporaries that close at the end of their statement. The capture open
    // fits only because first was closed: other still holds one of the two instances.
    EXPECT_TRUE(Open(kRenderPin)) << "a closed pin frees its instance";
    EXPECT_TRUE(Open(kCapturePin));
    Close(filter);
}

TEST_F(WaveCyclicTest, APinOfAStoppedDeviceCannotBeCreated) {
    TestFile filter, pin;
    // The filter is opened while the device still runs, so the later refusal concerns the pin
    // alone. The filter must still close after the stop.
    ASSERT_EQ(OpenFilter(filter).status, STATUS_SUCCESS);
    ASSERT_EQ(SendIrp(fdo_, IRP_MJ_PNP, IRP_MN_STOP_DEVICE, [](PIRP, PIO_STACK_LOCATION) {}).status,
              STATUS_SUCCESS);
    EXPECT_EQ(CreatePin(pin, filter, kRenderPin).status, STATUS_INVALID_DEVICE_REQUEST);
    Close(filter);
}

// ---- States ----------------------------------------------------------------

TEST_F(WaveCyclicTest, TheConnectionStateWalksTheStreamOneStateAtATime) {
    TestFile filter, pin;
    ASSERT_EQ(OpenFilter(filter).status, STATUS_SUCCESS);
    ASSERT_EQ(CreatePin(pin, filter, kRenderPin).status, STATUS_SUCCESS);
    // A reference to the fixture's log, not a copy, so the checks below see each new state as the
    // stream receives it. Creating the pin adds no entry: the first one is ACQUIRE.
    const std::vector<KSSTATE>& states = observations_.states[kRenderPin];
    KSSTATE state = KSSTATE_RUN;
    EXPECT_EQ(State(pin, KSPROPERTY_TYPE_SET, &state).status, STATUS_SUCCESS);
    EXPECT_EQ(states, (std::vector{KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}));
    state = KSSTATE_ACQUIRE;
    EXPECT_EQ(State(pin, KSPROPERTY_TYPE_SET, &state).status, STATUS_SUCCESS);
    // Overwritten with a different value first, so that reading ACQUIRE back proves the get
    // request wrote it.
    state = KSSTATE_STOP;
    const Reply reply = State(pin, KSPROPERTY_TYPE_GET, &state);
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.information, sizeof(KSSTATE));
    EXPECT_EQ(state, KSSTATE_ACQUIRE);
    EXPECT_EQ(states.size(), 5u);
    EXPECT_EQ(states[3], KSSTATE_PAUSE);
    EXPECT_EQ(states[4], KSSTATE_ACQUIRE);
    // A refused step leaves the pin in the last state the stream took.
    observations_.refusedState = KSSTATE_RUN;
    observations_.refusalStatus = STATUS_DEVICE_BUSY;
    state = KSSTATE_RUN;
    EXPECT_EQ(State(pin, KSPROPERTY_TYPE_SET, &state).status, STATUS_DEVICE_BUSY);
    State(pin, KSPROPERTY_TYPE_GET, &state);
    EXPECT_EQ(state, KSSTATE_PAUSE);
    Close(pin);
    EXPECT_EQ(states.back(), KSSTATE_STOP);
    // Five entries came before the refusal. PAUSE and the refused RUN make seven, since the log
    // also holds refused states, and ACQUIRE and STOP from the close make nine.
    EXPECT_EQ(states.size(), 9u) << "the close walks down from PAUSE";
    Close(filter);
}

TEST_F(WaveCyclicTest, AStoppedPinTakesANewFormatThatItsStreamKeepsUsing) {
    TestFile filter, pin;
    ASSERT_EQ(OpenFilter(filter).status, STATUS_SUCCESS);
    ASSERT_EQ(CreatePin(pin, filter, kRenderPin).status, STATUS_SUCCESS);
    KSPROPERTY property{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT,
                        KSPROPERTY_TYPE_SET};
    // 24-bit stereo gives a sample size of 2 * 3 = 6 bytes, against 4 for 16-bit, so SampleSize
    // alone tells which format the stream is using.
    auto format = sim::PcmFormat(48000, 24);
    const ULONG size = format.DataFormat.FormatSize;
    EXPECT_EQ(Property(pin, &property, sizeof property, &format, size).status, STATUS_SUCCESS);
    // The caller's buffer is gone: the stream reads the pin's copy.
    format = {};
    KSSTATE state = KSSTATE_PAUSE;
    ASSERT_EQ(State(pin, KSPROPERTY_TYPE_SET, &state).status, STATUS_SUCCESS);
    // The stream's format is observed only as a period runs, so the pin has to leave STOP before
    // formatsSeen can be checked.
    RunPeriods(1);
    ASSERT_FALSE(observations_.formatsSeen.empty());
    EXPECT_EQ(observations_.formatsSeen.back().SampleSize, 6u);

    format = sim::PcmFormat(48000, 16);
    EXPECT_EQ(Property(pin, &property, sizeof property, &format, size).status,
              STATUS_INVALID_DEVICE_STATE)
        << "only while stopped";
    // The pin goes back to STOP so that the next two refusals cannot be put down to its state: the
    // first comes from the length, the second from the stream.
    state = KSSTATE_STOP;
    ASSERT_EQ(State(pin, KSPROPERTY_TYPE_SET, &state).status, STATUS_SUCCESS);
    EXPECT_EQ(Property(pin, &property, sizeof property, &format, size - 1).status,
              STATUS_INVALID_PARAMETER)
        << "a value shorter than its FormatSize";
    // The value is now complete and the pin stopped, so the request reaches the stream, and its
    // status must come back unchanged.
    observations_.setFormatStatus = STATUS_INVALID_DEVICE_REQUEST;
    EXPECT_EQ(Property(pin, &property, sizeof property, &format, size).status,
              STATUS_INVALID_DEVICE_REQUEST);
    state = KSSTATE_PAUSE;
    ASSERT_EQ(State(pin, KSPROPERTY_TYPE_SET, &state).status, STATUS_SUCCESS);
    RunPeriods(1);
    // Still 6 after three refused attempts to set the 16-bit format: the pin's copy may be
    // replaced only when the whole request succeeds.
    EXPECT_EQ(observations_.formatsSeen.back().SampleSize, 6u)
        << "a refused format changes nothing";
    Close(pin);
    Close(filter);
}

// One set or query sent to an open render pin. value is a plain ULONG so that a row can carry a
// number that is no KSSTATE.
struct PinPropertyCase {
    const char* what;
    GUID set;
    ULONG id;
    ULONG flags;
    ULONG inputLength;
    ULONG valueSize;
    ULONG value;
    NTSTATUS status;
};

class PinPropertyTest : public WaveCyclicTest,
                        public ::testing::WithParamInterface<PinPropertyCase> {};

TEST_P(PinPropertyTest, IsRefusedWithoutReachingTheStream) {
    const PinPropertyCase& c = GetParam();
    TestFile filter, pin;
    ASSERT_EQ(OpenFilter(filter).status, STATUS_SUCCESS);
    ASSERT_EQ(CreatePin(pin, filter, kRenderPin).status, STATUS_SUCCESS);
    KSPROPERTY property{c.set, c.id, c.flags};
    ULONG value = c.value;
    // The two lengths are passed apart from the buffers, which stay full size, so a row can claim
    // a shorter property or value.
    const Reply reply = Property(pin, &property, c.inputLength, &value, c.valueSize);
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(reply.information, 0u) << c.what;
    // Checked before the close. A new pin has recorded no state, so a single entry would mean the
    // refused request had moved the stream.
    EXPECT_TRUE(observations_.states[kRenderPin].empty()) << c.what;
    Close(pin);
    Close(filter);
}

constexpr ULONG kSet = KSPROPERTY_TYPE_SET;
constexpr ULONG kProperty = sizeof(KSPROPERTY);

// Apart from the two rows with a bad value or value size, the state rows would start the stream if
// the set, id, flags and property length were not all checked. KSSTATE runs from 0 to 3, so 4 is
// the first number past RUN. A value that is too short reports 0 bytes, not the size it needs.
INSTANTIATE_TEST_SUITE_P(
    Framework, PinPropertyTest,
    ::testing::Values(
        PinPropertyCase{"another set", KSPROPSETID_Pin, KSPROPERTY_CONNECTION_STATE, kSet,
                        kProperty, sizeof(KSSTATE), KSSTATE_RUN, STATUS_NOT_FOUND},
        PinPropertyCase{"another connection property", KSPROPSETID_Connection, 1, kSet, kProperty,
                        sizeof(KSSTATE), KSSTATE_RUN, STATUS_NOT_FOUND},
        PinPropertyCase{"basic support", KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE,
                        KSPROPERTY_TYPE_BASICSUPPORT, kProperty, sizeof(KSSTATE), KSSTATE_RUN,
                        STATUS_NOT_FOUND},
        PinPropertyCase{"a value shorter than a state", KSPROPSETID_Connection,
                        KSPROPERTY_CONNECTION_STATE, kSet, kProperty, sizeof(KSSTATE) - 1,
                        KSSTATE_RUN, STATUS_BUFFER_TOO_SMALL},
        PinPropertyCase{"no such state", KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, kSet,
                        kProperty, sizeof(KSSTATE), 4, STATUS_INVALID_PARAMETER},
        PinPropertyCase{"shorter than a property", KSPROPSETID_Connection,
                        KSPROPERTY_CONNECTION_STATE, kSet, kProperty - 1, sizeof(KSSTATE),
                        KSSTATE_RUN, STATUS_INVALID_PARAMETER}));

} // namespace
