// The wave miniport created through its creation function and bound to the
// real adapter on a device stack over the virtual device, with a small port
// that records every Notify and reads the stream's position as a port does.
#pragma once

#include "filters/MiniportWave.h"
#include "filters/WaveStream.h"

#include "driver/core/AdapterFixture.h"

#include <ks.h>
#include <ksmedia.h>
#include <sim/PcmFormat.h>
#include <portcls.h>

#include <cstring>
#include <vector>

// The port's side of the streams: Notify reads the position of the stream it
// serves, as the port's own service routine would.
class RecordingPort : public IPortWaveCyclic {
public:
    STDMETHODIMP QueryInterface(REFIID iid, PVOID* object) override {
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IPortWaveCyclic)) {
            *object = this;
            AddRef();
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ULONG(++refs); }
    STDMETHODIMP_(ULONG) Release() override { return ULONG(--refs); }
    STDMETHODIMP Init(PDEVICE_OBJECT, PIRP, PUNKNOWN, PUNKNOWN, PRESOURCELIST) override {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(void) Notify(PSERVICEGROUP group) override {
        groups.push_back(group);
        ULONG position = ~0u;
        if (stream)
            stream->GetPosition(&position);
        positions.push_back(position);
    }

    LONG refs = 0;
    PMINIPORTWAVECYCLICSTREAM stream = nullptr; // the stream whose position Notify reads
    std::vector<PSERVICEGROUP> groups;
    std::vector<ULONG> positions;
};

// A stream as NewStream hands it to the port.
struct OpenStream {
    PMINIPORTWAVECYCLICSTREAM stream = nullptr;
    PDMACHANNEL dma = nullptr;
    PSERVICEGROUP group = nullptr;
};

// Formats as the audio stack builds them.
inline KSDATAFORMAT Header(ULONG size, const GUID& subFormat,
                           const GUID& specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) {
    return {size, 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, subFormat, specifier};
}

inline WAVEFORMATEX Wave(USHORT bits, ULONG rate, USHORT channels = 2,
                         USHORT tag = WAVE_FORMAT_PCM) {
    const USHORT align = USHORT(bits / 8 * channels);
    return {tag, channels, rate, rate * align, align, bits, 0};
}

inline GUID TagSubformat(USHORT tag) {
    GUID g = KSDATAFORMAT_SUBTYPE_PCM;
    g.Data1 = tag;
    return g;
}

inline KSDATAFORMAT_DSOUND DsoundFormat(USHORT bits, ULONG rate) {
    return {Header(90, KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_DSOUND),
            {0, 0, Wave(bits, rate)}};
}

template <class F> PKSDATAFORMAT AsFormat(F& f) {
    return reinterpret_cast<PKSDATAFORMAT>(&f);
}

class WaveTest : public AdapterTest {
protected:
    void SetUp() override { Bind(); }

    void TearDown() override {
        // As the port does at the end: its streams, then the miniport.
        for (OpenStream& s : open_)
            Close(s);
        if (miniport_)
            miniport_->Release();
        if (unknown_)
            unknown_->Release();
        EXPECT_EQ(port_.refs, 0);
        AdapterTest::TearDown();
    }

    void Bind(vdev::DeviceConfig config = {}) {
        ASSERT_EQ(Start(std::move(config)), STATUS_SUCCESS);
        ASSERT_EQ(CreateMiniportWave(&unknown_, CLSID_PortWaveCyclic, nullptr, NonPagedPool),
                  STATUS_SUCCESS);
        ASSERT_EQ(
            unknown_->QueryInterface(IID_IMiniportWaveCyclic, reinterpret_cast<PVOID*>(&miniport_)),
            STATUS_SUCCESS);
        ASSERT_EQ(miniport_->Init(static_cast<IAdapterCommon*>(&Adapter()), nullptr, &port_),
                  STATUS_SUCCESS);
    }

    // The mixer block's rate lock on, as the control panel sets it: the
    // device keeps its rate.
    void HoldTheRate() {
        MixerSettings mixer{};
        Common().CopyMixer(&mixer);
        mixer.rateLock = 1;
        Common().ApplyMixer(&mixer);
    }

    // NewStream as the port calls it; a stream made is closed at teardown.
    NTSTATUS New(ULONG pin, BOOLEAN capture, PKSDATAFORMAT format, OpenStream* out) {
        const NTSTATUS status = miniport_->NewStream(&out->stream, nullptr, NonPagedPool, pin,
                                                     capture, format, &out->dma, &out->group);
        if (NT_SUCCESS(status))
            open_.push_back(*out);
        return status;
    }

    // A stream the port reads the position of.
    OpenStream Open(ULONG pin, BOOLEAN capture, PKSDATAFORMAT format) {
        OpenStream s;
        EXPECT_EQ(New(pin, capture, format, &s), STATUS_SUCCESS);
        port_.stream = s.stream;
        return s;
    }

    // Drops what the port holds of a stream.
    void Close(OpenStream& s) {
        if (port_.stream == s.stream)
            port_.stream = nullptr;
        if (s.group)
            s.group->Release();
        if (s.dma)
            s.dma->Release();
        if (s.stream)
            s.stream->Release();
        for (OpenStream& o : open_)
            if (o.stream == s.stream)
                o = {};
        s = {};
    }

    MiniportWave& Miniport() { return *static_cast<MiniportWave*>(miniport_); }
    static IPeriodClient* PeriodClient(const OpenStream& s) {
        return static_cast<IPeriodClient*>(static_cast<WaveStream*>(s.stream));
    }
    static ULONG Position(const OpenStream& s) {
        ULONG position = ~0u;
        EXPECT_EQ(s.stream->GetPosition(&position), STATUS_SUCCESS);
        return position;
    }

    RecordingPort port_;
    PUNKNOWN unknown_ = nullptr;
    PMINIPORTWAVECYCLIC miniport_ = nullptr;

private:
    std::vector<OpenStream> open_;
};
