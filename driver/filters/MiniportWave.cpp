// MiniportWave: the miniport's unknowns, Init, the format rules, the data
// range intersection and the creation of its streams.
#include "MiniportWave.h"

#include "WaveStream.h"
#include "core/Compare.h"

#include <cstddef>

namespace {

// DataRangeIntersection turns away ranges that allow fewer channels than this, and Init makes it
// both the lower and the upper channel limit that ValidateFormat tests.
constexpr ULONG CHANNELS = 2; // stereo only, both ways
constexpr ULONG LOWEST_RATE = 44100;
constexpr ULONG HIGHEST_RATE = 192000;

// The capture stream's pin: its rate follows the client, the device is not asked.
constexpr ULONG CAPTURE_PIN = 2;

// A format is only read as far as its FormatSize reaches.
constexpr ULONG HEADER_BYTES = sizeof(KSDATAFORMAT);
// Header plus wave format, 64 + 18 = 82 bytes. It is built from the member's offset because sizeof
// of the whole structure may add tail padding, and a format that ends right after its WAVEFORMATEX
// would then count as too short.
constexpr ULONG WAVE_FORMAT_BYTES =
    offsetof(KSDATAFORMAT_WAVEFORMATEX, WaveFormatEx) + sizeof(WAVEFORMATEX);
constexpr ULONG DSOUND_FORMAT_BYTES =
    offsetof(KSDATAFORMAT_DSOUND, BufferDesc) + sizeof(KSDSOUND_BUFFERDESC);
constexpr ULONG EXTENSIBLE_FORMAT_BYTES = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
// The value cbSize must reach for the extensible fields to be present: 40 - 18 = 22 bytes.
constexpr USHORT EXTENSIBLE_EXTRA_BYTES = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);

// AC-3 over S/PDIF travels as 48 kHz 16-bit stereo frames.
constexpr ULONG SPDIF_RATE = 48000;
constexpr USHORT SPDIF_BITS = 16;

// Subformats of the form {0000xxxx-0000-0010-8000-00AA00389B71} name a wave
// format tag (xxxx); they differ from the PCM subformat in that tag only.
bool TagOfSubformat(const GUID& subFormat, USHORT* tag) {
    // Start from the PCM subformat and put in the low 16 bits of the candidate's first field, so
    // the comparison fails if anything outside the tag differs. A Data1 of 0x00000092 passes and
    // gives tag 0x92; 0x00010001 is masked to 1, no longer equals the original and is refused.
    GUID pcm = KSDATAFORMAT_SUBTYPE_PCM;
    pcm.Data1 = subFormat.Data1 & 0xFFFF;
    if (!IsEqualGUID(subFormat, pcm))
        return false;
    *tag = USHORT(subFormat.Data1);
    return true;
}

// Tests the length only. It must hold before a range is cast to KSDATARANGE_AUDIO, since a plain
// KSDATARANGE ends before the channel, bit depth and rate limits.
bool IsAudioRange(const KSDATARANGE* range) {
    return range->FormatSize >= sizeof(KSDATARANGE_AUDIO);
}

} // namespace

const WAVEFORMATEX* WaveFormatOf(const KSDATAFORMAT* format) {
    // The length comes first: the GUIDs compared here and in the callers lie inside the header, so
    // a shorter format must be turned away before they are read.
    if (format->FormatSize < HEADER_BYTES ||
        !IsEqualGUID(format->MajorFormat, KSDATAFORMAT_TYPE_AUDIO))
        return nullptr;
    if (IsEqualGUID(format->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX))
        return format->FormatSize < WAVE_FORMAT_BYTES
                   ? nullptr
                   : &reinterpret_cast<const KSDATAFORMAT_WAVEFORMATEX*>(format)->WaveFormatEx;
    // In the DirectSound form the wave format sits behind two ULONGs of the buffer description, 72
    // bytes into the format instead of 64, so it needs its own length test and its own cast.
    if (IsEqualGUID(format->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND))
        return format->FormatSize < DSOUND_FORMAT_BYTES
                   ? nullptr
                   : &reinterpret_cast<const KSDATAFORMAT_DSOUND*>(format)->BufferDesc.WaveFormatEx;
    return nullptr;
}

bool CarriesSamples(const KSDATAFORMAT* format, const WAVEFORMATEX* wave) {
    const USHORT bits = wave->wBitsPerSample;
    // The block must be exactly one container per channel: 24-bit stereo needs 2 * (24 / 8) = 6
    // bytes, while 24 valid bits in 32-bit containers need 8 and must give wBitsPerSample as 32.
    if ((bits != 16 && bits != 24 && bits != 32) || wave->nChannels == 0 ||
        wave->nBlockAlign != wave->nChannels * (bits / 8))
        return false;
    // Any other tag passes here with its container and block checked only; ValidateFormat has
    // already matched the tag against the subformat when it calls this.
    if (wave->wFormatTag != WAVE_FORMAT_EXTENSIBLE)
        return true;
    const auto* extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(wave);
    const auto* end = reinterpret_cast<const UCHAR*>(format) + format->FormatSize;
    // Two separate limits: cbSize is what the wave format claims about itself, FormatSize is how
    // far the whole format reaches. Both must cover the extensible fields before they are read
    // below.
    if (wave->cbSize < EXTENSIBLE_EXTRA_BYTES ||
        reinterpret_cast<const UCHAR*>(extensible + 1) > end)
        return false;
    const USHORT valid = extensible->Samples.wValidBitsPerSample;
    return valid != 0 && valid <= bits &&
           IsEqualGUID(extensible->SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
}

// ---- Unknowns ---------------------------------------------------------------

MiniportWaveBase::MiniportWaveBase(PUNKNOWN outer) : CUnknown(outer) {}

// Either pointer can be null here, when Init never ran or when it failed and cleared them.
MiniportWaveBase::~MiniportWaveBase() {
    if (port)
        port->Release();
    if (adapter)
        adapter->Release();
}

NTSTATUS MiniportWaveBase::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniport) ||
        IsEqualGUID(iid, IID_IMiniportWaveCyclic)) {
        *object = static_cast<IMiniportWaveCyclic*>(this);
        // The pointer handed out is the delegating interface, so the reference is counted on the
        // outer unknown, where the caller's Release will arrive as well.
        AddRef();
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// ---- The base's operations ------------------------------------------------------

STDMETHODIMP MiniportWaveBase::GetDescription(PPCFILTER_DESCRIPTOR* description) {
    *description = nullptr;
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP MiniportWaveBase::DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG,
                                                     PVOID, PULONG) {
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP MiniportWaveBase::NewStream(PMINIPORTWAVECYCLICSTREAM* stream, PUNKNOWN, POOL_TYPE,
                                         ULONG, BOOLEAN, PKSDATAFORMAT, PDMACHANNEL*,
                                         PSERVICEGROUP*) {
    *stream = nullptr;
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP MiniportWaveBase::Init(PUNKNOWN unknownAdapter, PRESOURCELIST,
                                    PPORTWAVECYCLIC givenPort) {
    // ValidateFormat tests against these members and not against the constants, so Init must have
    // run before a format is checked.
    minChannels = CHANNELS;
    maxChannels = CHANNELS;
    minRate = LOWEST_RATE;
    maxRate = HIGHEST_RATE;
    for (WaveStream*& slot : streams)
        slot = nullptr;
    // The port is kept beyond this call and so needs a reference of its own, which the destructor
    // or the failure path below gives back.
    port = givenPort;
    port->AddRef();
    notificationInterval = 0;
    const NTSTATUS status =
        unknownAdapter->QueryInterface(IID_IAdapterCommon, reinterpret_cast<PVOID*>(&adapter));
    if (!NT_SUCCESS(status)) {
        // Cleared, so that the destructor does not release them again.
        if (adapter)
            adapter->Release();
        adapter = nullptr;
        port->Release();
        port = nullptr;
    }
    // MiniportWave::GetDescription hands out this pointer; it is null until Init has run.
    descriptor = &WaveFilterDescriptor;
    return status;
}

// ---- The wave filter ----------------------------------------------------------------

STDMETHODIMP MiniportWave::GetDescription(PPCFILTER_DESCRIPTOR* description) {
    *description = descriptor;
    return STATUS_SUCCESS;
}

// The subformat decides which rules apply, and the wave format must then agree with it. The device
// is asked last, so CheckSampleRate only sees rates from formats that have been accepted.
NTSTATUS MiniportWave::ValidateFormat(PKSDATAFORMAT format) {
    const WAVEFORMATEX* wave = WaveFormatOf(format);
    USHORT tag;
    if (!wave || !TagOfSubformat(format->SubFormat, &tag))
        return STATUS_INVALID_DEVICE_REQUEST;

    const bool channelsInRange = wave->nChannels >= minChannels && wave->nChannels <= maxChannels;
    const bool rateInRange = wave->nSamplesPerSec >= minRate && wave->nSamplesPerSec <= maxRate;
    bool accepted = false;
    switch (tag) {
    case WAVE_FORMAT_PCM:
        // The PCM subformat may come with a plain or an extensible wave format; any other
        // wFormatTag leaves `accepted` false. The plain form must announce no extra bytes.
        if (wave->wFormatTag == WAVE_FORMAT_PCM)
            accepted =
                wave->cbSize == 0 && channelsInRange && rateInRange && CarriesSamples(format, wave);
        else if (wave->wFormatTag == WAVE_FORMAT_EXTENSIBLE)
            accepted = format->FormatSize == EXTENSIBLE_FORMAT_BYTES &&
                       wave->cbSize >= EXTENSIBLE_EXTRA_BYTES && channelsInRange && rateInRange &&
                       CarriesSamples(format, wave);
        break;
    case WAVE_FORMAT_DOLBY_AC3_SPDIF:
        // The exact size of 82 bytes also keeps out the DirectSound form, which is longer.
        accepted = format->FormatSize == WAVE_FORMAT_BYTES && wave->cbSize == 0 &&
                   wave->nChannels == CHANNELS && wave->wBitsPerSample == SPDIF_BITS &&
                   wave->nSamplesPerSec == SPDIF_RATE;
        break;
    case WAVE_FORMAT_WMASPDIF:
        accepted = true;
        break;
    default:
        break;
    }
    if (!accepted)
        return STATUS_INVALID_DEVICE_REQUEST;
    // CheckSampleRate answers with the rate the device would run at. If 96000 is asked for and
    // 48000 comes back, the format itself is fine but cannot be opened now, hence a status
    // different from the one above.
    if (adapter->CheckSampleRate(wave->nSamplesPerSec) != wave->nSamplesPerSec)
        return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

// The format proposed for a client's PCM range: the header alone for a range
// without specifier, otherwise stereo at the client's lowest rate (for render
// the rate the device would run at) with the smaller of the two bit depths.
STDMETHODIMP MiniportWave::DataRangeIntersection(ULONG pinId, PKSDATARANGE clientRange,
                                                 PKSDATARANGE ourRange, ULONG outputBufferLength,
                                                 PVOID resultantFormat,
                                                 PULONG resultantFormatLength) {
    if (!IsEqualGUID(clientRange->SubFormat, KSDATAFORMAT_SUBTYPE_PCM))
        return STATUS_NO_MATCH;

    const bool headerOnly = IsEqualGUID(clientRange->Specifier, KSDATAFORMAT_SPECIFIER_NONE);
    const bool dsound = IsEqualGUID(clientRange->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND);
    if (!headerOnly && !IsEqualGUID(clientRange->MajorFormat, KSDATAFORMAT_TYPE_AUDIO))
        return STATUS_INVALID_PARAMETER;
    const ULONG size = headerOnly ? HEADER_BYTES
                       : dsound   ? DSOUND_FORMAT_BYTES
                                  : EXTENSIBLE_FORMAT_BYTES;
    // A zero length is the caller's question for the size: it gets the size with
    // STATUS_BUFFER_OVERFLOW and calls again with a buffer. A buffer that is merely too small gets
    // an error and no size.
    if (outputBufferLength == 0) {
        *resultantFormatLength = size;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (outputBufferLength < size)
        return STATUS_BUFFER_TOO_SMALL;

    auto* header = static_cast<PKSDATAFORMAT>(resultantFormat);
    if (headerOnly) {
        // The client's range may be longer than a header; the format is not.
        RtlCopyMemory(header, clientRange, HEADER_BYTES);
        header->FormatSize = HEADER_BYTES;
        *resultantFormatLength = HEADER_BYTES;
        return STATUS_SUCCESS;
    }

    // Both ranges must be audio ranges for their limits to be read.
    if (!IsAudioRange(clientRange) || !IsAudioRange(ourRange))
        return STATUS_NO_MATCH;
    const auto* client = reinterpret_cast<const KSDATARANGE_AUDIO*>(clientRange);
    const auto* ours = reinterpret_cast<const KSDATARANGE_AUDIO*>(ourRange);

    // The most channels both sides can take. A mono client range gives 1 and ends in no match.
    const ULONG channels = Smaller(client->MaximumChannels, ours->MaximumChannels);
    if (channels < CHANNELS)
        return STATUS_NO_MATCH; // mono is never offered
    ULONG rate = client->MinimumSampleFrequency;
    if (pinId != CAPTURE_PIN)
        rate = adapter->CheckSampleRate(rate);
    // The device's answer need not lie in the client's range: for a client range of 44100 to 48000
    // and a device that would run at 96000, nothing can be proposed.
    if (rate > client->MaximumSampleFrequency || rate < client->MinimumSampleFrequency)
        return STATUS_NO_MATCH;
    const ULONG bits = Smaller(client->MaximumBitsPerSample, ours->MaximumBitsPerSample);

    WAVEFORMATEX wave{};
    wave.nChannels = USHORT(channels);
    wave.nSamplesPerSec = rate;
    wave.wBitsPerSample = USHORT(bits);
    // For 24 bits and two channels the block is 24 * 2 / 8 = 6 bytes, and at 48000 Hz that makes
    // 288000 bytes per second.
    wave.nBlockAlign = USHORT(bits * channels / 8);
    wave.nAvgBytesPerSec = rate * wave.nBlockAlign;

    // The copy brings over the audio major format and the PCM subformat. FormatSize still
    // describes the client's range at this point, so it, the sample size and the specifier are
    // overwritten afterwards.
    RtlCopyMemory(header, clientRange, HEADER_BYTES);
    header->FormatSize = size;
    header->SampleSize = wave.nBlockAlign;
    if (dsound) {
        // The DirectSound form has no room for the extensible part: plain PCM.
        auto* result = reinterpret_cast<PKSDATAFORMAT_DSOUND>(header);
        result->DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_DSOUND;
        result->BufferDesc.Flags = 0;
        result->BufferDesc.Control = 0;
        wave.wFormatTag = WAVE_FORMAT_PCM;
        // ValidateFormat takes plain PCM only with cbSize 0, so the proposal has to carry the same
        // value to be accepted by NewStream.
        wave.cbSize = 0;
        result->BufferDesc.WaveFormatEx = wave;
    } else {
        auto* result = reinterpret_cast<PKSDATAFORMAT_WAVEFORMATEXTENSIBLE>(header);
        result->DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        wave.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
        wave.cbSize = EXTENSIBLE_EXTRA_BYTES;
        result->WaveFormatExt.Format = wave;
        // All bits of the container count as valid, which satisfies the valid-bits test in
        // CarriesSamples.
        result->WaveFormatExt.Samples.wValidBitsPerSample = USHORT(bits);
        result->WaveFormatExt.dwChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
        result->WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    }
    *resultantFormatLength = size;
    return STATUS_SUCCESS;
}

// One stream per direction, on pins 0 (render), 2 (capture) and 4.
STDMETHODIMP MiniportWave::NewStream(PMINIPORTWAVECYCLICSTREAM* stream, PUNKNOWN outerUnknown,
                                     POOL_TYPE poolType, ULONG pin, BOOLEAN capture,
                                     PKSDATAFORMAT dataFormat, PDMACHANNEL* dmaChannel,
                                     PSERVICEGROUP* serviceGroup) {
    *stream = nullptr;
    *dmaChannel = nullptr;
    *serviceGroup = nullptr;
    if (adapter->IsFirmwareUpdateMode())
        return STATUS_UNSUCCESSFUL;
    // Pins 1 and 3 are refused too. Only even numbers up to 4 pass, which keeps pin / 2 within the
    // three slots.
    if (pin != 0 && pin != 2 && pin != 4)
        return STATUS_INVALID_PARAMETER;
    // The pin's slot and the slot the stream will take must both be free.
    if (streams[pin / 2] || streams[capture ? 1 : 0])
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status = ValidateFormat(dataFormat);
    if (!NT_SUCCESS(status))
        return status;

    auto* created = new (poolType, POOL_TAG_DRIVER) WaveStream(outerUnknown);
    if (!created)
        return STATUS_INSUFFICIENT_RESOURCES;
    // A new CUnknown starts with a count of zero. This reference keeps the stream alive through
    // Init and the interface queries, and releasing it on failure destroys the stream.
    created->NonDelegatingAddRef();
    status = created->Init(this, pin, capture, dataFormat, serviceGroup);
    if (!NT_SUCCESS(status)) {
        created->NonDelegatingRelease();
        // Init may have stored a service group before it failed. The caller must not receive one
        // together with an error, so its reference is dropped and the pointer cleared.
        if (*serviceGroup)
            (*serviceGroup)->Release();
        *serviceGroup = nullptr;
        return status;
    }
    created->NonDelegatingQueryInterface(IID_IMiniportWaveCyclicStream,
                                         reinterpret_cast<PVOID*>(stream));
    created->NonDelegatingQueryInterface(IID_IDmaChannel, reinterpret_cast<PVOID*>(dmaChannel));
    // The stream and DMA channel pointers hold references of their own by now, so the creation
    // reference can go.
    created->NonDelegatingRelease();
    return STATUS_SUCCESS;
}

// ---- Creation ---------------------------------------------------------------------

NTSTATUS CreateMiniportWave(PUNKNOWN* unknown, REFCLSID, PUNKNOWN outerUnknown,
                            POOL_TYPE poolType) {
    *unknown = nullptr;
    auto* miniport = new (poolType, POOL_TAG_PORTCLASS) MiniportWave(outerUnknown);
    if (!miniport)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The one reference the caller receives; without it the count would still be zero.
    miniport->NonDelegatingAddRef();
    *unknown = miniport->NonDelegatingUnknown();
    return STATUS_SUCCESS;
}
