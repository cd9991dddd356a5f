// AdapterVda: start and stop of the streaming engine. The first client that
// runs starts it and the last one that stops stops it; every change of the
// engine's state is serialised by the adapter mutex.
#include "AdapterVda.h"
#include "MutexHold.h"

#include "usb/UsbVda.h"

NTSTATUS AdapterVda::StartStreaming() {
    MutexHold hold(&mutex);
    currentHalf = 0;
    if (streaming || IsInUse())
        return STATUS_SUCCESS;
    ClearBuffers();
    return StartEngine();
}

// Configured, selected and started, or left idle with the first failure.
NTSTATUS AdapterVda::StartEngine() {
    NTSTATUS status = engine->Configure();
    if (NT_SUCCESS(status))
        status = engine->SelectStreamingInterfaces();
    if (NT_SUCCESS(status)) {
        status = engine->StartStreams();
        if (!NT_SUCCESS(status))
            engine->DeselectStreamingInterfaces();
    }
    streaming = NT_SUCCESS(status) ? 1 : 0;
    return status;
}

void AdapterVda::StopStreaming() {
    MutexHold hold(&mutex);
    currentHalf = 0;
    if (!streaming || IsInUse())
        return;
    const NTSTATUS stopped = engine->StopStreams();
    const NTSTATUS deselected = engine->DeselectStreamingInterfaces();
    if (NT_SUCCESS(stopped) && NT_SUCCESS(deselected))
        streaming = 0;
}

void AdapterVda::SuspendStreaming() {
    MutexHold hold(&mutex);
    resumeStreaming = streaming;
    engine->StopStreams();
    engine->DeselectStreamingInterfaces();
    streaming = 0;
}

void AdapterVda::ResumeStreaming() {
    MutexHold hold(&mutex);
    ClearBuffers();
    // A restart that fails leaves the engine idle; the next client that runs
    // starts it again.
    StartEngine();
    resumeStreaming = 0;
}
