// The topology filter's description: five analog pins, the render path
// (wave and line input summed, then master volume and mute to the speaker),
// the capture multiplexer of the line and analog inputs, and the private
// device-control set as the filter's properties.
#include "MiniportTopology.h"

#include "core/DeviceControlHandler.h"

#include <ksmedia.h>

namespace {

// {00DFF077-96E3-11D2-AC4C-00C04F8EFB68}
DEFINE_GUID(PINNAME_ANALOG_INPUT, 0x00DFF077, 0x96E3, 0x11D2, 0xAC, 0x4C, 0x00, 0xC0, 0x4F, 0x8E,
            0xFB, 0x68);
// {1AD247ED-96E3-11D2-AC4C-00C04F8EFB68}
DEFINE_GUID(NODENAME_ANALOG_INPUT_VOLUME, 0x1AD247ED, 0x96E3, 0x11D2, 0xAC, 0x4C, 0x00, 0xC0, 0x4F,
            0x8E, 0xFB, 0x68);

constexpr ULONG GET = PCPROPERTY_ITEM_FLAG_GET;
constexpr ULONG SET = PCPROPERTY_ITEM_FLAG_SET;
constexpr ULONG GET_SET = GET | SET;
// Volume and multiplexer items use this, so their handlers also receive basic-support queries; the
// mute item is registered for get and set alone.
constexpr ULONG GET_SET_BASIC = GET | SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT;

// `verbs` limits the kinds of request the port passes on for an id: one listed with GET alone does
// not reach the handler as a set request.
#define DEVICE_CONTROL(id, verbs)                                                                  \
    { &PROPSETID_DeviceControl, id, verbs, DeviceControlHandler }

// Every request of the private set goes to the one handler.
const PCPROPERTY_ITEM DeviceControlItems[] = {
    DEVICE_CONTROL(DEVCTL_MIXER_GET, GET),
    DEVICE_CONTROL(DEVCTL_MIXER_SET, SET),
    DEVICE_CONTROL(DEVCTL_STATUS, GET),
    DEVICE_CONTROL(DEVCTL_CLEAR_CAPTURE_BUS, SET),
    DEVICE_CONTROL(DEVCTL_ASIO_REGISTER, SET),
    DEVICE_CONTROL(DEVCTL_MIXER_STORE, SET),
    DEVICE_CONTROL(DEVCTL_PERIOD_FRAMES, GET_SET),
    DEVICE_CONTROL(DEVCTL_ASIO_HALF, SET),
    DEVICE_CONTROL(DEVCTL_EXCLUSIVE_BUSY, GET),
    DEVICE_CONTROL(DEVCTL_RATE, SET),
    DEVICE_CONTROL(DEVCTL_ASIO_CHANNEL, SET),
    DEVICE_CONTROL(DEVCTL_ASIO_RUN, SET),
    DEVICE_CONTROL(DEVCTL_ASIO_SHARED, GET_SET),
    DEVICE_CONTROL(DEVCTL_ASIO_OUTPUT_NOW, SET),
    DEVICE_CONTROL(DEVCTL_RESERVED_17, GET),
    DEVICE_CONTROL(DEVCTL_CLEAR_BUFFERS, SET),
    DEVICE_CONTROL(DEVCTL_LATENCY, GET_SET),
    DEVICE_CONTROL(DEVCTL_RESERVED_20, GET_SET),
    DEVICE_CONTROL(DEVCTL_RESERVED_30, SET),
    DEVICE_CONTROL(DEVCTL_DEVICE_IDS, GET),
    DEVICE_CONTROL(DEVCTL_FIRMWARE_MODE, GET),
    DEVICE_CONTROL(DEVCTL_FW_VENDOR_F0, SET),
    DEVICE_CONTROL(DEVCTL_FW_VENDOR_F1, SET),
    DEVICE_CONTROL(DEVCTL_FW_VENDOR_F2, SET),
    DEVICE_CONTROL(DEVCTL_FW_VENDOR_F3, SET),
    DEVICE_CONTROL(DEVCTL_FW_DETACH, SET),
    DEVICE_CONTROL(DEVCTL_FW_GETSTATE, GET),
    DEVICE_CONTROL(DEVCTL_FW_GETSTATUS, GET),
    DEVICE_CONTROL(DEVCTL_FW_CLRSTATUS, SET),
    DEVICE_CONTROL(DEVCTL_FW_ABORT, SET),
    DEVICE_CONTROL(DEVCTL_FW_VENDOR_F5, SET),
    DEVICE_CONTROL(DEVCTL_FW_VENDOR_F6, SET),
    DEVICE_CONTROL(DEVCTL_FW_DNLOAD, SET),
    DEVICE_CONTROL(DEVCTL_FW_UPLOAD, GET),
};
// Ties the table to its expected length: an item added or dropped by accident stops the build, and
// a deliberate change must adjust the number too.
static_assert(sizeof(DeviceControlItems) / sizeof(PCPROPERTY_ITEM) == 34);

#undef DEVICE_CONTROL

constexpr ULONG ItemSize = sizeof(PCPROPERTY_ITEM);

// Takes the array by reference so that N is deduced from it and the count cannot drift from the
// contents; VolumeItems, for example, gives a count of 2. The zeros and nulls after the items
// stand for no methods and no events.
template <size_t N> constexpr PCAUTOMATION_TABLE PropertyTable(const PCPROPERTY_ITEM (&items)[N]) {
    return {ItemSize, ULONG(N), items, 0, 0, nullptr, 0, 0, nullptr, 0};
}

// Belongs to the filter as a whole, while the three tables further down are attached to single
// nodes.
const PCAUTOMATION_TABLE FilterAutomation = PropertyTable(DeviceControlItems);

// Shared by the five volume nodes 0, 2, 5, 8 and 9. The handler is the same for all of them and
// has to tell them apart by the node number in the request.
const PCPROPERTY_ITEM VolumeItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, GET_SET_BASIC,
     MiniportTopology::VolumeHandler},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, GET,
     MiniportTopology::CpuResourcesHandler},
};
// Shared by the mute nodes 1, 3 and 6, again told apart by the request's node number.
const PCPROPERTY_ITEM MuteItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, GET_SET, MiniportTopology::MuteHandler},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, GET,
     MiniportTopology::CpuResourcesHandler},
};
// Used by node 7 alone. The source it selects is one of the node's input pins: by the connections
// below, 1 is the line input behind node 8 and 2 the analog input behind node 9.
const PCPROPERTY_ITEM MuxItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE, GET_SET_BASIC, MiniportTopology::MuxHandler},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, GET,
     MiniportTopology::CpuResourcesHandler},
};
const PCAUTOMATION_TABLE VolumeAutomation = PropertyTable(VolumeItems);
const PCAUTOMATION_TABLE MuteAutomation = PropertyTable(MuteItems);
const PCAUTOMATION_TABLE MuxAutomation = PropertyTable(MuxItems);

// Every pin carries analog signal only: the streams are the wave filter's.
KSDATARANGE AnalogRange = {
    sizeof(KSDATARANGE),        0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG,
    KSDATAFORMAT_SPECIFIER_NONE};
// A pin descriptor wants an array of pointers to ranges. AnalogPin states its length as a literal
// 1, so another entry here needs that number changed as well.
const PKSDATARANGE AnalogRanges[] = {&AnalogRange};

constexpr PCPIN_DESCRIPTOR AnalogPin(KSPIN_DATAFLOW flow, const GUID* category, const GUID* name) {
    // The zero instance counts and KSPIN_COMMUNICATION_NONE mark a bridge pin: it stands for a
    // fixed connection and no client opens a stream on it. The first null is the automation table,
    // so a pin has no properties of its own.
    return {0,
            0,
            0,
            nullptr,
            {0,
             nullptr,
             0,
             nullptr,
             1,
             AnalogRanges,
             flow,
             KSPIN_COMMUNICATION_NONE,
             category,
             name,
             {0}}};
}

// The position is the pin number. Connections uses it together with PCFILTER_NODE, so reordering
// the pins means renumbering the connections.
const PCPIN_DESCRIPTOR Pins[] = {
    // 0: from the wave filter's render pin
    AnalogPin(KSPIN_DATAFLOW_IN, &KSCATEGORY_AUDIO, nullptr),
    // 1: line input
    AnalogPin(KSPIN_DATAFLOW_IN, &KSNODETYPE_LINE_CONNECTOR, nullptr),
    // 2: analog input
    AnalogPin(KSPIN_DATAFLOW_IN, &KSNODETYPE_ANALOG_CONNECTOR, &PINNAME_ANALOG_INPUT),
    // 3: speaker output
    AnalogPin(KSPIN_DATAFLOW_OUT, &KSNODETYPE_SPEAKER, &KSAUDFNAME_VOLUME_CONTROL),
    // 4: to the wave filter's capture pin
    AnalogPin(KSPIN_DATAFLOW_OUT, &KSCATEGORY_AUDIO, nullptr),
};

// The position is the node number, used by Connections, by requests and as the index into
// MiniportTopology::nodeValues, so a node put in the middle shifts all three. In Connections, {1,
// 0, 4, 1} leads from the output of the wave mute to the first input of the sum. Filter pin 1
// appears twice there: the line input goes through nodes 2 and 3 into the render sum and through
// node 8 into the capture multiplexer.
const PCNODE_DESCRIPTOR Nodes[] = {
    {0, &VolumeAutomation, &KSNODETYPE_VOLUME, &KSAUDFNAME_MASTER_VOLUME},     // 0 wave volume
    {0, &MuteAutomation, &KSNODETYPE_MUTE, &KSAUDFNAME_MASTER_MUTE},           // 1 wave mute
    {0, &VolumeAutomation, &KSNODETYPE_VOLUME, &KSAUDFNAME_LINE_IN_VOLUME},    // 2 line volume
    {0, &MuteAutomation, &KSNODETYPE_MUTE, &KSAUDFNAME_LINE_MUTE},             // 3 line mute
    {0, nullptr, &KSNODETYPE_SUM, nullptr},                                    // 4 render sum
    {0, &VolumeAutomation, &KSNODETYPE_VOLUME, &KSAUDFNAME_MASTER_VOLUME},     // 5 master volume
    {0, &MuteAutomation, &KSNODETYPE_MUTE, &KSAUDFNAME_MASTER_MUTE},           // 6 master mute
    {0, &MuxAutomation, &KSNODETYPE_MUX, nullptr},                             // 7 capture source
    {0, &VolumeAutomation, &KSNODETYPE_VOLUME, &KSAUDFNAME_MIC_VOLUME},        // 8 line capture
    {0, &VolumeAutomation, &KSNODETYPE_VOLUME, &NODENAME_ANALOG_INPUT_VOLUME}, // 9 analog capture
};
// NodeOf checks node numbers against TOPOLOGY_NODE_COUNT, and nodeValues has that many entries; a
// node added here alone would have no cached value.
static_assert(sizeof(Nodes) / sizeof(PCNODE_DESCRIPTOR) == TOPOLOGY_NODE_COUNT);

// Node pin 0 is a node's output, pins 1 and up its inputs.
const PCCONNECTION_DESCRIPTOR Connections[] = {
    {PCFILTER_NODE, 0, 0, 1},
    {0, 0, 1, 1},
    {1, 0, 4, 1},
    {PCFILTER_NODE, 1, 2, 1},
    {2, 0, 3, 1},
    {3, 0, 4, 2},
    {PCFILTER_NODE, 1, 8, 1},
    {8, 0, 7, 1},
    {4, 0, 5, 1},
    {5, 0, 6, 1},
    {6, 0, PCFILTER_NODE, 3},
    {PCFILTER_NODE, 2, 9, 1},
    {9, 0, 7, 2},
    {7, 0, PCFILTER_NODE, 4},
};

// Accepts real arrays only; a pointer, whose length is unknown, does not compile.
template <class T, size_t N> constexpr ULONG CountOf(const T (&)[N]) {
    return ULONG(N);
}

} // namespace

// Holds pointers to the tables above and copies nothing, which works because they have static
// storage. The pin, node and connection counts come from the arrays themselves, so a new entry
// needs no change here.
PCFILTER_DESCRIPTOR TopologyFilterDescriptor = {
    0,                         // version
    &FilterAutomation,         // the private set
    sizeof(PCPIN_DESCRIPTOR),  // pin descriptor size
    CountOf(Pins),             //
    Pins,                      //
    sizeof(PCNODE_DESCRIPTOR), // node descriptor size
    CountOf(Nodes),            //
    Nodes,                     //
    CountOf(Connections),      //
    Connections,               //
    0,                         // no categories
    nullptr,                   //
};
