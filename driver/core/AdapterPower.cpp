// AdapterVda: device power states and surprise removal. Streaming stops on the
// way down and resumes on the way back to D0 when it ran before.
#include "AdapterVda.h"

#include "MutexHold.h"
#include "usb/UsbVda.h"

STDMETHODIMP_(void) AdapterVda::PowerChangeState(POWER_STATE newState) {
    const ULONG state = newState.DeviceState;
    if (state == powerState || state < PowerDeviceD0 || state > PowerDeviceD3)
        return;
    if (state == PowerDeviceD0) {
        if (resumeStreaming)
            ResumeStreaming();
        if (midiPortCount > 0) {
            MutexHold hold(&mutex);
            OpenMidiTransport();
        }
    } else {
        if (streaming)
            SuspendStreaming();
        if (midiPortCount > 0) {
            MutexHold hold(&mutex);
            CloseMidiTransport();
        }
        poweredDown = 1;
    }
    powerState = state;
}

STDMETHODIMP_(BOOLEAN) AdapterVda::IsDeviceConnected() {
    return engine && engine->IsConnected() ? TRUE : FALSE;
}

STDMETHODIMP AdapterVda::SurpriseRemoved() {
    SuspendStreaming();
    return STATUS_SUCCESS;
}
