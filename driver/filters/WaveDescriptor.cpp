// The wave filter's description: a render and a capture stream pin, each
// with its analog bridge to the topology filter, the DAC and the ADC.
#include "MiniportWave.h"

#include <iterator>

namespace {

// Data ranges are laid out on 8-byte boundaries: an audio range occupies 88
// bytes, and that is the size it declares.
struct alignas(8) AlignedAudioRange {
    KSDATARANGE_AUDIO range;
};
static_assert(sizeof(AlignedAudioRange) == 88);

// Stereo at 24 bits from 44.1 to 192 kHz.
AlignedAudioRange PcmRange = {{{sizeof(AlignedAudioRange), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO,
                                KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
                               2,
                               24,
                               24,
                               44100,
                               192000}};
const PKSDATARANGE PcmRanges[] = {&PcmRange.range.DataRange};

KSDATARANGE AnalogRange = {
    sizeof(KSDATARANGE),        0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG,
    KSDATAFORMAT_SPECIFIER_NONE};
const PKSDATARANGE AnalogRanges[] = {&AnalogRange};

// A stream pin takes one instance; a bridge pin none.
constexpr PCPIN_DESCRIPTOR Pin(ULONG instances, const PKSDATARANGE* range, KSPIN_DATAFLOW flow,
                               KSPIN_COMMUNICATION communication, const GUID* category) {
    return {instances,
            instances,
            0,
            nullptr,
            {0, nullptr, 0, nullptr, 1, range, flow, communication, category, nullptr, {0}}};
}

const PCPIN_DESCRIPTOR Pins[] = {
    // 0: render stream
    Pin(1, PcmRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSNODETYPE_SPEAKER),
    // 1: render bridge, to topology pin 0
    Pin(0, AnalogRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO),
    // 2: capture stream
    Pin(1, PcmRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO),
    // 3: capture bridge, from topology pin 4
    Pin(0, AnalogRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO),
};

const PCNODE_DESCRIPTOR Nodes[] = {
    {0, nullptr, &KSNODETYPE_DAC, nullptr}, // 0
    {0, nullptr, &KSNODETYPE_ADC, nullptr}, // 1
};

// Node pin 0 is a node's output, pin 1 its input.
const PCCONNECTION_DESCRIPTOR Connections[] = {
    {PCFILTER_NODE, 0, 0, 1},
    {0, 0, PCFILTER_NODE, 1},
    {PCFILTER_NODE, 3, 1, 1},
    {1, 0, PCFILTER_NODE, 2},
};

} // namespace

PCFILTER_DESCRIPTOR WaveFilterDescriptor = {
    0,                             // version
    nullptr,                       // no filter properties
    sizeof(PCPIN_DESCRIPTOR),      // pin descriptor size
    ULONG(std::size(Pins)),        //
    Pins,                          //
    sizeof(PCNODE_DESCRIPTOR),     // node descriptor size
    ULONG(std::size(Nodes)),       //
    Nodes,                         //
    ULONG(std::size(Connections)), //
    Connections,                   //
    0,                             // no categories
    nullptr,                       //
};
