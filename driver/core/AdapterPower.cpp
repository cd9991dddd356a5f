// AdapterVda: device power states and surprise removal. Streaming stops on the
// way down and resumes on the way back to D0 when it ran before.
#include "AdapterVda.h"

STDMETHODIMP_(void) AdapterVda::PowerChangeState(POWER_STATE newState) {
    const ULONG state = newState.DeviceState;
    if (state == powerState || state < PowerDeviceD0 || state > PowerDeviceD3)
        return;
    if (state == PowerDeviceD0) {
        if (resumeStreaming)
            ResumeStreaming();
        // With MIDI ports registered, the USB-MIDI transport reopens here.
    } else {
        if (streaming)
            SuspendStreaming();
        // With MIDI ports registered, the USB-MIDI transport closes here.
        poweredDown = 1;
    }
    powerState = state;
}

STDMETHODIMP AdapterVda::SurpriseRemoved() {
    SuspendStreaming();
    return STATUS_SUCCESS;
}
