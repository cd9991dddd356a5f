/*
 * Keeps the ASIO clients in a linked list in order of registration and lets the audio period
 * exchange samples with them through memory both sides see. A client registers, maps its region,
 * places its channels in it and then runs them; mapping or registering again clears the channels,
 * so placing and running must follow. In each period the connected outputs are mixed, the inputs
 * copied and the events set, under the lock that also guards every change to the list. Whatever is
 * released is first detached under that lock and then freed after it is dropped. Regions that
 * cannot be unmapped yet wait in a second list, which later calls retry.
 */
#include "AsioClientList.h"

#include "Pool.h"

namespace {

// A process object is signalled once it has ended; its views ended with it.
BOOLEAN ProcessEnded(PEPROCESS process) {
    // A timeout of zero makes the wait a poll. The result is compared with STATUS_SUCCESS because
    // STATUS_TIMEOUT, returned for a process still running, would also pass NT_SUCCESS.
    LARGE_INTEGER now;
    now.QuadPart = 0;
    return KeWaitForSingleObject(process, Executive, KernelMode, FALSE, &now) == STATUS_SUCCESS;
}

AsioClient* NewRecord() {
    // Non-paged, because records are walked at dispatch level under the spin lock; Register even
    // allocates one while holding it, which this pool allows.
    auto* record = static_cast<AsioClient*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(AsioClient), POOL_TAG_DRIVER));
    if (record)
        RtlZeroMemory(record, sizeof(AsioClient));
    return record;
}

} // namespace

AsioClientList::AsioClientList() : head(nullptr), lock(0), deferred(nullptr) {
    KeInitializeSpinLock(&lock);
}

// The returned pointer is good only while the lock stays held: once it is dropped, Unregister may
// unlink and free the record.
AsioClient* AsioClientList::FindClient(PFILE_OBJECT fileObject) {
    for (AsioClient* client = head; client; client = client->next)
        if (client->fileObject == fileObject)
            return client;
    return nullptr;
}

// Ownership of the pool memory, the MDL and the process reference moves with the pointers. The
// receiver's own fields are overwritten without being released, so it must not hold a region at
// this point.
VOID AsioClientList::DetachRegion(AsioClient* client, AsioClient* region) {
    region->sharedRegion = client->sharedRegion;
    region->sharedSize = client->sharedSize;
    region->userAddress = client->userAddress;
    region->mdl = client->mdl;
    region->owner = client->owner;
    client->sharedRegion = nullptr;
    client->sharedSize = 0;
    client->userAddress = nullptr;
    client->mdl = nullptr;
    client->owner = nullptr;
    // The channels point into the region that is going away.
    RtlZeroMemory(client->outputs, sizeof(client->outputs));
    // Clearing the records also drops their connected flags, so the period skips these channels
    // until they are placed and run again.
    RtlZeroMemory(client->inputs, sizeof(client->inputs));
}

VOID AsioClientList::ReleaseRegion(AsioClient* region, BOOLEAN pooled, BOOLEAN teardown) {
    PEPROCESS current = PsGetCurrentProcess();
    if (region->mdl && region->owner != current && !teardown && !ProcessEnded(region->owner)) {
        // The view can only be unmapped in its own process: keep the region
        // until a call from that process, or until that process has ended.
        AsioClient* carrier = pooled ? region : NewRecord();
        if (!carrier)
            return; // leaked rather than freed under a view that still exists
        // An unpooled region sits in a local variable of the caller, so its contents must move to
        // a pool record to outlive the call. A pooled record is its own carrier.
        if (!pooled)
            DetachRegion(region, carrier);
        // A carrier is no client any more. With a null event, Destroy does not dereference an
        // event that was already released.
        carrier->fileObject = nullptr;
        carrier->event = nullptr;
        KIRQL irql = KeAcquireSpinLockRaiseToDpc(&lock);
        carrier->next = deferred;
        deferred = carrier;
        KeReleaseSpinLock(&lock, irql);
        return;
    }
    // The order matters: the view is unmapped while its MDL still exists, and the pages are freed
    // only after both are gone. If the owner is another process that has ended, its view went with
    // its address space and just the MDL is left to free. A record without a region passes through
    // all these tests untouched.
    if (region->mdl) {
        if (region->owner == current)
            MmUnmapLockedPages(region->userAddress, region->mdl);
        IoFreeMdl(region->mdl);
    }
    if (region->owner)
        ObDereferenceObject(region->owner);
    if (region->sharedRegion)
        ExFreePoolWithTag(region->sharedRegion, POOL_TAG_DRIVER);
    if (pooled)
        ExFreePoolWithTag(region, POOL_TAG_DRIVER);
}

VOID AsioClientList::ReleaseDeferred() {
    // The whole list is taken at once and walked without the lock, since releasing needs passive
    // level. Entries that must wait again are pushed onto the now separate deferred list, so this
    // loop meets each one once and ends.
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&lock);
    AsioClient* list = deferred;
    deferred = nullptr;
    KeReleaseSpinLock(&lock, irql);
    while (list) {
        // Read before the release, which either frees the record or relinks its next pointer into
        // the deferred list.
        AsioClient* next = list->next;
        ReleaseRegion(list, TRUE, FALSE); // deferred again when still not possible
        list = next;
    }
}

BOOLEAN AsioClientList::Register(PFILE_OBJECT fileObject, HANDLE event) {
    PKEVENT newEvent = nullptr;
    // Checking as UserMode applies the caller's own access rights, and the object type rejects
    // handles to anything but an event. The reference keeps the event alive even if the client
    // closes its handle; the record holds it until it is replaced or removed.
    NTSTATUS status =
        ObReferenceObjectByHandle(event, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode,
                                  reinterpret_cast<PVOID*>(&newEvent), nullptr);
    if (!NT_SUCCESS(status))
        return FALSE;
    ReleaseDeferred();

    // Collects what a repeated registration replaces, so that it can be released after the lock.
    // For a new client it stays zeroed and the release below does nothing.
    AsioClient old{};
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&lock);
    AsioClient* client = FindClient(fileObject);
    if (client) {
        old.event = client->event;
        DetachRegion(client, &old);
    } else {
        client = NewRecord();
        if (!client) {
            KeReleaseSpinLock(&lock, irql);
            ObDereferenceObject(newEvent);
            return FALSE;
        }
        // Walking the links rather than the records lets an empty list and a filled one be
        // extended by the same assignment: tail ends at head or at the last record's next.
        AsioClient** tail = &head;
        while (*tail)
            tail = &(*tail)->next;
        *tail = client;
    }
    client->fileObject = fileObject;
    client->event = newEvent;
    KeReleaseSpinLock(&lock, irql);

    if (old.event)
        ObDereferenceObject(old.event);
    ReleaseRegion(&old, FALSE, FALSE);
    return TRUE;
}

VOID AsioClientList::Unregister(PFILE_OBJECT fileObject) {
    ReleaseDeferred();
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&lock);
    AsioClient* client = nullptr;
    // The link points at head or at the previous record's next, so removing the first record needs
    // no special case.
    for (AsioClient** link = &head; *link; link = &(*link)->next) {
        if ((*link)->fileObject == fileObject) {
            client = *link;
            *link = client->next;
            break;
        }
    }
    KeReleaseSpinLock(&lock, irql);
    if (!client)
        return;
    // The record is unlinked, so no period walk can still reach the event and its reference can
    // go.
    ObDereferenceObject(client->event);
    client->event = nullptr;
    ReleaseRegion(client, TRUE, FALSE);
}

BOOLEAN AsioClientList::IsEmpty() {
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&lock);
    BOOLEAN empty = head == nullptr;
    KeReleaseSpinLock(&lock, irql);
    return empty;
}

ULONG AsioClientList::Count() {
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&lock);
    ULONG count = 0;
    for (AsioClient* client = head; client; client = client->next)
        ++count;
    KeReleaseSpinLock(&lock, irql);
    return count;
}

NTSTATUS AsioClientList::Map(ControlValue* value, PFILE_OBJECT fileObject) {
    ReleaseDeferred();
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&lock);
    // An early check that saves the mapping work for an unknown handle. The record pointer is not
    // kept, because the record may be gone once the lock is dropped; it is looked up again below.
    BOOLEAN known = FindClient(fileObject) != nullptr;
    KeReleaseSpinLock(&lock, irql);
    if (!known)
        return STATUS_INVALID_PARAMETER;

    AsioClient region{};
    region.sharedRegion = ExAllocatePoolWithTag(NonPagedPool, SHARED_REGION_BYTES, POOL_TAG_DRIVER);
    if (!region.sharedRegion)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(region.sharedRegion, SHARED_REGION_BYTES);
    region.sharedSize = SHARED_REGION_BYTES;
    region.mdl = IoAllocateMdl(region.sharedRegion, SHARED_REGION_BYTES, FALSE, FALSE, nullptr);
    if (region.mdl) {
        MmBuildMdlForNonPagedPool(region.mdl);
        region.userAddress = MmMapLockedPagesSpecifyCache(region.mdl, UserMode, MmNonCached,
                                                          nullptr, FALSE, NormalPagePriority);
    }
    // The address is null both when no MDL could be allocated and when the mapping failed, so one
    // test covers both and only the MDL needs a second look.
    if (!region.userAddress) {
        if (region.mdl)
            IoFreeMdl(region.mdl);
        ExFreePoolWithTag(region.sharedRegion, POOL_TAG_DRIVER);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    region.owner = PsGetCurrentProcess();
    // The reference keeps the process object valid after the process ends, so a later release can
    // still compare it and wait on it, and its address cannot be reused for another process
    // meanwhile.
    ObReferenceObject(region.owner);
    // Saved now because DetachRegion clears the field when the region moves into the client's
    // record.
    PVOID userAddress = region.userAddress;

    // The client may have gone, or mapped again, while the lock was not held.
    AsioClient old{};
    irql = KeAcquireSpinLockRaiseToDpc(&lock);
    AsioClient* client = FindClient(fileObject);
    if (client) {
        // The old region must leave first, since the second call overwrites the record's region
        // fields.
        DetachRegion(client, &old); // a region mapped before is replaced
        DetachRegion(&region, client);
    }
    KeReleaseSpinLock(&lock, irql);
    ReleaseRegion(&old, FALSE, FALSE);
    if (!client) {
        ReleaseRegion(&region, FALSE, FALSE);
        return STATUS_INVALID_PARAMETER;
    }
    value->AsioShared.Size = SHARED_REGION_BYTES;
    value->AsioShared.UserAddress = reinterpret_cast<ULONG_PTR>(userAddress);
    return STATUS_SUCCESS;
}

VOID AsioClientList::Unmap(PFILE_OBJECT fileObject) {
    ReleaseDeferred();
    AsioClient old{};
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&lock);
    // The record and its event stay registered, so the client is still signalled each period but
    // moves no samples.
    if (AsioClient* client = FindClient(fileObject))
        DetachRegion(client, &old);
    KeReleaseSpinLock(&lock, irql);
    ReleaseRegion(&old, FALSE, FALSE);
}

NTSTATUS AsioClientList::SetChannel(PFILE_OBJECT fileObject, ULONG direction, ULONG channel,
                                    ULONG half, ULONG stride, ULONGLONG userAddress) {
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&lock);
    AsioClient* client = FindClient(fileObject);
    if (client && client->userAddress && direction <= BusCapture && channel < BUS_CHANNELS &&
        half < 2) {
        // At stride 2 the span is (2047 * 2 + 1) * 4 = 16380 bytes, so in a region of 131072 bytes
        // the last accepted offset is 114692. The span is computed in 64 bits so a huge stride
        // cannot wrap, and the offset is checked against the size before it is subtracted from it.
        const ULONGLONG start = reinterpret_cast<ULONG_PTR>(client->userAddress);
        // From the first sample to the end of the last one of the largest period.
        const ULONGLONG span = (ULONGLONG(LARGEST_PERIOD_FRAMES - 1) * stride + 1) * sizeof(LONG);
        if (userAddress >= start && userAddress - start <= client->sharedSize &&
            span <= client->sharedSize - (userAddress - start) &&
            (userAddress - start) % sizeof(LONG) == 0) {
            BusChannel& record =
                direction == BusCapture ? client->inputs[channel] : client->outputs[channel];
            // The offset in the user view is applied to the kernel address, so the period can
            // reach the samples in whatever process it happens to run.
            record.halves[half].samples = reinterpret_cast<LONG*>(
                static_cast<PUCHAR>(client->sharedRegion) + (userAddress - start));
            record.halves[half].stride = LONG(stride);
            record.mixCounts[half] = 0;
            status = STATUS_SUCCESS;
        }
    }
    KeReleaseSpinLock(&lock, irql);
    return status;
}

NTSTATUS AsioClientList::Run(PFILE_OBJECT fileObject, ULONG outputMask, ULONG inputMask,
                             ULONG run) {
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&lock);
    AsioClient* client = FindClient(fileObject);
    if (client) {
        for (ULONG i = 0; i < BUS_CHANNELS; ++i) {
            // Bit i selects channel i: output mask 1 with input mask 3 picks output 0 and both
            // inputs. Channels outside the masks keep their connection and counts.
            BusChannel* records[] = {outputMask & (1u << i) ? &client->outputs[i] : nullptr,
                                     inputMask & (1u << i) ? &client->inputs[i] : nullptr};
            for (BusChannel* record : records) {
                if (!record)
                    continue;
                record->connected = run != 0;
                record->mixCounts[0] = record->mixCounts[1] = 0;
            }
        }
        // The whole region is silenced, including halves of channels the masks leave out. Holding
        // the lock keeps a period from mixing or filling it midway.
        if (client->sharedRegion)
            RtlZeroMemory(client->sharedRegion, client->sharedSize);
    }
    KeReleaseSpinLock(&lock, irql);
    // The lock is gone, so the pointer is only tested here and must not be followed.
    return client ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

VOID AsioClientList::SetHalf(PFILE_OBJECT fileObject, ULONG half) {
    // The period uses this value as an index, and 1 minus it for the inputs, so anything above 1
    // would reach outside the two halves.
    if (half > 1)
        return;
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&lock);
    if (AsioClient* client = FindClient(fileObject))
        client->half = half;
    KeReleaseSpinLock(&lock, irql);
}

BOOLEAN AsioClientList::AnyChannelConnected() {
    BOOLEAN connected = FALSE;
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&lock);
    for (AsioClient* client = head; client && !connected; client = client->next)
        for (ULONG i = 0; i < BUS_CHANNELS; ++i)
            if (client->outputs[i].connected || client->inputs[i].connected)
                connected = TRUE;
    KeReleaseSpinLock(&lock, irql);
    return connected;
}

namespace {

// A client's channels of one direction at one half; those not connected
// are null.
void ConnectedHalves(const BusChannel (&channels)[BUS_CHANNELS], ULONG half,
                     Channel (&halves)[BUS_CHANNELS]) {
    for (ULONG c = 0; c < BUS_CHANNELS; c++)
        halves[c] = channels[c].connected ? channels[c].halves[half] : Channel{};
}

} // namespace

// Without a client the period's walks have nothing to do and take no lock. A
// client registered meanwhile is met by the next period, as if it had come
// just after this one's walk.
BOOLEAN AsioClientList::NoneRegistered() {
    // Exchanging null for null never changes head; it serves as an atomic read.
    return InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&head), nullptr,
                                             nullptr) == nullptr;
}

BOOLEAN AsioClientList::MixOutputs(const Channel destination[BUS_CHANNELS], ULONG frames) {
    if (NoneRegistered())
        return FALSE;
    // Added to silence, the first output of a channel is its copy.
    bool written[BUS_CHANNELS] = {};
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&lock);
    for (AsioClient* client = head; client; client = client->next) {
        Channel outputs[BUS_CHANNELS];
        ConnectedHalves(client->outputs, client->half, outputs);
        // While both channels are in the same state the pair is handled at once. If the first
        // client has only output 0 connected and the second has both, the second finds them
        // unequal: channel 0 is mixed and channel 1 copied.
        if (written[0] == written[1]) {
            (written[0] ? Channel::MixPair : Channel::CopyPair)(destination, outputs, frames,
                                                                nullptr);
        } else {
            for (ULONG c = 0; c < BUS_CHANNELS; c++)
                (written[c] ? Channel::Mix : Channel::Copy)(destination[c], outputs[c], frames);
        }
        // A connected channel counts only if it has samples; one never placed at this half is null
        // and leaves the destination silent.
        for (ULONG c = 0; c < BUS_CHANNELS; c++)
            written[c] = written[c] || outputs[c].samples;
    }
    KeReleaseSpinLock(&lock, irql);
    return written[0] || written[1];
}

VOID AsioClientList::CopyInputs(const Channel source[BUS_CHANNELS], ULONG frames) {
    if (NoneRegistered())
        return;
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&lock);
    for (AsioClient* client = head; client; client = client->next) {
        // Into the half the client is handed at the next switch: its current
        // half is the one it has just processed.
        Channel inputs[BUS_CHANNELS];
        ConnectedHalves(client->inputs, 1 - client->half, inputs);
        Channel::CopyPair(inputs, source, frames, nullptr);
    }
    KeReleaseSpinLock(&lock, irql);
}

VOID AsioClientList::SignalEvents() {
    if (NoneRegistered())
        return;
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&lock);
    // The lock keeps every event referenced during the walk, since a record is unlinked or given a
    // new event under it before the old one is dereferenced. The last argument, FALSE, announces
    // no following wait, as setting an event at dispatch level requires.
    for (AsioClient* client = head; client; client = client->next)
        KeSetEvent(client->event, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&lock, irql);
}

VOID AsioClientList::CopyClientOutput(PFILE_OBJECT fileObject, ULONG channel, ULONG half,
                                      Channel destination, ULONG frames) {
    if (channel >= BUS_CHANNELS || half > 1)
        return;
    // The half comes from the caller, not from the client's record, and the samples replace what
    // the destination held instead of being added. An unknown handle or an unconnected channel
    // leaves the destination as it was.
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&lock);
    AsioClient* client = FindClient(fileObject);
    if (client && client->outputs[channel].connected)
        Channel::Copy(destination, client->outputs[channel].halves[half], frames);
    KeReleaseSpinLock(&lock, irql);
}

VOID AsioClientList::Close(PFILE_OBJECT fileObject) {
    // Unmapping first leaves the record without a region, so Unregister can free it at once.
    Unmap(fileObject);
    Unregister(fileObject);
}

VOID AsioClientList::Destroy() {
    // Both lists are emptied in one step under the lock, so later lookups and walks find nothing
    // while the records are freed outside it.
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&lock);
    AsioClient* clients = head;
    AsioClient* regions = deferred;
    head = deferred = nullptr;
    KeReleaseSpinLock(&lock, irql);
    // Every handle has been closed by now: what a process still maps cannot be
    // kept for it any longer.
    AsioClient* lists[] = {clients, regions};
    for (AsioClient* list : lists) {
        while (list) {
            AsioClient* next = list->next;
            if (list->event)
                ObDereferenceObject(list->event);
            ReleaseRegion(list, TRUE, TRUE);
            list = next;
        }
    }
}
