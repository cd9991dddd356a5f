// USB request blocks, standard descriptors and USB status codes, with the
// x64 layouts a driver built for the real platform relies on.
#pragma once

#include <ntdef.h>

// Only pointers to an MDL appear in this header, so the incomplete type is enough and the URB
// layouts do not depend on what an MDL contains.
struct _MDL;

// ---------------------------------------------------------------------------
// Standard descriptors and requests (USB 2.0, chapter 9)
// ---------------------------------------------------------------------------

#define USB_DEVICE_DESCRIPTOR_TYPE 0x01
#define USB_CONFIGURATION_DESCRIPTOR_TYPE 0x02
#define USB_STRING_DESCRIPTOR_TYPE 0x03
#define USB_INTERFACE_DESCRIPTOR_TYPE 0x04
#define USB_ENDPOINT_DESCRIPTOR_TYPE 0x05

#define USB_ENDPOINT_DIRECTION_MASK 0x80
#define USB_ENDPOINT_DIRECTION_OUT(addr) (!((addr)&USB_ENDPOINT_DIRECTION_MASK))
// The result is the masked bit, not 1: for address 0x81 it is 0x80. Test it for non-zero rather
// than comparing it with TRUE.
#define USB_ENDPOINT_DIRECTION_IN(addr) ((addr)&USB_ENDPOINT_DIRECTION_MASK)

// Mask bmAttributes before comparing it with a type, because isochronous endpoints also use the
// higher bits. For example 0x05 & 0x03 gives 0x01, isochronous.
#define USB_ENDPOINT_TYPE_MASK 0x03
#define USB_ENDPOINT_TYPE_CONTROL 0x00
#define USB_ENDPOINT_TYPE_ISOCHRONOUS 0x01
#define USB_ENDPOINT_TYPE_BULK 0x02
#define USB_ENDPOINT_TYPE_INTERRUPT 0x03

#define USB_REQUEST_GET_STATUS 0x00
#define USB_REQUEST_CLEAR_FEATURE 0x01
#define USB_REQUEST_SET_FEATURE 0x03
#define USB_REQUEST_SET_ADDRESS 0x05
#define USB_REQUEST_GET_DESCRIPTOR 0x06
#define USB_REQUEST_SET_DESCRIPTOR 0x07
#define USB_REQUEST_GET_CONFIGURATION 0x08
#define USB_REQUEST_SET_CONFIGURATION 0x09
#define USB_REQUEST_GET_INTERFACE 0x0A
#define USB_REQUEST_SET_INTERFACE 0x0B
#define USB_REQUEST_SYNC_FRAME 0x0C

#define USB_FEATURE_ENDPOINT_STALL 0x0000

#pragma pack(push, 1)

// The prefix shared by the descriptors below. A walk over a configuration reads these two bytes,
// then steps by bLength; a bLength of 0 would never advance, so a walker has to stop on any value
// below 2.
typedef struct _USB_COMMON_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
} USB_COMMON_DESCRIPTOR, *PUSB_COMMON_DESCRIPTOR;

typedef struct _USB_DEVICE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    // Binary-coded decimal, so 0x0200 means USB 2.00.
    USHORT bcdUSB;
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    UCHAR bMaxPacketSize0;
    USHORT idVendor;
    USHORT idProduct;
    USHORT bcdDevice;
    UCHAR iManufacturer;
    UCHAR iProduct;
    UCHAR iSerialNumber;
    UCHAR bNumConfigurations;
} USB_DEVICE_DESCRIPTOR, *PUSB_DEVICE_DESCRIPTOR;

typedef struct _USB_CONFIGURATION_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    // Counts this descriptor and everything that follows it in the configuration. One interface
    // with two plain endpoints gives 9 + 9 + 2 * 7 = 32, which is the bound for a walk, not
    // bLength.
    USHORT wTotalLength;
    UCHAR bNumInterfaces;
    // The value SET_CONFIGURATION takes. It is not the index used to fetch the descriptor, and the
    // two may differ.
    UCHAR bConfigurationValue;
    UCHAR iConfiguration;
    UCHAR bmAttributes;
    UCHAR MaxPower;
} USB_CONFIGURATION_DESCRIPTOR, *PUSB_CONFIGURATION_DESCRIPTOR;

// Each alternate setting has its own interface descriptor with the same bInterfaceNumber, so
// counting these descriptors can give more than bNumInterfaces.
typedef struct _USB_INTERFACE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bInterfaceNumber;
    UCHAR bAlternateSetting;
    UCHAR bNumEndpoints;
    UCHAR bInterfaceClass;
    UCHAR bInterfaceSubClass;
    UCHAR bInterfaceProtocol;
    UCHAR iInterface;
} USB_INTERFACE_DESCRIPTOR, *PUSB_INTERFACE_DESCRIPTOR;

// Seven bytes only because of the packing; natural alignment would pad it to 8. Some class
// specifications append fields, so step to the next descriptor by bLength, not by sizeof.
typedef struct _USB_ENDPOINT_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bEndpointAddress;
    UCHAR bmAttributes;
    // At high speed, bits 0-10 hold the packet size and bits 11-12 the extra transactions per
    // microframe. 0x1400 means 1024 bytes times 3, or 3072 bytes, so the raw value is not a byte
    // count.
    USHORT wMaxPacketSize;
    UCHAR bInterval;
} USB_ENDPOINT_DESCRIPTOR, *PUSB_ENDPOINT_DESCRIPTOR;

#pragma pack(pop)

// ---------------------------------------------------------------------------
// USB status codes (the URB's Status field)
// ---------------------------------------------------------------------------

typedef LONG USBD_STATUS;

// Tests the sign bit alone, so USBD_STATUS_PENDING (0x40000000) also counts as success. Check
// USBD_PENDING first where the difference matters.
#define USBD_SUCCESS(Status) ((USBD_STATUS)(Status) >= 0)
#define USBD_PENDING(Status) ((ULONG)(Status) >> 30 == 1)
#define USBD_ERROR(Status) ((USBD_STATUS)(Status) < 0)
// The top two bits give the class of a status: 0xC0000004 >> 30 is 3 (halted), while 0x80000300 >>
// 30 is 2, an error that is not a halt. The ULONG cast keeps the shift from copying the sign bit
// down, which would turn 3 into -1.
#define USBD_HALTED(Status) ((ULONG)(Status) >> 30 == 3)

#define USBD_STATUS_SUCCESS ((USBD_STATUS)0x00000000L)
#define USBD_STATUS_PENDING ((USBD_STATUS)0x40000000L)

// Transfer errors seen on the wire (halt the endpoint).
#define USBD_STATUS_CRC ((USBD_STATUS)0xC0000001L)
#define USBD_STATUS_BTSTUFF ((USBD_STATUS)0xC0000002L)
#define USBD_STATUS_DATA_TOGGLE_MISMATCH ((USBD_STATUS)0xC0000003L)
#define USBD_STATUS_STALL_PID ((USBD_STATUS)0xC0000004L)
#define USBD_STATUS_DEV_NOT_RESPONDING ((USBD_STATUS)0xC0000005L)
#define USBD_STATUS_PID_CHECK_FAILURE ((USBD_STATUS)0xC0000006L)
#define USBD_STATUS_UNEXPECTED_PID ((USBD_STATUS)0xC0000007L)
#define USBD_STATUS_DATA_OVERRUN ((USBD_STATUS)0xC0000008L)
#define USBD_STATUS_DATA_UNDERRUN ((USBD_STATUS)0xC0000009L)
#define USBD_STATUS_BUFFER_OVERRUN ((USBD_STATUS)0xC000000CL)
#define USBD_STATUS_BUFFER_UNDERRUN ((USBD_STATUS)0xC000000DL)
#define USBD_STATUS_NOT_ACCESSED ((USBD_STATUS)0xC000000FL)
#define USBD_STATUS_FIFO ((USBD_STATUS)0xC0000010L)
#define USBD_STATUS_XACT_ERROR ((USBD_STATUS)0xC0000011L)
#define USBD_STATUS_BABBLE_DETECTED ((USBD_STATUS)0xC0000012L)
#define USBD_STATUS_ENDPOINT_HALTED ((USBD_STATUS)0xC0000030L)

// Errors of the request itself.
#define USBD_STATUS_INVALID_URB_FUNCTION ((USBD_STATUS)0x80000200L)
#define USBD_STATUS_INVALID_PARAMETER ((USBD_STATUS)0x80000300L)
#define USBD_STATUS_ERROR_BUSY ((USBD_STATUS)0x80000400L)
#define USBD_STATUS_INVALID_PIPE_HANDLE ((USBD_STATUS)0x80000600L)
#define USBD_STATUS_NO_BANDWIDTH ((USBD_STATUS)0x80000700L)
#define USBD_STATUS_ERROR_SHORT_TRANSFER ((USBD_STATUS)0x80000900L)

// From here on the codes start with 0xC again, so USBD_HALTED is true for them even though they do
// not describe a wire error.
#define USBD_STATUS_BAD_START_FRAME ((USBD_STATUS)0xC0000A00L)
#define USBD_STATUS_ISOCH_REQUEST_FAILED ((USBD_STATUS)0xC0000B00L)
#define USBD_STATUS_NOT_SUPPORTED ((USBD_STATUS)0xC0000E00L)
#define USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR ((USBD_STATUS)0xC0000F00L)
// Both spellings expand to the same value, so one switch cannot have a case for each.
#define USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR
#define USBD_STATUS_INSUFFICIENT_RESOURCES ((USBD_STATUS)0xC0001000L)
#define USBD_STATUS_SET_CONFIG_FAILED ((USBD_STATUS)0xC0002000L)
#define USBD_STATUS_BUFFER_TOO_SMALL ((USBD_STATUS)0xC0003000L)
#define USBD_STATUS_INTERFACE_NOT_FOUND ((USBD_STATUS)0xC0004000L)
#define USBD_STATUS_TIMEOUT ((USBD_STATUS)0xC0006000L)
// Paired with two different IRP statuses on the simulated bus: STATUS_DEVICE_NOT_CONNECTED for
// requests pending at the unplug, STATUS_NO_SUCH_DEVICE for those submitted later.
#define USBD_STATUS_DEVICE_GONE ((USBD_STATUS)0xC0007000L)
#define USBD_STATUS_CANCELED ((USBD_STATUS)0xC0010000L)

// Per-packet isochronous statuses.
#define USBD_STATUS_ISO_NOT_ACCESSED_BY_HW ((USBD_STATUS)0xC0020000L)
#define USBD_STATUS_ISO_TD_ERROR ((USBD_STATUS)0xC0030000L)
#define USBD_STATUS_ISO_NA_LATE_USBPORT ((USBD_STATUS)0xC0040000L)
#define USBD_STATUS_ISO_NOT_ACCESSED_LATE ((USBD_STATUS)0xC0050000L)

// ---------------------------------------------------------------------------
// Handles, pipes, interfaces
// ---------------------------------------------------------------------------

typedef PVOID USBD_PIPE_HANDLE;
typedef PVOID USBD_CONFIGURATION_HANDLE;
typedef PVOID USBD_INTERFACE_HANDLE;

// The enumerators follow the order of the USB_ENDPOINT_TYPE_ values, so a masked bmAttributes
// equals the matching pipe type: 0x02 is both bulk values. Reordering them would break that match.
typedef enum _USBD_PIPE_TYPE {
    UsbdPipeTypeControl,
    UsbdPipeTypeIsochronous,
    UsbdPipeTypeBulk,
    UsbdPipeTypeInterrupt
} USBD_PIPE_TYPE;

#define USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE 0x1000

// One array element of 24 bytes on x64: 2 + 1 + 1 + 4 bytes bring PipeHandle to offset 8 without
// padding. The size macros in usbdlib.h multiply by this size.
typedef struct _USBD_PIPE_INFORMATION {
    // On the simulated bus this is bytes per microframe, packet size times transactions, and so
    // can exceed the 1024 bytes of a single packet.
    USHORT MaximumPacketSize;
    UCHAR EndpointAddress;
    UCHAR Interval;
    USBD_PIPE_TYPE PipeType;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG MaximumTransferSize;
    ULONG PipeFlags;
} USBD_PIPE_INFORMATION, *PUSBD_PIPE_INFORMATION;

// A variable-length record: a 24-byte head, then NumberOfPipes entries of 24 bytes. Two pipes take
// 24 + 48 = 72 bytes and none take 24, so sizeof (48) is right only for one pipe.
typedef struct _USBD_INTERFACE_INFORMATION {
    // Bytes of this record including all its pipes. In a select-configuration URB the next
    // interface starts this many bytes further on, so a wrong value misplaces every later one.
    USHORT Length;
    UCHAR InterfaceNumber;
    UCHAR AlternateSetting;
    UCHAR Class;
    UCHAR SubClass;
    UCHAR Protocol;
    UCHAR Reserved;
    USBD_INTERFACE_HANDLE InterfaceHandle;
    ULONG NumberOfPipes;
    USBD_PIPE_INFORMATION Pipes[1];
} USBD_INTERFACE_INFORMATION, *PUSBD_INTERFACE_INFORMATION;

// Offset is counted from the start of the transfer buffer. At 12 bytes with 4-byte alignment, the
// entries pack without gaps.
typedef struct _USBD_ISO_PACKET_DESCRIPTOR {
    ULONG Offset;
    ULONG Length;
    USBD_STATUS Status;
} USBD_ISO_PACKET_DESCRIPTOR, *PUSBD_ISO_PACKET_DESCRIPTOR;

// ---------------------------------------------------------------------------
// URB functions and transfer flags
// ---------------------------------------------------------------------------

#define URB_FUNCTION_SELECT_CONFIGURATION 0x0000
#define URB_FUNCTION_SELECT_INTERFACE 0x0001
#define URB_FUNCTION_ABORT_PIPE 0x0002
#define URB_FUNCTION_CONTROL_TRANSFER 0x0008
#define URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER 0x0009
#define URB_FUNCTION_ISOCH_TRANSFER 0x000A
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE 0x000B
// For vendor and class functions the code itself fixes the request type and recipient, and the
// transfer flags give the direction. A class request to an interface that reads data goes out with
// bmRequestType 0x80 | 0x20 | 0x01 = 0xA1.
#define URB_FUNCTION_VENDOR_DEVICE 0x0017
#define URB_FUNCTION_VENDOR_INTERFACE 0x0018
#define URB_FUNCTION_VENDOR_ENDPOINT 0x0019
#define URB_FUNCTION_CLASS_DEVICE 0x001A
#define URB_FUNCTION_CLASS_INTERFACE 0x001B
#define URB_FUNCTION_CLASS_ENDPOINT 0x001C
#define URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL 0x001E
#define URB_FUNCTION_CLASS_OTHER 0x001F
#define URB_FUNCTION_VENDOR_OTHER 0x0020
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT 0x0024
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE 0x0028
#define URB_FUNCTION_RESET_PIPE URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL

// Zero, so it cannot be found by masking with itself; OUT is the absence of
// USBD_TRANSFER_DIRECTION_IN.
#define USBD_TRANSFER_DIRECTION_OUT 0
#define USBD_TRANSFER_DIRECTION_IN 1
#define USBD_SHORT_TRANSFER_OK 2
#define USBD_START_ISO_TRANSFER_ASAP 4
#define USBD_DEFAULT_PIPE_TRANSFER 8
// Drops the other flags: IN with USBD_SHORT_TRANSFER_OK is 3, and 3 & 1 gives 1.
#define USBD_TRANSFER_DIRECTION(flags) ((flags)&USBD_TRANSFER_DIRECTION_IN)

// ---------------------------------------------------------------------------
// URBs
// ---------------------------------------------------------------------------

struct _URB;

// The fields end at byte 20 and pad to 24, so the pointer that follows in most URBs is aligned.
// Function tells which union member of _URB is valid.
struct _URB_HEADER {
    // Sixteen bits limit a URB to 65535 bytes. With GET_ISO_URB_SIZE, 152 + 12 n stays within that
    // up to n = 5448; beyond it the stored length would be cut off.
    USHORT Length;
    USHORT Function;
    USBD_STATUS Status;
    PVOID UsbdDeviceHandle;
    ULONG UsbdFlags;
};

// Host controller driver scratch space inside transfer URBs.
struct _URB_HCD_AREA {
    PVOID Reserved8[8];
};

// The total size is 40 bytes plus the Length of each interface record. Two interfaces with 2 and 0
// pipes need 40 + 72 + 24 = 136 bytes.
struct _URB_SELECT_CONFIGURATION {
    struct _URB_HEADER Hdr;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor; // null: unconfigure
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface; // one entry per interface, each Length bytes
};

// Holds exactly one interface record, at offset 32. For 2 pipes the URB is 32 + 72 = 104 bytes,
// and UsbBuildSelectInterfaceRequest gets Length back as 104 - 24 - 8 = 72.
struct _URB_SELECT_INTERFACE {
    struct _URB_HEADER Hdr;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;
};

struct _URB_PIPE_REQUEST {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG Reserved;
};

// The fields up to the end of hca sit at the same offsets in the control, bulk and isochronous
// transfer URBs; what is specific to a kind starts at offset 128. Adding a field before that point
// shifts them all.
struct _URB_CONTROL_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    struct _MDL* TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    // The eight setup bytes as sent, with 16-bit values low byte first. Reading an 18-byte device
    // descriptor is 80 06 00 01 00 00 12 00.
    UCHAR SetupPacket[8];
};

// From offset 128 the fields lie where the setup packet is in _URB_CONTROL_TRANSFER. Index and
// DescriptorType form wValue: string descriptor (3) number 2 reads as 0x0302.
struct _URB_CONTROL_DESCRIPTOR_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    struct _MDL* TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    USHORT Reserved1;
    UCHAR Index;
    UCHAR DescriptorType;
    USHORT LanguageId; // also wIndex (interface number) for the interface form
    USHORT Reserved2;
};

// Overlays the setup packet in the same way: Request at 129, Value at 130 and Index at 132 match
// bRequest, wValue and wIndex.
struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    struct _MDL* TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    UCHAR RequestTypeReservedBits;
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    USHORT Reserved1;
};

struct _URB_BULK_OR_INTERRUPT_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    struct _MDL* TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
};

// Needs 140 + 12 n bytes for n packets, since sizeof (152) already includes the first one.
// GET_ISO_URB_SIZE(8) gives 248, one descriptor more than the 236 required.
struct _URB_ISOCH_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    struct _MDL* TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    // A frame is eight microframes, so a first packet in microframe 803 belongs to frame 100.
    ULONG StartFrame; // 1 ms frame of the first packet
    ULONG NumberOfPackets;
    ULONG ErrorCount;
    USBD_ISO_PACKET_DESCRIPTOR IsoPacket[1];
};

// Every member begins with _URB_HEADER, so UrbHeader can be read before the kind is known.
// sizeof(URB) is 152, the isochronous member, yet it is no upper bound: more pipes or packets run
// past it, and smaller requests may be allocated with less. Use the URB's own length when copying.
typedef struct _URB {
    union {
        struct _URB_HEADER UrbHeader;
        struct _URB_SELECT_INTERFACE UrbSelectInterface;
        struct _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
        struct _URB_PIPE_REQUEST UrbPipeRequest;
        struct _URB_CONTROL_TRANSFER UrbControlTransfer;
        struct _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
        struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
        struct _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
        struct _URB_ISOCH_TRANSFER UrbIsochronousTransfer;
    };
} URB, *PURB;

// ---------------------------------------------------------------------------
// Layouts the driver's URB lengths depend on (x64)
// ---------------------------------------------------------------------------

#define USB_LAYOUT_CHECK(type, size) static_assert(sizeof(type) == (size), #type " layout")
// Takes the offset at compile time, so a moved field stops the build and names itself in the
// message instead of corrupting requests at run time.
#define USB_OFFSET_CHECK(type, field, offset)                                                      \
    static_assert(offsetof(type, field) == (offset), #type "." #field " offset")

// These sizes hold only under the 1-byte packing above; the 9-byte configuration descriptor, for
// one, would otherwise become 10.
USB_LAYOUT_CHECK(USB_COMMON_DESCRIPTOR, 2);
USB_LAYOUT_CHECK(USB_DEVICE_DESCRIPTOR, 18);
USB_LAYOUT_CHECK(USB_CONFIGURATION_DESCRIPTOR, 9);
USB_LAYOUT_CHECK(USB_INTERFACE_DESCRIPTOR, 9);
USB_LAYOUT_CHECK(USB_ENDPOINT_DESCRIPTOR, 7);
USB_OFFSET_CHECK(USB_DEVICE_DESCRIPTOR, idVendor, 8);
USB_OFFSET_CHECK(USB_DEVICE_DESCRIPTOR, bcdDevice, 12);
USB_OFFSET_CHECK(USB_CONFIGURATION_DESCRIPTOR, wTotalLength, 2);
USB_OFFSET_CHECK(USB_ENDPOINT_DESCRIPTOR, wMaxPacketSize, 4);

USB_LAYOUT_CHECK(struct _URB_HEADER, 24);
USB_LAYOUT_CHECK(struct _URB_HCD_AREA, 64);
USB_LAYOUT_CHECK(USBD_PIPE_INFORMATION, 24);
USB_OFFSET_CHECK(USBD_PIPE_INFORMATION, PipeType, 4);
USB_OFFSET_CHECK(USBD_PIPE_INFORMATION, PipeHandle, 8);
USB_OFFSET_CHECK(USBD_PIPE_INFORMATION, MaximumTransferSize, 16);
// Head plus one pipe, 24 + 24. The size macros subtract that built-in pipe again, so this check
// guards their arithmetic too.
USB_LAYOUT_CHECK(USBD_INTERFACE_INFORMATION, 48);
USB_OFFSET_CHECK(USBD_INTERFACE_INFORMATION, InterfaceHandle, 8);
USB_OFFSET_CHECK(USBD_INTERFACE_INFORMATION, NumberOfPipes, 16);
USB_OFFSET_CHECK(USBD_INTERFACE_INFORMATION, Pipes, 24);
USB_LAYOUT_CHECK(USBD_ISO_PACKET_DESCRIPTOR, 12);

USB_LAYOUT_CHECK(struct _URB_SELECT_CONFIGURATION, 88);
USB_OFFSET_CHECK(struct _URB_SELECT_CONFIGURATION, ConfigurationDescriptor, 24);
USB_OFFSET_CHECK(struct _URB_SELECT_CONFIGURATION, ConfigurationHandle, 32);
USB_OFFSET_CHECK(struct _URB_SELECT_CONFIGURATION, Interface, 40);
USB_LAYOUT_CHECK(struct _URB_SELECT_INTERFACE, 80);
USB_OFFSET_CHECK(struct _URB_SELECT_INTERFACE, Interface, 32);
USB_LAYOUT_CHECK(struct _URB_PIPE_REQUEST, 40);
USB_OFFSET_CHECK(struct _URB_PIPE_REQUEST, PipeHandle, 24);
USB_LAYOUT_CHECK(struct _URB_CONTROL_TRANSFER, 136);
USB_LAYOUT_CHECK(struct _URB_CONTROL_DESCRIPTOR_REQUEST, 136);
USB_OFFSET_CHECK(struct _URB_CONTROL_DESCRIPTOR_REQUEST, TransferBufferLength, 36);
USB_OFFSET_CHECK(struct _URB_CONTROL_DESCRIPTOR_REQUEST, TransferBuffer, 40);
USB_OFFSET_CHECK(struct _URB_CONTROL_DESCRIPTOR_REQUEST, hca, 64);
// This and the next two checks pin wValue and wIndex of the setup packet: 128 + 2, 128 + 3 and 128
// + 4.
USB_OFFSET_CHECK(struct _URB_CONTROL_DESCRIPTOR_REQUEST, Index, 130);
USB_OFFSET_CHECK(struct _URB_CONTROL_DESCRIPTOR_REQUEST, DescriptorType, 131);
USB_OFFSET_CHECK(struct _URB_CONTROL_DESCRIPTOR_REQUEST, LanguageId, 132);
USB_LAYOUT_CHECK(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST, 136);
USB_OFFSET_CHECK(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST, TransferFlags, 32);
USB_OFFSET_CHECK(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST, RequestTypeReservedBits, 128);
USB_OFFSET_CHECK(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Request, 129);
USB_OFFSET_CHECK(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Value, 130);
USB_OFFSET_CHECK(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Index, 132);
USB_LAYOUT_CHECK(struct _URB_BULK_OR_INTERRUPT_TRANSFER, 128);
USB_OFFSET_CHECK(struct _URB_BULK_OR_INTERRUPT_TRANSFER, PipeHandle, 24);
USB_OFFSET_CHECK(struct _URB_BULK_OR_INTERRUPT_TRANSFER, TransferFlags, 32);
USB_LAYOUT_CHECK(struct _URB_ISOCH_TRANSFER, 152);
USB_OFFSET_CHECK(struct _URB_ISOCH_TRANSFER, StartFrame, 128);
USB_OFFSET_CHECK(struct _URB_ISOCH_TRANSFER, NumberOfPackets, 132);
USB_OFFSET_CHECK(struct _URB_ISOCH_TRANSFER, ErrorCount, 136);
// Directly after ErrorCount (136 + 4), with no padding, as the descriptors need only 4-byte
// alignment.
USB_OFFSET_CHECK(struct _URB_ISOCH_TRANSFER, IsoPacket, 140);

#undef USB_LAYOUT_CHECK
#undef USB_OFFSET_CHECK
