// The one way past the adapter's private state, for what no interface of it
// shows: the period mixer's tests and benchmark set up its buses, its half
// and its meters themselves, and the MIDI transport's tests reach its engine.
#pragma once

#include "core/AdapterVda.h"

struct AdapterVdaProbe {
    static NTSTATUS InitPeriod(AdapterVda& adapter) { return adapter.InitPeriod(); }
    static BusChannel& Bus(AdapterVda& adapter, ULONG direction, ULONG kind, ULONG channel) {
        return adapter.buses[direction][kind][channel];
    }
    static ULONG& CurrentHalf(AdapterVda& adapter) { return adapter.currentHalf; }
    static LONG& CapturePeak(AdapterVda& adapter, ULONG channel) {
        return adapter.capturePeaks[channel];
    }
    static LONG& OutputPeak(AdapterVda& adapter, ULONG channel) {
        return adapter.outputPeaks[channel];
    }
    // Without an engine the mixer block and the rate are set directly.
    static MixerSettings& Mixer(AdapterVda& adapter) { return adapter.mixer; }
    static ULONG& SampleRate(AdapterVda& adapter) { return adapter.sampleRate; }
    static UsbVda* Engine(AdapterVda& adapter) { return adapter.engine; }
};
