// The wave filter's pins as the audio stack opens them: a client range
// proposed for the data intersection, then a pin created with a format,
// given a second format while stopped, and walked to a state, running for a
// few periods. Any values, in plain, extensible and DirectSound layouts: the
// filter answers with a status, a proposal it would take, or a stream that
// moves its data. After each input the pin is closed and the rate put back.
#include "FuzzMachine.h"

#include <TopologyControl.h>

#include <DeviceControl.h>
#include <ks.h>
#include <ksmedia.h>
#include <sim/WaveClient.h>

#include <fuzzer/FuzzedDataProvider.h>
#include <sim/SystemCalls.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// The draw in Stream includes both ends, so ids 0 to 4 come up, the last being the count itself.
constexpr ULONG Pins = 4;
constexpr size_t QueueBytes = 4096;

// A wave format tag becomes a subtype GUID by replacing Data1 of the PCM one: tag 3, IEEE float,
// gives the float subtype.
GUID TagSubformat(USHORT tag) {
    GUID subFormat = KSDATAFORMAT_SUBTYPE_PCM;
    subFormat.Data1 = tag;
    return subFormat;
}

// The list must not be empty, since size() - 1 would wrap.
GUID Pick(FuzzedDataProvider& input, std::initializer_list<GUID> guids) {
    return *(guids.begin() + input.ConsumeIntegralInRange<size_t>(0, guids.size() - 1));
}

GUID SubFormat(FuzzedDataProvider& input) {
    // The list is built before Pick draws from it, so the arbitrary tag uses up input even when
    // another entry is chosen.
    return Pick(input, {KSDATAFORMAT_SUBTYPE_PCM, TagSubformat(WAVE_FORMAT_IEEE_FLOAT),
                        KSDATAFORMAT_SUBTYPE_ANALOG, TagSubformat(WAVE_FORMAT_EXTENSIBLE),
                        TagSubformat(input.ConsumeIntegral<USHORT>())});
}

// Once the input is used up, both draws give 0 and the first entry of `usual` is returned, so the
// first entries serve as the defaults.
template <class T> T Value(FuzzedDataProvider& input, std::initializer_list<T> usual) {
    // Mostly a value a client would send, sometimes any.
    if (input.ConsumeBool())
        return input.ConsumeIntegral<T>();
    return *(usual.begin() + input.ConsumeIntegralInRange<size_t>(0, usual.size() - 1));
}

// A byte block of `size` bytes (at least `minimum`, zero-filled past what
// the input supplies) whose first bytes are `object`.
template <class T> std::vector<uint8_t> Block(const T& object, ULONG size) {
    std::vector<uint8_t> block(std::max<size_t>(size, sizeof(T)));
    std::memcpy(block.data(), &object, sizeof(T));
    return block;
}

// Either the true size or one from 0 to 32 bytes past it, so that headers claim too little as well
// as too much.
ULONG FormatSize(FuzzedDataProvider& input, ULONG natural) {
    return input.ConsumeBool() ? natural : input.ConsumeIntegralInRange<ULONG>(0, natural + 32);
}

std::vector<uint8_t> ClientRange(FuzzedDataProvider& input) {
    KSDATARANGE_AUDIO range{};
    range.DataRange.MajorFormat = Pick(input, {KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_TYPE_MUSIC});
    range.DataRange.SubFormat = SubFormat(input);
    range.DataRange.Specifier =
        Pick(input, {KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, KSDATAFORMAT_SPECIFIER_DSOUND,
                     KSDATAFORMAT_SPECIFIER_NONE});
    range.DataRange.SampleSize = input.ConsumeIntegral<ULONG>();
    // Minimum and maximum are drawn independently, so a range may be inverted, empty or unbounded.
    range.MaximumChannels = Value<ULONG>(input, {1, 2, 8, 0, 0xFFFFFFFF});
    range.MinimumBitsPerSample = Value<ULONG>(input, {8, 16, 24, 32, 0});
    range.MaximumBitsPerSample = Value<ULONG>(input, {16, 24, 32, 0, 0xFFFFFFFF});
    range.MinimumSampleFrequency = Value<ULONG>(input, {1, 44100, 48000, 96000, 0});
    range.MaximumSampleFrequency = Value<ULONG>(input, {48000, 96000, 192000, 0, 0xFFFFFFFF});
    const ULONG size = FormatSize(input, sizeof range);
    // The size claimed may be below the structure's own; Block still keeps the whole structure
    // behind it, and pads with zeros when the claim is larger.
    range.DataRange.FormatSize = size;
    return Block(range, size);
}

std::vector<uint8_t> Format(FuzzedDataProvider& input) {
    // 0 is a plain WAVEFORMATEX, 1 an extensible one, 2 a DirectSound buffer description. The tag
    // is drawn apart from this, so an extensible tag can sit in a plain layout.
    const int layout = input.ConsumeIntegralInRange(0, 2);
    WAVEFORMATEXTENSIBLE wave{};
    const USHORT bits = Value<USHORT>(input, {16, 24, 32, 8, 0});
    const USHORT channels = Value<USHORT>(input, {2, 1, 0, 8});
    const ULONG rate = Value<ULONG>(input, {48000, 44100, 96000, 192000, 32000, 0});
    // For 24 bits and 2 channels the usual values are 6 (packed), 8 (four-byte containers), 3 (one
    // channel's worth) and 0.
    const USHORT align = Value<USHORT>(
        input, {USHORT(bits / 8 * channels), USHORT(4 * channels), USHORT(bits / 8), 0});
    // The byte rate follows from the drawn rate and alignment, 48000 * 4 = 192000, and wraps at 32
    // bits for large values.
    wave.Format = {
        Value<USHORT>(input, {WAVE_FORMAT_PCM, WAVE_FORMAT_EXTENSIBLE, WAVE_FORMAT_IEEE_FLOAT}),
        channels,
        rate,
        rate * align,
        align,
        bits,
        Value<USHORT>(input, {0, 22})};
    // May exceed the container, such as 24 valid bits in 16.
    wave.Samples.wValidBitsPerSample = Value<USHORT>(input, {bits, 24, 20, 0});
    wave.dwChannelMask = input.ConsumeIntegral<ULONG>();
    wave.SubFormat = SubFormat(input);

    // FormatSize stays 0 until the block's length is known. The subformat is a second draw, so it
    // can disagree with the one inside the extensible format.
    KSDATAFORMAT header{0,
                        0,
                        align,
                        0,
                        KSDATAFORMAT_TYPE_AUDIO,
                        SubFormat(input),
                        layout == 2 ? KSDATAFORMAT_SPECIFIER_DSOUND
                                    : KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
    std::vector<uint8_t> block(sizeof header);
    if (layout == 2) {
        // The description holds only the WAVEFORMATEX part; the extensible fields are not sent in
        // this layout.
        const KSDSOUND_BUFFERDESC desc{input.ConsumeIntegral<ULONG>(), 0, wave.Format};
        block.resize(block.size() + sizeof desc);
        std::memcpy(block.data() + sizeof header, &desc, sizeof desc);
    } else {
        // WAVEFORMATEX is the first member of the extensible structure, so copying a prefix of
        // `wave` yields the plain layout.
        const size_t waveBytes = layout == 1 ? sizeof wave : sizeof wave.Format;
        block.resize(block.size() + waveBytes);
        std::memcpy(block.data() + sizeof header, &wave, waveBytes);
    }
    header.FormatSize = FormatSize(input, ULONG(block.size()));
    // The block is cut or zero-padded to the claimed size, but never below the header. With a
    // 64-byte header and an 18-byte format, a claim of 70 leaves 6 bytes of the format, and a
    // claim of 0 leaves the header alone.
    block.resize(std::max<size_t>(header.FormatSize, sizeof header));
    std::memcpy(block.data(), &header, sizeof header);
    return block;
}

// The reference points into `block`, which must hold at least a whole header and outlive the use.
// A temporary lasts until the end of the full expression, long enough for the calls below.
const KSDATAFORMAT& AsFormat(const std::vector<uint8_t>& block) {
    return *reinterpret_cast<const KSDATAFORMAT*>(block.data());
}

// `client` is local, so every return destroys it before the caller looks at the rate.
void Stream(FuzzMachine& machine, FuzzedDataProvider& input) {
    const std::u16string wave = machine.FilterLink(KSCATEGORY_AUDIO, u"Wave");
    const ULONG pin = input.ConsumeIntegralInRange<ULONG>(0, Pins);

    const std::vector<uint8_t> range = ClientRange(input);
    std::vector<UCHAR> proposal;
    const NTSTATUS intersected = sim::WaveClient::Intersect(
        wave, pin, *reinterpret_cast<const KSDATARANGE*>(range.data()), &proposal);
    // The length is tested first, because FormatSize can only be read from a complete header. A
    // refused intersection is a valid answer.
    if (NT_SUCCESS(intersected) &&
        (proposal.size() < sizeof(KSDATAFORMAT) ||
         AsFormat(std::vector<uint8_t>(proposal.begin(), proposal.end())).FormatSize >
             proposal.size()))
        Finding("the intersection proposed a format shorter than it says");

    // Either the proposal or a format of the input's own.
    const std::vector<uint8_t> format = NT_SUCCESS(intersected) && input.ConsumeBool()
                                            ? std::vector<uint8_t>(proposal.begin(), proposal.end())
                                            : Format(input);
    NTSTATUS status = STATUS_SUCCESS;
    auto client = sim::WaveClient::Open(wave, pin, AsFormat(format), QueueBytes, &status);
    if (!client)
        return;
    // The result is ignored: a refusal is as good as an acceptance, and the pin goes on to the
    // state change either way.
    if (input.ConsumeBool())
        client->SetFormat(AsFormat(Format(input)));
    const auto state = KSSTATE(input.ConsumeIntegralInRange<int>(KSSTATE_STOP, KSSTATE_RUN));
    if (!NT_SUCCESS(client->SetState(state)) || state != KSSTATE_RUN)
        return;
    // Yields fewer bytes, possibly none, when the input runs short.
    const std::vector<uint8_t> frames = input.ConsumeBytes<uint8_t>(QueueBytes);
    client->Write(frames.data(), frames.size());
    // Two of the longest periods.
    LARGE_INTEGER wait;
    // Negative means relative, in units of 100 ns: 100000 units are 10 ms.
    wait.QuadPart = -10 * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
    std::vector<uint8_t> captured(QueueBytes);
    client->Read(captured.data(), captured.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzMachine& machine = FuzzMachine::Get();
    const StartTopology& start = TopologyAtStart(machine);
    const HANDLE topology = start.topology;
    const ULONG startRate = start.rate;

    FuzzedDataProvider input(data, size);
    machine.Run([&] {
        // Must return before the rate is set, so that no stream of this input is still open.
        Stream(machine, input);
        // The stream is closed: the rate goes back for the next input.
        if (ReportedSampleRate(topology) == startRate)
            return;
        ControlValue rate{};
        // Reached only when the input changed the rate; with no stream left, a refusal here is
        // reported as a finding.
        rate.Rate.Rate = startRate;
        if (!NT_SUCCESS(TopologyControl::Control(topology, DEVCTL_RATE, KSPROPERTY_TYPE_SET, &rate,
                                                 sizeof rate)
                            .status))
            Finding("the rate cannot be put back once the streams are closed");
    });
    return 0;
}
