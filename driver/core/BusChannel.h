// One channel of a period bus, or of an ASIO client: the channel inside each
// of the two period halves, how many sources were written into each half in
// the current period, and whether it takes part in routing.
#pragma once

#include "usb/Channel.h"

struct BusChannel {
    Channel halves[2];
    LONG mixCounts[2];
    LONG connected;
};

// Directions and kinds of the adapter's buses.
enum BusDirection : ULONG { BusPlayback = 0, BusCapture = 1 };
enum BusKind : ULONG { BusDevice = 0, BusWave = 1, BusAsio = 2 };
constexpr ULONG BUS_DIRECTIONS = 2;
constexpr ULONG BUS_KINDS = 3;
constexpr ULONG BUS_CHANNELS = 2;
