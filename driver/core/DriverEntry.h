// The driver's binding to the port-class framework: its entry, AddDevice, the
// start routine that creates the adapter and registers the subdevices, and
// the two IRP hooks in front of the framework's dispatcher.
#pragma once

#include <wdm.h>
#include <portcls.h>

// The bytes of the device extension after the framework's part: the
// device's IAdapterCommon, null until StartDevice has created it.
constexpr ULONG DEVICE_EXTENSION_SIZE = PORT_CLASS_DEVICE_EXTENSION_SIZE + sizeof(PVOID);
// "Topology", "Wave" and "Midi", with room to spare.
constexpr ULONG MAX_SUBDEVICES = 5;

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject);
NTSTATUS StartDevice(PDEVICE_OBJECT deviceObject, PIRP irp, PRESOURCELIST resourceList);

// Creates a port of `portClass`, binds the miniport (made by `createMiniport`
// when given, else by the framework) and registers it under `name`. On
// success the port's IUnknown goes to `outPortUnknown` and the miniport's
// IMiniport to `outMiniport`, each when asked for.
typedef NTSTATUS (*PFNCREATEMINIPORT)(PUNKNOWN* miniport, REFCLSID classId, PUNKNOWN outerUnknown,
                                      POOL_TYPE poolType);
NTSTATUS InstallSubdevice(PDEVICE_OBJECT deviceObject, PIRP irp, PWSTR name, REFGUID portClass,
                          REFGUID miniportClass, PFNCREATEMINIPORT createMiniport, PUNKNOWN adapter,
                          PRESOURCELIST resourceList, REFGUID portInterfaceId,
                          PUNKNOWN* outMiniport, PUNKNOWN* outPortUnknown);

// IRP_MJ_CREATE and IRP_MJ_CLOSE: a closing handle gives up its ASIO
// registration before the framework closes it.
NTSTATUS CreateCloseHook(PDEVICE_OBJECT deviceObject, PIRP irp);
// IRP_MJ_PNP: a surprise removal stops streaming before the framework sees it.
NTSTATUS PnpHook(PDEVICE_OBJECT deviceObject, PIRP irp);
