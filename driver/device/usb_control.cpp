// The control-request routine, the sampling-frequency requests of USB Audio
// Class 1 (endpoint) and 2 (clock entity), and the USB bus interface of the
// kernel device. All but RKKernelDevice::getCurrentFrame run at PASSIVE_LEVEL
// under the dispatch mutex.
#include "driver/device/usb_control.h"

#include "common/product_table.h"
#include "driver/descriptors/usb_pipe.h"
#include "driver/device/rk_device.h"
#include "driver/frame/ke_pool.h"
#include "driver/frame/ke_wait.h"
#include "driver/frame/kernel_device.h"

// The block's allocation, its clearing, its Length field and its release all use this size, so a
// declaration whose layout drifts stops the build here.
static_assert(sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST) == 136);

namespace {

constexpr int kWaitQueryInterface = 33;
// The loop of deviceRequest counts attempts from 0 up to and including the limit, so 5 retries
// allow six submissions and a caller's 0, raised to 1, allows two.
constexpr LONG kLeastRetries = 1;
constexpr LONG kMostRetries = 5;

// The URB function of a class or vendor request to the recipient; 0 for any
// other type or recipient.
USHORT requestFunction(UCHAR type, UCHAR recipient) {
    // Both tables are indexed by the recipient, so their order must follow kRecipientDevice (0) to
    // kRecipientOther (3).
    static constexpr USHORT kClass[] = {URB_FUNCTION_CLASS_DEVICE, URB_FUNCTION_CLASS_INTERFACE,
                                        URB_FUNCTION_CLASS_ENDPOINT, URB_FUNCTION_CLASS_OTHER};
    static constexpr USHORT kVendor[] = {URB_FUNCTION_VENDOR_DEVICE, URB_FUNCTION_VENDOR_INTERFACE,
                                         URB_FUNCTION_VENDOR_ENDPOINT, URB_FUNCTION_VENDOR_OTHER};
    if (recipient > kRecipientOther) return 0;
    if (type == kRequestTypeClass) return kClass[recipient];
    if (type == kRequestTypeVendor) return kVendor[recipient];
    // A standard request ends here; deviceRequest takes the 0 as an invalid parameter and sends
    // nothing.
    return 0;
}

// A standard CLEAR_FEATURE to the device, feature selector 0, index 0: what
// clears a stalled default pipe.
NTSTATUS clearStall(PDEVICE_OBJECT lower) {
    // A block of its own leaves the failed request's URB, which deviceRequest still holds,
    // untouched.
    auto* urb = static_cast<PURB>(poolAllocZeroed(sizeof(_URB_CONTROL_FEATURE_REQUEST)));
    if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
    urb->UrbHeader.Length = sizeof(_URB_CONTROL_FEATURE_REQUEST);
    urb->UrbHeader.Function = URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE;
    urb->UrbControlFeatureRequest.FeatureSelector = 0;
    urb->UrbControlFeatureRequest.Index = 0;
    NTSTATUS status = submitUrbSync(urb, lower);
    status = statusOfTransfer(status, urb->UrbHeader.Status);
    poolFree(urb, sizeof(_URB_CONTROL_FEATURE_REQUEST));
    return status;
}

// Compares every field of the request, because a match makes deviceRequest leave streaming
// stopped. A reset code sent with a non-zero value or index counts as an ordinary request.
bool isDeviceReset(UCHAR direction, UCHAR type, UCHAR recipient, UCHAR request, USHORT value, USHORT index) {
    return direction == kRequestHostToDevice && type == kRequestTypeVendor && recipient == kRecipientDevice &&
           (request == VENDOR_REQ_DEVICE_RESET_KM || request == VENDOR_REQ_DEVICE_RESET) && value == 0 && index == 0;
}

// The second pipe counts only when the first is null, not when the first merely has no handle. The
// result is null when both are, so callers test it.
USBPipe* firstPipe(USBPipe* first, USBPipe* second) { return first ? first : second; }

// The log lines around a sampling-frequency request to a clock entity.
struct ClockRequestLog {
    const char* calling;
    const char* returns;  // takes the status
};
// The second text is itself the format string of DbgPrint and must hold exactly one conversion,
// for the status.
constexpr ClockRequestLog kGetFrequencyLog = {"calling xmos get frequency\n", "...xmos get frequency returns:%08X\n"};
constexpr ClockRequestLog kSetFrequencyLog = {"calling xmos set frequency\n", "...xmos set frequency returns:%08X\n"};

// One sampling-frequency request (GET_CUR or SET_CUR) for the pipe's stream:
// with a USB Audio 2.0 clock id to that clock entity, 4 bytes, between the
// two log lines; else to the pipe's endpoint, 3 bytes. Retries 5, no
// suspension.
NTSTATUS samplingFrequencyRequest(RKKernelDevice* kd, UCHAR direction, UCHAR request, const USBPipe* pipe,
                                  const DeviceSpecific& devSpec, UCHAR (&bytes)[4], const ClockRequestLog& log) {
    const bool clockEntity = devSpec.mUac2ClockId != 0;
    const UCHAR recipient = clockEntity ? kRecipientInterface : kRecipientEndpoint;
    // A clock entity is addressed with its id in the high byte and interface 0 in the low byte: id
    // 41 (0x29) gives 0x2900. The endpoint form takes the plain endpoint address.
    const USHORT index = clockEntity ? static_cast<USHORT>(devSpec.mUac2ClockId << 8) : pipe->address();
    ULONG length = clockEntity ? 4 : 3;
    if (clockEntity) DbgPrint("%s", log.calling);
    // Without force, a recorded hardware failure keeps the request from being sent, and the answer
    // is STATUS_UNSUCCESSFUL.
    const NTSTATUS status = deviceRequest(kd, direction, kRequestTypeClass, recipient, request,
                                          kSamplingFrequencyControl, index, bytes, &length, false,
                                          kDefaultRequestRetries, false);
    if (clockEntity) DbgPrint(log.returns, status);
    return status;
}

}  // namespace

NTSTATUS statusOfTransfer(NTSTATUS submitted, USBD_STATUS urbStatus) {
    // A failed submission keeps its own status, since the URB may never have been processed; the
    // URB status decides only after a successful one.
    if (!NT_SUCCESS(submitted) || !USBD_ERROR(urbStatus)) return submitted;
    if (urbStatus == USBD_STATUS_DEVICE_GONE) return STATUS_DEVICE_NOT_CONNECTED;
    if (urbStatus == USBD_STATUS_CANCELED) return STATUS_CANCELLED;
    if (urbStatus == USBD_STATUS_XACT_ERROR) return static_cast<NTSTATUS>(USBD_STATUS_XACT_ERROR);
    // A stall also ends up here, which is why deviceRequest keeps the raw URB status to recognise
    // USBD_STATUS_HALTED.
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS deviceRequest(RKKernelDevice* kd, UCHAR direction, UCHAR type, UCHAR recipient, UCHAR request,
                       USHORT value, USHORT index, void* data, ULONG* length, bool suspend, LONG retries,
                       bool force) {
    // The size is taken before the count is zeroed, so every early return below reports 0 bytes
    // moved.
    const ULONG asked = length ? *length : 0;
    if (length) *length = 0;
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return STATUS_INVALID_LEVEL;
    const USHORT function = requestFunction(type, recipient);
    if (!function || (direction != kRequestHostToDevice && direction != kRequestDeviceToHost) ||
        (asked && !data) || !kd || !kd->m_pDevice)
        return STATUS_INVALID_PARAMETER;
    // Allocated before streaming is suspended, so that running out of memory returns with the
    // stream as it was.
    auto* urb = static_cast<PURB>(poolAllocZeroed(sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST)));
    if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
    if (retries < kLeastRetries) retries = kLeastRetries;
    if (retries > kMostRetries) retries = kMostRetries;

    RKDevice* device = kd->m_pDevice;
    const bool firmware = device->isFirmwareProtocolDevice();
    bool suspended = false;
    // Keeps the answer of suspendStreaming, so that the end of the routine restarts only a stream
    // that was suspended here.
    if (suspend && firmware && !device->allowsRequestsWhileStreaming()) suspended = device->suspendStreaming();

    NTSTATUS status = STATUS_UNSUCCESSFUL;
    USBD_STATUS urbStatus = USBD_STATUS_SUCCESS;
    auto& r = urb->UrbControlVendorClassRequest;
    // The removal flags and the hardware failure are tested again before each attempt, so a device
    // that goes away between two attempts gets no further request. If they forbid even the first
    // attempt, the initial STATUS_UNSUCCESSFUL is the result.
    for (LONG attempt = 0; status != STATUS_SUCCESS && attempt <= retries && status != STATUS_DEVICE_NOT_CONNECTED &&
                           !kd->m_bSurpriseRemovalCalled && !kd->m_bRemoving &&
                           (!device->hasHardwareFailure() || force);) {
        // The stack writes the status and the transferred length into the block, so each attempt
        // starts from a cleared one; otherwise a retry would ask for the length that the last
        // attempt moved.
        memset(urb, 0, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
        urb->UrbHeader.Length = sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
        urb->UrbHeader.Function = function;
        // A device may answer with fewer bytes than asked; the flag makes that a success, and the
        // moved count tells the caller how many arrived.
        r.TransferFlags = USBD_SHORT_TRANSFER_OK | (direction == kRequestDeviceToHost ? USBD_TRANSFER_DIRECTION_IN : 0);
        r.TransferBufferLength = asked;
        r.TransferBuffer = asked ? data : nullptr;
        r.Request = request;
        r.Value = value;
        r.Index = index;
        status = submitUrbSync(urb, kd->m_pLowerDriver);
        urbStatus = urb->UrbHeader.Status;
        status = statusOfTransfer(status, urbStatus);
        if (status == STATUS_SUCCESS) break;
        DbgPrint("   deviceRequest Callresult:%08X iRetry:%d URB-status:%08X", status, attempt, urbStatus);
        // A transaction error ends the attempts: the request fails with it.
        if (urbStatus == USBD_STATUS_XACT_ERROR) {
            status = static_cast<NTSTATUS>(USBD_STATUS_XACT_ERROR);
            break;
        }
        // A stall that CLEAR_FEATURE clears counts as carried out.
        if (urbStatus == USBD_STATUS_HALTED) status = clearStall(kd->m_pLowerDriver);
        // When CLEAR_FEATURE fails, its status has replaced that of the request, so a
        // STATUS_DEVICE_NOT_CONNECTED from it ends the loop too.
        ++attempt;
    }
    // An attempt whose URB status was USBD_STATUS_XACT_ERROR has already
    // failed with that value (statusOfTransfer).
    if (status != STATUS_SUCCESS && firmware) device->onHardwareDeviceFailure(status);

    if (status == STATUS_SUCCESS && length) {
        // On completion this field holds the bytes moved instead of the buffer size.
        ULONG moved = r.TransferBufferLength;
        if (moved > asked) {
            DbgPrint("ALERT: pUrb->UrbControlVendorClassRequest.TransferBufferLength(%d) > uLength(%d)\n", moved,
                     asked);
            // The caller may use the count to walk its buffer, so it never exceeds the size passed
            // in: 8 reported for a 4-byte buffer becomes 4.
            moved = asked;
        }
        *length = moved;
    }
    // The reference r points into this block, so the length has to be read before this.
    poolFree(urb, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST));

    // After a successful reset the suspended stream is not started again. A reset that failed
    // takes the other branch and restarts it, as does any other request, whatever its status.
    if (status == STATUS_SUCCESS && firmware && isDeviceReset(direction, type, recipient, request, value, index)) {
        DbgPrint("RESET REQUEST TO DEVICE - from ASIO\n");
    } else if (suspended && firmware) {
        device->startStream();
    }
    return status;
}

// Sampling frequency.

ULONG RKKernelUsb::getSamplingFrequency(USBPipe* first, USBPipe* second, const DeviceSpecific& devSpec) {
    // A fixed-rate product answers from its profile, even with no pipe open.
    if (const ULONG fixed = productProfile(devSpec.id()).numbers.fixedRate) return fixed;
    USBPipe* pipe = firstPipe(first, second);
    if (!pipe || !pipe->handle()) return 0;
    // Zeroed because the endpoint form fills three bytes only; the fourth must read as 0 in the
    // sum below.
    UCHAR bytes[4] = {};
    const NTSTATUS status = samplingFrequencyRequest(&kernel(), kRequestDeviceToHost, kAudioGetCur, pipe, devSpec, bytes,
                                                     kGetFrequencyLog);
    if (!NT_SUCCESS(status)) return 0;
    // The rate arrives low byte first: 80 BB 00 is 0xBB80, 48000.
    const ULONG rate = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<ULONG>(bytes[3]) << 24);
    // Two rates whose third byte some devices leave out.
    if (rate == 0x7700) return 96000;
    // 88200 is 0x15888 and 96000 is 0x17700; without the third byte they would read as 22664 and
    // 30464.
    if (rate == 0x5888) return 88200;
    return rate;
}

bool RKKernelUsb::setSamplingFrequency(USBPipe* first, USBPipe* second, ULONG rate, const DeviceSpecific& devSpec) {
    USBPipe* pipe = firstPipe(first, second);
    if (!pipe || !pipe->handle()) return false;
    const ProductProfile product = productProfile(devSpec.id());
    // Tested before the fixed rate, so a product with this trait accepts any rate, though only
    // once a pipe is open.
    if (product.has(ProductTrait::NoRateRequest)) return true;
    // Nothing is sent: the call succeeds only if the device already runs at the wanted rate.
    if (product.numbers.fixedRate) return rate == product.numbers.fixedRate;
    const int repeats = product.numbers.rateRequestRepeats;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // These repeats multiply the retries inside deviceRequest: with a repeat count of 2, up to
    // three calls of up to six submissions each.
    for (int attempt = 0; attempt <= repeats && !NT_SUCCESS(status); ++attempt) {
        // Low byte first, 96000 being 00 77 01 00; the endpoint form sends just the first three.
        UCHAR bytes[4] = {static_cast<UCHAR>(rate), static_cast<UCHAR>(rate >> 8), static_cast<UCHAR>(rate >> 16),
                          static_cast<UCHAR>(rate >> 24)};
        status = samplingFrequencyRequest(&kernel(), kRequestHostToDevice, kAudioSetCur, pipe, devSpec, bytes,
                                          kSetFrequencyLog);
    }
    return NT_SUCCESS(status);
}

// The kernel device this plumbing belongs to; RKKernelDevice is its only
// derived class.
RKKernelDevice& RKKernelUsb::kernel() { return static_cast<RKKernelDevice&>(*this); }

// The USB bus interface.

void RKKernelUsb::queryControllerInterface() {
    DbgPrint("RKKernelDevice::queryControllerInterface()\n");
    // A non-null context marks the query as done, so repeated calls are harmless.
    if (m_cBusInterface0.BusContext) {
        DbgPrint("RKKernelDevice::queryControllerInterface() m_cBusInterface0.BusContext already known\n");
        return;
    }
    if (KeGetCurrentIrql() > PASSIVE_LEVEL || !kernel().m_pLowerDriver) return;
    PIRP irp = IoAllocateIrp(static_cast<CHAR>(kernel().m_pLowerDriver->StackSize + 1), FALSE);
    if (!irp) return;
    auto query = [&](void* iface, USHORT size, USHORT version) {
        // One IRP serves both queries and is reset for each. A PnP request must start as
        // STATUS_NOT_SUPPORTED: drivers that don't know the interface pass it down unchanged, and
        // the query then fails.
        IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_PNP;
        next->MinorFunction = IRP_MN_QUERY_INTERFACE;
        next->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
        next->Parameters.QueryInterface.Size = size;
        next->Parameters.QueryInterface.Version = version;
        next->Parameters.QueryInterface.Interface = static_cast<PINTERFACE>(iface);
        next->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        // The three TRUE flags call the routine on success, error and cancellation alike, so the
        // wait below ends in each case. The event lives on this stack frame, hence no timeout.
        IoSetCompletionRoutine(irp, onIrpCompleteSetEvent, &event, TRUE, TRUE, TRUE);
        NTSTATUS s = IoCallDriver(kernel().m_pLowerDriver, irp);
        if (s == STATUS_PENDING) {
            KeWaitForEvent(&event, -1, kWaitQueryInterface);
            s = irp->IoStatus.Status;
        }
        return s;
    };
    USBD_VERSION_INFORMATION version{};
    ULONG caps = 0;
    // Version 0 supplies the QueryBusTime that getCurrentFrame uses. Version 1 is asked for only
    // after it, for IsDeviceHighSpeed; if either query fails, the high-speed flag keeps its value.
    if (NT_SUCCESS(query(&m_cBusInterface0, sizeof m_cBusInterface0, USB_BUSIF_USBDI_VERSION_0))) {
        if (m_cBusInterface0.GetUSBDIVersion) m_cBusInterface0.GetUSBDIVersion(m_cBusInterface0.BusContext, &version, &caps);
        if (NT_SUCCESS(query(&m_cBusInterface1, sizeof m_cBusInterface1, USB_BUSIF_USBDI_VERSION_1))) {
            if (m_cBusInterface1.GetUSBDIVersion)
                m_cBusInterface1.GetUSBDIVersion(m_cBusInterface1.BusContext, &version, &caps);
            if (m_cBusInterface1.IsDeviceHighSpeed && m_cBusInterface1.IsDeviceHighSpeed(m_cBusInterface1.BusContext) &&
                kernel().m_pDevice) {
                kernel().m_pDevice->setUSB2Device();
                m_bHighSpeed = 1;
            }
        }
    }
    IoFreeIrp(irp);
}

ULONG RKKernelUsb::getCurrentFrame() {
    if (kernel().m_pDevice && kernel().m_pDevice->hasHardwareFailure()) return kNoCurrentFrame;
    // Until queryControllerInterface has succeeded there is no bus context, and callers get
    // kNoCurrentFrame.
    if (!m_cBusInterface0.BusContext || !m_cBusInterface0.QueryBusTime) return kNoCurrentFrame;
    ULONG frame = 0;
    NTSTATUS s = m_cBusInterface0.QueryBusTime(m_cBusInterface0.BusContext, &frame);
    if (!NT_SUCCESS(s)) {
        if (kernel().m_pDevice) kernel().m_pDevice->onHardwareDeviceFailure(s);
        return kNoCurrentFrame;
    }
    return frame;
}
