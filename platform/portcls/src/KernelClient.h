// What the stream clients (sim::WaveClient, sim::MidiClient) share: files
// opened through the I/O manager with kernel handles, and property requests
// sent on them.
#pragma once

#include <ks.h>
#include <wdm.h>

#include <cstddef>
#include <string_view>
#include <vector>

namespace sim {

// A file the client opened through the I/O manager, with its file object;
// closing the handle sends the cleanup and close requests.
struct KernelFile {
    HANDLE handle = nullptr;
    PFILE_OBJECT file = nullptr; // referenced

    KernelFile() = default;
    KernelFile(const KernelFile&) = delete;
    KernelFile& operator=(const KernelFile&) = delete;
    ~KernelFile();

    // `name` (`bytes` long) names the file by a symbolic link, or, with `root`,
    // relative to that file.
    NTSTATUS Open(HANDLE root, const void* name, size_t bytes);
};

// One IOCTL_KS_PROPERTY on the file, waited for; `information` receives the
// length of the value the request returned or asks for.
NTSTATUS Property(const KernelFile& file, PVOID request, ULONG requestLength, PVOID value,
                  ULONG valueLength, ULONG_PTR* information = nullptr);

void Append(std::vector<UCHAR>& buffer, const void* data, size_t bytes);

NTSTATUS OpenFilter(KernelFile& filter, std::u16string_view filterLink);

// Pin `pinId` of the open filter with `format` (FormatSize bytes, at least
// a KSDATAFORMAT), as KsCreatePin lays out the request.
NTSTATUS OpenPin(KernelFile& pin, const KernelFile& filter, ULONG pinId,
                 const KSDATAFORMAT& format);

// KSPROPERTY_CONNECTION_STATE on a pin.
NTSTATUS SetPinState(const KernelFile& pin, KSSTATE state);

} // namespace sim
