// A MIDI application's requests, as a kernel-mode client sends them: the
// filter and the pin opened and their properties sent through the I/O
// manager; writes and captured events through the pin's channel.
#include <sim/MidiClient.h>

#include <ksmedia.h>

#include "KernelClient.h"
#include "MidiChannel.h"

namespace sim {

// Members go in reverse order: the pin closes before its filter.
struct MidiClient::State {
    KernelFile filter;
    KernelFile pin;
    // Not owned: it points into the pin, so it is good only while the pin's file is open.
    MidiChannel* channel = nullptr; // the pin's
};

MidiClient::MidiClient(std::unique_ptr<State> state) : state_(std::move(state)) {}

MidiClient::~MidiClient() = default;

std::unique_ptr<MidiClient> MidiClient::Open(std::u16string_view filterLink, ULONG pinId,
                                             const GUID& subFormat, NTSTATUS* status) {
    auto state = std::make_unique<State>();
    *status = OpenFilter(state->filter, filterLink);
    if (!NT_SUCCESS(*status))
        return nullptr;
    const KSDATAFORMAT format{
        sizeof(KSDATAFORMAT),       0, 0, 0, KSDATAFORMAT_TYPE_MUSIC, subFormat,
        KSDATAFORMAT_SPECIFIER_NONE};
    *status = OpenPin(state->pin, state->filter, pinId, format);
    if (!NT_SUCCESS(*status))
        return nullptr;
    state->channel = MidiChannelOfPin(state->pin.file);
    // The status still holds OpenPin's success here, so returning no client needs an error of its
    // own.
    if (!state->channel) {
        *status = STATUS_UNSUCCESSFUL; // not a DirectMusic pin
        return nullptr;
    }
    return std::unique_ptr<MidiClient>(new MidiClient(std::move(state)));
}

NTSTATUS MidiClient::SetState(KSSTATE state) {
    return SetPinState(state_->pin, state);
}

NTSTATUS MidiClient::NodeProperty(ULONG node, const GUID& set, ULONG id, ULONG verb,
                                  const void* instance, ULONG instanceSize, void* value,
                                  ULONG valueSize, ULONG_PTR* information) {
    // The topology flag marks the request as one for a node. Instance data follows this header
    // directly: 4 bytes of it after the 32-byte header make an input of 36.
    KSNODEPROPERTY property{{set, id, verb | KSPROPERTY_TYPE_TOPOLOGY}, node, 0};
    std::vector<UCHAR> input;
    Append(input, &property, sizeof(property));
    if (instance)
        Append(input, instance, instanceSize);
    return Property(state_->pin, input.data(), ULONG(input.size()), value, valueSize, information);
}

// The pin copies the bytes before this returns. Its queue keeps the order of the calls, not of the
// times: a write for 300 made after one for 500 waits until 500.
bool MidiClient::Write(const void* bytes, size_t count, LONGLONG at) {
    return state_->channel->Write(static_cast<const uint8_t*>(bytes), count, at);
}

size_t MidiClient::WritesPending() const {
    return state_->channel->WritesPending();
}

std::vector<MidiClient::Event> MidiClient::TakeEvents() {
    std::vector<Event> events;
    for (CapturedMidi& captured : state_->channel->TakeCaptured())
        events.push_back({captured.time, std::move(captured.bytes)});
    return events;
}

// On a render pin a long write counts once per buffer it fills: 5000 bytes make two events, of
// 4096 and 904 bytes.
uint64_t MidiClient::Events() const {
    return state_->channel->Events();
}

// Several arrivals before a wait leave a single signal, so one wake can stand for many events. It
// can also find none, if an earlier TakeEvents already took them.
PKEVENT MidiClient::EventsArrived() {
    return state_->channel->Captured();
}

// On a render pin, a write that cannot get its events stays queued and is tried again 1 ms later;
// each try the limit stops adds a refusal.
void MidiClient::LimitEvents(ULONG limit) {
    state_->channel->LimitEvents(limit);
}

ULONG MidiClient::EventsOut() const {
    return state_->channel->EventsOut();
}

uint64_t MidiClient::AllocatorRefusals() const {
    return state_->channel->AllocatorRefusals();
}

} // namespace sim
