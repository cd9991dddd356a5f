// AdapterVda: the MIDI miniports' registrations and client counts, and the
// outgoing event queue of the USB device.
#include "AdapterVda.h"

#include "usb/UsbVda.h"

STDMETHODIMP_(void) AdapterVda::DispatchMidiIn(ULONG cable, ULONG) {
    if (midiPortCount > 0 && cable < ULONG(midiPortCount) && cable < MIDI_PORTS) {
        // The MIDI miniport's incoming-packet entry is called here.
    }
}

STDMETHODIMP AdapterVda::RegisterMidiPort(PUNKNOWN miniport, PULONG outCable) {
    if (midiPortCount < LONG(MIDI_PORTS)) {
        midiPorts[midiPortCount] = miniport;
        *outCable = ULONG(midiPortCount);
        // The first port opens the USB-MIDI transport here.
    }
    InterlockedIncrement(&midiPortCount);
    return STATUS_SUCCESS;
}

STDMETHODIMP AdapterVda::UnregisterMidiPort() {
    InterlockedDecrement(&midiPortCount);
    // At 0 the last port closes the USB-MIDI transport here.
    return STATUS_SUCCESS;
}

STDMETHODIMP_(BOOLEAN) AdapterVda::QueueMidiOut(ULONG packet) {
    return engine->QueueMidiOutEvent(packet);
}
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
