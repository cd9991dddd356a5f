// AdapterVda: the mixer block (the device's volumes and mutes, the rate and
// the routing levels), its persistence as "Mixer0" and the status read.
#include "AdapterVda.h"

#include "Compare.h"
#include "usb/UsbVda.h"

namespace {

// The deepest attenuation the device's volume controls take, in dB.
constexpr ULONG MAX_ATTENUATION_DB = 128;

// Feature-unit control selectors of the device's volumes and mutes.
enum FeatureSelector : ULONG {
    Unit10Attenuation1 = 1,
    Unit10Attenuation2 = 2,
    Unit10Mute1 = 3,
    Unit10Mute2 = 4,
    Unit11Attenuation1 = 5,
    Unit11Attenuation2 = 6,
    Unit11Mute1 = 7,
    Unit11Mute2 = 8,
};

} // namespace

void AdapterVda::LoadMixer() {
    // Every field of a real block differs from all 0xFF bytes, so the first
    // ApplyMixer sends every volume and mute and requests the rate.
    RtlFillMemory(&mixer, sizeof(mixer), 0xFF);

    // Only a value of exactly one block's length is taken as a stored block:
    // a shorter or longer one was written by something else (another layout or
    // a damaged hive), and half of it would mix meanings, so the whole block
    // falls back to the defaults.
    MixerSettings stored;
    ULONG length = 0;
    if (NT_SUCCESS(ReadRegistryValue(u"Mixer0", &stored, sizeof(stored), &length)) &&
        length == sizeof(stored)) {
        ApplyMixer(&stored);
        ChangeLatency(stored.latency, 0);
    } else {
        const MixerSettings defaults = DefaultMixerSettings();
        ApplyMixer(&defaults);
    }
}

STDMETHODIMP_(void) AdapterVda::SetUnit10Override(ULONG value) {
    unit10Override = value;
    engine->SetFeatureControl(Unit10Attenuation1, value ? 0 : LONG(mixer.unit10Attenuation1));
    engine->SetFeatureControl(Unit10Attenuation2, value ? 0 : LONG(mixer.unit10Attenuation2));
}

STDMETHODIMP AdapterVda::ApplyMixer(const MixerSettings* block) {
    MixerSettings next = *block;
    // The device takes attenuation as a signed 8-bit dB count: a larger value
    // would wrap into gain. The block keeps what the device really has.
    static constexpr ULONG MixerSettings::*ATTENUATIONS[] = {
        &MixerSettings::unit10Attenuation1, &MixerSettings::unit10Attenuation2,
        &MixerSettings::unit11Attenuation1, &MixerSettings::unit11Attenuation2};
    for (ULONG MixerSettings::*attenuation : ATTENUATIONS)
        next.*attenuation = Smaller(next.*attenuation, MAX_ATTENUATION_DB);
    if (next.sampleRate != mixer.sampleRate && !RequestSampleRate(next.sampleRate, 1))
        next.sampleRate = sampleRate;

    struct Control {
        ULONG MixerSettings::*field;
        ULONG selector;
        bool overridable; // held at 0 dB while unit 10 is overridden
    };
    static constexpr Control CONTROLS[] = {
        {&MixerSettings::unit11Attenuation1, Unit11Attenuation1, false},
        {&MixerSettings::unit11Mute1, Unit11Mute1, false},
        {&MixerSettings::unit11Attenuation2, Unit11Attenuation2, false},
        {&MixerSettings::unit11Mute2, Unit11Mute2, false},
        {&MixerSettings::unit10Attenuation1, Unit10Attenuation1, true},
        {&MixerSettings::unit10Attenuation2, Unit10Attenuation2, true},
        {&MixerSettings::unit10Mute1, Unit10Mute1, false},
        {&MixerSettings::unit10Mute2, Unit10Mute2, false},
    };
    for (const Control& control : CONTROLS) {
        if (next.*control.field == mixer.*control.field)
            continue;
        if (control.overridable && unit10Override)
            continue;
        engine->SetFeatureControl(control.selector, LONG(next.*control.field));
    }
    mixer = next;
    return STATUS_SUCCESS;
}

STDMETHODIMP AdapterVda::CopyMixer(MixerSettings* block) {
    *block = mixer;
    return STATUS_SUCCESS;
}

STDMETHODIMP AdapterVda::ReadStatus(DeviceStatus* status) {
    status->sampleRate = sampleRate;
    status->latency = latency;
    status->capturePeak1 = ULONG(capturePeaks[0]);
    status->capturePeak2 = ULONG(capturePeaks[1]);
    status->playbackPeak1 = ULONG(outputPeaks[0]);
    status->playbackPeak2 = ULONG(outputPeaks[1]);
    status->waveOutToWave = mixer.waveOutToWave;
    capturePeaks[0] = capturePeaks[1] = 0;
    outputPeaks[0] = outputPeaks[1] = 0;
    return STATUS_SUCCESS;
}

STDMETHODIMP AdapterVda::SaveMixer() {
    return WriteRegistryValue(u"Mixer0", REG_BINARY, &mixer, sizeof(mixer));
}
