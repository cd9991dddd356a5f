// AdapterVda: the MIDI miniports' registrations and client counts, and the
// outgoing event queue of the USB device.
#include "AdapterVda.h"

#include "filters/MiniportMidi.h"
#include "usb/UsbVda.h"

// A packet for a cable without a registered port is dropped. The casts go down through
// IMiniportDMus, so the pointer registered must be the PUNKNOWN of that base; one taken from
// another base would give a wrong object address.
STDMETHODIMP_(void) AdapterVda::DispatchMidiIn(ULONG cable, ULONG packet) {
    if (midiPortCount > 0 && cable < ULONG(midiPortCount) && cable < MIDI_PORTS && midiPorts[cable])
        static_cast<MiniportMidi*>(static_cast<IMiniportDMus*>(midiPorts[cable]))
            ->IncomingPacket(packet);
}

// Each direction is created before it is started. Both the first registration and the return to D0
// come through here.
void AdapterVda::OpenMidiTransport() {
    engine->CreateMidiIn();
    engine->StartMidiIn();
    engine->CreateMidiOut();
    engine->StartMidiOut();
}

// Undoes OpenMidiTransport in reverse, each direction stopped before it is freed.
void AdapterVda::CloseMidiTransport() {
    engine->StopMidiOut();
    engine->FreeMidiOut();
    engine->StopMidiIn();
    engine->FreeMidiIn();
}

STDMETHODIMP AdapterVda::RegisterMidiPort(PUNKNOWN miniport, PULONG outCable) {
    if (midiPortCount < LONG(MIDI_PORTS)) {
        // The slot index is the cable number DispatchMidiIn looks up: the first port gets 0, the
        // second 1.
        midiPorts[midiPortCount] = miniport;
        *outCable = ULONG(midiPortCount);
        // The count is raised only further down, so 0 here still means the first port.
        if (midiPortCount == 0)
            OpenMidiTransport(); // results not checked: a missing direction stays closed
    }
    InterlockedIncrement(&midiPortCount);
    return STATUS_SUCCESS;
}

STDMETHODIMP AdapterVda::UnregisterMidiPort() {
    // The last port to leave closes the transport before the slots are emptied.
    if (InterlockedDecrement(&midiPortCount) == 0) {
        CloseMidiTransport();
        // Nothing is dispatched to a port that has gone.
        for (PUNKNOWN& port : midiPorts)
            port = nullptr;
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(BOOLEAN) AdapterVda::QueueMidiOut(ULONG packet) {
    return engine->QueueMidiOutEvent(packet);
}
// Returns the count after the change, so 1 tells the caller it is the first client.
STDMETHODIMP_(LONG) AdapterVda::AddMidiInClient() {
    return InterlockedIncrement(&midiInClients);
}
STDMETHODIMP_(LONG) AdapterVda::RemoveMidiInClient() {
    return InterlockedDecrement(&midiInClients);
}
STDMETHODIMP_(LONG) AdapterVda::AddMidiOutClient() {
    return InterlockedIncrement(&midiOutClients);
}
STDMETHODIMP_(LONG) AdapterVda::RemoveMidiOutClient() {
    return InterlockedDecrement(&midiOutClients);
}
STDMETHODIMP_(BOOLEAN) AdapterVda::IsMidiOutIdle() {
    return engine->IsMidiOutQueueEmpty();
}
