// The port-class audio framework as the kernel driver uses it: the adapter
// driver's entry points, subdevices, ports and miniports, property requests,
// registry keys, service groups and adapter power management.
#pragma once

#include <wdm.h>
#include <unknown.h>
#include <ks.h>

// ---- Property requests ------------------------------------------------------

// Verbs a property item accepts (the request's KSPROPERTY_TYPE_* bits).
#define PCPROPERTY_ITEM_FLAG_GET KSPROPERTY_TYPE_GET
#define PCPROPERTY_ITEM_FLAG_SET KSPROPERTY_TYPE_SET
#define PCPROPERTY_ITEM_FLAG_BASICSUPPORT KSPROPERTY_TYPE_BASICSUPPORT

struct _PCPROPERTY_REQUEST;
typedef NTSTATUS (*PCPFNPROPERTY_HANDLER)(struct _PCPROPERTY_REQUEST* PropertyRequest);

typedef struct {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNPROPERTY_HANDLER Handler;
} PCPROPERTY_ITEM, *PPCPROPERTY_ITEM;

typedef struct _PCPROPERTY_REQUEST {
    PUNKNOWN MajorTarget; // the miniport
    PUNKNOWN MinorTarget; // the stream, for pin properties
    ULONG Node;           // ULONG(-1) for filter properties
    const PCPROPERTY_ITEM* PropertyItem;
    ULONG Verb;
    ULONG InstanceSize;
    PVOID Instance;
    ULONG ValueSize; // in: the value buffer's size; out: the bytes returned
    PVOID Value;
    PIRP Irp;
} PCPROPERTY_REQUEST, *PPCPROPERTY_REQUEST;
static_assert(sizeof(PCPROPERTY_ITEM) == 24);

// ---- Filter descriptors -----------------------------------------------------

typedef struct {
    ULONG PropertyItemSize;
    ULONG PropertyCount;
    const PCPROPERTY_ITEM* Properties;
    ULONG MethodItemSize;
    ULONG MethodCount;
    const VOID* Methods; // no miniport of ours has methods or events
    ULONG EventItemSize;
    ULONG EventCount;
    const VOID* Events;
    ULONG Reserved;
} PCAUTOMATION_TABLE, *PPCAUTOMATION_TABLE;

typedef struct {
    ULONG MaxGlobalInstanceCount;
    ULONG MaxFilterInstanceCount;
    ULONG MinFilterInstanceCount;
    const PCAUTOMATION_TABLE* AutomationTable;
    KSPIN_DESCRIPTOR KsPinDescriptor;
} PCPIN_DESCRIPTOR, *PPCPIN_DESCRIPTOR;
static_assert(sizeof(PCPIN_DESCRIPTOR) == 112);

typedef struct {
    ULONG Flags;
    const PCAUTOMATION_TABLE* AutomationTable;
    const GUID* Type;
    const GUID* Name;
} PCNODE_DESCRIPTOR, *PPCNODE_DESCRIPTOR;
static_assert(sizeof(PCNODE_DESCRIPTOR) == 32);

// A connection end on the filter itself rather than on a node.
#define PCFILTER_NODE ULONG(-1)

typedef struct {
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
} PCCONNECTION_DESCRIPTOR, *PPCCONNECTION_DESCRIPTOR;

typedef struct {
    ULONG Version;
    const PCAUTOMATION_TABLE* AutomationTable;
    ULONG PinSize;
    ULONG PinCount;
    const PCPIN_DESCRIPTOR* Pins;
    ULONG NodeSize;
    ULONG NodeCount;
    const PCNODE_DESCRIPTOR* Nodes;
    ULONG ConnectionCount;
    const PCCONNECTION_DESCRIPTOR* Connections;
    ULONG CategoryCount;
    const GUID* Categories;
} PCFILTER_DESCRIPTOR, *PPCFILTER_DESCRIPTOR;

// ---- Registry -------------------------------------------------------------

typedef ULONG ACCESS_MASK_REGISTRY;
#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7

#define REG_OPTION_NON_VOLATILE 0x00000000
#define REG_OPTION_VOLATILE 0x00000001

#define REG_CREATED_NEW_KEY 0x00000001
#define REG_OPENED_EXISTING_KEY 0x00000002

typedef enum _KEY_VALUE_INFORMATION_CLASS {
    KeyValueBasicInformation = 0,
    KeyValueFullInformation,
    KeyValuePartialInformation,
} KEY_VALUE_INFORMATION_CLASS;

typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;

typedef struct _KEY_VALUE_BASIC_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG NameLength; // bytes
    WCHAR Name[1];
} KEY_VALUE_BASIC_INFORMATION, *PKEY_VALUE_BASIC_INFORMATION;

typedef struct _KEY_VALUE_FULL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataOffset; // from the start of the structure
    ULONG DataLength;
    ULONG NameLength; // bytes
    WCHAR Name[1];
} KEY_VALUE_FULL_INFORMATION, *PKEY_VALUE_FULL_INFORMATION;

typedef enum _KEY_INFORMATION_CLASS {
    KeyBasicInformation = 0,
    KeyNodeInformation,
    KeyFullInformation,
} KEY_INFORMATION_CLASS;

typedef struct _KEY_BASIC_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG NameLength; // bytes
    WCHAR Name[1];
} KEY_BASIC_INFORMATION, *PKEY_BASIC_INFORMATION;

typedef enum {
    GeneralRegistryKey,
    DeviceRegistryKey,
    DriverRegistryKey, // the device's software key
    HwProfileRegistryKey,
    DeviceInterfaceRegistryKey,
} PORT_CLASS_REGISTRY_KEY;

// {E8DA4302-F304-11D0-95E4-00C04FB925D3}
DEFINE_GUID(IID_IRegistryKey, 0xE8DA4302, 0xF304, 0x11D0, 0x95, 0xE4, 0x00, 0xC0, 0x4F, 0xB9, 0x25,
            0xD3);

struct IRegistryKey : public IUnknown {
    STDMETHOD(QueryKey)
    (ULONG KeyInformationClass, PVOID KeyInformation, ULONG Length, PULONG ResultLength) PURE;
    STDMETHOD(EnumerateKey)
    (ULONG Index, ULONG KeyInformationClass, PVOID KeyInformation, ULONG Length,
     PULONG ResultLength) PURE;
    STDMETHOD(QueryValueKey)
    (PUNICODE_STRING ValueName, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
     PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) PURE;
    STDMETHOD(EnumerateValueKey)
    (ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
     ULONG Length, PULONG ResultLength) PURE;
    STDMETHOD(SetValueKey)(PUNICODE_STRING ValueName, ULONG Type, PVOID Data, ULONG DataSize) PURE;
    STDMETHOD(QueryRegistryValues)(PVOID QueryTable, PVOID Context) PURE;
    STDMETHOD(NewSubKey)
    (IRegistryKey** RegistrySubKey, PUNKNOWN OuterUnknown, ACCESS_MASK DesiredAccess,
     PUNICODE_STRING SubKeyName, ULONG CreateOptions, PULONG Disposition) PURE;
    STDMETHOD(DeleteKey)() PURE;
};
typedef IRegistryKey* PREGISTRYKEY;

NTSTATUS PcNewRegistryKey(PREGISTRYKEY* OutRegistryKey, PUNKNOWN OuterUnknown,
                          ULONG RegistryKeyType, ACCESS_MASK DesiredAccess, PVOID DeviceObject,
                          PVOID SubDevice, POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions,
                          PULONG Disposition);

// ---- Adapter power management ---------------------------------------------

// {793417D0-35FE-11D1-AD08-00A0C90AB1B0}
DEFINE_GUID(IID_IAdapterPowerManagement, 0x793417D0, 0x35FE, 0x11D1, 0xAD, 0x08, 0x00, 0xA0, 0xC9,
            0x0A, 0xB1, 0xB0);

struct IAdapterPowerManagement : public IUnknown {
    STDMETHOD_(void, PowerChangeState)(POWER_STATE NewState) PURE;
    STDMETHOD(QueryPowerChangeState)(POWER_STATE NewStateQuery) PURE;
    STDMETHOD(QueryDeviceCapabilities)(PDEVICE_CAPABILITIES PowerDeviceCaps) PURE;
};
typedef IAdapterPowerManagement* PADAPTERPOWERMANAGEMENT;

// ---- Resource lists ---------------------------------------------------------

// {22C6AC60-851B-11D0-9A7F-00AA0038ACFE}
DEFINE_GUID(IID_IResourceList, 0x22C6AC60, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC,
            0xFE);

// The hardware resources of a start request. A USB function has none: the
// list the framework hands to StartDevice is empty.
struct IResourceList : public IUnknown {
    STDMETHOD_(ULONG, NumberOfEntries)() PURE;
};
typedef IResourceList* PRESOURCELIST;

// ---- Service groups ---------------------------------------------------------

// {22C6AC64-851B-11D0-9A7F-00AA0038ACFE}
DEFINE_GUID(IID_IServiceSink, 0x22C6AC64, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC,
            0xFE);
// {22C6AC65-851B-11D0-9A7F-00AA0038ACFE}
DEFINE_GUID(IID_IServiceGroup, 0x22C6AC65, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC,
            0xFE);

struct IServiceSink : public IUnknown {
    STDMETHOD_(void, RequestService)() PURE;
};
typedef IServiceSink* PSERVICESINK;

// A service sink that forwards each request to its members.
struct IServiceGroup : public IServiceSink {
    STDMETHOD(AddMember)(PSERVICESINK ServiceSink) PURE;
    STDMETHOD_(void, RemoveMember)(PSERVICESINK ServiceSink) PURE;
    STDMETHOD_(void, SupportDelayedService)() PURE;
    STDMETHOD_(void, RequestDelayedService)(ULONGLONG ullDelay) PURE;
    STDMETHOD_(void, CancelDelayedService)() PURE;
};
typedef IServiceGroup* PSERVICEGROUP;

NTSTATUS PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN OuterUnknown);

// ---- Ports and miniports ----------------------------------------------------

// {B4C90A24-5791-11D0-86F9-00A0C911B544}
DEFINE_GUID(IID_IMiniport, 0xB4C90A24, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5,
            0x44);
// {B4C90A25-5791-11D0-86F9-00A0C911B544}
DEFINE_GUID(IID_IPort, 0xB4C90A25, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
// {B4C90A30-5791-11D0-86F9-00A0C911B544}
DEFINE_GUID(IID_IPortTopology, 0xB4C90A30, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5,
            0x44);
// {B4C90A31-5791-11D0-86F9-00A0C911B544}
DEFINE_GUID(IID_IMiniportTopology, 0xB4C90A31, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11,
            0xB5, 0x44);
// {B4C90A32-5791-11D0-86F9-00A0C911B544}
DEFINE_GUID(CLSID_PortTopology, 0xB4C90A32, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11,
            0xB5, 0x44);
// {B4C90A26-5791-11D0-86F9-00A0C911B544}
DEFINE_GUID(IID_IPortWaveCyclic, 0xB4C90A26, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11,
            0xB5, 0x44);
// {B4C90A27-5791-11D0-86F9-00A0C911B544}
DEFINE_GUID(IID_IMiniportWaveCyclic, 0xB4C90A27, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11,
            0xB5, 0x44);
// {B4C90A28-5791-11D0-86F9-00A0C911B544}
DEFINE_GUID(IID_IMiniportWaveCyclicStream, 0xB4C90A28, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9,
            0x11, 0xB5, 0x44);
// {B4C90A2A-5791-11D0-86F9-00A0C911B544}
DEFINE_GUID(CLSID_PortWaveCyclic, 0xB4C90A2A, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11,
            0xB5, 0x44);
// {22C6AC61-851B-11D0-9A7F-00AA0038ACFE}
DEFINE_GUID(IID_IDmaChannel, 0x22C6AC61, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC,
            0xFE);

struct IMiniport : public IUnknown {
    STDMETHOD(GetDescription)(PPCFILTER_DESCRIPTOR* Description) PURE;
    STDMETHOD(DataRangeIntersection)
    (ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange, ULONG OutputBufferLength,
     PVOID ResultantFormat, PULONG ResultantFormatLength) PURE;
};
typedef IMiniport* PMINIPORT;

struct IPort : public IUnknown {
    // Binds the miniport to the port: calls the miniport's Init with the
    // adapter and the resource list, then takes its description.
    STDMETHOD(Init)
    (PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
     PRESOURCELIST ResourceList) PURE;
};
typedef IPort* PPORT;

struct IPortTopology : public IPort {};
typedef IPortTopology* PPORTTOPOLOGY;

struct IMiniportTopology : public IMiniport {
    STDMETHOD(Init)(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY Port) PURE;
};
typedef IMiniportTopology* PMINIPORTTOPOLOGY;

// The cyclic buffer a wave-cyclic stream plays from or records into.
struct IDmaChannel : public IUnknown {
    STDMETHOD(AllocateBuffer)(ULONG BufferSize, PVOID PhysicalAddressConstraint) PURE;
    STDMETHOD_(void, FreeBuffer)() PURE;
    STDMETHOD_(ULONG, TransferCount)() PURE;
    STDMETHOD_(ULONG, MaximumBufferSize)() PURE;
    STDMETHOD_(ULONG, AllocatedBufferSize)() PURE;
    STDMETHOD_(ULONG, BufferSize)() PURE;
    STDMETHOD_(void, SetBufferSize)(ULONG BufferSize) PURE;
    STDMETHOD_(PVOID, SystemAddress)() PURE;
    STDMETHOD_(PHYSICAL_ADDRESS, PhysicalAddress)() PURE;
    STDMETHOD_(PVOID, GetAdapterObject)() PURE; // the DMA adapter; null without one
    STDMETHOD_(void, CopyTo)(PVOID Destination, PVOID Source, ULONG ByteCount) PURE;
    STDMETHOD_(void, CopyFrom)(PVOID Destination, PVOID Source, ULONG ByteCount) PURE;
};
typedef IDmaChannel* PDMACHANNEL;

// The streams of this port bring their own cyclic buffers (IDmaChannel).
struct IPortWaveCyclic : public IPort {
    // A stream's service group asks the port to read the stream's position.
    STDMETHOD_(void, Notify)(PSERVICEGROUP ServiceGroup) PURE;
};
typedef IPortWaveCyclic* PPORTWAVECYCLIC;

struct IMiniportWaveCyclicStream : public IUnknown {
    STDMETHOD(SetFormat)(PKSDATAFORMAT DataFormat) PURE;
    STDMETHOD_(ULONG, SetNotificationFreq)(ULONG Interval, PULONG FramingSize) PURE;
    STDMETHOD(SetState)(KSSTATE State) PURE;
    STDMETHOD(GetPosition)(PULONG Position) PURE;
    STDMETHOD(NormalizePhysicalPosition)(LONGLONG* PhysicalPosition) PURE;
    STDMETHOD_(void, Silence)(PVOID Buffer, ULONG ByteCount) PURE;
};
typedef IMiniportWaveCyclicStream* PMINIPORTWAVECYCLICSTREAM;

struct IMiniportWaveCyclic : public IMiniport {
    STDMETHOD(Init)
    (PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVECYCLIC Port) PURE;
    STDMETHOD(NewStream)
    (PMINIPORTWAVECYCLICSTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType, ULONG Pin,
     BOOLEAN Capture, PKSDATAFORMAT DataFormat, PDMACHANNEL* DmaChannel,
     PSERVICEGROUP* ServiceGroup) PURE;
};
typedef IMiniportWaveCyclic* PMINIPORTWAVECYCLIC;

// A port of the class (CLSID_PortTopology, CLSID_PortWaveCyclic; others are
// refused with STATUS_INVALID_PARAMETER).
NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId);
// The framework ships no miniports of its own: every class is refused with
// STATUS_INVALID_PARAMETER.
NTSTATUS PcNewMiniport(PMINIPORT* OutMiniport, REFCLSID ClassId);

// ---- Adapter driver ---------------------------------------------------------

// The framework's part of the device extension that PcAddAdapterDevice
// creates; the adapter driver's own fields follow it.
#define PORT_CLASS_DEVICE_EXTENSION_SIZE (64 * sizeof(ULONG_PTR))

typedef NTSTATUS (*PCPFNSTARTDEVICE)(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                     PRESOURCELIST ResourceList);

// Points the driver's dispatch table at PcDispatchIrp and sets AddDevice.
NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                   PDRIVER_ADD_DEVICE AddDevice);
// Creates the functional device object (DeviceExtensionSize at least
// PORT_CLASS_DEVICE_EXTENSION_SIZE), attaches it above the PDO and keeps the
// start routine and the number of subdevices the device may register.
NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects,
                            ULONG DeviceExtensionSize);
NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// The PDO under a device that PcAddAdapterDevice created;
// STATUS_INVALID_PARAMETER for any other device.
NTSTATUS PcGetPhysicalDeviceObject(PDEVICE_OBJECT DeviceObject,
                                   PDEVICE_OBJECT* PhysicalDeviceObject);

// Makes the port's filter reachable under Name: its device interfaces in the
// port's categories carry Name as reference string.
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown);
NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown,
                                      ULONG FromPin, PUNKNOWN ToUnknown, ULONG ToPin);
// Device power changes of the device (pvContext1, the FDO) reach the
// adapter's IAdapterPowerManagement.
NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID pvContext1);
