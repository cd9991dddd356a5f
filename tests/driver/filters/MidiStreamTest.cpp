// The MIDI miniport and its streams bound to the real adapter on a device
// stack over the virtual device, with a small DirectMusic port that services
// the capture streams when notified, a bounded event allocator and a clock.
// Also the bulk transport underneath, through the adapter's engine.
#include "filters/MidiStream.h"
#include "filters/MiniportMidi.h"

#include "driver/core/AdapterFixture.h"
#include "support/UsbDeviceProbe.h"

#include <array>
#include <vector>

namespace {

using Packet = std::array<UCHAR, 4>;
using Bytes = std::vector<UCHAR>;

constexpr ULONG POOL_EVENTS = 64;

// The events of a test, at most POOL_EVENTS out at once (or `limit`).
class TestAllocator : public IAllocatorMXF {
public:
    // The free list holds pointers into events_, so every event handed out lives exactly as long
    // as the allocator.
    TestAllocator() {
        for (auto& e : events_)
            free_.push_back(&e);
    }
    STDMETHODIMP QueryInterface(REFIID, PVOID* object) override {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ULONG(++refs); }
    // The count is kept but never deletes anything, because the allocators are fixture members or
    // locals. TearDown uses it to see that each reference taken was given back.
    STDMETHODIMP_(ULONG) Release() override { return ULONG(--refs); }
    STDMETHODIMP SetState(KSSTATE) override { return STATUS_SUCCESS; }
    STDMETHODIMP PutMessage(PDMUS_KERNEL_EVENT event) override {
        // Walks a chain of events. The link is read before the event joins the free list, since a
        // later GetMessage wipes it. For a package the events inside go back first, through a
        // nested call, and then the package itself.
        while (event) {
            PDMUS_KERNEL_EVENT next = event->pNextEvt;
            if (event->usFlags & DMUS_KEF_PACKAGE_EVENT)
                PutMessage(event->uData.peSubEvt);
            free_.push_back(event);
            event = next;
        }
        return STATUS_SUCCESS;
    }
    STDMETHODIMP ConnectOutput(PMXF) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP DisconnectOutput(PMXF) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP GetMessage(PDMUS_KERNEL_EVENT* event) override {
        // Fails when the pool is empty or when `limit` events are already out, and stores null in
        // either case.
        if (free_.empty() || Out() >= limit) {
            *event = nullptr;
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        *event = free_.back();
        // The event returned last is reused first, so it is wiped below: a link or flag from its
        // former use would otherwise turn up in the new chain.
        free_.pop_back();
        **event = {};
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(USHORT) GetBufferSize() override { return 0; }
    STDMETHODIMP GetBuffer(PBYTE* buffer) override {
        *buffer = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    STDMETHODIMP PutBuffer(PBYTE) override { return STATUS_SUCCESS; }

    size_t Out() const { return POOL_EVENTS - free_.size(); }
    // A render event with `bytes` (inline up to 8, else through pbData).
    PDMUS_KERNEL_EVENT Event(const Bytes& bytes) {
        PDMUS_KERNEL_EVENT event = nullptr;
        EXPECT_EQ(GetMessage(&event), STATUS_SUCCESS);
        event->cbEvent = USHORT(bytes.size());
        if (bytes.size() <= DMUS_KERNEL_EVENT_INLINE_BYTES) {
            RtlCopyMemory(event->uData.abData, bytes.data(), bytes.size());
        } else {
            // pbData points into the heap buffer of the stored copy. When longData_ grows its
            // vectors are moved, not copied, so the buffers of earlier events keep their
            // addresses.
            longData_.push_back(bytes);
            event->uData.pbData = longData_.back().data();
        }
        return event;
    }

    LONG refs = 0;
    size_t limit = POOL_EVENTS;

private:
    std::array<DMUS_KERNEL_EVENT, POOL_EVENTS> events_{};
    std::vector<PDMUS_KERNEL_EVENT> free_;
    std::vector<Bytes> longData_;
};

// Where a capture stream's events go: their bytes are kept, the events
// returned to the allocator.
class RecordingSink : public IMXF {
public:
    explicit RecordingSink(TestAllocator& allocator) : allocator_(allocator) {}
    STDMETHODIMP QueryInterface(REFIID, PVOID* object) override {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP SetState(KSSTATE) override { return STATUS_SUCCESS; }
    STDMETHODIMP PutMessage(PDMUS_KERNEL_EVENT events) override {
        // Bytes are read from the inline array, which is enough for capture events made from one
        // USB packet of at most three MIDI bytes. Each event adds one entry to `times`.
        for (PDMUS_KERNEL_EVENT e = events; e; e = e->pNextEvt) {
            received.insert(received.end(), e->uData.abData, e->uData.abData + e->cbEvent);
            times.push_back(e->ullPresTime100ns);
            ++eventCount;
        }
        // The whole chain goes back in one call after it has been read, so a test can check for
        // lost events through Out().
        allocator_.PutMessage(events);
        return STATUS_SUCCESS;
    }
    STDMETHODIMP ConnectOutput(PMXF) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP DisconnectOutput(PMXF) override { return STATUS_NOT_IMPLEMENTED; }

    Bytes received;
    std::vector<REFERENCE_TIME> times;
    size_t eventCount = 0;

private:
    TestAllocator& allocator_;
};

class TestClock : public IMasterClock {
public:
    STDMETHODIMP QueryInterface(REFIID, PVOID* object) override {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ULONG(++refs); }
    STDMETHODIMP_(ULONG) Release() override { return ULONG(--refs); }
    STDMETHODIMP GetTime(REFERENCE_TIME* time) override {
        *time = REFERENCE_TIME(KeQueryInterruptTime());
        return STATUS_SUCCESS;
    }
    LONG refs = 0;
};

// Services the miniport and pulls every capture stream, as the port does.
class ServicingPort : public IPortDMus {
public:
    STDMETHODIMP QueryInterface(REFIID, PVOID* object) override {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ULONG(++refs); }
    STDMETHODIMP_(ULONG) Release() override { return ULONG(--refs); }
    STDMETHODIMP Init(PDEVICE_OBJECT, PIRP, PUNKNOWN, PUNKNOWN, PRESOURCELIST) override {
        return STATUS_SUCCESS;
    }
    // The miniport is serviced first, then each stream is pulled. A null message carries no event:
    // it only tells a capture stream to deliver what it has to its sink.
    STDMETHODIMP_(void) Notify(PSERVICEGROUP) override {
        ++notifies;
        miniport->Service();
        for (PMXF stream : captures)
            stream->PutMessage(nullptr);
    }
    STDMETHODIMP_(void) RegisterServiceGroup(PSERVICEGROUP group) override { registered = group; }

    LONG refs = 0;
    PMINIPORTDMUS miniport = nullptr;
    std::vector<PMXF> captures;
    PSERVICEGROUP registered = nullptr;
    int notifies = 0;
};

// The engine's transport, which only the engine itself names.
struct Transport {
    static BulkPipe*& In(UsbVda* engine) { return UsbDeviceProbe(*engine).midiIn; }
    static BulkPipe*& Out(UsbVda* engine) { return UsbDeviceProbe(*engine).midiOut; }
};

// Each test begins with a started device, an initialised miniport and no streams. Streams made
// with New are tracked in open_, so a test that does not close them leaves that to TearDown.
class MidiStreamTest : public AdapterTest {
protected:
    void SetUp() override { Bind(); }
    // Releases the streams first, then the miniport's two references. Only then can the counts on
    // the port, clock and allocator be zero, and a remainder means that a stream or the miniport
    // kept a reference. The adapter goes last because the miniport was built on it.
    void TearDown() override {
        for (PMXF stream : open_)
            stream->Release();
        open_.clear();
        if (miniport_)
            miniport_->Release();
        if (unknown_)
            unknown_->Release();
        EXPECT_EQ(port_.refs, 0);
        EXPECT_EQ(clock_.refs, 0);
        EXPECT_EQ(allocator_.refs, 0);
        AdapterTest::TearDown();
    }

    void Bind(vdev::DeviceConfig config = CabledDevice()) {
        ASSERT_EQ(Start(std::move(config)), STATUS_SUCCESS);
        ASSERT_EQ(CreateMiniportMidi(&unknown_, GUID{}, nullptr, NonPagedPool), STATUS_SUCCESS);
        // QueryInterface adds a reference of its own, so unknown_ and miniport_ are released
        // separately in TearDown.
        ASSERT_EQ(unknown_->QueryInterface(IID_IMiniportDMus, reinterpret_cast<PVOID*>(&miniport_)),
                  STATUS_SUCCESS);
        // Set before Init, because Notify calls through this pointer and may come as soon as the
        // port is known to the miniport.
        port_.miniport = miniport_;
        PSERVICEGROUP group = nullptr;
        ASSERT_EQ(
            miniport_->Init(static_cast<IAdapterCommon*>(&Adapter()), nullptr, &port_, &group),
            STATUS_SUCCESS);
        // Init must hand back the same service group that it registered with the port. The
        // returned pointer carries a reference for the caller, which is dropped next.
        ASSERT_EQ(group, port_.registered);
        group->Release();
    }
    static vdev::DeviceConfig CabledDevice() {
        vdev::DeviceConfig config;
        config.midiLoopback = true;
        return config;
    }

    // Creates a stream on pin 4 for capture or pin 1 for render and returns null if NewStream gave
    // none. Without an explicit allocator the fixture's own is used, so null cannot be passed on
    // through this helper.
    PMXF New(bool capture, NTSTATUS expected = STATUS_SUCCESS, PALLOCATORMXF allocator = nullptr) {
        PMXF stream = nullptr;
        PSERVICEGROUP group = nullptr;
        // Starts at 1 so that the check for 0 below proves NewStream wrote the value.
        ULONGLONG prefetch = 1;
        EXPECT_EQ(miniport_->NewStream(&stream, nullptr, NonPagedPool, capture ? 4 : 1,
                                       capture ? DMUS_STREAM_MIDI_CAPTURE : DMUS_STREAM_MIDI_RENDER,
                                       nullptr, &group, allocator ? allocator : &allocator_,
                                       &clock_, &prefetch),
                  expected);
        if (!stream)
            return nullptr;
        EXPECT_EQ(prefetch, 0u);
        EXPECT_EQ(group != nullptr, capture) << "capture streams get the group";
        if (group)
            group->Release();
        open_.push_back(stream);
        // From here on Notify pulls this stream too.
        if (capture)
            port_.captures.push_back(stream);
        return stream;
    }
    // The stream leaves both lists before its release, so neither a later Notify nor TearDown can
    // touch it again.
    void Close(PMXF stream) {
        std::erase(open_, stream);
        std::erase(port_.captures, stream);
        stream->Release();
    }

    // At DISPATCH_LEVEL, as the port delivers.
    void Put(PMXF stream, PDMUS_KERNEL_EVENT events) {
        const KIRQL irql = KeRaiseIrqlToDpcLevel();
        stream->PutMessage(events);
        KeLowerIrql(irql);
    }

    // Lists all packets the device has received since it was started, so a packet used to hold the
    // output appears here too, ahead of the events under test.
    std::vector<Packet> SentPackets() {
        std::vector<Packet> packets;
        for (const auto& event : Device().MidiReceived())
            packets.push_back(event.packet);
        return packets;
    }
    static MidiStream& Stream(PMXF stream) { return *static_cast<MidiStream*>(stream); }
    MiniportMidi& Miniport() { return *static_cast<MiniportMidi*>(miniport_); }

    TestAllocator allocator_;
    TestClock clock_;
    ServicingPort port_;
    PUNKNOWN unknown_ = nullptr;
    PMINIPORTDMUS miniport_ = nullptr;

private:
    std::vector<PMXF> open_;
};

TEST_F(MidiStreamTest, EventWaitsWhileTheOutputQueueHoldsAPacketAndIsRetriedFromItsOffset) {
    PMXF render = New(false);
    ASSERT_EQ(render->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    Clock().RunFor(2 * sim::kMillisecond);
    // The low byte goes out first, so this value is the packet 0F 7F 01 00.
    const ULONG waiting = 0x00017F0F; // a packet already on its way out
    ASSERT_TRUE(Common().QueueMidiOut(waiting));
    Put(render, allocator_.Event({0x90, 0x3C, 0x64}));
    // Nothing of the event has been consumed: the offset is still 0, the event stays on the
    // pending list, and the armed timer is what will try it again.
    EXPECT_EQ(Stream(render).eventOffset, 0u);
    EXPECT_EQ(Stream(render).timerPending, 1u);
    EXPECT_NE(Stream(render).pendingEvents, nullptr) << "not written: the queue is not idle";

    // No further Put is made, so only the retry timer can have written the event within this time.
    Clock().RunFor(1500 * sim::kMicrosecond);
    EXPECT_EQ(Stream(render).pendingEvents, nullptr);
    EXPECT_EQ(allocator_.Out(), 0u) << "the event went back to the allocator";
    Clock().RunFor(2 * sim::kMillisecond);
    const auto sent = SentPackets();
    ASSERT_EQ(sent.size(), 2u);
    // sent[0] is the packet that held the queue. In the event's own packet the leading 0x09 is the
    // USB MIDI code for a note-on, which carries three bytes.
    EXPECT_EQ(sent[1], (Packet{0x09, 0x90, 0x3C, 0x64}));
}

TEST_F(MidiStreamTest, LongSysExIsWrittenInOneCallThroughItsBuffer) {
    PMXF render = New(false);
    Clock().RunFor(2 * sim::kMillisecond);
    Bytes sysex = {0xF0};
    for (UCHAR i = 1; i <= 18; ++i)
        sysex.push_back(i);
    sysex.push_back(0xF7);
    ASSERT_EQ(sysex.size(), 20u);
    // At 20 bytes the message is over the inline limit of 8, so Event passes it through pbData.
    Put(render, allocator_.Event(sysex));
    EXPECT_EQ(Stream(render).pendingEvents, nullptr) << "taken whole while the queue was idle";
    Clock().RunFor(5 * sim::kMillisecond);
    // 20 bytes split into six packets of three and a rest of two. Code 4 means that the SysEx goes
    // on, code 6 that it ends with two bytes, and the unused last byte is zero.
    EXPECT_EQ(SentPackets(), (std::vector<Packet>{{0x04, 0xF0, 1, 2},
                                                  {0x04, 3, 4, 5},
                                                  {0x04, 6, 7, 8},
                                                  {0x04, 9, 10, 11},
                                                  {0x04, 12, 13, 14},
                                                  {0x04, 15, 16, 17},
                                                  {0x06, 18, 0xF7, 0}}));
}

TEST_F(MidiStreamTest, PackageEventsFollowWhatWasPendingAndTheirPackageGoesBack) {
    PMXF render = New(false);
    Clock().RunFor(2 * sim::kMillisecond);
    ASSERT_TRUE(Common().QueueMidiOut(0x00007F0F)); // hold the output
    // This event has to wait behind the held output, so the package arrives while the pending list
    // is not empty.
    Put(render, allocator_.Event({0x90, 1, 1}));
    // The contents do not matter, since the pointer to the two inner events is stored over them
    // below.
    PDMUS_KERNEL_EVENT package = allocator_.Event(Bytes(12, 0));
    package->usFlags = DMUS_KEF_PACKAGE_EVENT;
    PDMUS_KERNEL_EVENT first = allocator_.Event({0x90, 2, 2});
    first->pNextEvt = allocator_.Event({0x90, 3, 3});
    package->uData.peSubEvt = first;
    Put(render, package);
    Clock().RunFor(10 * sim::kMillisecond);
    // Four events were taken: the pending one, the package and the two inside it. The package
    // itself produces no packet but must still return to the pool.
    EXPECT_EQ(allocator_.Out(), 0u);
    EXPECT_EQ(SentPackets(),
              (std::vector<Packet>{
                  {0x0F, 0x7F, 0, 0}, {0x09, 0x90, 1, 1}, {0x09, 0x90, 2, 2}, {0x09, 0x90, 3, 3}}));
}

TEST_F(MidiStreamTest, TwoCaptureStreamsEachReceiveEveryPacket) {
    // A pool of its own for the second stream, so each stream has to make its own events from the
    // same packet.
    TestAllocator second;
    PMXF a = New(true);
    PMXF b = New(true, STATUS_SUCCESS, &second);
    RecordingSink sinkA(allocator_);
    RecordingSink sinkB(second);
    ASSERT_EQ(a->ConnectOutput(&sinkA), STATUS_SUCCESS);
    ASSERT_EQ(b->ConnectOutput(&sinkB), STATUS_SUCCESS);
    ASSERT_EQ(a->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(b->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    // The packets carry three bytes and one byte. The padding zeros of the second must not be
    // delivered, which leaves four bytes for each sink.
    Device().InjectMidiIn({0x09, 0x90, 0x3C, 0x64});
    Device().InjectMidiIn({0x0F, 0xF8, 0, 0});
    Clock().RunFor(2 * sim::kMillisecond);
    const Bytes expected = {0x90, 0x3C, 0x64, 0xF8};
    EXPECT_EQ(sinkA.received, expected);
    EXPECT_EQ(sinkB.received, expected);
    EXPECT_EQ(sinkA.eventCount, 2u) << "one event per packet";
    ASSERT_FALSE(sinkA.times.empty());
    // The event is stamped with the time that the miniport holds in its snapshot.
    EXPECT_EQ(sinkA.times[0], Miniport().snapshotTime);
    // Closed here, while the sinks and the second allocator still exist. TearDown runs after these
    // locals are gone.
    Close(b);
    Close(a);
}

TEST_F(MidiStreamTest, OutputConnectsOnceAndDisconnectRestoresTheAllocator) {
    PMXF capture = New(true);
    RecordingSink first(allocator_);
    RecordingSink second(allocator_);
    EXPECT_EQ(capture->ConnectOutput(nullptr), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(capture->ConnectOutput(&first), STATUS_SUCCESS);
    EXPECT_EQ(capture->ConnectOutput(&second), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(capture->DisconnectOutput(&second), STATUS_UNSUCCESSFUL);
    // Null disconnects whatever is connected, while a pointer that is not the current output is
    // refused, as just shown.
    EXPECT_EQ(capture->DisconnectOutput(nullptr), STATUS_SUCCESS);
    // With no output connected the sink is the allocator, so an event delivered now goes straight
    // back to the pool.
    EXPECT_EQ(Stream(capture).sink, static_cast<PMXF>(&allocator_));
    EXPECT_EQ(capture->ConnectOutput(&second), STATUS_SUCCESS);
    PMXF render = New(false);
    EXPECT_EQ(render->ConnectOutput(&first), STATUS_UNSUCCESSFUL)
        << "render streams have no output";
}

TEST_F(MidiStreamTest, StreamWithoutAllocatorIsRefused) {
    PMXF stream = nullptr;
    PSERVICEGROUP group = nullptr;
    ULONGLONG prefetch = 0;
    // Calls the miniport directly because New would replace a null allocator with the fixture's.
    EXPECT_EQ(miniport_->NewStream(&stream, nullptr, NonPagedPool, 0, DMUS_STREAM_MIDI_RENDER,
                                   nullptr, &group, nullptr, &clock_, &prefetch),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(stream, nullptr);
    // The refused stream must not stay in the count of render streams.
    EXPECT_EQ(Miniport().renderCount, 0);
}

TEST_F(MidiStreamTest, CaptureSynthCapsAnswersItsSizeForAnEmptyBuffer) {
    PCPROPERTY_ITEM item{&KSPROPSETID_Synth, KSPROPERTY_SYNTH_CAPS, 0x201,
                         MiniportMidi::SynthHandler};
    // Value and ValueSize start as zero, which makes the first call a query for the size.
    // MinorTarget stays null throughout, so the handler sees a request without a stream.
    PCPROPERTY_REQUEST request{};
    request.MajorTarget = miniport_;
    request.PropertyItem = &item;
    request.Verb = KSPROPERTY_TYPE_GET;
    EXPECT_EQ(MiniportMidi::SynthHandler(&request), STATUS_BUFFER_OVERFLOW);
    // The 296 bytes are a 16-byte GUID, six ULONG fields (24) and 128 wide characters (256).
    EXPECT_EQ(request.ValueSize, 296u);
    ULONG small = 0;
    request.Value = &small;
    request.ValueSize = sizeof(small);
    // A buffer that exists but is too small is a different case from no buffer: another status,
    // and the size is set to 0 instead of the size needed.
    EXPECT_EQ(MiniportMidi::SynthHandler(&request), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(request.ValueSize, 0u);
    // The request points at this item, so changing the id is enough to ask for the other property.
    item.Id = KSPROPERTY_SYNTH_PORTPARAMETERS;
    SYNTH_PORTPARAMS params{};
    request.Value = &params;
    request.ValueSize = sizeof(params);
    EXPECT_EQ(MiniportMidi::SynthHandler(&request), STATUS_INVALID_DEVICE_REQUEST)
        << "port parameters need a stream";
}

TEST_F(MidiStreamTest, StreamsComeAndGoWhilePacketsArriveAndRetriesAreArmed) {
    // A stream of bytes arrives at MIDI IN the whole time.
    for (int i = 0; i < 200; ++i)
        Device().FeedMidiIn({uint64_t(Clock().Now()) + uint64_t(i) * 500'000, {0x90, 0x3C, 0x64}});
    // The feed above is spaced 0.5 ms apart and spans about 100 ms. The 20 rounds take 60 ms plus
    // 7.6 ms of varying waits, so input is still arriving at the last close.
    for (int round = 0; round < 20; ++round) {
        RecordingSink sink(allocator_);
        PMXF capture = New(true);
        capture->ConnectOutput(&sink);
        capture->SetState(KSSTATE_RUN);
        PMXF render = New(false);
        // A render event held back with its retry timer armed.
        Common().QueueMidiOut(0x00007F0F);
        Put(render, allocator_.Event({0x90, 1, 1}));
        // Waits 0, 0.4 or 0.8 ms, so that the close meets the retry at different points. In the
        // first case the clock has not moved and the timer cannot have fired yet.
        Clock().RunFor(sim::TimeNs(round % 3) * 400 * sim::kMicrosecond);
        Close(render);
        // Runs on after the render stream is closed: a retry timer that survived the close would
        // fire in this time on a released stream.
        Clock().RunFor(3 * sim::kMillisecond);
        Close(capture);
    }
    Clock().RunFor(10 * sim::kMillisecond);
    // This includes the render events that were still pending when their stream was closed.
    EXPECT_EQ(allocator_.Out(), 0u) << "every event came back";
    EXPECT_EQ(Miniport().captureCount, 0);
}

TEST_F(MidiStreamTest, StoppingInCancelsItsFourTransfers) {
    UsbVda* engine = AdapterVdaProbe::Engine(Adapter());
    BulkPipe* in = Transport::In(engine);
    ASSERT_NE(in, nullptr);
    Clock().RunFor(2 * sim::kMillisecond);
    EXPECT_EQ(in->pending, LONG(MIDI_TRANSFERS)) << "all four wait for the device";
    EXPECT_EQ(engine->StopMidiIn(), STATUS_SUCCESS);
    EXPECT_EQ(in->pending, 0);
    // `drained` is signalled once no transfer is pending, which is how a stop can tell that all
    // cancelled transfers have completed.
    EXPECT_TRUE(KeReadStateEvent(&in->drained));
    // Started again, as after a wake.
    ASSERT_TRUE(NT_SUCCESS(engine->StartMidiIn())) << "pending, as every submission";
    Device().InjectMidiIn({0x09, 0x90, 1, 1});
    Clock().RunFor(2 * sim::kMillisecond);
    // The packet completed one transfer, and the count is back at four because that transfer was
    // submitted again.
    EXPECT_EQ(in->pending, LONG(MIDI_TRANSFERS));
}

TEST_F(MidiStreamTest, TenByteTransferDispatchesTwoPackets) {
    RecordingSink sink(allocator_);
    PMXF capture = New(true);
    capture->ConnectOutput(&sink);
    ASSERT_EQ(capture->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    sim::UsbRequestMatch bulkIn;
    // Bit 7 marks the IN direction, so this is endpoint 3 towards the host, where the MIDI input
    // arrives.
    bulkIn.endpointAddress = 0x83;
    stack_.Port().RewriteReplies(bulkIn, [](std::vector<uint8_t>& reply) {
        reply.push_back(0x0B); // a torn third packet
        reply.push_back(0xB0);
    });
    // Two packets of four bytes and the two appended bytes make ten. Only 10 / 4 = 2 whole packets
    // are dispatched, and the torn rest must not reach the sink.
    Device().InjectMidiIn({0x09, 0x90, 1, 2});
    Device().InjectMidiIn({0x08, 0x80, 1, 0});
    Clock().RunFor(2 * sim::kMillisecond);
    EXPECT_EQ(sink.received, (Bytes{0x90, 1, 2, 0x80, 1, 0}));
}

class MidiWithoutEndpointsTest : public AdapterTest {};

TEST_F(MidiWithoutEndpointsTest, TransportCannotBeCreated) {
    vdev::DeviceConfig config;
    config.withMidi = false;
    // The adapter starts normally without MIDI endpoints; only the MIDI part is absent.
    ASSERT_EQ(Start(config), STATUS_SUCCESS);
    EXPECT_FALSE(Common().HasMidi());
    // Creating a pipe fails because there is no endpoint to open. Starting or stopping fails with
    // another status, since no pipe was ever created.
    EXPECT_EQ(AdapterVdaProbe::Engine(Adapter())->CreateMidiIn(), STATUS_INVALID_HANDLE);
    EXPECT_EQ(AdapterVdaProbe::Engine(Adapter())->CreateMidiOut(), STATUS_INVALID_HANDLE);
    EXPECT_EQ(AdapterVdaProbe::Engine(Adapter())->StartMidiOut(), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(AdapterVdaProbe::Engine(Adapter())->StopMidiIn(), STATUS_INVALID_PARAMETER);
}

} // namespace
