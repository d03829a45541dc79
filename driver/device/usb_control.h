// The control plumbing through which the device object reaches the USB
// device: the one routine for every vendor and class request, the
// device-descriptor read, configure-device and pipe reset, with the vendor
// requests of the streaming engine. The kernel device's own operations
// (descriptors, configuration, ports, pipes, sampling frequency) are declared
// with RKKernelDevice. Everything here runs at PASSIVE_LEVEL under the
// kernel device's dispatch mutex and answers STATUS_INVALID_LEVEL above it.
#pragma once

#include "common/device_specific.h"
#include "platform/kernel/wdm.h"
#include "platform/usb/usb.h"

class RKKernelDevice;
class USBPipe;

// deviceRequest arguments.
constexpr UCHAR kRequestHostToDevice = 0x00;
constexpr UCHAR kRequestDeviceToHost = 0x80;
constexpr UCHAR kRequestTypeClass = 0x20;
constexpr UCHAR kRequestTypeVendor = 0x40;
constexpr UCHAR kRecipientDevice = 0;
constexpr UCHAR kRecipientInterface = 1;
constexpr UCHAR kRecipientEndpoint = 2;
constexpr UCHAR kRecipientOther = 3;
constexpr LONG kDefaultRequestRetries = 5;

// Vendor requests of the streaming engine (all to the device).
constexpr UCHAR VENDOR_REQ_DEVICE_BYTE = 0x49;       // IN: read; OUT: write (wValue = the byte)
constexpr UCHAR VENDOR_REQ_FIRMWARE_INFO = 0x56;     // IN
constexpr UCHAR VENDOR_REQ_CLOCK_CODE = 0x01;        // OUT, one byte
constexpr UCHAR VENDOR_REQ_CLOCK_CODE_READ = 0x81;   // IN, one byte
constexpr UCHAR VENDOR_REQ_DEVICE_RESET_KM = 0x52;   // "R": KM246, KM212, KH500, KM810
constexpr UCHAR VENDOR_REQ_DEVICE_RESET = 0x72;      // "r": every other device
constexpr USHORT kClockCodeValue = 0xF0;
constexpr USHORT kClockCodeWriteIndex = 0x1F0;

// Audio-class requests.
constexpr UCHAR kAudioSetCur = 0x01;
constexpr UCHAR kAudioGetCur = 0x81;
constexpr USHORT kSamplingFrequencyControl = 0x0100;

// Every vendor and class control request of the driver. direction is
// kRequestDeviceToHost or kRequestHostToDevice, type class or vendor,
// recipient 0 to 3; anything else, and a missing buffer for a non-zero
// length, is refused with STATUS_INVALID_PARAMETER before anything is sent.
// *length is the buffer size on entry and the bytes moved on return (0 on
// failure). suspend: suspend streaming around the request where the device
// needs it. retries: repeats after a failed attempt, 1 to 5. force: send even
// with a recorded hardware failure.
NTSTATUS deviceRequest(RKKernelDevice* kernelDevice, UCHAR direction, UCHAR type, UCHAR recipient, UCHAR request,
                       USHORT value, USHORT index, void* data, ULONG* length, bool suspend, LONG retries,
                       bool force);

// GET_DESCRIPTOR of the 18-byte device descriptor into the buffer.
NTSTATUS readDeviceDescriptor(RKKernelDevice* kernelDevice, void* buffer);

// The whole configuration step: interface choice, SELECT_CONFIGURATION, the
// post-configuration waits and, unless only the descriptors are being
// updated, configuration done. Answers the selection's status.
NTSTATUS configureDevice(RKKernelDevice* kernelDevice, bool descriptorUpdate, DeviceSpecific& devSpec);

// ABORT_PIPE, then SYNC_RESET_PIPE_AND_CLEAR_STALL on the pipe; the second
// request's status, or success when there is nothing to reset.
NTSTATUS resetPipe(USBPipe* pipe, PDEVICE_OBJECT lowerDevice);

// The NTSTATUS of a request that the stack carried out with this URB status:
// a pended request completes successfully, and its transfer's outcome lies in
// the URB header.
NTSTATUS statusOfTransfer(NTSTATUS submitted, USBD_STATUS urbStatus);
