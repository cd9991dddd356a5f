// The MIDI filter's description: a MIDI and a DirectMusic render pin, a
// capture pin, two MIDI bus bridges, and two synthesizer nodes that carry the
// synth properties.
#include "MiniportMidi.h"

#include <iterator>

namespace {

// {A4DF0EB5-BAC9-11D2-B7A8-0060083316C1}: the DirectMusic render pin's name.
DEFINE_GUID(MIDI_PIN_NAME_DMUSIC_RENDER, 0xA4DF0EB5, 0xBAC9, 0x11D2, 0xB7, 0xA8, 0x00, 0x60, 0x08,
            0x33, 0x16, 0xC1);
// {B2EC0A7D-BAC9-11D2-B7A8-0060083316C1}: the capture pin's name.
DEFINE_GUID(MIDI_PIN_NAME_CAPTURE, 0xB2EC0A7D, 0xBAC9, 0x11D2, 0xB7, 0xA8, 0x00, 0x60, 0x08, 0x33,
            0x16, 0xC1);

// One bit for each of the 16 MIDI channels.
constexpr ULONG ALL_CHANNELS = 0xFFFF;

// The technology starts as a null GUID and the channel and note counts as 0; of these,
// SetMidiRangeTechnology later fills in only the technology.
constexpr KSDATARANGE_MUSIC MusicRange(const GUID& subFormat) {
    return {{sizeof(KSDATARANGE_MUSIC), 0, 0, 0, KSDATAFORMAT_TYPE_MUSIC, subFormat,
             KSDATAFORMAT_SPECIFIER_NONE},
            GUID{},
            0,
            0,
            ALL_CHANNELS};
}

// Init writes the miniport's technology into these two.
KSDATARANGE_MUSIC MidiRange = MusicRange(KSDATAFORMAT_SUBTYPE_MIDI);
KSDATARANGE_MUSIC DirectMusicRange = MusicRange(KSDATAFORMAT_SUBTYPE_DIRECTMUSIC);
// A plain KSDATARANGE, without technology or channel mask, is enough for the bridge pins, which no
// client opens.
KSDATARANGE BusRange = {
    sizeof(KSDATARANGE),        0, 0, 0, KSDATAFORMAT_TYPE_MUSIC, KSDATAFORMAT_SUBTYPE_MIDI_BUS,
    KSDATAFORMAT_SPECIFIER_NONE};

// The descriptor wants pointers to the common KSDATARANGE header; the size stored in that header
// tells a reader that the longer music range follows.
const PKSDATARANGE MidiRanges[] = {&MidiRange.DataRange};
const PKSDATARANGE DirectMusicRanges[] = {&DirectMusicRange.DataRange};
const PKSDATARANGE BusRanges[] = {&BusRange};
// Points at the same two objects as the render pins, so a change of technology reaches capture as
// well.
const PKSDATARANGE CaptureRanges[] = {&MidiRange.DataRange, &DirectMusicRange.DataRange};

// Taking the array by reference lets N be deduced, so the range count cannot disagree with the
// array. The instance count serves as both the global and the per-filter maximum, with a minimum
// of 0: 1 allows a single open stream, and 0 keeps a bridge pin from being opened.
template <size_t N>
constexpr PCPIN_DESCRIPTOR Pin(ULONG instances, const PKSDATARANGE (&ranges)[N],
                               KSPIN_DATAFLOW flow, KSPIN_COMMUNICATION communication,
                               const GUID* name) {
    return {instances,
            instances,
            0,
            nullptr,
            {0,
             nullptr,
             0,
             nullptr,
             ULONG(N),
             ranges,
             flow,
             communication,
             &KSCATEGORY_AUDIO,
             name,
             {0}}};
}

// The position is the pin number used in Connections, so moving a pin means renumbering there.
// Flow is seen from the filter: IN is data entering it.
const PCPIN_DESCRIPTOR Pins[] = {
    // 0: MIDI render
    Pin(1, MidiRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSAUDFNAME_MIDI),
    // 1: DirectMusic render
    Pin(1, DirectMusicRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK,
        &MIDI_PIN_NAME_DMUSIC_RENDER),
    // 2: bridge out, to the device's MIDI OUT
    Pin(0, BusRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, nullptr),
    // 3: bridge in, from the device's MIDI IN
    Pin(0, BusRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, nullptr),
    // 4: capture
    Pin(1, CaptureRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, &MIDI_PIN_NAME_CAPTURE),
};

// The items share one handler, which has to tell them apart by the request's property id. Only the
// channel groups can be set.
const PCPROPERTY_ITEM SynthProperties[] = {
    {&KSPROPSETID_Synth, KSPROPERTY_SYNTH_CAPS, KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET,
     MiniportMidi::SynthHandler},
    {&KSPROPSETID_Synth, KSPROPERTY_SYNTH_PORTPARAMETERS,
     KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET, MiniportMidi::SynthHandler},
    {&KSPROPSETID_Synth, KSPROPERTY_SYNTH_CHANNELGROUPS,
     KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET,
     MiniportMidi::SynthHandler},
    {&KSPROPSETID_Synth, KSPROPERTY_SYNTH_LATENCYCLOCK,
     KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET, MiniportMidi::SynthHandler},
};

// The first number is the size of one item, by which the framework steps through the array. The
// method and event parts are empty.
const PCAUTOMATION_TABLE SynthAutomation = {sizeof(PCPROPERTY_ITEM),
                                            ULONG(std::size(SynthProperties)),
                                            SynthProperties,
                                            0,
                                            0,
                                            nullptr,
                                            0,
                                            0,
                                            nullptr,
                                            0};

// The position is the node number. The connections below lead DirectMusic render from pin 1
// through node 0 to pin 2, and capture from pin 3 through node 1 to pin 4; MIDI render goes from
// pin 0 straight to pin 2 and meets no node.
const PCNODE_DESCRIPTOR Nodes[] = {
    {0, &SynthAutomation, &KSNODETYPE_SYNTHESIZER, nullptr}, // 0: render
    {0, &SynthAutomation, &KSNODETYPE_SYNTHESIZER, nullptr}, // 1: capture
};

// Node pin 0 is a node's output, pin 1 its input.
const PCCONNECTION_DESCRIPTOR Connections[] = {
    {PCFILTER_NODE, 0, PCFILTER_NODE, 2},
    {PCFILTER_NODE, 1, 0, 1},
    {0, 0, PCFILTER_NODE, 2},
    {PCFILTER_NODE, 3, 1, 1},
    {1, 0, PCFILTER_NODE, 4},
};

// Lists both capture and render, since the filter has client pins of both kinds.
const GUID Categories[] = {KSCATEGORY_AUDIO, KSCATEGORY_CAPTURE, KSCATEGORY_RENDER};

} // namespace

// The null is the filter's own automation table: properties hang on the nodes alone. Counts are
// taken from the arrays, so a new pin, node or connection needs no change here.
PCFILTER_DESCRIPTOR MidiFilterDescriptor = {0,
                                            nullptr,
                                            sizeof(PCPIN_DESCRIPTOR),
                                            ULONG(std::size(Pins)),
                                            Pins,
                                            sizeof(PCNODE_DESCRIPTOR),
                                            ULONG(std::size(Nodes)),
                                            Nodes,
                                            ULONG(std::size(Connections)),
                                            Connections,
                                            ULONG(std::size(Categories)),
                                            Categories};

// Writes to the driver's static ranges and not to a copy, so the technology holds for each filter
// built from this descriptor and the last call wins. Until the first call the ranges show a null
// technology, so it belongs before clients can read the pins.
void SetMidiRangeTechnology(const GUID& technology) {
    MidiRange.Technology = technology;
    DirectMusicRange.Technology = technology;
}
