/*
 * Builds a wave-cyclic adapter driver in miniature and the fixture that drives it. Plugging the
 * device runs TestStartDevice, which binds a FakeMiniport to a port; opening a pin then makes the
 * miniport create a FakeStream, which serves as its own DMA channel. Periods come from a DPC,
 * queued by the test or by a timer, that walks from the live miniport to its streams; each active
 * stream moves audio and notifies the port. Streams and miniport reach the fixture's observations
 * through one global pointer, which has to be set before the device is plugged and stay set until
 * the last of them is destroyed.
 */
#include "WaveCyclicFixture.h"

#include "TestObjects.h"

#include <cstring>

namespace {

// The foreign major format stands ahead of PCM, so a search for an audio format has to get past a
// range that does not fit.
const PKSDATARANGE kRenderRanges[] = {&kOtherRange, &kPcmRange};
const PKSDATARANGE kCaptureRanges[] = {&kPcmRange};
const PKSDATARANGE kBridgeRanges[] = {&kAnalogRange};

constexpr PCPIN_DESCRIPTOR Pin(ULONG globalInstances, ULONG filterInstances,
                               const PKSDATARANGE* ranges, ULONG rangeCount, KSPIN_DATAFLOW flow,
                               KSPIN_COMMUNICATION communication) {
    PCPIN_DESCRIPTOR pin{};
    pin.MaxGlobalInstanceCount = globalInstances;
    pin.MaxFilterInstanceCount = filterInstances;
    pin.KsPinDescriptor.DataRangesCount = rangeCount;
    pin.KsPinDescriptor.DataRanges = ranges;
    pin.KsPinDescriptor.DataFlow = flow;
    pin.KsPinDescriptor.Communication = communication;
    pin.KsPinDescriptor.Category = &KSCATEGORY_AUDIO;
    return pin;
}

// The position in this array is the pin number, so the order must follow the enum that begins with
// kRenderPin.
const PCPIN_DESCRIPTOR kPins[kPinCount] = {
    Pin(1, 1, kRenderRanges, 2, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK),
    Pin(0, 0, kBridgeRanges, 1, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE),
    Pin(2, 1, kCaptureRanges, 1, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BOTH),
    Pin(0, 0, kBridgeRanges, 1, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_BRIDGE),
};
// The filter has four pins and no nodes, connections or categories.
PCFILTER_DESCRIPTOR kDescriptor = {0,         nullptr, sizeof(PCPIN_DESCRIPTOR),
                                   kPinCount, kPins,   sizeof(PCNODE_DESCRIPTOR),
                                   0,         nullptr, 0,
                                   nullptr,   0,       nullptr};

// 48 kHz stereo 16-bit PCM.
KSDATAFORMAT_WAVEFORMATEX PcmFormat() {
    return sim::PcmFormat(48000, 16);
}

// Constructors and destructors of the miniport and its streams write through this pointer without
// a check, so it must outlive them.
Observations* seen = nullptr;
// Holds no reference: the miniport's constructor sets it and its destructor clears it, and the
// engine DPC tests it for null.
class FakeMiniport* liveMiniport = nullptr; // the one the engine's periods drive

class FakeStream final : public IMiniportWaveCyclicStream,
                         public IDmaChannel,
                         public PoolRefCount<FakeStream> {
public:
    // The stream takes a reference on the miniport but none on the port; the miniport's own
    // reference keeps the port alive for as long as the stream exists.
    FakeStream(PPORTWAVECYCLIC port, PUNKNOWN miniport, ULONG pinId, bool capture,
               PKSDATAFORMAT format)
        : port_(port), miniport_(miniport), pinId_(pinId), capture_(capture), format_(format) {
        miniport_->AddRef();
        buffer_ = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, kBufferBytes, kTestTag));
        RtlFillMemory(buffer_, kBufferBytes, 0xEE); // the port must silence it
        PcNewServiceGroup(&group_, nullptr);
        ++seen->streamsAlive;
    }
    ~FakeStream();
    PSERVICEGROUP Group() const { return group_; }

    // One period of the stream's engine, at DISPATCH_LEVEL.
    void Period() {
        // Relies on the order STOP, ACQUIRE, PAUSE, RUN of KSSTATE: below PAUSE the engine stands
        // still and does not notify.
        if (state_ < KSSTATE_PAUSE)
            return;
        // Reads through the port's pointer in each active period, so a format freed or overwritten
        // too early shows up in the record.
        seen->formatsSeen.push_back(*format_);
        if (state_ == KSSTATE_RUN && seen->positionStep)
            MoveCursor(seen->positionStep);
        else if (state_ == KSSTATE_RUN)
            MoveHalf();
        else
            port_->Notify(group_); // paused: the position stays
    }

    // The two interfaces are separate base subobjects, so each needs its own cast before it goes
    // into an untyped pointer. IID_IUnknown gives the stream side, which keeps the object's
    // identity the same for every caller.
    STDMETHODIMP QueryInterface(REFIID iid, PVOID* object) override {
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IMiniportWaveCyclicStream))
            *object = static_cast<IMiniportWaveCyclicStream*>(this);
        else if (IsEqualIID(iid, IID_IDmaChannel))
            *object = static_cast<IDmaChannel*>(this);
        else {
            *object = nullptr;
            return STATUS_INVALID_PARAMETER;
        }
        AddRef();
        return STATUS_SUCCESS;
    }
    DECLARE_TEST_REFERENCES()

    STDMETHODIMP SetFormat(PKSDATAFORMAT format) override {
        // A refusal leaves the earlier format pointer in place; on success the stream adopts the
        // new pointer without copying what it points to.
        if (!NT_SUCCESS(seen->setFormatStatus))
            return seen->setFormatStatus;
        format_ = format;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(ULONG) SetNotificationFreq(ULONG Interval, PULONG FramingSize) override {
        seen->notificationIntervals.push_back(Interval);
        *FramingSize = kHalfBytes;
        return Interval;
    }
    STDMETHODIMP SetState(KSSTATE State) override {
        // The request is recorded ahead of the refusal, so a refused state appears in the list
        // although state_ does not change.
        seen->states[pinId_].push_back(State);
        if (State == seen->refusedState)
            return seen->refusalStatus;
        // Starting the count again makes the first period after each start behave alike: it
        // reports position 0 and uses the buffer's second half.
        if (State == KSSTATE_RUN)
            periodCount_ = 0;
        state_ = State;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP GetPosition(PULONG Position) override {
        // A forced position wins over the cursor, and the cursor over the half rule. Under the
        // half rule an even count gives 0 and an odd one 256; the value is remembered so that a
        // paused stream repeats the last position it reported while running.
        if (seen->reportedPosition)
            *Position = *seen->reportedPosition;
        else if (seen->positionStep)
            *Position = cursor_;
        else if (state_ == KSSTATE_RUN)
            *Position = lastPosition_ = periodCount_ % 2 ? kHalfBytes : 0;
        else
            *Position = lastPosition_;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP NormalizePhysicalPosition(LONGLONG*) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(void) Silence(PVOID Buffer, ULONG ByteCount) override {
        RtlZeroMemory(Buffer, ByteCount);
    }

    // The buffer belongs to the constructor and destructor, so allocating, freeing and resizing do
    // nothing, and the size queries answer 512 bytes throughout.
    STDMETHODIMP AllocateBuffer(ULONG, PVOID) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(void) FreeBuffer() override {}
    STDMETHODIMP_(ULONG) TransferCount() override { return kBufferBytes; }
    STDMETHODIMP_(ULONG) MaximumBufferSize() override { return kBufferBytes; }
    STDMETHODIMP_(ULONG) AllocatedBufferSize() override { return kBufferBytes; }
    STDMETHODIMP_(ULONG) BufferSize() override { return kBufferBytes; }
    STDMETHODIMP_(void) SetBufferSize(ULONG) override {}
    STDMETHODIMP_(PVOID) SystemAddress() override { return buffer_; }
    STDMETHODIMP_(PHYSICAL_ADDRESS) PhysicalAddress() override { return {}; }
    STDMETHODIMP_(PVOID) GetAdapterObject() override { return nullptr; }
    STDMETHODIMP_(void) CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount) override {
        RtlCopyMemory(Destination, Source, ByteCount);
    }
    STDMETHODIMP_(void) CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount) override {
        RtlCopyMemory(Destination, Source, ByteCount);
    }

private:
    // The wave driver's period: render notifies first and plays the half the
    // port has just refilled; capture records a half, then notifies.
    void MoveHalf() {
        // With count 0 the position is 0 and the second half, bytes 256 to 511, is in use; with
        // count 1 the position is 256 and it is the first half.
        PUCHAR half = buffer_ + (periodCount_ % 2 ? 0 : kHalfBytes);
        if (capture_) {
            Record(half, kHalfBytes);
            port_->Notify(group_);
        } else {
            // Notifying first lets the port write into this half before its bytes are taken; the
            // other order would play what the half held a round earlier.
            port_->Notify(group_);
            seen->played.insert(seen->played.end(), half, half + kHalfBytes);
        }
        // Counting after Notify means a GetPosition made from within it still sees the old count:
        // 0 in the first period, 256 in the second.
        ++periodCount_;
    }

    // A hardware cursor: the bytes ahead of it are played or recorded, then
    // the port is told it has moved.
    void MoveCursor(ULONG step) {
        // Wrapping frame by frame lets a step cross the end. From cursor 384 a step of 192 covers
        // bytes 384 to 511 and then 0 to 63. Steps must be multiples of 4 to keep frames whole.
        for (ULONG i = 0; i < step; i += kFrameBytes) {
            PUCHAR frame = buffer_ + (cursor_ + i) % kBufferBytes;
            if (capture_)
                Record(frame, kFrameBytes);
            else
                seen->played.insert(seen->played.end(), frame, frame + kFrameBytes);
        }
        // The cursor advances before Notify so that the position read in answer already includes
        // this step.
        cursor_ = (cursor_ + step) % kBufferBytes;
        port_->Notify(group_);
    }

    static void Record(PUCHAR frames, ULONG bytes) {
        // Each frame holds its own serial number, which makes a lost, repeated or reordered frame
        // visible. The counter is shared by the capture streams and starts at 1, so recorded
        // frames differ from silence.
        for (ULONG i = 0; i < bytes; i += kFrameBytes, ++seen->nextCaptured)
            std::memcpy(frames + i, &seen->nextCaptured, kFrameBytes);
    }

    PPORTWAVECYCLIC port_;
    PUNKNOWN miniport_;
    ULONG pinId_;
    bool capture_;
    PKSDATAFORMAT format_; // the port's, not a copy
    PUCHAR buffer_ = nullptr;
    PSERVICEGROUP group_ = nullptr;
    KSSTATE state_ = KSSTATE_STOP;
    ULONG periodCount_ = 0;
    ULONG lastPosition_ = 0;
    ULONG cursor_ = 0;
};

class FakeMiniport final
    : public TestMiniport<FakeMiniport, IMiniportWaveCyclic, IID_IMiniportWaveCyclic> {
public:
    FakeMiniport() : TestMiniport(&kDescriptor) {
        ++seen->miniportsAlive;
        liveMiniport = this;
    }
    ~FakeMiniport() {
        // The pointer is still null if the miniport goes before Init was called.
        if (port_)
            port_->Release();
        --seen->miniportsAlive;
        liveMiniport = nullptr;
    }

    void Period() {
        // A stream may go while the others run: work on a copy.
        const std::vector<FakeStream*> streams = streams_;
        for (FakeStream* stream : streams)
            stream->Period();
    }
    // The stream's destructor calls this, so no later period reaches a dead stream.
    void Forget(FakeStream* stream) { std::erase(streams_, stream); }

    // PCM client ranges get a 48 kHz stereo 16-bit format.
    STDMETHODIMP DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange,
                                       PKSDATARANGE MatchingDataRange, ULONG OutputBufferLength,
                                       PVOID ResultantFormat,
                                       PULONG ResultantFormatLength) override {
        // Recorded before the format check, so ranges that end in STATUS_NO_MATCH are listed too.
        seen->intersections.push_back(
            {PinId, DataRange->SubFormat, MatchingDataRange, OutputBufferLength});
        if (!IsEqualGUID(DataRange->SubFormat, KSDATAFORMAT_SUBTYPE_PCM))
            return STATUS_NO_MATCH;
        const KSDATAFORMAT_WAVEFORMATEX format = PcmFormat();
        *ResultantFormatLength = format.DataFormat.FormatSize;
        // The needed length, 82 bytes, is stored before either size check: an empty buffer is a
        // query for the size, while 1 to 81 bytes are an error.
        if (OutputBufferLength == 0)
            return STATUS_BUFFER_OVERFLOW;
        if (OutputBufferLength < format.DataFormat.FormatSize)
            return STATUS_BUFFER_TOO_SMALL;
        std::memcpy(ResultantFormat, &format, format.DataFormat.FormatSize);
        return STATUS_SUCCESS;
    }
    STDMETHODIMP Init(PUNKNOWN, PRESOURCELIST, PPORTWAVECYCLIC Port) override {
        port_ = Port;
        port_->AddRef();
        return STATUS_SUCCESS;
    }
    STDMETHODIMP NewStream(PMINIPORTWAVECYCLICSTREAM* Stream, PUNKNOWN, POOL_TYPE PoolType,
                           ULONG Pin, BOOLEAN Capture, PKSDATAFORMAT DataFormat,
                           PDMACHANNEL* DmaChannel, PSERVICEGROUP* ServiceGroup) override {
        // The call is noted before the configured failure is returned, so tests can tell a refusal
        // by the miniport from one that never got here.
        seen->newStreams.push_back({Pin, Capture, PoolType, DataFormat});
        *Stream = nullptr;
        *DmaChannel = nullptr;
        *ServiceGroup = nullptr;
        if (!NT_SUCCESS(seen->newStreamStatus))
            return seen->newStreamStatus;
        FakeStream* stream = NewInPool<FakeStream>(port_, this, Pin, Capture != FALSE, DataFormat);
        // The list holds plain pointers; references here would keep the streams from ever being
        // destroyed.
        streams_.push_back(stream);
        // Stream and DmaChannel are two pointers to one object, and the caller releases each, so a
        // second reference is needed.
        stream->AddRef();
        *Stream = stream;
        *DmaChannel = stream;
        *ServiceGroup = stream->Group();
        stream->Group()->AddRef();
        return STATUS_SUCCESS;
    }

private:
    PPORTWAVECYCLIC port_ = nullptr;
    std::vector<FakeStream*> streams_;
};

// The miniport is released last because that may destroy it, and with it the list that Forget
// edits. The cast goes back through IMiniportWaveCyclic, the base the miniport's pointer was
// converted from.
FakeStream::~FakeStream() {
    static_cast<FakeMiniport*>(static_cast<IMiniportWaveCyclic*>(miniport_))->Forget(this);
    group_->Release();
    ExFreePoolWithTag(buffer_, kTestTag);
    --seen->streamsAlive;
    miniport_->Release();
}

NTSTATUS TestStartDevice(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST resources) {
    FakeMiniport* miniport = NewInPool<FakeMiniport>();
    const NTSTATUS status =
        InstallPort(device, irp, u"Wave", CLSID_PortWaveCyclic, miniport, nullptr, resources);
    // Drops the reference held since creation, whether or not the install succeeded; from here the
    // miniport lives by the references others took.
    miniport->Release();
    return status;
}

using TestDriver = TestAdapterDriver<TestStartDevice, 2>;

VOID EnginePeriod(PKDPC, PVOID, PVOID, PVOID) {
    if (liveMiniport)
        liveMiniport->Period();
}

constexpr char16_t kPinName[] = u"\\" KSSTRING_Pin;

} // namespace

std::vector<UCHAR> PinCreateName(ULONG pinId, const KSDATAFORMAT_WAVEFORMATEX& format,
                                 size_t formatBytes) {
    // The name is the prefix without its terminator, then a KSPIN_CONNECT, then formatBytes of the
    // format. Passing fewer bytes than FormatSize produces a truncated request.
    std::vector<UCHAR> name(sizeof(kPinName) - sizeof(char16_t) + sizeof(KSPIN_CONNECT));
    std::memcpy(name.data(), kPinName, sizeof(kPinName) - sizeof(char16_t));
    KSPIN_CONNECT connect{};
    connect.PinId = pinId;
    std::memcpy(name.data() + name.size() - sizeof(connect), &connect, sizeof(connect));
    const auto* bytes = reinterpret_cast<const UCHAR*>(&format);
    name.insert(name.end(), bytes, bytes + formatBytes);
    return name;
}

WaveCyclicTest::WaveCyclicTest() : PortClassTest("PCWAVE", TestDriver::DriverEntry) {
    // Must come before Plug, because the start routine builds a miniport that counts itself
    // through this pointer.
    seen = &observations_;
    // Room for 65536 bytes keeps the appends made inside the DPC from reallocating until that much
    // has been played.
    seen->played.reserve(1 << 16);
    seen->formatsSeen.reserve(1 << 10);
    KeInitializeDpc(&engine_, EnginePeriod, nullptr);
    KeInitializeTimer(&engineTimer_);
    // A failure is left for SetUp to assert, since a fatal gtest assertion cannot be used in a
    // constructor.
    if (!NT_SUCCESS(Plug()))
        return;
    if (const auto wave = pnp_->FindInterface(device_->Pdo(), KSCATEGORY_AUDIO, u"Wave"))
        waveLink_ = wave->symbolicLink;
}

void WaveCyclicTest::SetUp() {
    ASSERT_NE(device_, nullptr);
    ASSERT_EQ(device_->StartStatus(), STATUS_SUCCESS);
}

void WaveCyclicTest::TearDown() {
    KeCancelTimer(&engineTimer_);
    PortClassTest::TearDown();
    // Cleared after the base has torn the machine down, as the objects destroyed there still
    // update their counters.
    seen = nullptr;
}

void WaveCyclicTest::RunPeriods(int count) {
    for (int i = 0; i < count; ++i) {
        KeInsertQueueDpc(&engine_, nullptr, nullptr);
        // Lets the queued DPC run before the next insert; a DPC that is already queued is not
        // queued again, so periods would be lost.
        Clock().RunFor(0);
    }
}

void WaveCyclicTest::StartEngine(LONG milliseconds) {
    LARGE_INTEGER due;
    // Negative means relative, in 100 ns units: 1 ms becomes -10000. The repeat interval of the
    // next call is in milliseconds.
    due.QuadPart = -LONGLONG(milliseconds) * 10000;
    KeSetTimerEx(&engineTimer_, due, milliseconds, &engine_);
}

std::unique_ptr<sim::WaveClient> WaveCyclicTest::Open(ULONG pinId, size_t queueBytes,
                                                      NTSTATUS expected) {
    // STATUS_PENDING is a value no caller expects, so an Open that leaves the status unwritten
    // fails the check.
    NTSTATUS status = STATUS_PENDING;
    auto client = sim::WaveClient::Open(waveLink_, pinId, format_.DataFormat, queueBytes, &status);
    EXPECT_EQ(status, expected);
    EXPECT_EQ(client != nullptr, NT_SUCCESS(expected));
    return client;
}

Reply WaveCyclicTest::Create(TestFile& file, PFILE_OBJECT related) {
    file.file = FILE_OBJECT{};
    file.file.DeviceObject = fdo_;
    file.file.RelatedFileObject = related;
    // The file name points into the TestFile's own bytes, so they must stay unchanged while the
    // file object is in use. Lengths count bytes, not characters.
    file.file.FileName.Buffer = reinterpret_cast<PWCH>(file.name.data());
    file.file.FileName.Length = USHORT(file.name.size());
    file.file.FileName.MaximumLength = USHORT(file.name.size());
    return FileRequest(IRP_MJ_CREATE, file.file);
}

Reply WaveCyclicTest::OpenFilter(TestFile& file) {
    const char16_t name[] = u"\\Wave";
    file.name.assign(reinterpret_cast<const UCHAR*>(name),
                     reinterpret_cast<const UCHAR*>(name) + sizeof(name) - sizeof(char16_t));
    return Create(file, nullptr);
}

Reply WaveCyclicTest::CreatePin(TestFile& pin, TestFile& filter, ULONG pinId) {
    pin.name = PinCreateName(pinId, format_, format_.DataFormat.FormatSize);
    return Create(pin, &filter.file);
}

Reply WaveCyclicTest::State(TestFile& pin, ULONG verb, KSSTATE* state) {
    KSPROPERTY property{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, verb};
    return Property(pin, &property, sizeof(property), state, sizeof(*state));
}

std::vector<uint32_t> WaveCyclicTest::Played() const {
    std::vector<uint32_t> frames(observations_.played.size() / kFrameBytes);
    std::memcpy(frames.data(), observations_.played.data(), frames.size() * kFrameBytes);
    return frames;
}

std::vector<uint32_t> Counting(uint32_t first, size_t count) {
    std::vector<uint32_t> values(count);
    for (size_t i = 0; i < count; ++i)
        values[i] = first + uint32_t(i);
    return values;
}
