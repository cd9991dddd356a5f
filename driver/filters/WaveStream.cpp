// WaveStream: the stream's unknowns, its format and states, the period move
// with its sample conversion, and its cyclic buffer (the IDmaChannel face).
#include "WaveStream.h"

#include "MiniportWave.h"

#include "core/BusChannel.h"

// SSE2 is part of the x86-64 baseline, and kernel code may use it without
// saving extended processor state.
#include <emmintrin.h>

namespace {

constexpr ULONG CONTAINER_BYTES = sizeof(LONG); // an engine sample
constexpr LONGLONG HUNDRED_NS_PER_SECOND = 10000000;

// Samples sit at any byte offset in the stream's buffer: read and written as
// unaligned little-endian words.
inline ULONG ReadWord(const UCHAR* p) {
    ULONG word;
    RtlCopyMemory(&word, p, sizeof(word));
    return word;
}

inline void WriteWord(UCHAR* p, ULONG word) {
    RtlCopyMemory(p, &word, sizeof(word));
}

// Four 24-bit samples, each read as the word it starts (the next sample's
// first byte, which the shift drops, with it) and moved to the top of its own
// container: 13 bytes are read.
inline __m128i WidenFour(const UCHAR* samples) {
    const __m128i s01 = _mm_unpacklo_epi32(_mm_loadu_si32(samples), _mm_loadu_si32(samples + 3));
    const __m128i s23 =
        _mm_unpacklo_epi32(_mm_loadu_si32(samples + 6), _mm_loadu_si32(samples + 9));
    return _mm_slli_epi32(_mm_unpacklo_epi64(s01, s23), 8);
}

// The top three bytes of four containers, each written as a whole word whose
// top byte the next sample overwrites: 13 bytes are written.
inline void NarrowFour(__m128i containers, UCHAR* samples) {
    const __m128i s = _mm_srli_epi32(containers, 8);
    _mm_storeu_si32(samples, s);
    _mm_storeu_si32(samples + 3, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 1, 1, 1)));
    _mm_storeu_si32(samples + 6, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 2, 2, 2)));
    _mm_storeu_si32(samples + 9, _mm_shuffle_epi32(s, _MM_SHUFFLE(3, 3, 3, 3)));
}

inline __m128i LoadVector(const UCHAR* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline void StoreVector(UCHAR* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// Capture: each sample is the top `width` bytes of its container. A 24-bit
// sample goes out as a whole word whose top byte the next sample overwrites;
// the last one is written in its own three bytes.
void Narrow(const UCHAR* containers, UCHAR* samples, ULONG bytes, ULONG width) {
    if (width == CONTAINER_BYTES) {
        RtlCopyMemory(samples, containers, bytes);
        return;
    }
    const ULONG count = bytes / width;
    if (width == 2) {
        for (ULONG i = 0; i < count; i++) {
            const USHORT sample = USHORT(ReadWord(containers + CONTAINER_BYTES * i) >> 16);
            RtlCopyMemory(samples + 2 * i, &sample, sizeof(sample));
        }
    } else if (width == 3 && count > 0) {
        // Eight samples a round, while the 13 bytes the second four write
        // stay within the samples.
        const UCHAR* in = containers;
        UCHAR* out = samples;
        for (; out + 25 <= samples + bytes; in += 32, out += 24) {
            NarrowFour(LoadVector(in), out);
            NarrowFour(LoadVector(in + 16), out + 12);
        }
        ULONG i = ULONG(out - samples) / 3;
        // Four samples fill three whole words.
        for (; i + 4 <= count; i += 4) {
            const UCHAR* c = containers + CONTAINER_BYTES * i;
            const ULONG c0 = ReadWord(c), c1 = ReadWord(c + 4), c2 = ReadWord(c + 8),
                        c3 = ReadWord(c + 12);
            UCHAR* out = samples + 3 * i;
            WriteWord(out, c0 >> 8 | (c1 & 0xFF00) << 16);
            WriteWord(out + 4, c1 >> 16 | (c2 & 0xFFFF00) << 8);
            WriteWord(out + 8, c2 >> 24 | (c3 & 0xFFFFFF00));
        }
        for (; i + 1 < count; i++)
            WriteWord(samples + 3 * i, ReadWord(containers + CONTAINER_BYTES * i) >> 8);
        const ULONG last = ReadWord(containers + CONTAINER_BYTES * (count - 1)) >> 8;
        RtlCopyMemory(samples + 3 * (count - 1), &last, 3);
    }
}

// Render: each sample becomes the top `width` bytes of a container whose
// lower bytes are 0. A 24-bit sample is read as a whole word with the next
// sample's first byte, which the shift drops; the last one is read from its
// own three bytes.
void Widen(const UCHAR* samples, UCHAR* containers, ULONG bytes, ULONG width) {
    if (width == CONTAINER_BYTES) {
        RtlCopyMemory(containers, samples, bytes);
        return;
    }
    const ULONG count = bytes / width;
    if (width == 2) {
        for (ULONG i = 0; i < count; i++) {
            USHORT sample;
            RtlCopyMemory(&sample, samples + 2 * i, sizeof(sample));
            WriteWord(containers + CONTAINER_BYTES * i, ULONG(sample) << 16);
        }
    } else if (width == 3 && count > 0) {
        // Eight samples a round, while the 13 bytes the second four read lie
        // within the samples.
        const UCHAR* in = samples;
        UCHAR* out = containers;
        for (; in + 25 <= samples + bytes; in += 24, out += 32) {
            StoreVector(out, WidenFour(in));
            StoreVector(out + 16, WidenFour(in + 12));
        }
        ULONG i = ULONG(in - samples) / 3;
        // Three whole words hold four samples.
        for (; i + 4 <= count; i += 4) {
            const UCHAR* in = samples + 3 * i;
            const ULONG w0 = ReadWord(in), w1 = ReadWord(in + 4), w2 = ReadWord(in + 8);
            UCHAR* c = containers + CONTAINER_BYTES * i;
            WriteWord(c, w0 << 8);
            WriteWord(c + 4, (w0 >> 16 & 0xFF00) | w1 << 16);
            WriteWord(c + 8, (w1 >> 8 & 0xFFFF00) | w2 << 24);
            WriteWord(c + 12, w2 & 0xFFFFFF00);
        }
        for (; i + 1 < count; i++)
            WriteWord(containers + CONTAINER_BYTES * i, ReadWord(samples + 3 * i) << 8);
        ULONG last = 0;
        RtlCopyMemory(&last, samples + 3 * (count - 1), 3);
        WriteWord(containers + CONTAINER_BYTES * (count - 1), last << 8);
    }
}

} // namespace

// ---- Unknowns and lifetime --------------------------------------------------------

WaveStream::WaveStream(PUNKNOWN outer) : CUnknown(outer) {}

WaveStream::~WaveStream() {
    if (miniport) {
        IAdapterCommon* adapter = miniport->adapter;
        adapter->SetClientChannels(BusWave, captureFlag, direction, channels, 0);
        adapter->RegisterPeriodClient(direction, nullptr);
        if (serviceGroup)
            serviceGroup->Release();
        serviceGroup = nullptr;
        if (miniport->streams[direction] == this)
            miniport->streams[direction] = nullptr;
        miniport->Release();
        miniport = nullptr;
    }
    FreeBuffer();
}

NTSTATUS WaveStream::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniportWaveCyclicStream))
        *object = static_cast<IMiniportWaveCyclicStream*>(this);
    else if (IsEqualGUID(iid, IID_IDmaChannel))
        *object = static_cast<IDmaChannel*>(this);
    else if (IsEqualGUID(iid, IID_IPeriodClient))
        *object = static_cast<IPeriodClient*>(this);
    else {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS WaveStream::Init(MiniportWave* owner, ULONG pin, BOOLEAN capture, PKSDATAFORMAT format,
                          PSERVICEGROUP* group) {
    miniport = owner;
    miniport->AddRef();
    pinId = pin;
    captureFlag = UCHAR(capture);
    direction = captureFlag ? BusCapture : BusPlayback;
    state = KSSTATE_STOP;
    dataFormat = format;
    NTSTATUS status = SetFormat(format);
    if (!NT_SUCCESS(status))
        return status;
    status = PcNewServiceGroup(&serviceGroup, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    serviceGroup->AddRef();
    *group = serviceGroup;
    miniport->streams[direction] = this;
    return STATUS_SUCCESS;
}

// ---- IMiniportWaveCyclicStream ----------------------------------------------------------

// The buffer holds exactly two engine periods in the client's format.
STDMETHODIMP WaveStream::SetFormat(PKSDATAFORMAT format) {
    if (state == KSSTATE_RUN)
        return STATUS_INVALID_DEVICE_REQUEST;
    // The port may hand over any format here: only one whose samples fit the
    // engine's containers and whose channels the filter carries is read on.
    IAdapterCommon* adapter = miniport->adapter;
    const WAVEFORMATEX* wave = WaveFormatOf(format);
    if (!wave || wave->nChannels < miniport->minChannels ||
        wave->nChannels > miniport->maxChannels || wave->nBlockAlign < wave->nChannels ||
        wave->nBlockAlign / wave->nChannels > adapter->GetEngineSampleBytes() ||
        !CarriesSamples(format, wave))
        return STATUS_INVALID_DEVICE_REQUEST;

    const ULONG rate = wave->nSamplesPerSec;
    if (adapter->CheckSampleRate(rate) != rate || rate < miniport->minRate ||
        rate > miniport->maxRate)
        return STATUS_INVALID_PARAMETER;
    adapter->RequestSampleRate(rate, 1); // refused while the device is in use: checked next
    if (adapter->GetSampleRate() != rate)
        return STATUS_INVALID_PARAMETER;

    // Kept for a failed allocation, which leaves the stream as it was.
    const PKSDATAFORMAT oldFormat = dataFormat;
    const ULONG oldRate = sampleRate, oldChannels = channels, oldWidth = bytesPerSample;
    const ULONG oldHalf = halfBytes, oldBuffer = bufferBytes;

    dataFormat = format;
    sampleRate = rate;
    channels = wave->nChannels;
    bytesPerSample = wave->nBlockAlign / wave->nChannels;
    halfBytes = HalfBytesOfPeriod();
    bufferBytes = 2 * halfBytes;

    // A paused stream is still the period client: no period may run on the
    // buffer while it is replaced.
    if (periodClient)
        adapter->RegisterPeriodClient(direction, nullptr);
    const NTSTATUS status = AllocateBuffer(bufferBytes, nullptr);
    if (periodClient)
        adapter->RegisterPeriodClient(direction, this);
    if (!NT_SUCCESS(status)) {
        dataFormat = oldFormat;
        sampleRate = oldRate;
        channels = oldChannels;
        bytesPerSample = oldWidth;
        halfBytes = oldHalf;
        bufferBytes = oldBuffer;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

ULONG WaveStream::HalfBytesOfPeriod() {
    return bytesPerSample * miniport->adapter->GetPeriodFrames() * channels;
}

// At PASSIVE_LEVEL, before the stream becomes the period client: a new buffer
// of two current periods, silent, replaces the old one only once allocated.
NTSTATUS WaveStream::FitPeriod() {
    const ULONG half = HalfBytesOfPeriod();
    if (half == halfBytes)
        return STATUS_SUCCESS;
    const ULONG oldHalf = halfBytes;
    halfBytes = half;
    const NTSTATUS status = AllocateBuffer(2 * half, nullptr);
    if (!NT_SUCCESS(status)) {
        halfBytes = oldHalf;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    bufferBytes = 2 * half;
    RtlZeroMemory(buffer, bufferBytes);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(ULONG) WaveStream::SetNotificationFreq(ULONG interval, PULONG framingSize) {
    miniport->notificationInterval = interval;
    *framingSize = halfBytes;
    return interval;
}

STDMETHODIMP WaveStream::SetState(KSSTATE newState) {
    if (newState == state)
        return STATUS_SUCCESS;
    IAdapterCommon* adapter = miniport->adapter;
    switch (newState) {
    case KSSTATE_STOP:
        running = 0;
        adapter->RegisterPeriodClient(direction, nullptr);
        periodClient = 0;
        adapter->SetClientChannels(BusWave, captureFlag, direction, channels, 0);
        periodCount = 0;
        break;
    case KSSTATE_ACQUIRE:
    case KSSTATE_PAUSE:
        // A paused stream stays the period client: its data keeps moving while
        // the reported position stands still.
        running = 0;
        adapter->SetClientChannels(BusWave, captureFlag, direction, channels, 0);
        break;
    case KSSTATE_RUN: {
        if (!periodClient) {
            // The period may have changed since SetFormat (latency or rate);
            // no period runs on the buffer before the stream is the client.
            const NTSTATUS sized = FitPeriod();
            if (!NT_SUCCESS(sized))
                return sized;
        }
        adapter->RegisterPeriodClient(direction, this);
        if (HalfBytesOfPeriod() != halfBytes) {
            // The period changed before the stream became its client.
            adapter->RegisterPeriodClient(direction, nullptr);
            return STATUS_DEVICE_BUSY;
        }
        const NTSTATUS status =
            adapter->SetClientChannels(BusWave, captureFlag, direction, channels, 1);
        if (!NT_SUCCESS(status)) {
            // Streaming did not start: the stream stays where it was.
            if (!periodClient)
                adapter->RegisterPeriodClient(direction, nullptr);
            return status;
        }
        periodClient = 1;
        periodCount = 0;
        running = 1;
        break;
    }
    }
    state = newState;
    return STATUS_SUCCESS;
}

// The position moves by one half per period: the half the port may use next.
STDMETHODIMP WaveStream::GetPosition(PULONG position) {
    if (running)
        lastPosition = (periodCount & 1) ? halfBytes : 0;
    *position = lastPosition;
    return STATUS_SUCCESS;
}

STDMETHODIMP WaveStream::NormalizePhysicalPosition(LONGLONG* physicalPosition) {
    const ULONG bytesPerSecond = channels * bytesPerSample * sampleRate;
    *physicalPosition = *physicalPosition * HUNDRED_NS_PER_SECOND / LONGLONG(bytesPerSecond);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(void) WaveStream::Silence(PVOID silence, ULONG byteCount) {
    RtlZeroMemory(silence, byteCount);
}

// ---- IPeriodClient ------------------------------------------------------------------

// Runs in the engine's period at DISPATCH_LEVEL: no allocation, no wait, one
// pass over one half. Odd periods work on half 0, even ones on half 1.
STDMETHODIMP WaveStream::OnPeriod(ULONG half) {
    if (!miniport || !serviceGroup)
        return STATUS_INVALID_PARAMETER;
    const HalfBuffer* client = miniport->adapter->GetClientHalf(direction, half);
    const bool movable = client && client->address && buffer;
    if (captureFlag) {
        const HalfBuffer& own = halves[(periodCount & 1) ? 0 : 1];
        if (movable)
            Narrow(static_cast<const UCHAR*>(client->address), static_cast<PUCHAR>(own.address),
                   halfBytes, bytesPerSample);
        miniport->port->Notify(serviceGroup);
    } else {
        // The port refills, at the position it reads now, the half moved next.
        miniport->port->Notify(serviceGroup);
        const HalfBuffer& own = halves[(periodCount & 1) ? 0 : 1];
        if (movable)
            Widen(static_cast<const UCHAR*>(own.address), static_cast<PUCHAR>(client->address),
                  halfBytes, bytesPerSample);
    }
    periodCount++;
    return STATUS_SUCCESS;
}

// ---- IDmaChannel ------------------------------------------------------------------------

// A buffer of the same size is kept; a new one replaces the old only once it
// has been allocated.
STDMETHODIMP WaveStream::AllocateBuffer(ULONG size, PVOID) {
    PUCHAR block = buffer;
    if (!block || size != allocatedSize) {
        block = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, size, POOL_TAG_DRIVER));
        if (!block)
            return STATUS_INSUFFICIENT_RESOURCES;
        if (buffer)
            ExFreePoolWithTag(buffer, POOL_TAG_DRIVER);
    }
    buffer = block;
    allocatedSize = size;
    const ULONG frames0 = miniport->adapter->GetPeriodFrames();
    halves[0] = {buffer, channels, bytesPerSample, frames0};
    const ULONG frames1 = miniport->adapter->GetPeriodFrames();
    halves[1] = {buffer + halfBytes, channels, bytesPerSample, frames1};
    return STATUS_SUCCESS;
}

STDMETHODIMP_(void) WaveStream::FreeBuffer() {
    halves[0] = halves[1] = HalfBuffer{};
    if (buffer) {
        ExFreePoolWithTag(buffer, POOL_TAG_DRIVER);
        buffer = nullptr;
        allocatedSize = 0;
    }
}

STDMETHODIMP_(ULONG) WaveStream::TransferCount() {
    return allocatedSize;
}

STDMETHODIMP_(ULONG) WaveStream::MaximumBufferSize() {
    return WAVE_BUFFER_MAXIMUM;
}

STDMETHODIMP_(ULONG) WaveStream::AllocatedBufferSize() {
    return allocatedSize;
}

STDMETHODIMP_(ULONG) WaveStream::BufferSize() {
    return allocatedSize;
}

// The buffer may only be declared smaller than it is.
STDMETHODIMP_(void) WaveStream::SetBufferSize(ULONG size) {
    if (size <= allocatedSize)
        allocatedSize = size;
}

STDMETHODIMP_(PVOID) WaveStream::SystemAddress() {
    return buffer;
}

// There is no bus-master transfer: the "physical" address is the buffer's own.
STDMETHODIMP_(PHYSICAL_ADDRESS) WaveStream::PhysicalAddress() {
    PHYSICAL_ADDRESS address;
    address.QuadPart = LONGLONG(reinterpret_cast<ULONG_PTR>(buffer));
    return address;
}

STDMETHODIMP_(PVOID) WaveStream::GetAdapterObject() {
    return nullptr;
}

STDMETHODIMP_(void) WaveStream::CopyTo(PVOID destination, PVOID source, ULONG byteCount) {
    RtlCopyMemory(destination, source, byteCount);
}

STDMETHODIMP_(void) WaveStream::CopyFrom(PVOID destination, PVOID source, ULONG byteCount) {
    RtlCopyMemory(destination, source, byteCount);
}
