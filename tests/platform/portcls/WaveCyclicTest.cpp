// Wave-cyclic pins through the PnP manager and the framework: a test adapter
// driver with a small wave-cyclic miniport whose streams move their position
// on a period the test runs from a DPC, and the wave client that opens,
// runs, feeds and drains them.
#include <portcls.h>
#include <ks.h>
#include <ksmedia.h>
#include <sim/PcmFormat.h>
#include <sim/WaveClient.h>

#include <sim/PnpManager.h>
#include <sim/RegistryHive.h>
#include <sim/UsbBus.h>
#include <vdev/VirtualUac2Device.h>

#include "support/IrpRequest.h"
#include "support/KernelTest.h"
#include "support/StateFolder.h"
#include "support/TestPool.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

namespace {

// The stream's cyclic buffer: two halves of 64 frames of 16-bit stereo.
constexpr ULONG kFrameBytes = 4;
// 64 frames of 4 bytes make 256 bytes; the whole buffer below is 512 bytes, or 128 frames.
constexpr ULONG kHalfBytes = 64 * kFrameBytes;
constexpr ULONG kBufferBytes = 2 * kHalfBytes;

// The values serve as pin numbers, as positions in kPins and as indexes into the recorded states.
// kPinCount itself is the first invalid pin number.
enum : ULONG { kRenderPin, kRenderBridge, kCapturePin, kCaptureBridge, kPinCount };

// {5B1C2D3E-4F50-4617-8293-A4B5C6D7E8F9}
DEFINE_GUID(kOtherMajorFormat, 0x5B1C2D3E, 0x4F50, 0x4617, 0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8,
            0xF9);

constexpr KSDATARANGE Range(const GUID& major, const GUID& sub, const GUID& specifier) {
    // The structure's own size goes first, as a KS data range requires; flags, sample size and the
    // reserved field stay zero.
    return {sizeof(KSDATARANGE), 0, 0, 0, major, sub, specifier};
}
KSDATARANGE kPcmRange =
    Range(KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
// Just the major format is given, so that is what sets this range apart from the audio ones.
KSDATARANGE kOtherRange = Range(kOtherMajorFormat, {}, {});
KSDATARANGE kAnalogRange =
    Range(KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG, KSDATAFORMAT_SPECIFIER_NONE);
// The order matters to the intersection tests: a wildcard request is expected to meet kOtherRange
// first and kPcmRange second.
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

// Each entry starts with the instance limits, across filters and then per filter. Render allows
// one in total; capture allows two in total but one on each filter, so the two limits can be told
// apart. The bridges allow none.
const PCPIN_DESCRIPTOR kPins[kPinCount] = {
    Pin(1, 1, kRenderRanges, 2, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK),
    Pin(0, 0, kBridgeRanges, 1, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE),
    Pin(2, 1, kCaptureRanges, 1, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BOTH),
    Pin(0, 0, kBridgeRanges, 1, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_BRIDGE),
};
// Sizes of the pin and node entries are stated even though there are no nodes; connections and
// categories are empty as well.
PCFILTER_DESCRIPTOR kDescriptor = {0,         nullptr, sizeof(PCPIN_DESCRIPTOR),
                                   kPinCount, kPins,   sizeof(PCNODE_DESCRIPTOR),
                                   0,         nullptr, 0,
                                   nullptr,   0,       nullptr};

// 48 kHz stereo 16-bit PCM.
KSDATAFORMAT_WAVEFORMATEX PcmFormat() {
    return sim::PcmFormat(48000, 16);
}

// One NewStream call as the miniport received it. The format pointer is kept for comparing
// addresses and may dangle once the stream has closed.
struct NewStreamCall {
    ULONG pinId;
    BOOLEAN capture;
    POOL_TYPE poolType;
    PKSDATAFORMAT format;
};
// One DataRangeIntersection call. The client's range is reduced to its sub-format, while the pin's
// own range is kept by address, so a test can tell exactly which descriptor entry was offered.
struct IntersectionCall {
    ULONG pinId;
    GUID clientSubFormat;
    PKSDATARANGE ours;
    ULONG outputLength;
};

// What the miniport and its streams saw and how they behave; one machine at a time.
struct Observations {
    // A failure code here makes NewStream return before it builds a stream, with its outputs null.
    NTSTATUS newStreamStatus = STATUS_SUCCESS;
    std::vector<NewStreamCall> newStreams;
    std::vector<ULONG> notificationIntervals;
    std::vector<KSSTATE> states[kPinCount]; // the SetState calls per pin
    std::optional<KSSTATE> refusedState;    // SetState to it fails with refusalStatus
    NTSTATUS refusalStatus = STATUS_SUCCESS;
    // Bytes the position moves per period; 0 is the wave driver's rule: half
    // the buffer after an odd number of periods, 0 after an even number.
    ULONG positionStep = 0;
    std::optional<ULONG> reportedPosition; // reported instead, when set
    std::vector<UCHAR> played;             // what render streams took out of their buffers
    uint32_t nextCaptured = 1;             // the next frame a capture stream records
    std::vector<KSDATAFORMAT> formatsSeen; // read through the stream's format pointer each period
    std::vector<IntersectionCall> intersections;
    // Raised by constructors and lowered by destructors, so a count of zero proves that the
    // objects were destroyed and not merely released by one owner.
    int streamsAlive = 0;
    int miniportsAlive = 0;
    class FakeMiniport* miniport = nullptr;
};
// The callbacks have no path to the fixture, so they find its observations here. The fixture sets
// the pointer before the device is plugged and clears it after the machine is gone.
Observations* seen = nullptr;

// A stream and its DMA channel in one object with a single reference count. It stays on the
// miniport's list from NewStream until its destructor, and it owns its buffer and a reference on
// its service group.
class FakeStream final : public IMiniportWaveCyclicStream,
                         public IDmaChannel,
                         public PoolRefCount<FakeStream> {
public:
    FakeStream(PPORTWAVECYCLIC port, PUNKNOWN miniport, ULONG pinId, bool capture,
               PKSDATAFORMAT format)
        : port_(port), miniport_(miniport), pinId_(pinId), capture_(capture), format_(format) {
        // Keeps the miniport alive beyond the stop of the device, since the stream's destructor
        // calls back into it. The port gets no reference here; the miniport already holds one.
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
        // STOP and ACQUIRE sort below PAUSE in KSSTATE, so a stream in either neither notifies nor
        // looks at its format.
        if (state_ < KSSTATE_PAUSE)
            return;
        // Copies the header through the port's pointer in every active period, paused ones
        // included, which is how a test notices a format that did not survive.
        seen->formatsSeen.push_back(*format_);
        // A nonzero step selects the cursor model and zero the half-buffer model. The paused
        // branch notifies without changing the position, so the port has to find by itself that
        // nothing moved.
        if (state_ == KSSTATE_RUN && seen->positionStep)
            MoveCursor(seen->positionStep);
        else if (state_ == KSSTATE_RUN)
            MoveHalf();
        else
            port_->Notify(group_); // paused: the position stays
    }

    // Both interface branches lead to the one AddRef at the end. The separate casts matter because
    // the two bases have different addresses inside the object.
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

    STDMETHODIMP SetFormat(PKSDATAFORMAT) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(ULONG) SetNotificationFreq(ULONG Interval, PULONG FramingSize) override {
        // The interval is accepted as requested and returned unchanged; the framing size is half
        // the buffer, 256 bytes, whatever the interval.
        seen->notificationIntervals.push_back(Interval);
        *FramingSize = kHalfBytes;
        return Interval;
    }
    STDMETHODIMP SetState(KSSTATE State) override {
        // Noted before the refusal is considered, so a refused step still adds one entry to the
        // list while state_ keeps its old value.
        seen->states[pinId_].push_back(State);
        if (State == seen->refusedState)
            return seen->refusalStatus;
        // Reset on every start, so a stream that ran an odd number of periods before does not
        // begin its next run in the other half.
        if (State == KSSTATE_RUN)
            periodCount_ = 0;
        state_ = State;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP GetPosition(PULONG Position) override {
        // Three sources in order of precedence: a position forced by the test, the cursor, then
        // the half rule. The last running value is kept in lastPosition_, so a pause after a
        // report of 256 goes on answering 256.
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

    // Nothing is allocated on request: the buffer exists from construction to destruction, and its
    // size is 512 bytes regardless of SetBufferSize.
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
        // The half in use is the one the reported position has not reached: position 0 goes with
        // bytes 256 to 511, position 256 with bytes 0 to 255.
        PUCHAR half = buffer_ + (periodCount_ % 2 ? 0 : kHalfBytes);
        if (capture_) {
            // Capture fills the half before notifying, but the position reported then is the
            // half's start. In the first period frames 1 to 64 land at byte 256 while the position
            // is still 0, so the port sees no movement.
            Record(half, kHalfBytes);
            port_->Notify(group_);
        } else {
            // The port gets its chance to refill before the bytes are copied out. Swapping these
            // two steps would play each half as it was before the refill.
            port_->Notify(group_);
            seen->played.insert(seen->played.end(), half, half + kHalfBytes);
        }
        // Has to follow Notify, since the position the port reads during it depends on this count.
        ++periodCount_;
    }

    // A hardware cursor: the bytes ahead of it are played or recorded, then
    // the port is told it has moved.
    void MoveCursor(ULONG step) {
        // One frame at a time, so that the modulo handles a step over the buffer's end: at cursor
        // 448 a step of 128 takes bytes 448 to 511, then 0 to 63.
        for (ULONG i = 0; i < step; i += kFrameBytes) {
            PUCHAR frame = buffer_ + (cursor_ + i) % kBufferBytes;
            if (capture_)
                Record(frame, kFrameBytes);
            else
                seen->played.insert(seen->played.end(), frame, frame + kFrameBytes);
        }
        // Moves on before the notification, so unlike the half model the very first period already
        // reports a changed position.
        cursor_ = (cursor_ + step) % kBufferBytes;
        port_->Notify(group_);
    }

    static void Record(PUCHAR frames, ULONG bytes) {
        // Writes the running number as the frame's four bytes. The first frame ever recorded is 1,
        // which keeps recorded frames distinct from zeroed memory.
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

// The miniport keeps a reference on its port and a list of streams without references. It
// publishes itself in the observations so that the engine DPC can find it.
class FakeMiniport final : public IMiniportWaveCyclic, public PoolRefCount<FakeMiniport> {
public:
    FakeMiniport() {
        ++seen->miniportsAlive;
        seen->miniport = this;
    }
    ~FakeMiniport() {
        // Init may never have been called, in which case there is no port to release.
        if (port_)
            port_->Release();
        --seen->miniportsAlive;
        seen->miniport = nullptr;
    }

    void Period() {
        // A stream may go while the others run: work on a copy.
        const std::vector<FakeStream*> streams = streams_;
        for (FakeStream* stream : streams)
            stream->Period();
    }
    // Called from the stream's destructor to take its pointer off the list before the memory goes.
    void Forget(FakeStream* stream) { std::erase(streams_, stream); }

    STDMETHODIMP QueryInterface(REFIID iid, PVOID* object) override {
        if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IMiniport) &&
            !IsEqualIID(iid, IID_IMiniportWaveCyclic)) {
            *object = nullptr;
            return STATUS_INVALID_PARAMETER;
        }
        *object = static_cast<IMiniportWaveCyclic*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    DECLARE_TEST_REFERENCES()
    STDMETHODIMP GetDescription(PPCFILTER_DESCRIPTOR* Description) override {
        *Description = &kDescriptor;
        return STATUS_SUCCESS;
    }
    // PCM client ranges get a 48 kHz stereo 16-bit format.
    STDMETHODIMP DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange,
                                       PKSDATARANGE MatchingDataRange, ULONG OutputBufferLength,
                                       PVOID ResultantFormat,
                                       PULONG ResultantFormatLength) override {
        // Each query is listed before it is judged, so tests see the refused ranges as well as the
        // answered one.
        seen->intersections.push_back(
            {PinId, DataRange->SubFormat, MatchingDataRange, OutputBufferLength});
        if (!IsEqualGUID(DataRange->SubFormat, KSDATAFORMAT_SUBTYPE_PCM))
            return STATUS_NO_MATCH;
        const KSDATAFORMAT_WAVEFORMATEX format = PcmFormat();
        *ResultantFormatLength = format.DataFormat.FormatSize;
        // The length is already filled in at this point. A zero-length buffer asks for the size
        // and gets STATUS_BUFFER_OVERFLOW with 82; a buffer of 81 bytes gets
        // STATUS_BUFFER_TOO_SMALL with the same 82.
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
        // Listing the call first makes refusals visible too. The outputs are nulled before any
        // return, so a failed call leaves no stale pointers.
        seen->newStreams.push_back({Pin, Capture, PoolType, DataFormat});
        *Stream = nullptr;
        *DmaChannel = nullptr;
        *ServiceGroup = nullptr;
        if (!NT_SUCCESS(seen->newStreamStatus))
            return seen->newStreamStatus;
        FakeStream* stream = NewInPool<FakeStream>(port_, this, Pin, Capture != FALSE, DataFormat);
        // No reference goes with the pointer, as a stream the list kept alive would never reach
        // the destructor that removes it.
        streams_.push_back(stream);
        // The caller receives the same object twice, as stream and as DMA channel, and needs a
        // reference for each.
        stream->AddRef();
        *Stream = stream;
        *DmaChannel = stream;
        *ServiceGroup = stream->Group();
        // The stream keeps its own reference on the group and releases it in its destructor; this
        // one belongs to the caller.
        stream->Group()->AddRef();
        return STATUS_SUCCESS;
    }

private:
    PPORTWAVECYCLIC port_ = nullptr;
    std::vector<FakeStream*> streams_;
};

// Defined after FakeMiniport because it needs that class complete. It leaves the miniport's list
// first and releases the miniport last, since that release may be the one that destroys it.
FakeStream::~FakeStream() {
    static_cast<FakeMiniport*>(static_cast<IMiniportWaveCyclic*>(miniport_))->Forget(this);
    group_->Release();
    ExFreePoolWithTag(buffer_, kTestTag);
    --seen->streamsAlive;
    miniport_->Release();
}

// Creates the port, binds a new miniport to it and registers the pair as the subdevice "Wave", the
// name under which the fixture looks up the interface and opens the filter.
NTSTATUS TestStartDevice(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST resources) {
    PPORT port = nullptr;
    NTSTATUS status = PcNewPort(&port, CLSID_PortWaveCyclic);
    if (!NT_SUCCESS(status))
        return status;
    FakeMiniport* miniport = NewInPool<FakeMiniport>();
    status = port->Init(device, irp, miniport, nullptr, resources);
    if (NT_SUCCESS(status))
        status = PcRegisterSubdevice(device, const_cast<PWSTR>(u"Wave"), port);
    // Both local references are dropped on success and on failure alike; a port that was
    // registered lives on by the references the framework holds.
    miniport->Release();
    port->Release();
    return status;
}

NTSTATUS TestAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    // Leaves room for two subdevices, of which the start routine registers one, and asks for no
    // device extension bytes.
    return PcAddAdapterDevice(driver, pdo, TestStartDevice, 2, 0);
}

NTSTATUS TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    return PcInitializeAdapterDriver(driver, registryPath, TestAddDevice);
}

VOID EnginePeriod(PKDPC, PVOID, PVOID, PVOID) {
    // The engine may fire when the miniport has already been destroyed; the period is then
    // skipped.
    if (seen->miniport)
        seen->miniport->Period();
}

constexpr char16_t kPinName[] = u"\\" KSSTRING_Pin;

// A file object of the test's own and the name it is opened with.
struct TestFile {
    FILE_OBJECT file{};
    std::vector<UCHAR> name;
};

// The create request's name of a pin: KSNAME_Pin, the connection and `formatBytes`
// of the format.
std::vector<UCHAR> PinCreateName(ULONG pinId, const KSDATAFORMAT_WAVEFORMATEX& format,
                                 size_t formatBytes) {
    // Both sizes are in bytes, and the terminator of the prefix is left out because the connection
    // follows directly.
    std::vector<UCHAR> name(sizeof(kPinName) - sizeof(char16_t) + sizeof(KSPIN_CONNECT));
    std::memcpy(name.data(), kPinName, sizeof(kPinName) - sizeof(char16_t));
    KSPIN_CONNECT connect{};
    connect.PinId = pinId;
    // Copied byte by byte to the end of the name, where the structure need not be aligned. Fields
    // other than the pin number stay zero.
    std::memcpy(name.data() + name.size() - sizeof(connect), &connect, sizeof(connect));
    const auto* bytes = reinterpret_cast<const UCHAR*>(&format);
    // The byte count is the caller's choice and may be less than FormatSize, which makes a request
    // whose format is cut off. It must not exceed the size of the structure passed in.
    name.insert(name.end(), bytes, bytes + formatBytes);
    return name;
}

// A machine with the PnP manager and the test adapter driver for the virtual
// device, started.
class WaveCyclicTest : public KernelTest {
protected:
    WaveCyclicTest() {
        // Comes first because Plug below runs the driver's start routine, and the miniport made
        // there writes through this pointer.
        seen = &observations_;
        seen->played.reserve(1 << 16);
        seen->formatsSeen.reserve(1 << 10);
        hive_.emplace(folder_.Path());
        bus_.emplace(Kernel());
        pnp_.emplace(Kernel(), *bus_);
        // The driver must be installed before the device is plugged, or the PnP manager would have
        // nothing to start it with.
        pnp_->InstallDriver(u"USB\\VID_3123&PID_0A01", "PCWAVE", TestDriverEntry);
        KeInitializeDpc(&engine_, EnginePeriod, nullptr);
        KeInitializeTimer(&engineTimer_);
        device_ = pnp_->Plug(vdev_);
        // A constructor cannot end a test with ASSERT, so a failed plug leaves device_ null for
        // SetUp to report.
        if (!device_)
            return;
        fdo_ = device_->Pdo()->AttachedDevice;
        if (const auto wave = pnp_->FindInterface(device_->Pdo(), KSCATEGORY_AUDIO, u"Wave"))
            waveLink_ = wave->symbolicLink;
    }

    void SetUp() override {
        ASSERT_NE(device_, nullptr);
        ASSERT_EQ(device_->StartStatus(), STATUS_SUCCESS);
    }

    // The timer stops first so no period fires into a machine being taken down. The PnP manager
    // goes before the bus it was built on, and the observations stay reachable until the end, as
    // dying streams and miniports still count themselves out.
    void TearDown() override {
        KeCancelTimer(&engineTimer_);
        pnp_.reset();
        bus_.reset();
        KernelTest::TearDown();
        hive_.reset();
        seen = nullptr;
    }

    // Runs the streams' periods one at a time, each from a DPC.
    void RunPeriods(int count) {
        for (int i = 0; i < count; ++i) {
            // Queuing and running alternate, because inserting a DPC that is still queued has no
            // effect; RunFor(0) lets it run without advancing virtual time.
            KeInsertQueueDpc(&engine_, nullptr, nullptr);
            Clock().RunFor(0);
        }
    }
    // Periods from now on every `milliseconds`, on a kernel timer.
    void StartEngine(LONG milliseconds) {
        LARGE_INTEGER due;
        // The first period is due after one interval: 1 ms gives -10000, a relative time in 100 ns
        // units. The repeat interval passed next is in plain milliseconds.
        due.QuadPart = -LONGLONG(milliseconds) * 10000;
        KeSetTimerEx(&engineTimer_, due, milliseconds, &engine_);
    }

    std::unique_ptr<sim::WaveClient> Open(ULONG pinId, size_t queueBytes = 8 * kHalfBytes,
                                          NTSTATUS expected = STATUS_SUCCESS) {
        // Starts as a status no test expects, so a missing answer cannot pass for success.
        NTSTATUS status = STATUS_PENDING;
        auto client =
            sim::WaveClient::Open(waveLink_, pinId, format_.DataFormat, queueBytes, &status);
        EXPECT_EQ(status, expected);
        EXPECT_EQ(client != nullptr, NT_SUCCESS(expected));
        return client;
    }

    Reply Create(TestFile& file, PFILE_OBJECT related) {
        // A fresh file object each time lets a test reuse a TestFile after a refused create. The
        // name's buffer belongs to the TestFile and must not be resized while the object is in
        // use.
        file.file = FILE_OBJECT{};
        file.file.DeviceObject = fdo_;
        file.file.RelatedFileObject = related;
        file.file.FileName.Buffer = reinterpret_cast<PWCH>(file.name.data());
        file.file.FileName.Length = USHORT(file.name.size());
        file.file.FileName.MaximumLength = USHORT(file.name.size());
        return SendIrp(fdo_, IRP_MJ_CREATE, 0,
                       [&](PIRP, PIO_STACK_LOCATION stack) { stack->FileObject = &file.file; });
    }
    Reply OpenFilter(TestFile& file) {
        const char16_t name[] = u"\\Wave";
        // Drops the two bytes of the terminator: "\Wave" is five characters and so ten bytes.
        file.name.assign(reinterpret_cast<const UCHAR*>(name),
                         reinterpret_cast<const UCHAR*>(name) + sizeof(name) - sizeof(char16_t));
        return Create(file, nullptr);
    }
    Reply CreatePin(TestFile& pin, TestFile& filter, ULONG pinId) {
        pin.name = PinCreateName(pinId, format_, format_.DataFormat.FormatSize);
        return Create(pin, &filter.file);
    }
    Reply Close(TestFile& file) {
        return SendIrp(fdo_, IRP_MJ_CLOSE, 0,
                       [&](PIRP, PIO_STACK_LOCATION stack) { stack->FileObject = &file.file; });
    }
    Reply Property(TestFile& file, PVOID input, ULONG inputLength, PVOID value, ULONG valueSize) {
        return SendIrp(fdo_, IRP_MJ_DEVICE_CONTROL, 0, [&](PIRP irp, PIO_STACK_LOCATION stack) {
            stack->FileObject = &file.file;
            // Builds the property request by hand: the property goes in through Type3InputBuffer
            // and the value through UserBuffer, as a METHOD_NEITHER control code expects. Lengths
            // come from the caller so that tests can understate them.
            stack->Parameters.DeviceIoControl.IoControlCode = IOCTL_KS_PROPERTY;
            stack->Parameters.DeviceIoControl.InputBufferLength = inputLength;
            stack->Parameters.DeviceIoControl.OutputBufferLength = valueSize;
            stack->Parameters.DeviceIoControl.Type3InputBuffer = input;
            irp->UserBuffer = value;
        });
    }
    Reply State(TestFile& pin, ULONG verb, KSSTATE* state) {
        // The same variable carries the state in for a set and out for a get, as the verb decides.
        KSPROPERTY property{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, verb};
        return Property(pin, &property, sizeof(property), state, sizeof(*state));
    }

    // The frames the render streams played, as their 32-bit values.
    std::vector<uint32_t> Played() const {
        // Integer division drops a trailing partial frame, and the copy below is cut to the same
        // length.
        std::vector<uint32_t> frames(observations_.played.size() / kFrameBytes);
        std::memcpy(frames.data(), observations_.played.data(), frames.size() * kFrameBytes);
        return frames;
    }

    Observations observations_;
    KSDATAFORMAT_WAVEFORMATEX format_ = PcmFormat();
    StateFolder folder_;
    std::optional<sim::RegistryHive> hive_;
    vdev::VirtualUac2Device vdev_;
    std::optional<sim::UsbBus> bus_;
    std::optional<sim::PnpManager> pnp_;
    sim::PnpDevice* device_ = nullptr;
    std::u16string waveLink_; // the wave filter's device interface
    PDEVICE_OBJECT fdo_ = nullptr;
    KDPC engine_;
    KTIMER engineTimer_;
};

// Cases of the tables below print as what they describe.
template <class Case>
requires requires(const Case& c) {
    // Limits the printer to types with a member called what, so it does not take over the printing
    // of other types.
    c.what;
}
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.what;
}

std::vector<uint32_t> Counting(uint32_t first, size_t count) {
    std::vector<uint32_t> values(count);
    for (size_t i = 0; i < count; ++i)
        values[i] = first + uint32_t(i);
    return values;
}

// ---- Pin creation ----------------------------------------------------------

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
    // Open passes format_ on, so the case's major format and size have to be in place before it.
    format_.DataFormat.MajorFormat = c.majorFormat;
    format_.DataFormat.FormatSize = c.formatSize;
    observations_.newStreamStatus = c.miniportStatus;
    auto client = Open(c.pinId, 8 * kHalfBytes, c.status);
    // The miniport is reached on success or when the expected failure is the miniport's own. "A
    // format no range of the pin has" expects STATUS_NO_MATCH while the miniport would succeed, so
    // no call may be recorded; the refused stream expects the same code on both sides, so one call
    // must be.
    const bool reachesMiniport = NT_SUCCESS(c.status) || c.status == c.miniportStatus;
    ASSERT_EQ(observations_.newStreams.size(), reachesMiniport ? 1u : 0u) << c.what;
    if (!reachesMiniport)
        return;
    const NewStreamCall& call = observations_.newStreams[0];
    EXPECT_EQ(call.pinId, c.pinId);
    EXPECT_EQ(call.capture, c.pinId == kCapturePin) << "the pin's data flows out";
    EXPECT_EQ(call.poolType, NonPagedPool);
    // The case where the miniport refuses stops here: its call was recorded, but there is no
    // client to examine.
    if (!client)
        return;
    // Exactly one call with an interval of 10 is expected for one opened pin.
    EXPECT_EQ(observations_.notificationIntervals, std::vector<ULONG>{10});
    EXPECT_EQ(client->BufferBytes(), kBufferBytes);
    EXPECT_EQ(client->FrameBytes(), kFrameBytes);
    EXPECT_EQ(client->QueueCapacity(), 8 * kHalfBytes);
    EXPECT_EQ(observations_.streamsAlive, 1);
    // Destroying the client closes its pin, which must bring the stream's reference count to zero
    // at once.
    client.reset();
    EXPECT_EQ(observations_.streamsAlive, 0) << "the close releases the stream";
}

// A wave format's size without the structure's tail padding.
constexpr ULONG kFormat = offsetof(KSDATAFORMAT_WAVEFORMATEX, WaveFormatEx) + sizeof(WAVEFORMATEX);

// The two successes for each direction come first, then one fault at a time. kPinCount is 4, one
// past the last pin; the short format claims 63 bytes where a bare KSDATAFORMAT has 64. The bridge
// pins fail through their communication type, even though the format offered is plain audio.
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
    // The header still claims 82 bytes while 81 follow, so the claimed size has to be compared
    // with what the name really holds.
    pin.name = PinCreateName(kRenderPin, format_, format_.DataFormat.FormatSize - 1);
    EXPECT_EQ(Create(pin, &filter.file).status, STATUS_INVALID_PARAMETER) << "a format cut short";
    // With 63 bytes even the header is incomplete, and its size field must not be relied on.
    pin.name = PinCreateName(kRenderPin, format_, sizeof(KSDATAFORMAT) - 1);
    EXPECT_EQ(Create(pin, &filter.file).status, STATUS_INVALID_PARAMETER) << "a header cut short";
    pin.name = PinCreateName(kRenderPin, format_, format_.DataFormat.FormatSize);
    // Bytes 0 and 1 are the separator and 2 and 3 the first character, so this changes the second
    // character of the pin's name.
    pin.name[4] ^= 1;
    EXPECT_EQ(Create(pin, &filter.file).status, STATUS_OBJECT_NAME_NOT_FOUND) << "another name";
    // This file object never went through a create request, so it carries no filter for the pin to
    // belong to.
    TestFile notAFilter;
    EXPECT_EQ(CreatePin(pin, notAFilter, kRenderPin).status, STATUS_INVALID_PARAMETER)
        << "related to a file the framework did not open";
    EXPECT_TRUE(observations_.newStreams.empty());
    // The pin's name may come without its separator.
    pin.name = PinCreateName(kRenderPin, format_, format_.DataFormat.FormatSize);
    // Removes one UTF-16 character, the leading backslash; the rest of the name is left as built.
    pin.name.erase(pin.name.begin(), pin.name.begin() + sizeof(char16_t));
    EXPECT_EQ(Create(pin, &filter.file).status, STATUS_SUCCESS);
    // A successful create leaves its context in the file object, and the close has to clear it
    // again.
    EXPECT_NE(pin.file.FsContext, nullptr);
    Close(pin);
    EXPECT_EQ(pin.file.FsContext, nullptr);
    Close(filter);
}

// Capture allows one pin per filter and two in all. The first refusal comes from the filter's
// limit, the second from the total: the hand-opened pin and the client's pin already make two.
// Render allows one in all, so a client with a filter of its own is refused too.
TEST_F(WaveCyclicTest, InstanceLimitsHoldPerFilterAndAcrossFilters) {
    TestFile filter, first, second;
    ASSERT_EQ(OpenFilter(filter).status, STATUS_SUCCESS);
    ASSERT_EQ(CreatePin(first, filter, kCapturePin).status, STATUS_SUCCESS);
    EXPECT_EQ(CreatePin(second, filter, kCapturePin).status, STATUS_UNSUCCESSFUL)
        << "one capture pin per filter";
    auto other = Open(kCapturePin); // a filter of its own; two capture pins in all
    Open(kCapturePin, kHalfBytes, STATUS_UNSUCCESSFUL);
    ASSERT_EQ(CreatePin(second, filter, kRenderPin).status, STATUS_SUCCESS);
    Open(kRenderPin, kHalfBytes, STATUS_UNSUCCESSFUL);
    // The three streams are the two capture pins and the render pin; the three refused creates add
    // nothing.
    EXPECT_EQ(observations_.newStreams.size(), 3u) << "refusals never reach the miniport";
    Close(second);
    Close(first);
    // The temporary client closes its pin at the end of the statement, so it does not hold the
    // instance any longer.
    EXPECT_TRUE(Open(kRenderPin)) << "a closed pin frees its instance";
    // Closing the first capture pin left one of the two instances in use, so there is room for
    // this one.
    EXPECT_TRUE(Open(kCapturePin));
    Close(filter);
}

TEST_F(WaveCyclicTest, APinOfAStoppedDeviceCannotBeCreated) {
    TestFile filter, pin;
    ASSERT_EQ(OpenFilter(filter).status, STATUS_SUCCESS);
    // The filter was opened while the device ran and stays open across the stop, so the refusal
    // has to come from the device's state and not from a missing filter.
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
    // A reference to the live list, so the later checks see entries added after this line.
    const std::vector<KSSTATE>& states = observations_.states[kRenderPin];
    KSSTATE state = KSSTATE_RUN;
    EXPECT_EQ(State(pin, KSPROPERTY_TYPE_SET, &state).status, STATUS_SUCCESS);
    // One request for RUN from STOP must reach the stream as three steps, with no entry for STOP,
    // where the stream already was.
    EXPECT_EQ(states, (std::vector{KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}));
    state = KSSTATE_ACQUIRE;
    EXPECT_EQ(State(pin, KSPROPERTY_TYPE_SET, &state).status, STATUS_SUCCESS);
    // Overwritten with a different state, so the check below passes only if the get really writes
    // ACQUIRE.
    state = KSSTATE_STOP;
    const Reply reply = State(pin, KSPROPERTY_TYPE_GET, &state);
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.information, sizeof(KSSTATE));
    EXPECT_EQ(state, KSSTATE_ACQUIRE);
    // Three steps up and two down, PAUSE and ACQUIRE, make five.
    EXPECT_EQ(states.size(), 5u);
    EXPECT_EQ(states[3], KSSTATE_PAUSE);
    EXPECT_EQ(states[4], KSSTATE_ACQUIRE);
    // A refused step leaves the pin in the last state the stream took.
    observations_.refusedState = KSSTATE_RUN;
    // From ACQUIRE the walk to RUN passes PAUSE, which is accepted as the sixth entry, and then
    // RUN, which is recorded as the seventh and refused. The pin therefore has to answer PAUSE.
    observations_.refusalStatus = STATUS_DEVICE_BUSY;
    state = KSSTATE_RUN;
    EXPECT_EQ(State(pin, KSPROPERTY_TYPE_SET, &state).status, STATUS_DEVICE_BUSY);
    State(pin, KSPROPERTY_TYPE_GET, &state);
    EXPECT_EQ(state, KSSTATE_PAUSE);
    Close(pin);
    EXPECT_EQ(states.back(), KSSTATE_STOP);
    // The seven entries so far plus ACQUIRE and STOP from the close make nine.
    EXPECT_EQ(states.size(), 9u) << "the close walks down from PAUSE";
    Close(filter);
}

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
    // The structure is always complete in memory; a case shortens the request through the lengths
    // it passes, not through the data.
    KSPROPERTY property{c.set, c.id, c.flags};
    ULONG value = c.value;
    const Reply reply = Property(pin, &property, c.inputLength, &value, c.valueSize);
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(reply.information, 0u) << c.what;
    // Checked before the pin is closed, so nothing but the refused request could have added a
    // state.
    EXPECT_TRUE(observations_.states[kRenderPin].empty()) << c.what;
    Close(pin);
    Close(filter);
}

constexpr ULONG kSet = KSPROPERTY_TYPE_SET;
constexpr ULONG kProperty = sizeof(KSPROPERTY);

// Each case spoils one part of an otherwise good request to set RUN. The state 4 is one past
// KSSTATE_RUN, which is 3, and the short lengths fall one byte below what is needed, so an
// off-by-one check would let them through.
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

// ---- Streaming -------------------------------------------------------------

struct FlowCase {
    const char* what;
    ULONG positionStep; // 0: the wave driver's half rule
    ULONG leadBytes;    // render: silence played first; capture: bytes never read
};

class RenderFlowTest : public WaveCyclicTest, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(RenderFlowTest, EveryFrameWrittenIsPlayedOnceInOrderAfterSilence) {
    const FlowCase& c = GetParam();
    observations_.positionStep = c.positionStep;
    auto client = Open(kRenderPin, 3 * kHalfBytes); // not a whole number of buffers
    const std::vector<uint32_t> frames = Counting(1, 1000);
    // One half, 64 frames, is queued before the start, so the port has data for its first refill.
    size_t written = client->Write(frames.data(), kHalfBytes) / kFrameBytes;
    ASSERT_EQ(client->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    int periods = 0;
    // The queue is topped up before every period. Write takes what fits and the return value says
    // how far to advance, so the loop ends once all 1000 frames are accepted.
    while (written < frames.size()) {
        written += client->Write(frames.data() + written, (frames.size() - written) * kFrameBytes) /
                   kFrameBytes;
        RunPeriods(1);
        ++periods;
    }
    // Drains what is left: at most 768 bytes in the queue and 512 in the buffer. Even the smallest
    // step, 128 bytes, covers 1536 bytes in 12 periods, so silence must follow the last frame.
    RunPeriods(12);
    periods += 12;
    client->SetState(KSSTATE_STOP);
    const std::vector<uint32_t> played = Played();
    // The silence expected first, in frames: 64 for the half rule, which begins in the second
    // half, and 128 for the cursor, which plays the whole buffer before it returns to refilled
    // bytes.
    const size_t lead = c.leadBytes / kFrameBytes;
    ASSERT_GT(played.size(), lead + frames.size()) << c.what;
    EXPECT_EQ(std::vector<uint32_t>(played.begin(), played.begin() + lead),
              std::vector<uint32_t>(lead, 0))
        << c.what << ": silence first";
    EXPECT_EQ(std::vector<uint32_t>(played.begin() + lead, played.begin() + lead + frames.size()),
              frames)
        << c.what;
    // Everything after the last frame must be zero; old frames played again from the cyclic buffer
    // would show here.
    EXPECT_EQ(std::vector<uint32_t>(played.begin() + lead + frames.size(), played.end()),
              std::vector<uint32_t>(played.size() - lead - frames.size(), 0))
        << c.what << ": silence once the queue ran dry";
    EXPECT_EQ(client->BytesMoved(), frames.size() * kFrameBytes);
    // Whatever the port moved beyond the client's frames was silence.
    const ULONG perPeriod = c.positionStep ? c.positionStep : kHalfBytes;
    // Under the half rule the first period reports position 0, the same as at the start, so it
    // moves nothing and one period is taken off. A cursor moves in each period, so none is.
    const uint64_t portMoved = uint64_t(c.positionStep ? periods : periods - 1) * perPeriod;
    EXPECT_EQ(client->BytesMoved() + client->BytesMissed(), portMoved) << c.what;
}

// The steps come to 256, 192 and 128 bytes. The 192 does not divide the 512-byte buffer, so that
// case wraps in the middle of a step.
INSTANTIATE_TEST_SUITE_P(Framework, RenderFlowTest,
                         ::testing::Values(FlowCase{"half a buffer a period", 0, kHalfBytes},
                                           FlowCase{"three eighths of a buffer a period",
                                                    3 * kBufferBytes / 8, kBufferBytes},
                                           FlowCase{"a quarter of a buffer a period",
                                                    kBufferBytes / 4, kBufferBytes}));

class CaptureFlowTest : public WaveCyclicTest, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(CaptureFlowTest, EveryFrameRecordedAfterTheStartIsReadOnceInOrder) {
    const FlowCase& c = GetParam();
    observations_.positionStep = c.positionStep;
    auto client = Open(kCapturePin, 3 * kHalfBytes);
    ASSERT_EQ(client->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    std::vector<uint32_t> read;
    for (int period = 0; period < 40; ++period) {
        // Everything queued is read after each period, so the 768-byte queue cannot overflow and
        // no frame may be missed.
        RunPeriods(1);
        std::vector<uint32_t> frames(client->Queued() / kFrameBytes);
        EXPECT_EQ(client->Read(frames.data(), frames.size() * kFrameBytes),
                  frames.size() * kFrameBytes);
        read.insert(read.end(), frames.begin(), frames.end());
    }
    client->SetState(KSSTATE_STOP);
    // Frames count from 1. Under the half rule the first 64 are recorded while the position still
    // reads 0, so reading starts at frame 65; with a cursor it starts at frame 1.
    const uint32_t first = c.leadBytes / kFrameBytes + 1;
    // nextCaptured is one past the last frame recorded. After 40 half periods it is 2561, so
    // frames 65 to 2560 are expected, 2496 in all.
    EXPECT_EQ(read, Counting(first, observations_.nextCaptured - first)) << c.what;
    EXPECT_EQ(client->BytesMissed(), 0u) << c.what;
    EXPECT_EQ(client->BytesMoved(), read.size() * kFrameBytes) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Framework, CaptureFlowTest,
                         ::testing::Values(FlowCase{"half a buffer a period", 0, kHalfBytes},
                                           FlowCase{"three eighths of a buffer a period",
                                                    3 * kBufferBytes / 8, 0}));

TEST_F(WaveCyclicTest, APositionWrappingToZeroMovesTheBuffersSecondHalf) {
    auto client = Open(kRenderPin);
    // 256 frames, exactly the four halves that the five periods below move, so the queue ends
    // empty without a miss.
    const std::vector<uint32_t> frames = Counting(1, 4 * kHalfBytes / kFrameBytes);
    ASSERT_EQ(client->Write(frames.data(), 4 * kHalfBytes), 4 * kHalfBytes);
    ASSERT_EQ(client->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    const ULONG expected[] = {0, kHalfBytes, 0, kHalfBytes, 0};
    // The third period goes from 256 back to 0. Taken round the 512-byte buffer that is a move of
    // 256 bytes forward, and the total reaches 512; a plain subtraction would go negative.
    const uint64_t moved[] = {0, kHalfBytes, 2 * kHalfBytes, 3 * kHalfBytes, 4 * kHalfBytes};
    for (size_t period = 0; period < std::size(expected); ++period) {
        RunPeriods(1);
        EXPECT_EQ(client->Position(), expected[period]) << "period " << period + 1;
        EXPECT_EQ(client->BytesMoved(), moved[period]) << "period " << period + 1;
    }
    EXPECT_EQ(client->BytesMissed(), 0u);
}

TEST_F(WaveCyclicTest, AnEmptyRenderQueuePlaysSilenceCountedAsMissed) {
    auto client = Open(kRenderPin);
    ASSERT_EQ(client->Write(Counting(1, 10).data(), 10 * kFrameBytes), 10 * kFrameBytes);
    ASSERT_EQ(client->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    // Five periods move four halves, 1024 bytes. Ten frames supply 40 of them, which leaves 984
    // counted as missed.
    RunPeriods(5);
    EXPECT_EQ(client->BytesMoved(), 10 * kFrameBytes);
    EXPECT_EQ(client->BytesMissed(), 4 * kHalfBytes - 10 * kFrameBytes);
    EXPECT_EQ(client->Queued(), 0u);
}

TEST_F(WaveCyclicTest, AFullCaptureQueueKeepsTheOldestFramesAndCountsTheRestAsMissed) {
    // 300 bytes is more than one half and less than two, so the queue fills up in the middle of a
    // half.
    const size_t capacity = 75 * kFrameBytes;
    auto client = Open(kCapturePin, capacity);
    ASSERT_EQ(client->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    RunPeriods(4); // three halves reach the port
    EXPECT_EQ(client->Queued(), capacity);
    EXPECT_EQ(client->BytesMoved(), capacity);
    // The three halves hold 768 bytes, of which 300 fit, so 468 are counted as missed.
    EXPECT_EQ(client->BytesMissed(), 3 * kHalfBytes - capacity);
    std::vector<uint32_t> frames(100);
    EXPECT_EQ(client->Read(frames.data(), 100 * kFrameBytes), capacity);
    frames.resize(75);
    // The queue holds frames 65 to 139: the first 64 were recorded before the position moved, and
    // later arrivals were dropped instead of pushing out older ones.
    EXPECT_EQ(frames, Counting(kHalfBytes / kFrameBytes + 1, 75));
    // A partial frame is never taken.
    EXPECT_EQ(client->Read(frames.data(), kFrameBytes - 1), 0u);
}

TEST_F(WaveCyclicTest, AClientQueueTakesAndGivesWholeFramesOnly) {
    // The capacity is 42 bytes, two more than ten frames, so a queue that filled the remainder
    // would split a frame.
    auto client = Open(kRenderPin, 10 * kFrameBytes + 2);
    const std::vector<uint32_t> frames = Counting(1, 20);
    // 15 bytes are offered and 12 taken; the three odd bytes stay with the caller.
    EXPECT_EQ(client->Write(frames.data(), 3 * kFrameBytes + 3), 3 * kFrameBytes);
    // Three frames are already queued and ten fit, so seven more go in and the last two bytes of
    // the capacity stay unused.
    EXPECT_EQ(client->Write(frames.data(), 20 * kFrameBytes), 7 * kFrameBytes) << "full";
    EXPECT_EQ(client->Queued(), 10 * kFrameBytes);
    EXPECT_EQ(client->QueueCapacity(), 10 * kFrameBytes + 2);
    Open(kCapturePin, 0, STATUS_INVALID_PARAMETER);
    // The one stream left is that of the render client, which is still open.
    EXPECT_EQ(observations_.streamsAlive, 1) << "the refused client's pin is closed again";
}

TEST_F(WaveCyclicTest, APausedStreamMovesNothingAndARestartBeginsWithSilence) {
    auto client = Open(kRenderPin);
    const std::vector<uint32_t> frames = Counting(1, 3 * kHalfBytes / kFrameBytes);
    client->Write(frames.data(), 3 * kHalfBytes);
    ASSERT_EQ(client->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    RunPeriods(3); // two halves played, the position back at 0
    ASSERT_EQ(client->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    const uint64_t moved = client->BytesMoved();
    // The event may still be set from the run, so it is cleared to let the wait below notice a
    // signal made during the pause.
    KeClearEvent(client->DataMoved());
    RunPeriods(3); // the paused stream still notifies, from where it stopped
    EXPECT_EQ(client->BytesMoved(), moved);
    EXPECT_EQ(client->BytesMissed(), 0u);
    // A timeout of zero makes the wait a poll: it returns at once, with STATUS_TIMEOUT if nothing
    // signalled.
    LARGE_INTEGER poll{};
    EXPECT_EQ(KeWaitForSingleObject(client->DataMoved(), Executive, KernelMode, FALSE, &poll),
              STATUS_TIMEOUT);
    // Out of STOP the half played first holds silence, not what it held before.
    ASSERT_EQ(client->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    // Drops what the first run played, so the comparison below covers the restart alone.
    observations_.played.clear();
    ASSERT_EQ(client->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    RunPeriods(2);
    std::vector<uint32_t> expected(kHalfBytes / kFrameBytes, 0);
    // The first run took frames 1 to 128 from the queue. The third half, frames 129 to 192, was
    // still queued and must survive the stop, coming right after 64 frames of silence.
    const std::vector<uint32_t> third = Counting(2 * kHalfBytes / kFrameBytes + 1, 64);
    expected.insert(expected.end(), third.begin(), third.end());
    EXPECT_EQ(Played(), expected);
}

TEST_F(WaveCyclicTest, APositionOutsideTheBufferMovesNothing) {
    auto client = Open(kRenderPin);
    client->Write(Counting(1, 64).data(), 64 * kFrameBytes);
    ASSERT_EQ(client->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    // Valid positions are 0 to 511, so 512 is the smallest one outside the buffer.
    observations_.reportedPosition = kBufferBytes;
    RunPeriods(3);
    // Neither counter may rise: the port must not take the bad position as a move, not even as one
    // filled with silence.
    EXPECT_EQ(client->BytesMoved() + client->BytesMissed(), 0u);
    EXPECT_EQ(client->Position(), 0u);
}

TEST_F(WaveCyclicTest, AClientRefillingOnEachMoveMissesNothing) {
    auto client = Open(kRenderPin, 2 * kHalfBytes);
    uint32_t next = 1;
    auto refill = [&] {
        // Compares whole frames with the space left, so the loop stops when another frame no
        // longer fits. The frame's value is the counter itself.
        while (client->Queued() + kFrameBytes <= client->QueueCapacity()) {
            ASSERT_EQ(client->Write(&next, kFrameBytes), kFrameBytes);
            ++next;
        }
    };
    refill();
    ASSERT_EQ(client->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    StartEngine(1);
    LARGE_INTEGER timeout;
    // 100 ms relative to now, far longer than the 1 ms period, so a wait that times out means the
    // stream stopped moving.
    timeout.QuadPart = -100 * 10000;
    for (int move = 0; move < 50; ++move) {
        ASSERT_EQ(
            KeWaitForSingleObject(client->DataMoved(), Executive, KernelMode, FALSE, &timeout),
            STATUS_SUCCESS);
        // The queue holds two halves and each move takes one, so refilling after every move keeps
        // at least one half in reserve.
        refill();
    }
    // Stops the periods before the totals are read. Fifty moves of 256 bytes make 12800.
    KeCancelTimer(&engineTimer_);
    EXPECT_EQ(client->BytesMoved(), 50u * kHalfBytes);
    EXPECT_EQ(client->BytesMissed(), 0u);
}

TEST_F(WaveCyclicTest, TheStreamKeepsThePortsCopyOfTheFormat) {
    auto format = std::make_unique<KSDATAFORMAT_WAVEFORMATEX>(PcmFormat());
    NTSTATUS status = STATUS_PENDING;
    auto client =
        sim::WaveClient::Open(waveLink_, kRenderPin, format->DataFormat, kHalfBytes, &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    ASSERT_EQ(observations_.newStreams.size(), 1u);
    // The stream must have been given a pointer other than the caller's, since it goes on using
    // that pointer after the open returns.
    EXPECT_NE(observations_.newStreams[0].format, &format->DataFormat);
    // Overwritten and then freed, so a port that still used the caller's memory would hand the
    // stream a size of 0xCCCCCCCC instead of 82.
    std::memset(format.get(), 0xCC, sizeof(*format));
    format.reset();
    ASSERT_EQ(client->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    RunPeriods(3);
    // One header is recorded for each of the three running periods.
    ASSERT_EQ(observations_.formatsSeen.size(), 3u);
    for (const KSDATAFORMAT& seenFormat : observations_.formatsSeen) {
        EXPECT_EQ(seenFormat.FormatSize, 82u);
        EXPECT_EQ(seenFormat.MajorFormat, KSDATAFORMAT_TYPE_AUDIO);
    }
}

TEST_F(WaveCyclicTest, ClosingARunningPinStopsItsStreamAndLetsEverythingGo) {
    auto render = Open(kRenderPin);
    auto capture = Open(kCapturePin);
    ASSERT_EQ(render->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(capture->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    RunPeriods(3);
    render.reset();
    // The close has to walk down through every state, so the stream sees PAUSE and ACQUIRE before
    // STOP.
    EXPECT_EQ(observations_.states[kRenderPin],
              (std::vector{KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN, KSSTATE_PAUSE,
                           KSSTATE_ACQUIRE, KSSTATE_STOP}));
    EXPECT_EQ(observations_.streamsAlive, 1);
    RunPeriods(2); // the capture stream carries on
    // The first period of the capture stream moves nothing, so its five periods give four halves;
    // losing the other stream does not disturb the count.
    EXPECT_EQ(capture->BytesMoved(), 4u * kHalfBytes);
    capture.reset();
    EXPECT_EQ(observations_.streamsAlive, 0);
    // The miniport is still there but its list is empty, so this period must pass without touching
    // a closed stream.
    RunPeriods(1);
    // The fixture's leak check finds every pin, queue and format copy freed.
}

TEST_F(WaveCyclicTest, AnOpenPinKeepsItsStreamThroughAStopOfTheDevice) {
    auto client = Open(kRenderPin);
    ASSERT_EQ(client->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(SendIrp(fdo_, IRP_MJ_PNP, IRP_MN_STOP_DEVICE, [](PIRP, PIO_STACK_LOCATION) {}).status,
              STATUS_SUCCESS);
    // The stop lets go of the device's side, and the open stream's reference is what still keeps
    // the miniport from being destroyed.
    EXPECT_EQ(observations_.miniportsAlive, 1) << "the stream holds its miniport";
    // The engine still finds the miniport and its running stream after the stop, so both have to
    // stay usable until the client closes.
    RunPeriods(2);
    client.reset();
    EXPECT_EQ(observations_.streamsAlive, 0);
    // The stream's destructor gives back the last reference on the miniport, so one close ends
    // both objects.
    EXPECT_EQ(observations_.miniportsAlive, 0);
}

// ---- Data intersection -----------------------------------------------------

KSDATARANGE ClientRange(const GUID& major, const GUID& sub) {
    return Range(major, sub, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
}

TEST_F(WaveCyclicTest, TheIntersectionAsksTheMiniportForEachRangeOfAMatchingMajorFormat) {
    std::vector<UCHAR> format;
    ASSERT_EQ(sim::WaveClient::Intersect(
                  waveLink_, kRenderPin,
                  ClientRange(KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM), &format),
              STATUS_SUCCESS);
    const KSDATAFORMAT_WAVEFORMATEX expected = PcmFormat();
    ASSERT_EQ(format.size(), 82u);
    // Compares 82 bytes, the format's own size, and leaves out any padding at the end of the
    // structure.
    EXPECT_EQ(std::memcmp(format.data(), &expected, 82), 0);
    // The size first, then the format; the other-major range is never offered.
    ASSERT_EQ(observations_.intersections.size(), 2u);
    for (const IntersectionCall& call : observations_.intersections) {
        EXPECT_EQ(call.pinId, ULONG(kRenderPin));
        EXPECT_EQ(call.ours, &kPcmRange);
    }
    EXPECT_EQ(observations_.intersections[0].outputLength, 0u);
    // The first call has an empty buffer and learns the size, and the second has exactly the 82
    // bytes it was told.
    EXPECT_EQ(observations_.intersections[1].outputLength, 82u);

    observations_.intersections.clear();
    EXPECT_EQ(sim::WaveClient::Intersect(
                  waveLink_, kRenderPin,
                  ClientRange(KSDATAFORMAT_TYPE_WILDCARD, KSDATAFORMAT_SUBTYPE_ANALOG), &format),
              STATUS_NO_MATCH);
    EXPECT_TRUE(format.empty());
    // The miniport turns down the analog sub-format with STATUS_NO_MATCH for both of the pin's
    // ranges, so there is one call for each and no second call to fetch a format.
    ASSERT_EQ(observations_.intersections.size(), 2u) << "a wildcard meets every range";
    EXPECT_EQ(observations_.intersections[0].ours, &kOtherRange);
    EXPECT_EQ(observations_.intersections[1].ours, &kPcmRange);

    observations_.intersections.clear();
    EXPECT_EQ(sim::WaveClient::Intersect(waveLink_, kCapturePin,
                                         ClientRange(kOtherMajorFormat, KSDATAFORMAT_SUBTYPE_PCM),
                                         &format),
              STATUS_NO_MATCH);
    // The capture pin has an audio range alone. The major formats differ, so the miniport is not
    // asked even though the sub-format is the PCM it would accept.
    EXPECT_TRUE(observations_.intersections.empty());
}

// The request with several client ranges, each on an 8-byte boundary.
struct IntersectionRequest {
    // KSP_PIN takes 32 bytes and the list header 8, so the first range starts at byte 40 and the
    // second at 104, both multiples of 8.
    KSP_PIN pin{
        {KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET}, kRenderPin, 0};
    // The list's size covers its own header as well as the ranges: 8 plus twice 64 is 136 bytes,
    // for a count of 2.
    KSMULTIPLE_ITEM ranges{sizeof(KSMULTIPLE_ITEM) + 2 * sizeof(KSDATARANGE), 2};
    KSDATARANGE first = ClientRange(KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG);
    KSDATARANGE second = ClientRange(KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM);
};

TEST_F(WaveCyclicTest, TheFirstClientRangeTheMiniportAnswersGivesTheFormat) {
    TestFile filter;
    ASSERT_EQ(OpenFilter(filter).status, STATUS_SUCCESS);
    IntersectionRequest request;
    KSDATAFORMAT_WAVEFORMATEX format{};
    Reply reply = Property(filter, &request, sizeof(request), &format, sizeof(format));
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.information, 82u);
    EXPECT_EQ(format.WaveFormatEx.nSamplesPerSec, 48000u);
    // The analog range comes first and is turned down, then the PCM range is answered. The buffer
    // is big enough from the start, so no extra call for the size is made.
    ASSERT_EQ(observations_.intersections.size(), 2u);
    EXPECT_EQ(observations_.intersections[0].clientSubFormat, KSDATAFORMAT_SUBTYPE_ANALOG);
    EXPECT_EQ(observations_.intersections[1].clientSubFormat, KSDATAFORMAT_SUBTYPE_PCM);
    // One byte short of the format: the request fails but still reports the 82 bytes it needs.
    reply = Property(filter, &request, sizeof(request), &format, 81);
    EXPECT_EQ(reply.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(reply.information, 82u);
    Close(filter);
}

struct MalformedIntersection {
    const char* what;
    ULONG pinId;
    ULONG listSize;
    ULONG firstRangeSize;
    ULONG inputLength;
};

class MalformedIntersectionTest : public WaveCyclicTest,
                                  public ::testing::WithParamInterface<MalformedIntersection> {};

TEST_P(MalformedIntersectionTest, IsRefusedBeforeTheMiniport) {
    const MalformedIntersection& c = GetParam();
    TestFile filter;
    ASSERT_EQ(OpenFilter(filter).status, STATUS_SUCCESS);
    IntersectionRequest request;
    // The request starts out well formed, and the case replaces these three fields; a case that
    // tests another part passes the normal values here.
    request.pin.PinId = c.pinId;
    request.ranges.Size = c.listSize;
    request.first.FormatSize = c.firstRangeSize;
    KSDATAFORMAT_WAVEFORMATEX format{};
    const Reply reply = Property(filter, &request, c.inputLength, &format, sizeof(format));
    EXPECT_EQ(reply.status, STATUS_INVALID_PARAMETER) << c.what;
    EXPECT_EQ(reply.information, 0u) << c.what;
    // The lengths have to be checked before any range is used, so the miniport must not have been
    // asked at all.
    EXPECT_TRUE(observations_.intersections.empty()) << c.what;
    Close(filter);
}

constexpr ULONG kList = sizeof(KSMULTIPLE_ITEM) + 2 * sizeof(KSDATARANGE);
constexpr ULONG kRange = sizeof(KSDATARANGE);
constexpr ULONG kRequest = sizeof(IntersectionRequest);

// The limits at work: the list has 136 bytes, so a claim of 144 runs past the request and 4 is
// less than its 8-byte header. A range claiming 136 bytes exceeds the 128 that follow the header,
// and 56 is less than a KSDATARANGE. An input of just KSP_PIN ends before the list begins.
INSTANTIATE_TEST_SUITE_P(
    Framework, MalformedIntersectionTest,
    ::testing::Values(
        MalformedIntersection{"a pin past the last", kPinCount, kList, kRange, kRequest},
        MalformedIntersection{"a list longer than the request", kRenderPin, kList + 8, kRange,
                              kRequest},
        MalformedIntersection{"a list shorter than its header", kRenderPin, 4, kRange, kRequest},
        MalformedIntersection{"no list", kRenderPin, kList, kRange, sizeof(KSP_PIN)},
        MalformedIntersection{"a range longer than the list", kRenderPin, kList, kList, kRequest},
        MalformedIntersection{"a range shorter than its header", kRenderPin, kList, kRange - 8,
                              kRequest}));

} // namespace
