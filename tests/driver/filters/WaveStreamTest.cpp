// A wave stream on the real adapter: faces, format, states and position, the
// period move with its sample conversion through the adapter's client
// halves, the cyclic buffer and the stream's end.
#include "WaveFixture.h"

#include <array>
#include <initializer_list>

namespace {

constexpr ULONG FRAMES = 256; // the adapter's default period

PUCHAR Bytes(const HalfBuffer* half) {
    return static_cast<PUCHAR>(half->address);
}

class WaveStreamTest : public WaveTest {
protected:
    HalfBuffer* Client(ULONG direction, ULONG half) {
        return Common().GetClientHalf(direction, half);
    }
    static PUCHAR StreamHalf(const OpenStream& s, ULONG half, ULONG halfBytes) {
        return static_cast<PUCHAR>(s.dma->SystemAddress()) + half * halfBytes;
    }
    template <class Check> void EveryConversion(BOOLEAN capture, Check check);
};

TEST_F(WaveStreamTest, TheStreamAnswersWithItsFourFaces) {
    auto f = sim::PcmFormat(48000, 24);
    OpenStream s = Open(0, FALSE, AsFormat(f));
    struct Face {
        const GUID* iid;
        PVOID expected;
    };
    const Face faces[] = {{&IID_IUnknown, s.stream},
                          {&IID_IMiniportWaveCyclicStream, s.stream},
                          {&IID_IDmaChannel, s.dma},
                          {&IID_IPeriodClient, PeriodClient(s)}};
    for (const Face& face : faces) {
        PVOID object = nullptr;
        ASSERT_EQ(s.dma->QueryInterface(*face.iid, &object), STATUS_SUCCESS);
        EXPECT_EQ(object, face.expected);
        static_cast<PUNKNOWN>(object)->Release();
    }
    PVOID object = &object;
    EXPECT_EQ(s.stream->QueryInterface(IID_IMiniport, &object), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(object, nullptr);
}

TEST_F(WaveStreamTest, TheBufferHoldsTwoPeriodsInTheClientsFormat) {
    for (USHORT bits : {16, 24, 32}) {
        SCOPED_TRACE(bits);
        auto f = sim::PcmFormat(48000, bits);
        OpenStream s = Open(0, FALSE, AsFormat(f));
        const ULONG half = bits / 8 * 2 * FRAMES;
        EXPECT_EQ(s.dma->BufferSize(), 2 * half);
        ULONG framing = 0;
        EXPECT_EQ(s.stream->SetNotificationFreq(10, &framing), 10u);
        EXPECT_EQ(framing, half);
        EXPECT_EQ(Miniport().notificationInterval, 10u);
        Close(s);
    }
    // 6 bytes a frame: 1 s of position is 288000 bytes.
    auto f = sim::PcmFormat(48000, 24);
    OpenStream s = Open(0, FALSE, AsFormat(f));
    LONGLONG position = 288000;
    EXPECT_EQ(s.stream->NormalizePhysicalPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(position, 10000000);
}

TEST_F(WaveStreamTest, AFormatChangeIsRefusedWhileRunningAndLeavesTheBufferWhenItFails) {
    auto f24 = sim::PcmFormat(48000, 24);
    OpenStream s = Open(0, FALSE, AsFormat(f24));
    const PVOID first = s.dma->SystemAddress();

    // The same size keeps the buffer; another size replaces it.
    auto same = sim::PcmFormat(48000, 24);
    ASSERT_EQ(s.stream->SetFormat(AsFormat(same)), STATUS_SUCCESS);
    EXPECT_EQ(s.dma->SystemAddress(), first);
    auto f16 = sim::PcmFormat(48000, 16);
    ASSERT_EQ(s.stream->SetFormat(AsFormat(f16)), STATUS_SUCCESS);
    EXPECT_EQ(s.dma->BufferSize(), 2u * 4 * FRAMES);

    // No memory for a new buffer: the 16-bit buffer and framing stay.
    const PVOID held = s.dma->SystemAddress();
    Verifier().FailAllocationsWithTag(POOL_TAG_DRIVER);
    auto f32 = sim::PcmFormat(48000, 32);
    EXPECT_EQ(s.stream->SetFormat(AsFormat(f32)), STATUS_INSUFFICIENT_RESOURCES);
    Verifier().ClearAllocationFailures();
    EXPECT_EQ(s.dma->SystemAddress(), held);
    EXPECT_EQ(s.dma->BufferSize(), 2u * 4 * FRAMES);
    ULONG framing = 0;
    s.stream->SetNotificationFreq(10, &framing);
    EXPECT_EQ(framing, 4u * FRAMES);

    // Rates the device does not run at, and formats the stream cannot carry.
    auto slow = sim::PcmFormat(32000, 16);
    EXPECT_EQ(s.stream->SetFormat(AsFormat(slow)), STATUS_INVALID_PARAMETER);
    auto wide = sim::PcmFormat(48000, 16);
    wide.WaveFormatEx.nBlockAlign = 16; // 8 bytes a sample
    EXPECT_EQ(s.stream->SetFormat(AsFormat(wide)), STATUS_INVALID_DEVICE_REQUEST);
    auto none = sim::PcmFormat(48000, 16, 0);
    EXPECT_EQ(s.stream->SetFormat(AsFormat(none)), STATUS_INVALID_DEVICE_REQUEST);
    auto noBits = sim::PcmFormat(48000, 16);
    noBits.WaveFormatEx.wBitsPerSample = 0;
    EXPECT_EQ(s.stream->SetFormat(AsFormat(noBits)), STATUS_INVALID_DEVICE_REQUEST);
    auto odd = sim::PcmFormat(48000, 24);
    odd.WaveFormatEx.nBlockAlign = 8; // not one container per channel
    EXPECT_EQ(s.stream->SetFormat(AsFormat(odd)), STATUS_INVALID_DEVICE_REQUEST);
    auto floats = sim::ExtensiblePcmFormat(48000, 32);
    floats.WaveFormatExt.SubFormat = TagSubformat(WAVE_FORMAT_IEEE_FLOAT);
    EXPECT_EQ(s.stream->SetFormat(&floats.DataFormat), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(s.dma->SystemAddress(), held);

    ASSERT_EQ(s.stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(s.stream->SetFormat(AsFormat(f24)), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(s.dma->BufferSize(), 2u * 4 * FRAMES);
    s.stream->SetState(KSSTATE_STOP);
}

TEST_F(WaveStreamTest, ADirectSoundFormatIsReadPastItsBufferDescription) {
    auto f = DsoundFormat(16, 48000);
    OpenStream s = Open(0, FALSE, AsFormat(f));
    ASSERT_NE(s.stream, nullptr);
    EXPECT_EQ(s.dma->BufferSize(), 2u * 4 * FRAMES);
    EXPECT_EQ(Common().GetSampleRate(), 48000u);
}

TEST_F(WaveStreamTest, ThePositionMovesOneHalfPerPeriodOnlyWhileRunning) {
    auto f = sim::PcmFormat(48000, 24);
    OpenStream s = Open(0, FALSE, AsFormat(f));
    const ULONG half = 6 * FRAMES;
    IPeriodClient* client = PeriodClient(s);

    ASSERT_EQ(s.stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_TRUE(Common().IsInUse());
    EXPECT_EQ(Position(s), 0u);
    // Render: the port reads the position before the period moves on.
    ASSERT_EQ(client->OnPeriod(0), STATUS_SUCCESS);
    EXPECT_EQ(Position(s), half);
    ASSERT_EQ(client->OnPeriod(1), STATUS_SUCCESS);
    EXPECT_EQ(Position(s), 0u);
    EXPECT_EQ(port_.positions, (std::vector<ULONG>{0, half}));
    EXPECT_EQ(port_.groups, (std::vector<PSERVICEGROUP>{s.group, s.group}));

    // A second RUN changes nothing.
    ASSERT_EQ(client->OnPeriod(0), STATUS_SUCCESS);
    ASSERT_EQ(s.stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(Position(s), half);

    // Paused, the data keeps moving and the position stands still.
    ASSERT_EQ(s.stream->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_FALSE(Common().IsInUse());
    std::memset(s.dma->SystemAddress(), 0x5A, 2 * half);
    std::memset(Bytes(Client(0, 0)), 0, 4 * 2 * FRAMES);
    const size_t notified = port_.positions.size();
    for (ULONG i = 0; i < 2; i++)
        ASSERT_EQ(client->OnPeriod(0), STATUS_SUCCESS);
    EXPECT_EQ(port_.positions.size(), notified + 2);
    EXPECT_EQ(Position(s), half);
    EXPECT_EQ(Bytes(Client(0, 0))[1], 0x5A);

    // Stopped, the stream is no longer the period client.
    ASSERT_EQ(s.stream->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    Common().CallPeriodClient(0, 0);
    EXPECT_EQ(port_.positions.size(), notified + 2);
}

struct Conversion {
    USHORT bits;
    UCHAR sample[4];    // one sample in the stream buffer (bits / 8 bytes)
    UCHAR container[4]; // the same sample in the adapter's container
};
const Conversion CONVERSIONS[] = {
    {16, {0x34, 0x12}, {0x00, 0x00, 0x34, 0x12}},
    {24, {0x56, 0x34, 0x12}, {0x00, 0x56, 0x34, 0x12}},
    {32, {0x78, 0x56, 0x34, 0x12}, {0x78, 0x56, 0x34, 0x12}},
};

// Periods whose sample count is a multiple of four, and one whose isn't.
struct PeriodSize {
    ULONG rate;
    ULONG latency;
    ULONG frames;
};
const PeriodSize PERIOD_SIZES[] = {{48000, 6, FRAMES}, {44100, 10, 441}};

// Sample i of a run: the bytes of the table's example (`width` of them, the
// lowest first) with the sample's number mixed into its top two, so every
// sample differs from its neighbours and a byte taken from the wrong sample
// shows. The container's zero bytes below the sample stay zero.
std::array<UCHAR, 4> Varied(const UCHAR* bytes, ULONG width, ULONG i) {
    std::array<UCHAR, 4> varied{};
    std::memcpy(varied.data(), bytes, width);
    varied[width - 1] ^= UCHAR(i);
    varied[width - 2] ^= UCHAR(i >> 8 ^ 0x5A);
    return varied;
}

// A running stream of the given direction for every period size and
// conversion: `check` gets it with its conversion, its sample width, its count
// of samples in a period and the bytes of one stream half.
template <class Check> void WaveStreamTest::EveryConversion(BOOLEAN capture, Check check) {
    for (const PeriodSize& p : PERIOD_SIZES)
        for (const Conversion& c : CONVERSIONS) {
            SCOPED_TRACE(testing::Message() << p.frames << " frames, " << c.bits << " bits");
            ASSERT_TRUE(Common().ChangeLatency(p.latency, 0));
            auto f = sim::PcmFormat(p.rate, c.bits);
            OpenStream s = Open(capture ? 2 : 0, capture, AsFormat(f));
            const ULONG width = c.bits / 8, samples = 2 * p.frames;
            ASSERT_EQ(s.stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
            check(s, c, width, samples, width * samples);
            s.stream->SetState(KSSTATE_STOP);
            Close(s);
        }
}

TEST_F(WaveStreamTest, RenderWidensEverySampleIntoTheTopOfItsContainer) {
    EveryConversion(FALSE, [&](OpenStream& s, const Conversion& c, ULONG width, ULONG samples,
                               ULONG half) {
        // The first period after the start moves stream half 1.
        for (ULONG i = 0; i < samples; i++)
            std::memcpy(StreamHalf(s, 1, half) + i * width, Varied(c.sample, width, i).data(),
                        width);
        HalfBuffer* client = Client(0, 1);
        std::memset(client->address, 0xEE, 4 * samples + 4);
        ASSERT_EQ(PeriodClient(s)->OnPeriod(1), STATUS_SUCCESS);
        for (ULONG i = 0; i < samples; i++)
            ASSERT_EQ(std::memcmp(Bytes(client) + 4 * i, Varied(c.container, 4, i).data(), 4), 0)
                << i;
        EXPECT_EQ(Bytes(client)[4 * samples], 0xEE);
    });
}

TEST_F(WaveStreamTest, CaptureTakesTheTopOfEveryContainer) {
    EveryConversion(
        TRUE, [&](OpenStream& s, const Conversion& c, ULONG width, ULONG samples, ULONG half) {
            HalfBuffer* client = Client(1, 0);
            for (ULONG i = 0; i < samples; i++) {
                auto container = Varied(c.container, 4, i);
                for (ULONG b = 0; b < 4 - width; b++)
                    container[b] = 0xAB; // below the sample: dropped
                std::memcpy(Bytes(client) + 4 * i, container.data(), 4);
            }
            std::memset(s.dma->SystemAddress(), 0xEE, 2 * half);
            ASSERT_EQ(PeriodClient(s)->OnPeriod(0), STATUS_SUCCESS);
            // The port reads once the half is in place: up to the buffer's end.
            EXPECT_EQ(port_.positions.back(), 0u);
            for (ULONG i = 0; i < samples; i++)
                ASSERT_EQ(std::memcmp(StreamHalf(s, 1, half) + i * width,
                                      Varied(c.sample, width, i).data(), width),
                          0)
                    << i;
            EXPECT_EQ(StreamHalf(s, 0, half)[0], 0xEE);
        });
}

TEST_F(WaveStreamTest, TheCyclicBufferIsPlainMemory) {
    auto f = sim::PcmFormat(48000, 24);
    OpenStream s = Open(0, FALSE, AsFormat(f));
    IDmaChannel& dma = *s.dma;
    const ULONG size = dma.AllocatedBufferSize();
    EXPECT_EQ(dma.TransferCount(), size);
    EXPECT_EQ(dma.MaximumBufferSize(), 94208u);
    EXPECT_EQ(dma.GetAdapterObject(), nullptr);
    EXPECT_EQ(ULONG_PTR(dma.PhysicalAddress().QuadPart), ULONG_PTR(dma.SystemAddress()));

    struct Resize {
        ULONG request;
        ULONG reported;
    };
    for (const Resize& r : {Resize{size + 1, size}, Resize{size - 6, size - 6}}) {
        dma.SetBufferSize(r.request);
        EXPECT_EQ(dma.BufferSize(), r.reported);
        EXPECT_EQ(dma.AllocatedBufferSize(), r.reported);
        EXPECT_EQ(dma.TransferCount(), r.reported);
    }

    UCHAR from[8] = {1, 2, 3, 4, 5, 6, 7, 8}, to[8] = {};
    dma.CopyTo(to, from, 4);
    dma.CopyFrom(to + 4, from + 4, 4);
    EXPECT_EQ(std::memcmp(to, from, 8), 0);
    s.stream->Silence(to, 6);
    EXPECT_EQ(to[5], 0);
    EXPECT_EQ(to[6], 7);

    // A new allocation replaces the old buffer only once it is made.
    Verifier().FailAllocationsWithTag(POOL_TAG_DRIVER);
    EXPECT_EQ(dma.AllocateBuffer(4096, nullptr), STATUS_INSUFFICIENT_RESOURCES);
    Verifier().ClearAllocationFailures();
    EXPECT_NE(dma.SystemAddress(), nullptr);
    ASSERT_EQ(dma.AllocateBuffer(4096, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(dma.BufferSize(), 4096u);

    dma.FreeBuffer();
    EXPECT_EQ(dma.SystemAddress(), nullptr);
    EXPECT_EQ(dma.BufferSize(), 0u);
    EXPECT_EQ(dma.AllocatedBufferSize(), 0u);
    EXPECT_EQ(dma.TransferCount(), 0u);
    dma.FreeBuffer();
    // Without a buffer a period moves nothing but still tells the port.
    ASSERT_EQ(s.stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(PeriodClient(s)->OnPeriod(0), STATUS_SUCCESS);
    EXPECT_EQ(port_.positions.size(), 1u);
    s.stream->SetState(KSSTATE_STOP);
}

TEST_F(WaveStreamTest, RunBringsTheBufferToTheCurrentPeriodOrFails) {
    auto f = sim::PcmFormat(48000, 24);
    OpenStream s = Open(0, FALSE, AsFormat(f));
    ASSERT_TRUE(Common().ChangeLatency(2, 0)); // 64 frames
    const ULONG half = 6 * 64;

    // No memory for the new buffer: the stream does not run.
    Verifier().FailAllocationsWithTag(POOL_TAG_DRIVER);
    EXPECT_EQ(s.stream->SetState(KSSTATE_RUN), STATUS_INSUFFICIENT_RESOURCES);
    Verifier().ClearAllocationFailures();
    EXPECT_EQ(s.dma->BufferSize(), 2u * 6 * FRAMES);
    EXPECT_TRUE(Common().ChangeLatency(2, 0)); // not the period client

    ASSERT_EQ(s.stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(s.dma->BufferSize(), 2 * half);
    ULONG framing = 0;
    s.stream->SetNotificationFreq(10, &framing);
    EXPECT_EQ(framing, half);
    EXPECT_EQ(PeriodClient(s)->OnPeriod(0), STATUS_SUCCESS);
    EXPECT_EQ(Position(s), half);
    s.stream->SetState(KSSTATE_STOP);
}

TEST_F(WaveStreamTest, AStreamThatEndsWhileRunningLeavesTheAdapterAndItsSlot) {
    auto f = sim::PcmFormat(48000, 24);
    OpenStream s = Open(2, TRUE, AsFormat(f));
    ASSERT_EQ(s.stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_TRUE(Common().IsInUse());
    Close(s);
    EXPECT_EQ(Miniport().streams[1], nullptr);
    EXPECT_FALSE(Common().IsInUse());
    const size_t notified = port_.groups.size();
    Common().CallPeriodClient(1, 0);
    EXPECT_EQ(port_.groups.size(), notified);
}

TEST_F(WaveStreamTest, AStreamWithoutOwnerOrServiceGroupMovesNothing) {
    auto* bare = new (NonPagedPool, POOL_TAG_DRIVER) WaveStream(nullptr);
    bare->NonDelegatingAddRef();
    EXPECT_EQ(static_cast<IPeriodClient*>(bare)->OnPeriod(0), STATUS_INVALID_PARAMETER);
    bare->NonDelegatingRelease();
}

} // namespace
