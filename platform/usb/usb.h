// The USB stack substitute as a function driver sees it: URBs, USBD statuses,
// pipe and interface records, the internal control codes and the USB bus
// interface.
#pragma once

#include "platform/kernel/wdm.h"
#include "platform/usb/usb_spec.h"

using USBD_STATUS = LONG;
using USBD_PIPE_HANDLE = PVOID;
using USBD_CONFIGURATION_HANDLE = PVOID;
using USBD_INTERFACE_HANDLE = PVOID;

// The values go through ULONG first because those with the top bit set do not fit a positive LONG:
// 0xC0000004 becomes -1073741820 with the same bits. The macro is undefined again after the table,
// so later code uses the constants.
#define USBD_S(v) static_cast<USBD_STATUS>(static_cast<ULONG>(v))
constexpr USBD_STATUS USBD_STATUS_SUCCESS = 0;
constexpr USBD_STATUS USBD_STATUS_PENDING = USBD_S(0x40000000);
constexpr USBD_STATUS USBD_STATUS_CRC = USBD_S(0xC0000001);
constexpr USBD_STATUS USBD_STATUS_BTSTUFF = USBD_S(0xC0000002);
constexpr USBD_STATUS USBD_STATUS_DATA_TOGGLE_MISMATCH = USBD_S(0xC0000003);
constexpr USBD_STATUS USBD_STATUS_STALL_PID = USBD_S(0xC0000004);
constexpr USBD_STATUS USBD_STATUS_DEV_NOT_RESPONDING = USBD_S(0xC0000005);
constexpr USBD_STATUS USBD_STATUS_DATA_OVERRUN = USBD_S(0xC0000008);
constexpr USBD_STATUS USBD_STATUS_DATA_UNDERRUN = USBD_S(0xC0000009);
constexpr USBD_STATUS USBD_STATUS_BUFFER_OVERRUN = USBD_S(0xC000000C);
constexpr USBD_STATUS USBD_STATUS_BUFFER_UNDERRUN = USBD_S(0xC000000D);
constexpr USBD_STATUS USBD_STATUS_NOT_ACCESSED = USBD_S(0xC000000F);
constexpr USBD_STATUS USBD_STATUS_ENDPOINT_HALTED = USBD_S(0xC0000030);
constexpr USBD_STATUS USBD_STATUS_INVALID_URB_FUNCTION = USBD_S(0x80000200);
constexpr USBD_STATUS USBD_STATUS_INVALID_PARAMETER = USBD_S(0x80000300);
constexpr USBD_STATUS USBD_STATUS_ERROR_BUSY = USBD_S(0x80000400);
constexpr USBD_STATUS USBD_STATUS_INVALID_PIPE_HANDLE = USBD_S(0x80000600);
constexpr USBD_STATUS USBD_STATUS_NO_BANDWIDTH = USBD_S(0x80000700);
constexpr USBD_STATUS USBD_STATUS_INTERNAL_HC_ERROR = USBD_S(0x80000800);
constexpr USBD_STATUS USBD_STATUS_ERROR_SHORT_TRANSFER = USBD_S(0x80000900);
constexpr USBD_STATUS USBD_STATUS_BAD_START_FRAME = USBD_S(0xC0000A00);
constexpr USBD_STATUS USBD_STATUS_ISOCH_REQUEST_FAILED = USBD_S(0xC0000B00);
constexpr USBD_STATUS USBD_STATUS_FRAME_CONTROL_OWNED = USBD_S(0xC0000C00);
constexpr USBD_STATUS USBD_STATUS_FRAME_CONTROL_NOT_OWNED = USBD_S(0xC0000D00);
constexpr USBD_STATUS USBD_STATUS_NOT_SUPPORTED = USBD_S(0xC0000E00);
constexpr USBD_STATUS USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR = USBD_S(0xC0000F00);
constexpr USBD_STATUS USBD_STATUS_INSUFFICIENT_RESOURCES = USBD_S(0xC0001000);
constexpr USBD_STATUS USBD_STATUS_SET_CONFIG_FAILED = USBD_S(0xC0002000);
constexpr USBD_STATUS USBD_STATUS_BUFFER_TOO_SMALL = USBD_S(0xC0003000);
constexpr USBD_STATUS USBD_STATUS_INTERFACE_NOT_FOUND = USBD_S(0xC0004000);
constexpr USBD_STATUS USBD_STATUS_INAVLID_PIPE_FLAGS = USBD_S(0xC0005000);
constexpr USBD_STATUS USBD_STATUS_TIMEOUT = USBD_S(0xC0006000);
constexpr USBD_STATUS USBD_STATUS_DEVICE_GONE = USBD_S(0xC0007000);
constexpr USBD_STATUS USBD_STATUS_STATUS_NOT_MAPPED = USBD_S(0xC0008000);
constexpr USBD_STATUS USBD_STATUS_HUB_INTERNAL_ERROR = USBD_S(0xC0009000);
constexpr USBD_STATUS USBD_STATUS_CANCELED = USBD_S(0xC0010000);
constexpr USBD_STATUS USBD_STATUS_ISO_NOT_ACCESSED_BY_HW = USBD_S(0xC0020000);
constexpr USBD_STATUS USBD_STATUS_ISO_TD_ERROR = USBD_S(0xC0030000);
constexpr USBD_STATUS USBD_STATUS_ISO_NA_LATE_USBPORT = USBD_S(0xC0040000);
constexpr USBD_STATUS USBD_STATUS_ISO_NOT_ACCESSED_LATE = USBD_S(0xC0050000);
constexpr USBD_STATUS USBD_STATUS_BAD_DESCRIPTOR = USBD_S(0xC0100000);
constexpr USBD_STATUS USBD_STATUS_XACT_ERROR = USBD_S(0xC0000011);
constexpr USBD_STATUS USBD_STATUS_BABBLE_DETECTED = USBD_S(0xC0000012);
constexpr USBD_STATUS USBD_STATUS_DATA_BUFFER_ERROR = USBD_S(0xC0000013);
// A stalled endpoint: the halt bit with the stall PID.
constexpr USBD_STATUS USBD_STATUS_HALTED = USBD_S(0xC0000000);
#undef USBD_S

// The top two bits of a status give its class: 0 success, 1 pending, 2 error, 3 error with halt.
// The cast to ULONG is needed, since shifting the negative LONG of 0xC0000004 would give -1, which
// also passes the test <= 1. A pending status counts as success here, so code that needs a
// finished transfer must test USBD_PENDING as well.
inline bool USBD_SUCCESS(USBD_STATUS s) { return static_cast<ULONG>(s) >> 30 <= 1; }
inline bool USBD_PENDING(USBD_STATUS s) { return static_cast<ULONG>(s) >> 30 == 1; }
// Takes both error classes: 0x80000300 shifts to 2 and 0xC0000004 to 3. Each status is therefore
// either a success or an error by these two tests.
inline bool USBD_ERROR(USBD_STATUS s) { return static_cast<ULONG>(s) >> 30 >= 2; }
// Tests the class alone, not the cause. USBD_STATUS_CANCELED (0xC0010000) and
// USBD_STATUS_DEVICE_GONE (0xC0007000) shift to 3 just as a stall does, so compare with
// USBD_STATUS_STALL_PID to recognise a stall.
inline bool USBD_HALTED(USBD_STATUS s) { return static_cast<ULONG>(s) >> 30 == 3; }

// URB functions.
constexpr USHORT URB_FUNCTION_SELECT_CONFIGURATION = 0x0000;
constexpr USHORT URB_FUNCTION_SELECT_INTERFACE = 0x0001;
constexpr USHORT URB_FUNCTION_ABORT_PIPE = 0x0002;
constexpr USHORT URB_FUNCTION_GET_CURRENT_FRAME_NUMBER = 0x0007;
constexpr USHORT URB_FUNCTION_CONTROL_TRANSFER = 0x0008;
constexpr USHORT URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER = 0x0009;
constexpr USHORT URB_FUNCTION_ISOCH_TRANSFER = 0x000A;
constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE = 0x000B;
constexpr USHORT URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE = 0x000C;
constexpr USHORT URB_FUNCTION_SET_FEATURE_TO_DEVICE = 0x000D;
constexpr USHORT URB_FUNCTION_SET_FEATURE_TO_INTERFACE = 0x000E;
constexpr USHORT URB_FUNCTION_SET_FEATURE_TO_ENDPOINT = 0x000F;
constexpr USHORT URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE = 0x0010;
constexpr USHORT URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE = 0x0011;
constexpr USHORT URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT = 0x0012;
constexpr USHORT URB_FUNCTION_GET_STATUS_FROM_DEVICE = 0x0013;
constexpr USHORT URB_FUNCTION_GET_STATUS_FROM_INTERFACE = 0x0014;
constexpr USHORT URB_FUNCTION_GET_STATUS_FROM_ENDPOINT = 0x0015;
constexpr USHORT URB_FUNCTION_VENDOR_DEVICE = 0x0017;
constexpr USHORT URB_FUNCTION_VENDOR_INTERFACE = 0x0018;
constexpr USHORT URB_FUNCTION_VENDOR_ENDPOINT = 0x0019;
constexpr USHORT URB_FUNCTION_CLASS_DEVICE = 0x001A;
constexpr USHORT URB_FUNCTION_CLASS_INTERFACE = 0x001B;
constexpr USHORT URB_FUNCTION_CLASS_ENDPOINT = 0x001C;
constexpr USHORT URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL = 0x001E;
constexpr USHORT URB_FUNCTION_CLASS_OTHER = 0x001F;
constexpr USHORT URB_FUNCTION_VENDOR_OTHER = 0x0020;
constexpr USHORT URB_FUNCTION_CLEAR_FEATURE_TO_OTHER = 0x0022;
constexpr USHORT URB_FUNCTION_SET_FEATURE_TO_OTHER = 0x0023;
constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT = 0x0024;
constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE = 0x0028;
constexpr USHORT URB_FUNCTION_GET_CONFIGURATION = 0x0026;
constexpr USHORT URB_FUNCTION_GET_INTERFACE = 0x0027;
constexpr USHORT URB_FUNCTION_SYNC_RESET_PIPE = 0x0030;
constexpr USHORT URB_FUNCTION_SYNC_CLEAR_STALL = 0x0031;
constexpr USHORT URB_FUNCTION_CONTROL_TRANSFER_EX = 0x0032;
// An alias of 0x001E, the request that does both halves at once. URB_FUNCTION_SYNC_RESET_PIPE and
// URB_FUNCTION_SYNC_CLEAR_STALL are separate codes for one half each.
#define URB_FUNCTION_RESET_PIPE URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL

// Transfer flags.
constexpr ULONG USBD_TRANSFER_DIRECTION_OUT = 0;
// The direction is a single bit, and OUT is its zero value. Test for OUT by finding this bit
// clear, because masking with USBD_TRANSFER_DIRECTION_OUT gives 0 for any flags.
constexpr ULONG USBD_TRANSFER_DIRECTION_IN = 1;
constexpr ULONG USBD_SHORT_TRANSFER_OK = 2;
constexpr ULONG USBD_START_ISO_TRANSFER_ASAP = 4;
constexpr ULONG USBD_DEFAULT_PIPE_TRANSFER = 8;

constexpr ULONG USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE = 0xFFFFFFFF;
constexpr ULONG USBD_ISO_START_FRAME_RANGE = 1024;

// The values equal the transfer type in the low two bits of bmAttributes in a USB endpoint
// descriptor, so they must keep their numbers.
enum USBD_PIPE_TYPE { UsbdPipeTypeControl = 0, UsbdPipeTypeIsochronous = 1, UsbdPipeTypeBulk = 2, UsbdPipeTypeInterrupt = 3 };

// One endpoint of a selected interface. With 8-byte pointers the record takes 24 bytes, the unit
// in which the size helpers below count pipes.
struct USBD_PIPE_INFORMATION {
    USHORT MaximumPacketSize;
    // Bit 7 is the direction in the USB encoding and the low four bits are the endpoint number:
    // 0x81 is endpoint 1 IN, 0x01 endpoint 1 OUT.
    UCHAR EndpointAddress;
    UCHAR Interval;
    USBD_PIPE_TYPE PipeType;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG MaximumTransferSize;
    ULONG PipeFlags;
};
using PUSBD_PIPE_INFORMATION = USBD_PIPE_INFORMATION*;

// A record of variable length: the declared size of 48 bytes holds one pipe, and further pipes
// follow directly behind it. Allocate it with GET_USBD_INTERFACE_SIZE, not with sizeof, when there
// are two pipes or more.
struct USBD_INTERFACE_INFORMATION {
    // Size in bytes of this record with its pipes. Where records lie back to back, this is the
    // distance to the next one, so it has to agree with the number of pipe slots.
    USHORT Length;
    UCHAR InterfaceNumber;
    UCHAR AlternateSetting;
    UCHAR Class;
    UCHAR SubClass;
    UCHAR Protocol;
    UCHAR Reserved;
    USBD_INTERFACE_HANDLE InterfaceHandle;
    ULONG NumberOfPipes;
    // First element of an array of NumberOfPipes entries. With no pipes the slot is still part of
    // the record but holds nothing valid.
    USBD_PIPE_INFORMATION Pipes[1];
};
using PUSBD_INTERFACE_INFORMATION = USBD_INTERFACE_INFORMATION*;

// One pipe is already inside the structure, so only the others are added: three pipes give 48 + 2
// * 24 = 96 bytes. The test for zero keeps the unsigned subtraction from wrapping, and zero pipes
// give the same 48 bytes as one.
constexpr size_t GET_USBD_INTERFACE_SIZE(size_t pipes) {
    return sizeof(USBD_INTERFACE_INFORMATION) + (pipes ? pipes - 1 : 0) * sizeof(USBD_PIPE_INFORMATION);
}

// An element of the list given to USBD_CreateConfigurationRequestEx, which ends at the first entry
// whose InterfaceDescriptor is null. The caller sets the descriptor and the routine sets
// Interface.
struct USBD_INTERFACE_LIST_ENTRY {
    USB_INTERFACE_DESCRIPTOR* InterfaceDescriptor;
    // Points into the URB that was built from the list, so it must not be used after that URB is
    // freed.
    PUSBD_INTERFACE_INFORMATION Interface;
};
using PUSBD_INTERFACE_LIST_ENTRY = USBD_INTERFACE_LIST_ENTRY*;

// The common start of each URB structure. Because it is the first member everywhere, Function can
// be read through _URB::UrbHeader before it is known which union member is in use.
struct _URB_HEADER {
    // Size of the whole URB, trailing arrays included. Being a USHORT, it limits a URB to 65535
    // bytes.
    USHORT Length;
    USHORT Function;
    USBD_STATUS Status;
    PVOID UsbdDeviceHandle;
    ULONG UsbdFlags;
};

// Eight pointers, 64 bytes, kept for the stack's own use. Its size is part of the layout: the
// fields behind it start at offset 128 in the transfer and control structures that contain it.
struct _URB_HCD_AREA {
    PVOID Reserved8[8];
};

// Selects a configuration with its interfaces. The interface records differ in length with their
// pipe counts, so walk them by each record's Length and do not index Interface as an array.
struct _URB_SELECT_CONFIGURATION {
    _URB_HEADER Hdr;
    USB_CONFIGURATION_DESCRIPTOR* ConfigurationDescriptor;  // null unconfigures
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;  // one or more, back to back
};

// Switches one interface to another alternate setting under an already selected configuration, so
// there is exactly one interface record, with its pipes trailing. The fixed part is 80 bytes.
struct _URB_SELECT_INTERFACE {
    _URB_HEADER Hdr;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;
};

// Serves the functions that act on a whole pipe and not on data, such as abort, reset and clear
// stall; the header's Function tells them apart.
struct _URB_PIPE_REQUEST {
    _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG Reserved;
};

struct _URB_FRAME_LENGTH_CONTROL {
    _URB_HEADER Hdr;
};

struct _URB_GET_CURRENT_FRAME_NUMBER {
    _URB_HEADER Hdr;
    ULONG FrameNumber;
};

// The reserved fields stand where a transfer has its pipe handle and flags, so that the buffer
// fields have the same offsets as in _URB_CONTROL_TRANSFER. The last eight bytes lie over that
// structure's SetupPacket: Index and DescriptorType form wValue, LanguageId is wIndex and
// Reserved2 falls on wLength. String descriptor 2, of type 3, thus gives wValue 0x0302.
struct _URB_CONTROL_DESCRIPTOR_REQUEST {
    _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    union _URB* UrbLink;
    _URB_HCD_AREA hca;
    USHORT Reserved1;
    UCHAR Index;
    UCHAR DescriptorType;
    USHORT LanguageId;
    USHORT Reserved2;
};

// The same layout with Index on the wIndex bytes, at offset 132. It names the interface or
// endpoint asked about; the recipient's kind comes from the URB function.
struct _URB_CONTROL_GET_STATUS_REQUEST {
    _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    union _URB* UrbLink;
    _URB_HCD_AREA hca;
    UCHAR Reserved1[4];
    USHORT Index;
    USHORT Reserved2;
};

// A feature request has no data stage, so the places of flags, length, buffer and MDL are reserved
// here. FeatureSelector lies on wValue and Index on wIndex of the setup packet.
struct _URB_CONTROL_FEATURE_REQUEST {
    _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved2;
    ULONG Reserved3;
    PVOID Reserved4;
    PMDL Reserved5;
    union _URB* UrbLink;
    _URB_HCD_AREA hca;
    USHORT Reserved0;
    USHORT FeatureSelector;
    USHORT Index;
    USHORT Reserved1;
};

// Request, Value and Index lie on bRequest, wValue and wIndex of the setup packet. Request type
// and recipient come from the URB function, for example class and interface for
// URB_FUNCTION_CLASS_INTERFACE, and the direction comes from TransferFlags.
struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
    _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    union _URB* UrbLink;
    _URB_HCD_AREA hca;
    UCHAR RequestTypeReservedBits;
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    USHORT Reserved1;
};

struct _URB_CONTROL_TRANSFER {
    _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    union _URB* UrbLink;
    _URB_HCD_AREA hca;
    // The eight setup bytes as they go over the wire, with 16-bit fields low byte first: a wLength
    // of 0x0012 is stored as 0x12, 0x00 in bytes 6 and 7.
    UCHAR SetupPacket[8];
};

struct _URB_BULK_OR_INTERRUPT_TRANSFER {
    _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    union _URB* UrbLink;
    _URB_HCD_AREA hca;
};

// One packet of an isochronous transfer. Each has a status of its own, so some packets can fail
// while others of the same URB carry data.
struct USBD_ISO_PACKET_DESCRIPTOR {
    ULONG Offset;
    ULONG Length;  // filled by the stack for input packets
    USBD_STATUS Status;
};
using PUSBD_ISO_PACKET_DESCRIPTOR = USBD_ISO_PACKET_DESCRIPTOR*;

// Isochronous packets are described by an array that trails the structure, with NumberOfPackets
// entries. Size it with GET_ISO_URB_SIZE.
struct _URB_ISOCH_TRANSFER {
    _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    union _URB* UrbLink;
    _URB_HCD_AREA hca;
    ULONG StartFrame;
    ULONG NumberOfPackets;
    ULONG ErrorCount;
    USBD_ISO_PACKET_DESCRIPTOR IsoPacket[1];
};

static_assert(sizeof(USBD_ISO_PACKET_DESCRIPTOR) == 12);
// These checks pin the layout for 8-byte pointers. The header pads to 24 bytes, the pipe handle,
// flags, length and three pointers bring it to 64, and the 64-byte stack area to 128. Three ULONGs
// later the packets begin at 140, and one 12-byte packet ends at 152.
static_assert(offsetof(_URB_ISOCH_TRANSFER, StartFrame) == 128);
static_assert(offsetof(_URB_ISOCH_TRANSFER, IsoPacket) == 140);
static_assert(sizeof(_URB_ISOCH_TRANSFER) == 152);

// Function in the common header decides which member is valid. The isochronous member is the
// largest, so a plain URB variable has 152 bytes: enough for one packet, too little for a longer
// packet array.
union _URB {
    _URB_HEADER UrbHeader;
    _URB_SELECT_INTERFACE UrbSelectInterface;
    _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
    _URB_PIPE_REQUEST UrbPipeRequest;
    _URB_FRAME_LENGTH_CONTROL UrbFrameLengthControl;
    _URB_GET_CURRENT_FRAME_NUMBER UrbGetCurrentFrameNumber;
    _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
    _URB_CONTROL_GET_STATUS_REQUEST UrbControlGetStatusRequest;
    _URB_CONTROL_FEATURE_REQUEST UrbControlFeatureRequest;
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
    _URB_CONTROL_TRANSFER UrbControlTransfer;
    _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
    _URB_ISOCH_TRANSFER UrbIsochronousTransfer;
};
using URB = _URB;
using PURB = _URB*;

// Eight packets give 152 + 7 * 12 = 236 bytes, and zero packets give the same 152 as one. The
// result is a USHORT to suit the header's Length, which holds up to 5449 packets (65528 bytes).
constexpr USHORT GET_ISO_URB_SIZE(ULONG packets) {
    return static_cast<USHORT>(sizeof(_URB_ISOCH_TRANSFER) +
                               (packets ? packets - 1 : 0) * sizeof(USBD_ISO_PACKET_DESCRIPTOR));
}

// Fills in a descriptor request to the device. Only the fields assigned here change; status,
// reserved fields and the stack's area keep what the memory held, so the caller prepares those.
// Nothing is sent until the URB is submitted with IOCTL_INTERNAL_USB_SUBMIT_URB.
inline void UsbBuildGetDescriptorRequest(PURB urb, USHORT length, UCHAR descriptorType, UCHAR index,
                                         USHORT languageId, PVOID transferBuffer, PMDL transferBufferMdl,
                                         ULONG transferBufferLength, PURB link) {
    urb->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    urb->UrbHeader.Length = length;
    urb->UrbControlDescriptorRequest.TransferBufferLength = transferBufferLength;
    urb->UrbControlDescriptorRequest.TransferBufferMDL = transferBufferMdl;
    urb->UrbControlDescriptorRequest.TransferBuffer = transferBuffer;
    urb->UrbControlDescriptorRequest.DescriptorType = descriptorType;
    urb->UrbControlDescriptorRequest.Index = index;
    urb->UrbControlDescriptorRequest.LanguageId = languageId;
    urb->UrbControlDescriptorRequest.UrbLink = link;
}

// Internal control codes of the USB stack (METHOD_NEITHER).
constexpr ULONG FILE_DEVICE_USB = FILE_DEVICE_UNKNOWN;
// The request carries no buffer in the usual places: the URB pointer travels in
// Parameters.Others.Argument1 of the stack location, where the port's dispatch routine picks it
// up.
constexpr ULONG IOCTL_INTERNAL_USB_SUBMIT_URB = CTL_CODE(FILE_DEVICE_USB, 0, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_INTERNAL_USB_RESET_PORT = CTL_CODE(FILE_DEVICE_USB, 1, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_INTERNAL_USB_GET_ROOTHUB_PDO = CTL_CODE(FILE_DEVICE_USB, 3, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_INTERNAL_USB_GET_PORT_STATUS = CTL_CODE(FILE_DEVICE_USB, 4, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_INTERNAL_USB_CYCLE_PORT = CTL_CODE(FILE_DEVICE_USB, 7, METHOD_NEITHER, FILE_ANY_ACCESS);

// The two port status values are separate bits and can be combined: a connected and enabled port
// reads 3.
constexpr ULONG USBD_PORT_ENABLED = 0x00000001;
constexpr ULONG USBD_PORT_CONNECTED = 0x00000002;

// The USB bus interface (USBDI), queried with IRP_MN_QUERY_INTERFACE.
constexpr GUID USB_BUS_INTERFACE_USBDI_GUID = {0xb1a96a13, 0x3de0, 0x4574, {0x9b, 0x01, 0xc0, 0x8f, 0xea, 0xb3, 0x18, 0xd6}};
// The version asked for decides which of the two structures below is filled, and the buffer must
// be at least as large as that structure.
constexpr USHORT USB_BUSIF_USBDI_VERSION_0 = 0;
constexpr USHORT USB_BUSIF_USBDI_VERSION_1 = 1;

struct USBD_VERSION_INFORMATION {
    ULONG USBDI_Version;
    ULONG Supported_USB_Version;
};

using PUSB_BUSIFFN_GETUSBDI_VERSION = void (*)(PVOID busContext, USBD_VERSION_INFORMATION* versionInfo,
                                                PULONG hcdCapabilities);
using PUSB_BUSIFFN_QUERY_BUS_TIME = NTSTATUS (*)(PVOID busContext, PULONG currentFrame);
using PUSB_BUSIFFN_SUBMIT_ISO_OUT_URB = NTSTATUS (*)(PVOID busContext, PURB urb);
using PUSB_BUSIFFN_QUERY_BUS_INFORMATION = NTSTATUS (*)(PVOID busContext, ULONG level, PVOID busInformation,
                                                        PULONG busInformationBufferLength,
                                                        PULONG busInformationActualLength);
using PUSB_BUSIFFN_IS_DEVICE_HIGH_SPEED = BOOLEAN (*)(PVOID busContext);

// Size, Version, BusContext and the two reference routines come first, in the order of the generic
// INTERFACE header, which lets the query handler cast a PINTERFACE to this type. BusContext has to
// be passed back as the first argument of each routine.
struct USB_BUS_INTERFACE_USBDI_V0 {
    USHORT Size;
    USHORT Version;
    PVOID BusContext;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
    PUSB_BUSIFFN_GETUSBDI_VERSION GetUSBDIVersion;
    PUSB_BUSIFFN_QUERY_BUS_TIME QueryBusTime;
    PUSB_BUSIFFN_SUBMIT_ISO_OUT_URB SubmitIsoOutUrb;
    PUSB_BUSIFFN_QUERY_BUS_INFORMATION QueryBusInformation;
};
// Two USHORTs padded to 8 bytes and seven pointers make 64.
static_assert(sizeof(USB_BUS_INTERFACE_USBDI_V0) == 64);

// Repeats the version 0 fields in the same order and appends one routine, which makes 72 bytes. A
// field inserted before the end would break code that fills both versions through one template.
struct USB_BUS_INTERFACE_USBDI_V1 {
    USHORT Size;
    USHORT Version;
    PVOID BusContext;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
    PUSB_BUSIFFN_GETUSBDI_VERSION GetUSBDIVersion;
    PUSB_BUSIFFN_QUERY_BUS_TIME QueryBusTime;
    PUSB_BUSIFFN_SUBMIT_ISO_OUT_URB SubmitIsoOutUrb;
    PUSB_BUSIFFN_QUERY_BUS_INFORMATION QueryBusInformation;
    PUSB_BUSIFFN_IS_DEVICE_HIGH_SPEED IsDeviceHighSpeed;
};
static_assert(sizeof(USB_BUS_INTERFACE_USBDI_V1) == 72);

// USBD library routines.
constexpr size_t GET_SELECT_CONFIGURATION_REQUEST_SIZE(size_t interfaces, size_t pipes) {
    return sizeof(_URB_SELECT_CONFIGURATION) + (interfaces ? interfaces - 1 : 0) * sizeof(USBD_INTERFACE_INFORMATION) +
           (pipes > interfaces ? pipes - interfaces : 0) * sizeof(USBD_PIPE_INFORMATION);
}
// The base of 80 bytes includes one pipe, so four pipes give 80 + 3 * 24 = 152.
constexpr size_t GET_SELECT_INTERFACE_REQUEST_SIZE(size_t pipes) {
    return sizeof(_URB_SELECT_INTERFACE) + (pipes ? pipes - 1 : 0) * sizeof(USBD_PIPE_INFORMATION);
}

// The first interface descriptor at or after `start` that matches every
// criterion not -1, within the configuration's wTotalLength; null if none.
USB_INTERFACE_DESCRIPTOR* USBD_ParseConfigurationDescriptorEx(USB_CONFIGURATION_DESCRIPTOR* configuration,
                                                              PVOID start, LONG interfaceNumber, LONG alternateSetting,
                                                              LONG interfaceClass, LONG interfaceSubClass,
                                                              LONG interfaceProtocol);
// The first descriptor of the type at or after `start` within `length`
// bytes of `buffer`.
USB_COMMON_DESCRIPTOR* USBD_ParseDescriptors(PVOID buffer, ULONG length, PVOID start, LONG descriptorType);
// A SELECT_CONFIGURATION URB for the listed interfaces (ended by an entry
// without descriptor), from pool; each entry's Interface points into it.
// The caller frees it with ExFreePool. Null when an entry is malformed.
PURB USBD_CreateConfigurationRequestEx(USB_CONFIGURATION_DESCRIPTOR* configuration,
                                       PUSBD_INTERFACE_LIST_ENTRY interfaceList);
