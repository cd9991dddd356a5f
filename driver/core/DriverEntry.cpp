/*
 * Connects the driver to the port-class framework and carries out a device's start. DriverEntry
 * lets the framework fill the dispatch table and then puts two hooks in front of it; AddDevice
 * names StartDevice, which creates and initialises the adapter, installs the subdevices and joins
 * the wave port to the topology port. Start and hooks share one adapter pointer in the device
 * extension, which is cleared on a failed start, a stop or a removal. Both hooks finish in
 * PcDispatchIrp, so the framework still handles what they have seen.
 */
#include "DriverEntry.h"

#include "AdapterVda.h"
#include "MiniportMidi.h"
#include "MiniportTopology.h"
#include "MiniportWave.h"

namespace {

// {B4C90AE1-5791-11D0-86F9-00A0C911B544}: the MIDI miniport's class, handed to
// InstallSubdevice along with the creation function that makes it.
DEFINE_GUID(MIDI_MINIPORT_CLASS, 0xB4C90AE1, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11,
            0xB5, 0x44);

// The bridge pins that join the wave filter to the topology filter.
constexpr ULONG WAVE_RENDER_BRIDGE_PIN = 1;
// Pin numbers are positions in the filters' pin descriptors, so reordering pins there means
// changing these constants too.
constexpr ULONG TOPOLOGY_RENDER_SOURCE_PIN = 0;
constexpr ULONG WAVE_CAPTURE_BRIDGE_PIN = 3;
constexpr ULONG TOPOLOGY_CAPTURE_BRIDGE_PIN = 4;

// The adapter pointer that follows the framework's part of the extension.
IAdapterCommon*& AdapterPointer(PDEVICE_OBJECT deviceObject) {
    auto* extension = static_cast<UCHAR*>(deviceObject->DeviceExtension);
    // Returns the slot itself and not a copy, so callers can set and clear it.
    // DEVICE_EXTENSION_SIZE reserves the room for it behind the framework's part.
    return *reinterpret_cast<IAdapterCommon**>(extension + PORT_CLASS_DEVICE_EXTENSION_SIZE);
}

} // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    const NTSTATUS status = PcInitializeAdapterDriver(driverObject, registryPath, AddDevice);
    if (NT_SUCCESS(status)) {
        // Has to follow PcInitializeAdapterDriver, which fills this table with its own dispatchers
        // and would overwrite hooks set earlier.
        driverObject->MajorFunction[IRP_MJ_CREATE] = CreateCloseHook;
        driverObject->MajorFunction[IRP_MJ_CLOSE] = CreateCloseHook;
        driverObject->MajorFunction[IRP_MJ_PNP] = PnpHook;
    }
    return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject) {
    // The device object is created in this call, so the room for the adapter pointer must be asked
    // for here.
    return PcAddAdapterDevice(driverObject, physicalDeviceObject, StartDevice, MAX_SUBDEVICES,
                              DEVICE_EXTENSION_SIZE);
}

// Each step runs only while status is still a success, so the first failure skips the rest and
// falls through to the releases at the end. The interface pointers start as null so that only what
// was obtained is released.
NTSTATUS StartDevice(PDEVICE_OBJECT deviceObject, PIRP irp, PRESOURCELIST resourceList) {
    PUNKNOWN unknownAdapter = nullptr;
    NTSTATUS status = NewAdapterVda(&unknownAdapter, nullptr);

    IAdapterCommon* adapter = nullptr;
    if (NT_SUCCESS(status))
        status =
            unknownAdapter->QueryInterface(IID_IAdapterCommon, reinterpret_cast<PVOID*>(&adapter));
    // Comes before the subdevices, because their miniports are handed this adapter and HasMidi is
    // asked of it further down.
    if (NT_SUCCESS(status))
        status = adapter->Init(resourceList, deviceObject);
    if (NT_SUCCESS(status)) {
        status = PcRegisterAdapterPowerManagement(unknownAdapter, deviceObject);
        // The slot holds no reference of its own: the one from QueryInterface is released below,
        // so the pointer is good only while the framework keeps the adapter. It is stored even if
        // the power registration failed, and the failure path then clears it.
        AdapterPointer(deviceObject) = adapter;
    }

    PUNKNOWN topologyPort = nullptr;
    PUNKNOWN wavePort = nullptr;
    if (NT_SUCCESS(status))
        status = InstallSubdevice(deviceObject, irp, const_cast<PWSTR>(u"Topology"),
                                  CLSID_PortTopology, CLSID_PortTopology, CreateMiniportTopology,
                                  adapter, nullptr, IID_IPortTopology, nullptr, &topologyPort);
    if (NT_SUCCESS(status))
        status = InstallSubdevice(deviceObject, irp, const_cast<PWSTR>(u"Wave"),
                                  CLSID_PortWaveCyclic, CLSID_PortWaveCyclic, CreateMiniportWave,
                                  adapter, resourceList, IID_IPortWaveCyclic, nullptr, &wavePort);
    if (topologyPort && wavePort) {
        if (NT_SUCCESS(status))
            status = PcRegisterPhysicalConnection(deviceObject, wavePort, WAVE_RENDER_BRIDGE_PIN,
                                                  topologyPort, TOPOLOGY_RENDER_SOURCE_PIN);
        if (NT_SUCCESS(status))
            status = PcRegisterPhysicalConnection(deviceObject, wavePort, WAVE_CAPTURE_BRIDGE_PIN,
                                                  topologyPort, TOPOLOGY_CAPTURE_BRIDGE_PIN);
    }
    PUNKNOWN midiPort = nullptr;
    // MIDI is optional: without it the start goes on with two subdevices.
    if (NT_SUCCESS(status) && adapter->HasMidi())
        status = InstallSubdevice(deviceObject, irp, const_cast<PWSTR>(u"Midi"), CLSID_PortDMus,
                                  MIDI_MINIPORT_CLASS, CreateMiniportMidi, adapter, resourceList,
                                  IID_IPortDMus, nullptr, &midiPort);
    // Many of the start's requests may fail on a device that is there (it
    // keeps its rate or its levels), but one that went meanwhile has not
    // started.
    if (NT_SUCCESS(status) && !adapter->IsDeviceConnected())
        status = STATUS_NO_SUCH_DEVICE;

    // A failed start leaves the adapter to the framework, which releases it
    // with the device: the hooks no longer reach it.
    if (!NT_SUCCESS(status))
        AdapterPointer(deviceObject) = nullptr;
    // Gives up only the references taken in this routine; after a successful start the registered
    // ports live on through the framework's own.
    if (adapter)
        adapter->Release();
    if (unknownAdapter)
        unknownAdapter->Release();
    if (topologyPort)
        topologyPort->Release();
    if (wavePort)
        wavePort->Release();
    if (midiPort)
        midiPort->Release();
    return status;
}

NTSTATUS InstallSubdevice(PDEVICE_OBJECT deviceObject, PIRP irp, PWSTR name, REFGUID portClass,
                          REFGUID miniportClass, PFNCREATEMINIPORT createMiniport, PUNKNOWN adapter,
                          PRESOURCELIST resourceList, REFGUID, PUNKNOWN* outMiniport,
                          PUNKNOWN* outPortUnknown) {
    PPORT port = nullptr;
    NTSTATUS status = PcNewPort(&port, portClass);
    if (!NT_SUCCESS(status))
        return status;

    PUNKNOWN miniport = nullptr;
    if (createMiniport)
        status = createMiniport(&miniport, miniportClass, nullptr, NonPagedPool);
    else
        status = PcNewMiniport(reinterpret_cast<PMINIPORT*>(&miniport), miniportClass);
    if (!NT_SUCCESS(status)) {
        port->Release();
        return status;
    }

    // Binds the miniport to its port, and has to succeed before the registration makes the
    // subdevice reachable by name.
    status = port->Init(deviceObject, irp, miniport, adapter, resourceList);
    if (NT_SUCCESS(status))
        status = PcRegisterSubdevice(deviceObject, name, port);
    // QueryInterface adds a reference for the caller, which is why StartDevice releases the ports
    // it gets back.
    if (NT_SUCCESS(status) && outPortUnknown)
        status = port->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(outPortUnknown));
    if (NT_SUCCESS(status) && outMiniport)
        status = miniport->QueryInterface(IID_IMiniport, reinterpret_cast<PVOID*>(outMiniport));

    // Reached on success and failure alike: after a failed Init these can be the last references
    // and free both objects.
    miniport->Release();
    port->Release();
    return status;
}

NTSTATUS CreateCloseHook(PDEVICE_OBJECT deviceObject, PIRP irp) {
    IAdapterCommon* adapter = AdapterPointer(deviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // A create passes straight through. The close is handled before PcDispatchIrp because the
    // framework may complete the IRP, after which its stack location must not be read.
    if (stack->MajorFunction == IRP_MJ_CLOSE && adapter)
        adapter->CloseFileObject(stack->FileObject);
    return PcDispatchIrp(deviceObject, irp);
}

NTSTATUS PnpHook(PDEVICE_OBJECT deviceObject, PIRP irp) {
    IAdapterCommon* adapter = AdapterPointer(deviceObject);
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    // The pointer stays in place: handles can still be open, and their closes must reach the
    // adapter until the remove arrives.
    case IRP_MN_SURPRISE_REMOVAL:
        if (adapter)
            adapter->SurpriseRemoved();
        break;
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_REMOVE_DEVICE:
        // The framework releases the miniports and the power registration,
        // and with them the adapter: a close arriving later must not reach it.
        AdapterPointer(deviceObject) = nullptr;
        break;
    // A start request passes here too; the framework calls StartDevice from within the dispatch
    // below.
    default:
        break;
    }
    return PcDispatchIrp(deviceObject, irp);
}
