// RKKernelUsb: the USB plumbing of the kernel device, defined beside this
// header (usb_control.cpp, descriptor_reads.cpp, select_configuration.cpp,
// usb_ports.cpp). RKKernelDevice derives from it, so it lives and dies with
// the kernel device in the FDO's extension; it owns the USBDI bus interfaces
// and the high-speed flag, and reaches the lower driver and the device object
// through the kernel device. Everything but getCurrentFrame runs at
// PASSIVE_LEVEL under the dispatch mutex and answers STATUS_INVALID_LEVEL
// above it.
#pragma once

#include "platform/kernel/wdm.h"
#include "platform/usb/usb.h"

class RKKernelDevice;
struct DeviceSpecific;
class USBConfiguration;
class USBInterface;
class USBPipe;

class RKKernelUsb {
public:
    // The USBDI bus interfaces (versions 0 and 1) and the high-speed flag;
    // nothing once the bus context is known.
    void queryControllerInterface();
    // The current USB frame, kNoCurrentFrame when it cannot be read (a failed
    // query is recorded as a hardware failure). Callable at DISPATCH_LEVEL.
    ULONG getCurrentFrame();
    // One string descriptor (language 0) as ANSI text of at most length - 1
    // characters; success also when the device does not answer (the text
    // stays empty). Index 0 names no string and is not read.
    NTSTATUS readStringDescriptor(UCHAR index, char* destination, ULONG length);
    // The three strings and every configuration descriptor set, into the
    // device object's intake; replaces an earlier reading.
    NTSTATUS readDescriptors();
    // SELECT_CONFIGURATION of the listed interfaces (at most 20); binds the
    // handles and pipe slots. Writes LAST_CONFIG_RESULT(_USBD).
    NTSTATUS selectConfiguration(USBConfiguration* configuration, USBInterface** interfaces, int count);
    // The driver's side of choosing the streaming or idle alternate setting:
    // the pipe's transfer size. Nothing goes to the device.
    void selectInterfaceAlternate(bool streaming, USBInterface* interface, USBPipe* pipe);
    bool setPipeMaxTransferSize(USBPipe* pipe, ULONG bytes);
    // Always success.
    NTSTATUS deconfigure();
    NTSTATUS deconfigureDevice();
    // Hub port reset (when the port is enabled and connected), deconfigure,
    // configure again; the new configuration's status.
    NTSTATUS resetAndReconfigure();
    NTSTATUS getPortStatus(ULONG* flags);
    NTSTATUS resetPort();
    // The device leaves and comes back: a new stack replaces this one.
    NTSTATUS cyclePort();
    // Success for a missing pipe or handle.
    NTSTATUS abortPipe(USBPipe* pipe, PDEVICE_OBJECT lowerDevice);
    // Stops streaming without waiting, then aborts feedback, keep-alive,
    // isochronous input and output; the last abort's status.
    NTSTATUS abortAudioPipes();
    // The rate of the first pipe (else the second): USB Audio Class 2 clock
    // with a clock id, else the endpoint; 0 when it cannot be read.
    ULONG getSamplingFrequency(USBPipe* first, USBPipe* second, const DeviceSpecific& devSpec);
    bool setSamplingFrequency(USBPipe* first, USBPipe* second, ULONG rate, const DeviceSpecific& devSpec);

    USB_BUS_INTERFACE_USBDI_V0 m_cBusInterface0;
    USB_BUS_INTERFACE_USBDI_V1 m_cBusInterface1;
    UCHAR m_bHighSpeed;

protected:
    RKKernelUsb() = default;
    ~RKKernelUsb() = default;

private:
    RKKernelDevice& kernel();
};
