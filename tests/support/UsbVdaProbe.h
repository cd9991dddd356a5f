// The streaming engine's state that its tests check: the transfer sizes it
// configured, its queues and rings, and whether it streams. The engine names
// this probe as its friend; the references read and write the engine itself.
#pragma once

#include "usb/UsbVda.h"

struct UsbVdaProbe {
    explicit UsbVdaProbe(UsbVda& engine)
        : captureBytesDropped(engine.captureBytesDropped),
          capturePacketBytes(engine.capturePacketBytes), capturePackets(engine.capturePackets),
          captureQueue(engine.captureQueue), captureRing(engine.captureRing),
          captureUrbBytes(engine.captureUrbBytes), interfacesSelected(engine.interfacesSelected),
          playbackPacketBytes(engine.playbackPacketBytes), playbackPackets(engine.playbackPackets),
          playbackQueue(engine.playbackQueue), playbackUrbBytes(engine.playbackUrbBytes),
          streaming(engine.streaming) {}

    ULONG64& captureBytesDropped;
    ULONG& capturePacketBytes;
    ULONG& capturePackets;
    TransferQueue*& captureQueue;
    Ring& captureRing;
    ULONG& captureUrbBytes;
    ULONG& interfacesSelected;
    ULONG& playbackPacketBytes;
    ULONG& playbackPackets;
    TransferQueue*& playbackQueue;
    ULONG& playbackUrbBytes;
    LONG& streaming;
};
