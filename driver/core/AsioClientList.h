// The ASIO clients registered with the adapter: one record per open handle of
// the ASIO driver, keyed by its file object, with the client's event, its
// shared sample region mapped into the client's process and its channels.
//
// The list's spin lock is the innermost lock of the driver. It is never held
// while a handle is referenced or memory is mapped or unmapped: those steps
// run at passive level around it, in the calling process.
#pragma once

#include <wdm.h>

#include "BusChannel.h"
#include "DeviceControl.h"

// One registered handle. All channel records start zeroed: no sample pointers,
// not connected.
struct AsioClient {
    AsioClient* next;
    PFILE_OBJECT fileObject;          // the key of every lookup
    PKEVENT event;                    // referenced from the handle given at registration
    BusChannel outputs[BUS_CHANNELS]; // host to device; halves point into sharedRegion
    BusChannel inputs[BUS_CHANNELS];  // device to host
    PVOID sharedRegion;               // kernel address of the region
    ULONG sharedSize;                 // SHARED_REGION_BYTES while a region exists, else 0
    PVOID userAddress;                // the region in the owner process
    PMDL mdl;
    PEPROCESS owner; // the process the region is mapped into (referenced)
    ULONG half;      // the half the client works on, 0 or 1
};

class AsioClientList {
public:
    static constexpr ULONG SHARED_REGION_BYTES = 0x20000;
    // A channel set with SetChannel must hold the largest period at its stride.
    static constexpr ULONG LARGEST_PERIOD_FRAMES = 2048;

    AsioClientList();
    AsioClientList(const AsioClientList&) = delete;
    AsioClientList& operator=(const AsioClientList&) = delete;

    // Passive level. References `event` (a user-mode event handle of the calling
    // process, modify access) and records it for the file object; a second
    // registration of the same file object keeps its place, drops the old event
    // and region and takes the new event. FALSE: nothing changed.
    BOOLEAN Register(PFILE_OBJECT fileObject, HANDLE event);
    // Passive level. Removes the record and releases its event and region.
    VOID Unregister(PFILE_OBJECT fileObject);
    BOOLEAN IsEmpty();
    ULONG Count();

    // Passive level, in the client's process. Maps a zeroed region into that
    // process and writes its size to +12 and its user address to +24 of the
    // value. An unknown file object or a failure leaves the value untouched. A
    // region mapped before is replaced and released.
    NTSTATUS Map(ControlValue* value, PFILE_OBJECT fileObject);
    // Passive level. Releases the client's region; its channels are reset so the
    // period never touches a region that has gone.
    VOID Unmap(PFILE_OBJECT fileObject);

    // direction: BusPlayback (outputs) or BusCapture (inputs); userAddress must
    // lie in the client's region with LARGEST_PERIOD_FRAMES samples at `stride`
    // fitting after it. Connection is not changed.
    NTSTATUS SetChannel(PFILE_OBJECT fileObject, ULONG direction, ULONG channel, ULONG half,
                        ULONG stride, ULONGLONG userAddress);
    // Connects (run 1) or disconnects (run 0) the channels whose bits are set in
    // the masks, resets their mix counts and zeroes the client's region. The
    // streaming start and stop around it are the adapter's.
    NTSTATUS Run(PFILE_OBJECT fileObject, ULONG outputMask, ULONG inputMask, ULONG run);
    // Only 0 and 1 are taken; other values are ignored.
    VOID SetHalf(PFILE_OBJECT fileObject, ULONG half);
    BOOLEAN AnyChannelConnected();
    // Without the lock: a client registered meanwhile is met by the next look.
    BOOLEAN NoneRegistered();

    // The period's walks, each under the lock while any client is registered
    // (with none they return at once, without it): mixes every connected output
    // channel, at the client's half, into the same channel of `destination`,
    // which holds silence, and copies each channel of `source` into every
    // connected input channel of that number at the other half, the one the
    // client is handed next; both channels of a client at once. A null
    // channel takes no part. MixOutputs tells whether it wrote a channel of
    // `destination`; where it wrote none, that still holds silence.
    BOOLEAN MixOutputs(const Channel destination[BUS_CHANNELS], ULONG frames);
    VOID CopyInputs(const Channel source[BUS_CHANNELS], ULONG frames);
    // Sets every registered client's event, also of clients with nothing connected.
    VOID SignalEvents();
    // Copies the client's output channel at `half` into destination if that
    // channel is connected (an immediate output push).
    VOID CopyClientOutput(PFILE_OBJECT fileObject, ULONG channel, ULONG half, Channel destination,
                          ULONG frames);

    // Passive level: the handle was closed. Unmaps, then unregisters.
    VOID Close(PFILE_OBJECT fileObject);
    // Adapter teardown: every record and region is released; the list is empty.
    VOID Destroy();

private:
    AsioClient* FindClient(PFILE_OBJECT fileObject); // lock held
    // Moves the region out of the record into `region` (lock held); the channels
    // that pointed into it are reset.
    static VOID DetachRegion(AsioClient* client, AsioClient* region);
    // Passive level, after the lock: unmaps and frees the region that `region`
    // carries (and the record itself when `pooled`), or defers that when the
    // caller is not in the owner process. At teardown nothing is deferred.
    VOID ReleaseRegion(AsioClient* region, BOOLEAN pooled, BOOLEAN teardown);
    VOID ReleaseDeferred();

    AsioClient* head;
    KSPIN_LOCK lock;
    // Regions released from a process other than their owner, each carried by a
    // record without file object or event: unmapped later in the owner process,
    // or freed once that process has ended and its views with it.
    AsioClient* deferred;
};
