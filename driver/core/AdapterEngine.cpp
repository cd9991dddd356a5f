// AdapterVda: start and stop of the streaming engine. The first client that
// runs starts it and the last one that stops stops it; every change of the
// engine's state is serialised by the adapter mutex.
#include "AdapterVda.h"
#include "MutexHold.h"

#include "usb/UsbVda.h"

void AdapterVda::StartStreaming() {
    MutexHold hold(&mutex);
    currentHalf = 0;
    if (streaming || IsInUse())
        return;
    ClearBuffers();
    if (!NT_SUCCESS(engine->Configure()) || !NT_SUCCESS(engine->SelectStreamingInterfaces()))
        return;
    if (!NT_SUCCESS(engine->StartStreams())) {
        engine->DeselectStreamingInterfaces();
        return;
    }
    streaming = 1;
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
    engine->Configure();
    engine->SelectStreamingInterfaces();
    engine->StartStreams();
    streaming = 1;
    resumeStreaming = 0;
}
