// The URBs and port requests the stack carries to a device: descriptors,
// class and vendor requests, features, configuration and interface
// selection, pipe abort and reset, port status, reset and cycle. Control
// transfers complete on the bus thread at DISPATCH_LEVEL; handles are opaque
// and checked, so a stale or foreign one fails instead of being followed.
#include <cstring>

#include "platform/kernel/clock.h"
#include "platform/usb/bus_internal.h"

namespace plat::usb {

// Carries a driver's USB request to the device behind a port and reports the result twice: as a
// USBD status in the URB and as the NTSTATUS that statusForUrb derives from it. submitUrb picks a
// builder by URB function; the builder checks the caller's fields, fills a setup packet and queues
// a lambda that later talks to the device and writes results back into the URB. Requests that fail
// a check are completed at once through failUrb. Selecting a configuration or interface issues
// handles in a table guarded by the bus lock, and pipe requests look them up there. portRequest is
// the separate entry for port control codes.
NTSTATUS statusForUrb(USBD_STATUS s) {
    if (USBD_SUCCESS(s)) return STATUS_SUCCESS;
    if (s == USBD_STATUS_CANCELED) return STATUS_CANCELLED;
    if (s == USBD_STATUS_DEVICE_GONE) return STATUS_DEVICE_NOT_CONNECTED;
    if (s == USBD_STATUS_INVALID_PARAMETER || s == USBD_STATUS_INVALID_URB_FUNCTION ||
        s == USBD_STATUS_INVALID_PIPE_HANDLE || s == USBD_STATUS_INTERFACE_NOT_FOUND ||
        s == USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR || s == USBD_STATUS_BUFFER_TOO_SMALL)
        return STATUS_INVALID_PARAMETER;
    return STATUS_UNSUCCESSFUL;
}

namespace {

// A direct pointer wins over the MDL. Null comes back when neither was given, and also when the
// MDL cannot be mapped, so callers must test the result whenever the length is not zero.
PVOID bufferOf(PVOID buffer, PMDL mdl) {
    if (buffer) return buffer;
    if (mdl) return MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
    return nullptr;
}

// The URB status has to be written before completeIrp, because once the IRP completes its owner
// may free or reuse the URB. The return value is whatever completeIrp gives, so callers can return
// it directly.
NTSTATUS failUrb(PIRP irp, PURB urb, USBD_STATUS s) {
    urb->UrbHeader.Status = s;
    return completeIrp(irp, statusForUrb(s));
}

// A control transfer on the default pipe; `done` reads the result into the URB.
NTSTATUS control(Port* port, PIRP irp, PURB urb, USB_SETUP_PACKET setup, PVOID buffer, ULONG length,
                 std::function<void(ULONG moved)> done) {
    // The captures are by value because the transfer runs after this function has returned. The
    // data buffer itself is captured as a pointer, so it must stay valid until the IRP completes.
    return queueTransfer(port, irp, urb, [setup, buffer, length, done](Transfer& tr, bool* never) {
        ControlResult r = tr.port->device->control(setup, static_cast<uint8_t*>(buffer), length);
        *never = r.neverCompletes;
        // A failed transfer reports 0 bytes moved, so a length field updated by the callback does
        // not keep the size that was asked for.
        if (done) done(USBD_SUCCESS(r.status) ? r.length : 0);
        return r.status;
    });
}

// Gives the low bits of bmRequestType. The functions aimed at the device have no case of their own
// and take the default, so a new function with another recipient must be added here or it will
// address the device.
uint8_t recipientOf(USHORT function) {
    switch (function) {
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
        return USB_RECIP_INTERFACE;
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
        return USB_RECIP_ENDPOINT;
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_OTHER:
    case URB_FUNCTION_CLEAR_FEATURE_TO_OTHER:
    case URB_FUNCTION_SET_FEATURE_TO_OTHER:
        return USB_RECIP_OTHER;
    default:
        return USB_RECIP_DEVICE;
    }
}

// Builds one setup packet for both request kinds. It queues its own lambda instead of using
// control(), because it must also turn a short read into an error, which the callback of control()
// cannot do.
NTSTATUS vendorOrClass(Port* port, PIRP irp, PURB urb) {
    auto& r = urb->UrbControlVendorClassRequest;
    USHORT f = urb->UrbHeader.Function;
    // Whatever is not one of these four is treated as a class request, which relies on submitUrb
    // routing just the vendor and class functions here.
    bool vendor = f == URB_FUNCTION_VENDOR_DEVICE || f == URB_FUNCTION_VENDOR_INTERFACE ||
                  f == URB_FUNCTION_VENDOR_ENDPOINT || f == URB_FUNCTION_VENDOR_OTHER;
    bool in = (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    // wLength is 16 bits wide, so a longer request is refused; the cast further down would
    // otherwise cut 0x10000 to 0.
    if (r.TransferBufferLength > 0xFFFF) return failUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    PVOID buffer = bufferOf(r.TransferBuffer, r.TransferBufferMDL);
    // Catches a missing buffer as well as an MDL that could not be mapped. A request without a
    // data stage may have no buffer.
    if (!buffer && r.TransferBufferLength) return failUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    USB_SETUP_PACKET setup{};
    // For example, a class read from an interface gives 0x80 | 0x20 | 0x01 = 0xA1, and a vendor
    // write to the device gives 0x00 | 0x40 | 0x00 = 0x40.
    setup.bmRequestType = static_cast<uint8_t>((in ? USB_DIR_IN : USB_DIR_OUT) |
                                               (vendor ? USB_TYPE_VENDOR : USB_TYPE_CLASS) | recipientOf(f));
    setup.bRequest = r.Request;
    setup.wValue = r.Value;
    setup.wIndex = r.Index;
    setup.wLength = static_cast<uint16_t>(r.TransferBufferLength);
    // Kept in a local because the lambda overwrites TransferBufferLength with the count moved, and
    // the short check still needs the original size.
    ULONG asked = r.TransferBufferLength;
    bool shortOk = (r.TransferFlags & USBD_SHORT_TRANSFER_OK) != 0;
    return queueTransfer(port, irp, urb, [setup, buffer, asked, shortOk, in](Transfer& tr, bool* never) {
        ControlResult res = tr.port->device->control(setup, static_cast<uint8_t*>(buffer), asked);
        *never = res.neverCompletes;
        auto& req = tr.urb->UrbControlVendorClassRequest;
        req.TransferBufferLength = USBD_SUCCESS(res.status) ? res.length : 0;
        // The length is stored first, so the caller still learns how much arrived. With 64 bytes
        // asked and 18 returned, the URB holds 18 and fails as a short transfer unless
        // USBD_SHORT_TRANSFER_OK was set. Writes are not checked this way.
        if (USBD_SUCCESS(res.status) && in && res.length < asked && !shortOk) return USBD_STATUS_ERROR_SHORT_TRANSFER;
        return res.status;
    });
}

// There is no data stage, so wLength stays 0 from the initializer, and no callback is needed
// because the URB has no length to update.
NTSTATUS feature(Port* port, PIRP irp, PURB urb, bool set) {
    auto& r = urb->UrbControlFeatureRequest;
    USB_SETUP_PACKET setup{};
    setup.bmRequestType = static_cast<uint8_t>(USB_DIR_OUT | USB_TYPE_STANDARD | recipientOf(urb->UrbHeader.Function));
    setup.bRequest = set ? USB_REQUEST_SET_FEATURE : USB_REQUEST_CLEAR_FEATURE;
    setup.wValue = r.FeatureSelector;
    setup.wIndex = r.Index;
    return control(port, irp, urb, setup, nullptr, 0, nullptr);
}

// The interface descriptor and its endpoints in a configuration copy.
struct InterfaceLayout {
    // Both members point into the byte vector given to findInterface, so a layout is usable only
    // while that vector is alive and unchanged.
    const USB_INTERFACE_DESCRIPTOR* descriptor = nullptr;
    std::vector<const USB_ENDPOINT_DESCRIPTOR*> endpoints;
};

// Finds the descriptor that matches both number and alternate setting, then collects the endpoints
// that follow it. The endpoints are counted from the bytes and bNumEndpoints is not consulted, so
// endpoints.size() is what sizes the pipe array.
bool findInterface(std::vector<uint8_t>& config, uint8_t number, uint8_t alternate, InterfaceLayout* out) {
    auto* c = reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(config.data());
    // The -1 arguments are wildcards for class, subclass and protocol; just the number and the
    // alternate setting have to match.
    USB_INTERFACE_DESCRIPTOR* d = USBD_ParseConfigurationDescriptorEx(c, c, number, alternate, -1, -1, -1);
    if (!d) return false;
    out->descriptor = d;
    out->endpoints.clear();
    const uint8_t* p = reinterpret_cast<const uint8_t*>(d) + d->bLength;
    const uint8_t* end = config.data() + config.size();
    // The walk stops at the next interface descriptor, so endpoints of another alternate setting
    // are not mixed in. Requiring a length of at least 2 keeps a zero length from looping forever,
    // and a descriptor running past the end also stops it.
    while (p + 2 <= end && p[0] >= 2 && p + p[0] <= end && p[1] != USB_INTERFACE_DESCRIPTOR_TYPE) {
        // Descriptors of other types, such as class-specific ones, are stepped over. Lengths above
        // 7 are accepted because audio endpoints can be 9 bytes long; the first 7 bytes have the
        // same layout.
        if (p[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && p[0] >= 7)
            out->endpoints.push_back(reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(p));
        p += p[0];
    }
    return true;
}

// Bytes per (micro)frame of an endpoint as the stack reports it: high-speed
// isochronous and interrupt endpoints carry up to three transactions.
USHORT maximumPacket(const USB_ENDPOINT_DESCRIPTOR* e, bool highSpeed) {
    USHORT raw = e->wMaxPacketSize;
    // The low 11 bits are the packet size; bits 11 and 12 hold the number of extra transactions
    // per microframe.
    USHORT size = raw & 0x7FF;
    uint8_t type = e->bmAttributes & USB_ENDPOINT_TYPE_MASK;
    if (highSpeed && (type == USB_ENDPOINT_TYPE_ISOCHRONOUS || type == USB_ENDPOINT_TYPE_INTERRUPT)) {
        unsigned extra = (raw >> 11) & 3;
        // The value 3 is reserved and is treated as 2, which keeps the result within three
        // transactions. For example, 0x1400 has size 1024 and extra 2, giving 3072 at high speed;
        // at full speed the same value gives 1024.
        if (extra > 2) extra = 2;
        size = static_cast<USHORT>(size * (extra + 1));
    }
    return size;
}

// Fills the interface information of a selection and gives out its handles.
// Under the bus lock.
void fillInterfaceLocked(Port* port, const InterfaceLayout& l, PUSBD_INTERFACE_INFORMATION info) {
    BusState& b = B();
    info->Class = l.descriptor->bInterfaceClass;
    info->SubClass = l.descriptor->bInterfaceSubClass;
    info->Protocol = l.descriptor->bInterfaceProtocol;
    // Handles are numbers from a counter, not addresses, so a value from a caller is looked up in
    // the table and never dereferenced. The counter and the table change together under the lock.
    auto ih = b.nextHandle++;
    b.handles[ih] = {BusState::HandleRecord::Interface, port, l.descriptor->bInterfaceNumber, 0};
    info->InterfaceHandle = reinterpret_cast<USBD_INTERFACE_HANDLE>(ih);
    // Pipes is written up to this count without a check here, so the caller must already have
    // compared info->Length with GET_USBD_INTERFACE_SIZE for the same layout.
    info->NumberOfPipes = static_cast<ULONG>(l.endpoints.size());
    for (size_t i = 0; i < l.endpoints.size(); ++i) {
        const USB_ENDPOINT_DESCRIPTOR* e = l.endpoints[i];
        USBD_PIPE_INFORMATION& p = info->Pipes[i];
        p.EndpointAddress = e->bEndpointAddress;
        p.Interval = e->bInterval;
        // The cast works because USBD_PIPE_TYPE numbers its values like the two type bits of
        // bmAttributes: control 0, isochronous 1, bulk 2, interrupt 3.
        p.PipeType = static_cast<USBD_PIPE_TYPE>(e->bmAttributes & USB_ENDPOINT_TYPE_MASK);
        p.MaximumPacketSize = maximumPacket(e, port->device->highSpeed());
        p.PipeFlags = 0;
        auto ph = b.nextHandle++;
        // The record keeps the endpoint's address, type, interval and packet size, so the pipe can
        // be used later without parsing the configuration again.
        b.handles[ph] = {BusState::HandleRecord::Pipe, port, l.descriptor->bInterfaceNumber, e->bEndpointAddress,
                         static_cast<uint8_t>(e->bmAttributes & USB_ENDPOINT_TYPE_MASK), e->bInterval,
                         p.MaximumPacketSize};
        p.PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(ph);
    }
}

// Removes the interface handle and the pipe handles of one interface on this port; the
// configuration handle survives, since changing an alternate setting does not end the
// configuration. The bus lock must be held.
void dropInterfaceHandlesLocked(Port* port, uint8_t number) {
    auto& h = B().handles;
    for (auto it = h.begin(); it != h.end();) {
        bool mine = it->second.port == port && it->second.kind != BusState::HandleRecord::Configuration &&
                    it->second.interfaceNumber == number;
        // erase returns the following element, so the iterator stays valid while entries are
        // removed during the walk.
        it = mine ? h.erase(it) : std::next(it);
    }
}

// Checks the request and the interface list up front, so a bad list fails before the device is
// touched. The queued part then sets the configuration, applies alternate settings and finally
// issues the handles.
NTSTATUS selectConfiguration(Port* port, PIRP irp, PURB urb) {
    auto& sc = urb->UrbSelectConfiguration;
    // The minimum stops before the interface list, because a request to unconfigure the device
    // carries none.
    if (urb->UrbHeader.Length < offsetof(_URB_SELECT_CONFIGURATION, Interface))
        return failUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    USB_SETUP_PACKET setup{};
    setup.bmRequestType = USB_DIR_OUT | USB_TYPE_STANDARD | USB_RECIP_DEVICE;
    setup.bRequest = USB_REQUEST_SET_CONFIGURATION;
    if (!sc.ConfigurationDescriptor) {
        // Without a descriptor the device goes back to the unconfigured state.
        {
            // The inner scope releases the bus lock before the transfer is queued. The handles go
            // at submission, without waiting for the device's answer.
            std::lock_guard<std::mutex> g(B().lock);
            dropHandlesLocked(port);
        }
        sc.ConfigurationHandle = nullptr;
        // wValue is still 0 from the initializer, and configuration value 0 is what returns a
        // device to the unconfigured state.
        return control(port, irp, urb, setup, nullptr, 0, nullptr);
    }
    USB_CONFIGURATION_DESCRIPTOR* cd = sc.ConfigurationDescriptor;
    if (cd->bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) || cd->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
        cd->wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR))
        return failUrb(irp, urb, USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR);
    // The whole set of wTotalLength bytes is copied because the queued lambda needs it after this
    // call has returned, when the caller's descriptor may be gone.
    std::vector<uint8_t> config(reinterpret_cast<uint8_t*>(cd), reinterpret_cast<uint8_t*>(cd) + cd->wTotalLength);
    // The interface list: each entry's Length within the URB, each naming an
    // interface of the configuration and holding room for its pipes.
    struct Entry {
        // Points into the caller's URB, and the pipe information is written through it later, so
        // the URB must live until the IRP completes.
        PUSBD_INTERFACE_INFORMATION info;
        InterfaceLayout layout;
    };
    std::vector<Entry> entries;
    auto* base = reinterpret_cast<uint8_t*>(urb);
    size_t at = offsetof(_URB_SELECT_CONFIGURATION, Interface);
    // An entry needs at least its fixed part before Pipes to fit in the URB. An entry whose Length
    // is too small or runs past the URB ends the walk, and the entries found so far are used.
    while (at + offsetof(USBD_INTERFACE_INFORMATION, Pipes) <= urb->UrbHeader.Length) {
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(base + at);
        if (info->Length < offsetof(USBD_INTERFACE_INFORMATION, Pipes) || at + info->Length > urb->UrbHeader.Length)
            break;
        Entry e{info, {}};
        if (!findInterface(config, info->InterfaceNumber, info->AlternateSetting, &e.layout))
            return failUrb(irp, urb, USBD_STATUS_INTERFACE_NOT_FOUND);
        // The room is checked against the endpoints really found, since fillInterfaceLocked will
        // write that many pipes.
        if (GET_USBD_INTERFACE_SIZE(e.layout.endpoints.size()) > info->Length)
            return failUrb(irp, urb, USBD_STATUS_BUFFER_TOO_SMALL);
        entries.push_back(e);
        at += info->Length;
    }
    // An empty list is accepted just when the descriptor itself declares no interfaces.
    if (entries.empty() && cd->bNumInterfaces) return failUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    setup.wValue = cd->bConfigurationValue;
    return queueTransfer(port, irp, urb, [setup, entries, config](Transfer& tr, bool* never) {
        Port* p = tr.port;
        ControlResult r = p->device->control(setup, nullptr, 0);
        *never = r.neverCompletes;
        // Leaving here, before the lock is taken, keeps the handle table and the port's stored
        // configuration as they were.
        if (!USBD_SUCCESS(r.status) || r.neverCompletes) return r.status;
        for (auto& e : entries) {
            // SET_CONFIGURATION already puts interfaces at alternate setting 0, so just the other
            // settings need a request of their own.
            if (e.info->AlternateSetting == 0) continue;
            USB_SETUP_PACKET alt{};
            alt.bmRequestType = USB_DIR_OUT | USB_TYPE_STANDARD | USB_RECIP_INTERFACE;
            alt.bRequest = USB_REQUEST_SET_INTERFACE;
            alt.wValue = e.info->AlternateSetting;
            alt.wIndex = e.info->InterfaceNumber;
            r = p->device->control(alt, nullptr, 0);
            *never = r.neverCompletes;
            if (!USBD_SUCCESS(r.status) || r.neverCompletes) return r.status;
        }
        // Taken after the last device request, so the bus lock is not held during control
        // transfers.
        std::lock_guard<std::mutex> g(B().lock);
        // Old handles must go before new ones are issued, because this call would otherwise drop
        // the new ones as well.
        dropHandlesLocked(p);
        p->configuration = config;
        auto ch = B().nextHandle++;
        B().handles[ch] = {BusState::HandleRecord::Configuration, p, 0, 0};
        tr.urb->UrbSelectConfiguration.ConfigurationHandle = reinterpret_cast<USBD_CONFIGURATION_HANDLE>(ch);
        // The layouts point into the port's own copy now, not the caller's.
        for (auto& e : entries) {
            // A fresh layout is needed because e.layout points into the local vector of
            // selectConfiguration, which ended with that call.
            InterfaceLayout l;
            findInterface(p->configuration, e.info->InterfaceNumber, e.info->AlternateSetting, &l);
            fillInterfaceLocked(p, l, e.info);
        }
        return USBD_STATUS_SUCCESS;
    });
}

NTSTATUS selectInterface(Port* port, PIRP irp, PURB urb) {
    auto& si = urb->UrbSelectInterface;
    // The structure already includes one pipe entry, so that much is subtracted; an alternate
    // setting without endpoints needs none.
    if (urb->UrbHeader.Length < sizeof(_URB_SELECT_INTERFACE) - sizeof(USBD_PIPE_INFORMATION))
        return failUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    PUSBD_INTERFACE_INFORMATION info = &si.Interface;
    InterfaceLayout layout;
    {
        std::lock_guard<std::mutex> g(B().lock);
        auto it = B().handles.find(reinterpret_cast<uintptr_t>(si.ConfigurationHandle));
        // The handle must be a configuration handle of this very port; an interface or pipe
        // handle, or one from another port, is refused.
        if (it == B().handles.end() || it->second.port != port || it->second.kind != BusState::HandleRecord::Configuration)
            return failUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER);
        if (!findInterface(port->configuration, info->InterfaceNumber, info->AlternateSetting, &layout))
            return failUrb(irp, urb, USBD_STATUS_INTERFACE_NOT_FOUND);
    }
    // Runs after the lock is released, so just the endpoint count of the layout is used; its
    // pointers refer to port->configuration, which may change from here on.
    if (info->Length < GET_USBD_INTERFACE_SIZE(layout.endpoints.size()) ||
        offsetof(_URB_SELECT_INTERFACE, Interface) + info->Length > urb->UrbHeader.Length)
        return failUrb(irp, urb, USBD_STATUS_BUFFER_TOO_SMALL);
    USB_SETUP_PACKET setup{};
    setup.bmRequestType = USB_DIR_OUT | USB_TYPE_STANDARD | USB_RECIP_INTERFACE;
    setup.bRequest = USB_REQUEST_SET_INTERFACE;
    setup.wValue = info->AlternateSetting;
    setup.wIndex = info->InterfaceNumber;
    return queueTransfer(port, irp, urb, [setup](Transfer& tr, bool* never) {
        Port* p = tr.port;
        ControlResult r = p->device->control(setup, nullptr, 0);
        *never = r.neverCompletes;
        if (!USBD_SUCCESS(r.status) || r.neverCompletes) return r.status;
        std::lock_guard<std::mutex> g(B().lock);
        PUSBD_INTERFACE_INFORMATION i = &tr.urb->UrbSelectInterface.Interface;
        InterfaceLayout l;
        // Looked up again because the configuration may have been replaced or dropped between
        // submission and this point.
        if (p->configuration.empty() || !findInterface(p->configuration, i->InterfaceNumber, i->AlternateSetting, &l))
            return USBD_STATUS_INTERFACE_NOT_FOUND;
        // Must come before the fill, which issues handles under the same interface number that
        // this call removes.
        dropInterfaceHandlesLocked(p, i->InterfaceNumber);
        fillInterfaceLocked(p, l, i);
        return USBD_STATUS_SUCCESS;
    });
}

// The endpoint of a pipe handle the stack gave out for the port.
bool pipeEndpoint(Port* port, USBD_PIPE_HANDLE handle, uint8_t* endpoint) {
    // The endpoint is copied out under the lock, so the caller does not hold a reference to a
    // record that could be erased afterwards.
    std::lock_guard<std::mutex> g(B().lock);
    auto it = B().handles.find(reinterpret_cast<uintptr_t>(handle));
    if (it == B().handles.end() || it->second.port != port || it->second.kind != BusState::HandleRecord::Pipe)
        return false;
    *endpoint = it->second.endpoint;
    return true;
}

NTSTATUS pipeRequest(Port* port, PIRP irp, PURB urb) {
    uint8_t endpoint;
    USBD_PIPE_HANDLE handle = urb->UrbPipeRequest.PipeHandle;
    if (!pipeEndpoint(port, handle, &endpoint)) return failUrb(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE);
    auto h = reinterpret_cast<uintptr_t>(handle);
    if (urb->UrbHeader.Function == URB_FUNCTION_ABORT_PIPE) {
        // Aborting sends nothing to the device. The pending transfers on the pipe end as
        // cancelled, while the abort request itself succeeds.
        failTransfers(port, h, USBD_STATUS_CANCELED, STATUS_CANCELLED);
        urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
        return completeIrp(irp, STATUS_SUCCESS);
    }
    // Reset: the endpoint's halt is cleared on the device.
    USB_SETUP_PACKET setup{};
    setup.bmRequestType = USB_DIR_OUT | USB_TYPE_STANDARD | USB_RECIP_ENDPOINT;
    setup.bRequest = USB_REQUEST_CLEAR_FEATURE;
    setup.wValue = USB_FEATURE_ENDPOINT_STALL;
    // The full endpoint address is used, direction bit included, so 0x81 and 0x01 clear different
    // halts.
    setup.wIndex = endpoint;
    return control(port, irp, urb, setup, nullptr, 0, nullptr);
}

}  // namespace

// Decides by function code which builder handles the URB. Each path either completes the IRP
// itself or hands it on, so a caller must not complete it again.
NTSTATUS submitUrb(Port* port, PIRP irp, PURB urb) {
    // Has to come first: failUrb writes into the URB, so without one the IRP is completed
    // directly.
    if (!urb) return completeIrp(irp, STATUS_INVALID_PARAMETER);
    if (!port->connected) return failUrb(irp, urb, USBD_STATUS_DEVICE_GONE);
    switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
        auto& r = urb->UrbControlDescriptorRequest;
        USB_SETUP_PACKET setup{};
        setup.bmRequestType = USB_DIR_IN | USB_TYPE_STANDARD | USB_RECIP_DEVICE;
        setup.bRequest = USB_REQUEST_GET_DESCRIPTOR;
        // The type goes in the high byte and the index in the low byte, so string descriptor 2
        // becomes 0x0302.
        setup.wValue = static_cast<uint16_t>((r.DescriptorType << 8) | r.Index);
        setup.wIndex = r.LanguageId;
        // An oversized length is capped instead of refused, unlike in vendorOrClass: 70000 becomes
        // 65535, and the same capped value limits the transfer.
        setup.wLength = static_cast<uint16_t>(r.TransferBufferLength > 0xFFFF ? 0xFFFF : r.TransferBufferLength);
        PVOID buffer = bufferOf(r.TransferBuffer, r.TransferBufferMDL);
        if (!buffer && r.TransferBufferLength) return failUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER);
        return control(port, irp, urb, setup, buffer, setup.wLength,
                       [urb](ULONG moved) { urb->UrbControlDescriptorRequest.TransferBufferLength = moved; });
    }
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER:
        return vendorOrClass(port, irp, urb);
    case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_CLEAR_FEATURE_TO_OTHER:
        return feature(port, irp, urb, false);
    case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
    case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_SET_FEATURE_TO_OTHER:
        return feature(port, irp, urb, true);
    case URB_FUNCTION_SELECT_CONFIGURATION:
        return selectConfiguration(port, irp, urb);
    case URB_FUNCTION_SELECT_INTERFACE:
        return selectInterface(port, irp, urb);
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
        return pipeRequest(port, irp, urb);
    case URB_FUNCTION_ISOCH_TRANSFER:
        return submitIsoch(port, irp, urb);
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        return submitBulkOrInterrupt(port, irp, urb);
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
        // Answered from the bus's own frame counter, with no transfer to the device.
        urb->UrbGetCurrentFrameNumber.FrameNumber = busCurrentFrame();
        urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
        return completeIrp(irp, STATUS_SUCCESS);
    default:
        // The function code is logged before the request fails, so a driver relying on an
        // uncarried function shows up in the debug output.
        DbgPrint("ALERT USB stack: URB function 0x%04X is not carried by this stack\n", urb->UrbHeader.Function);
        return failUrb(irp, urb, USBD_STATUS_INVALID_URB_FUNCTION);
    }
}

// Handles the port control codes, which carry no URB, so results go straight into the IRP status
// or through the stack location.
NTSTATUS portRequest(Port* port, PIRP irp, ULONG code, PIO_STACK_LOCATION stack) {
    switch (code) {
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS: {
        auto* status = static_cast<PULONG>(stack->Parameters.Others.Argument1);
        if (!status) return completeIrp(irp, STATUS_INVALID_PARAMETER);
        *status = port->connected ? (USBD_PORT_ENABLED | USBD_PORT_CONNECTED) : 0;
        return completeIrp(irp, STATUS_SUCCESS);
    }
    case IOCTL_INTERNAL_USB_RESET_PORT:
        if (!port->connected) return completeIrp(irp, STATUS_DEVICE_NOT_CONNECTED);
        // The device is back in its default state: the configuration is gone.
        failTransfers(port, 0, USBD_STATUS_CANCELED, STATUS_CANCELLED);
        {
            // The scope releases the bus lock before portReset is called. Pending transfers were
            // failed before this point, and the handles are gone before the device resets.
            std::lock_guard<std::mutex> g(B().lock);
            dropHandlesLocked(port);
        }
        port->device->portReset();
        return completeIrp(irp, STATUS_SUCCESS);
    case IOCTL_INTERNAL_USB_CYCLE_PORT:
        if (!port->connected) return completeIrp(irp, STATUS_DEVICE_NOT_CONNECTED);
        // Success means that the cycle was requested; the outcome is not reported to the caller.
        cyclePortAsync(port);
        return completeIrp(irp, STATUS_SUCCESS);
    default:
        DbgPrint("ALERT USB stack: internal control code %08X is not carried by this stack\n", code);
        return completeIrp(irp, STATUS_NOT_SUPPORTED);
    }
}

}  // namespace plat::usb
