// Wave-cyclic pins through the PnP manager and the framework: a test adapter
// driver with a small wave-cyclic miniport whose streams move their position
// on a period the test runs from a DPC, and the wave client that opens,
// runs, feeds and drains them. What the miniport and its streams saw is in
// the fixture's observations.
#pragma once

#include "PortClassTest.h"

#include <ksmedia.h>
#include <sim/PcmFormat.h>
#include <sim/WaveClient.h>

#include <memory>
#include <optional>
#include <ostream>
#include <vector>

// The stream's cyclic buffer: two halves of 64 frames of 16-bit stereo.
constexpr ULONG kFrameBytes = 4;
constexpr ULONG kHalfBytes = 64 * kFrameBytes;
constexpr ULONG kBufferBytes = 2 * kHalfBytes;

enum : ULONG { kRenderPin, kRenderBridge, kCapturePin, kCaptureBridge, kPinCount };

// {5B1C2D3E-4F50-4617-8293-A4B5C6D7E8F9}
DEFINE_GUID(kOtherMajorFormat, 0x5B1C2D3E, 0x4F50, 0x4617, 0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8,
            0xF9);

constexpr KSDATARANGE Range(const GUID& major, const GUID& sub, const GUID& specifier) {
    return {sizeof(KSDATARANGE), 0, 0, 0, major, sub, specifier};
}
inline KSDATARANGE kPcmRange =
    Range(KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
inline KSDATARANGE kOtherRange = Range(kOtherMajorFormat, {}, {});
inline KSDATARANGE kAnalogRange =
    Range(KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG, KSDATAFORMAT_SPECIFIER_NONE);

// 48 kHz stereo 16-bit PCM.
inline KSDATAFORMAT_WAVEFORMATEX PcmFormat() {
    return sim::PcmFormat(48000, 16);
}

struct NewStreamCall {
    ULONG pinId;
    BOOLEAN capture;
    POOL_TYPE poolType;
    PKSDATAFORMAT format;
};
struct IntersectionCall {
    ULONG pinId;
    GUID clientSubFormat;
    PKSDATARANGE ours;
    ULONG outputLength;
};

// What the miniport and its streams saw and how they behave; one machine at a time.
struct Observations {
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
    NTSTATUS setFormatStatus = STATUS_SUCCESS; // SetFormat's answer; on success it takes the format
    std::vector<IntersectionCall> intersections;
    int streamsAlive = 0;
    int miniportsAlive = 0;
};

// A file object of the test's own and the name it is opened with.
struct TestFile {
    FILE_OBJECT file{};
    std::vector<UCHAR> name;
};

// The create request's name of a pin: KSNAME_Pin, the connection and `formatBytes`
// of the format.
std::vector<UCHAR> PinCreateName(ULONG pinId, const KSDATAFORMAT_WAVEFORMATEX& format,
                                 size_t formatBytes);

// A machine with the PnP manager and the test adapter driver for the virtual
// device, started.
class WaveCyclicTest : public PortClassTest {
protected:
    WaveCyclicTest();
    void SetUp() override;
    void TearDown() override;

    // Runs the streams' periods one at a time, each from a DPC.
    void RunPeriods(int count);
    // Periods from now on every `milliseconds`, on a kernel timer.
    void StartEngine(LONG milliseconds);

    std::unique_ptr<sim::WaveClient> Open(ULONG pinId, size_t queueBytes = 8 * kHalfBytes,
                                          NTSTATUS expected = STATUS_SUCCESS);

    Reply Create(TestFile& file, PFILE_OBJECT related);
    Reply OpenFilter(TestFile& file);
    Reply CreatePin(TestFile& pin, TestFile& filter, ULONG pinId);
    Reply Close(TestFile& file) { return FileRequest(IRP_MJ_CLOSE, file.file); }
    Reply Property(TestFile& file, PVOID input, ULONG inputLength, PVOID value, ULONG valueSize) {
        return PortClassTest::Property(file.file, input, inputLength, value, valueSize);
    }
    Reply State(TestFile& pin, ULONG verb, KSSTATE* state);

    // The frames the render streams played, as their 32-bit values.
    std::vector<uint32_t> Played() const;

    Observations observations_;
    KSDATAFORMAT_WAVEFORMATEX format_ = PcmFormat();
    std::u16string waveLink_; // the wave filter's device interface
    KDPC engine_;
    KTIMER engineTimer_;
};

// Cases of the tables print as what they describe.
template <class Case>
requires requires(const Case& c) {
    c.what;
}
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.what;
}

// `count` frames valued first, first + 1, ...
std::vector<uint32_t> Counting(uint32_t first, size_t count);
