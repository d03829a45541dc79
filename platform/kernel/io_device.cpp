// Driver objects, device objects and their stacks, device interfaces and
// file objects.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/kernel/bugcheck.h"
#include "platform/kernel/dbg.h"
#include "platform/kernel/ex.h"
#include "platform/kernel/io.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/object_manager.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/rtl.h"

namespace plat {
// Keeps driver, device and file objects alive for as long as something still uses them, and tracks
// which device interfaces lead to which device stack. A driver is loaded first, its devices are
// created and attached into stacks, and files are then opened on a device, each sending create,
// cleanup and close requests through ioFileRequest. Changes to device lists, attachment links,
// open counts and the interface table are made under the single mutex from ioLock. Deleting a
// device only marks and unlinks it; its creation reference is dropped once the open count is zero,
// and the memory goes with the last object reference.
NTSTATUS ioFileRequest(PFILE_OBJECT file, UCHAR major, const std::function<void(PIRP, PIO_STACK_LOCATION)>& prepare,
                       KPROCESSOR_MODE mode, ULONG_PTR* information);
}

namespace {

constexpr SHORT kDeviceType = 3;
constexpr SHORT kDriverType = 4;
constexpr SHORT kFileType = 5;
constexpr ULONG kStringTag = 0x20727453;  // "Str "

// The object member must stay first: a PDRIVER_OBJECT handed to drivers is cast back to
// DriverRecord. DriverName.Buffer points into name, so name must not change after loading.
struct DriverRecord {
    DRIVER_OBJECT object;
    DRIVER_EXTENSION extension;
    std::u16string name;
    // Counts devices whose memory is not yet freed, not those still linked to the driver. It goes
    // up in IoCreateDevice and down in deviceDelete, both under ioLock.
    int liveDevices;
};

// Allocated once and never destroyed, so it stays usable while other statics are torn down at
// exit. The mutex is not recursive: code holding it must not call a function here that takes it
// again, nor drop a reference that could run deviceDelete.
std::mutex& ioLock() {
    static std::mutex* m = new std::mutex;
    return *m;
}

// Runs when the last reference to a device goes. It writes to the driver's record, so that record
// has to outlive each of its devices; ioUnloadDriver checks liveDevices for this reason.
void deviceDelete(void* body) {
    auto* d = static_cast<DEVICE_OBJECT*>(body);
    if (d->DriverObject) {
        auto* rec = reinterpret_cast<DriverRecord*>(d->DriverObject);
        std::lock_guard<std::mutex> g(ioLock());
        rec->liveDevices--;
    }
    delete d->Impl;
    d->Impl = nullptr;
}

OBJECT_TYPE* deviceType() {
    static OBJECT_TYPE* t = plat::obRegisterType({"Device", deviceDelete, nullptr});
    return t;
}

void fileClosed(PFILE_OBJECT f);

// The last reference is gone: IRP_MJ_CLOSE, and the device is released.
void fileDelete(void* body) {
    auto* f = static_cast<FILE_OBJECT*>(body);
    // A file whose create was refused has opened false and gets no close request. The closed flag
    // keeps the request from being sent twice.
    if (f->Impl && f->Impl->opened && !f->Impl->closed) fileClosed(f);
    if (f->FileName.Buffer) ExFreePool(f->FileName.Buffer);
    delete f->Impl;
    f->Impl = nullptr;
}

// The last handle is closed: IRP_MJ_CLEANUP in the closing process's context.
void fileLastHandle(void* body) {
    auto* f = static_cast<FILE_OBJECT*>(body);
    if (f->Impl && f->Impl->opened && !f->Impl->cleanedUp) {
        // Set before the request is sent, so a further call finds the flag and sends no second
        // cleanup. ioCloseFile also reads it to refuse a handle that is already closed.
        f->Impl->cleanedUp = true;
        plat::ioFileRequest(f, IRP_MJ_CLEANUP, [](PIRP, PIO_STACK_LOCATION) {}, KernelMode, nullptr);
    }
}

OBJECT_TYPE* fileType() {
    static OBJECT_TYPE* t = plat::obRegisterType({"File", fileDelete, fileLastHandle});
    return t;
}

// Default for each major function slot until the driver's entry routine fills in its own. The
// status is returned as a constant because the IRP must not be touched after IoCompleteRequest.
NTSTATUS invalidDeviceRequest(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// Gives up the reference the device got at creation. Either IoDeleteDevice or the last
// releaseDevice gets here, and the flag ensures the reference is dropped only once.
void dropPermanentReference(PDEVICE_OBJECT device) {
    if (device->Impl->permanentReferenceDropped) return;
    device->Impl->permanentReferenceDropped = true;
    ObDereferenceObject(device);
}

struct InterfaceRecord {
    plat::DeviceInterfaceInfo info;
};

std::vector<InterfaceRecord>& interfaces() {
    static auto* v = new std::vector<InterfaceRecord>;
    return *v;
}

std::function<void(const plat::DeviceInterfaceInfo&)>& interfaceListener() {
    static auto* f = new std::function<void(const plat::DeviceInterfaceInfo&)>;
    return *f;
}

std::function<void(PDEVICE_OBJECT)>& fileClosedListener() {
    static auto* f = new std::function<void(PDEVICE_OBJECT)>;
    return *f;
}

// Compares with both sides upcased, so case does not matter. An empty prefix matches any string.
bool startsWithFolded(const std::u16string& s, const std::u16string& prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (RtlUpcaseUnicodeChar(s[i]) != RtlUpcaseUnicodeChar(prefix[i])) return false;
    return true;
}

// Undoes what ioCreateFile took on the device: one open count and one object reference. The object
// reference goes last, so the device is still valid while the listener runs and while the creation
// reference is dropped.
void releaseDevice(PFILE_OBJECT f) {
    PDEVICE_OBJECT device = f->Impl->device;
    bool drop;
    {
        std::lock_guard<std::mutex> g(ioLock());
        // The decrement and the test of deletePending share one hold of the lock, as do their
        // counterparts in IoDeleteDevice. Whichever comes second therefore sees the other's change
        // and drops the creation reference.
        drop = --device->ReferenceCount == 0 && device->Impl->deletePending;
    }
    if (fileClosedListener()) fileClosedListener()(device);
    if (drop) dropPermanentReference(device);
    ObDereferenceObject(device);
}

// The close request goes out before the device is released, so the driver still has its device
// while handling it.
void fileClosed(PFILE_OBJECT f) {
    f->Impl->closed = true;
    plat::ioFileRequest(f, IRP_MJ_CLOSE, [](PIRP, PIO_STACK_LOCATION) {}, KernelMode, nullptr);
    releaseDevice(f);
}

// On success the caller owns the pool buffer in out; on failure out is left untouched. Length
// excludes the terminator and MaximumLength includes it: "ab" gives 4 and 6.
NTSTATUS copyToUnicode(const std::u16string& text, PUNICODE_STRING out) {
    size_t bytes = (text.size() + 1) * sizeof(char16_t);
    // Both lengths are USHORT. 32766 characters need 65534 bytes and fit; 32767 need 65536 and are
    // refused.
    if (bytes > 0xFFFF) return STATUS_INVALID_PARAMETER;
    auto* buf = static_cast<PWCH>(ExAllocatePoolWithTag(PagedPool, bytes, kStringTag));
    if (!buf) return STATUS_INSUFFICIENT_RESOURCES;
    memcpy(buf, text.data(), text.size() * sizeof(char16_t));
    buf[text.size()] = 0;
    out->Buffer = buf;
    out->Length = static_cast<USHORT>(text.size() * sizeof(char16_t));
    out->MaximumLength = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

std::u16string fromUnicode(PCUNICODE_STRING s) {
    if (!s || !s->Buffer) return {};
    return std::u16string(s->Buffer, s->Length / sizeof(char16_t));
}

}  // namespace

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extensionSize, PUNICODE_STRING, DEVICE_TYPE type,
                        ULONG characteristics, BOOLEAN exclusive, PDEVICE_OBJECT* device) {
    if (!device) return STATUS_INVALID_PARAMETER;
    *device = nullptr;
    if (!driver) return STATUS_INVALID_PARAMETER;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) return STATUS_INVALID_LEVEL;
    // The extension follows the device object in the same allocation, at an offset rounded up to
    // 16 bytes. A 200-byte object, for example, would put it at offset 208. It is freed along with
    // the device.
    size_t head = (sizeof(DEVICE_OBJECT) + 15) & ~size_t(15);
    auto* d = static_cast<PDEVICE_OBJECT>(plat::obCreateObject(deviceType(), head + extensionSize));
    if (!d) return STATUS_INSUFFICIENT_RESOURCES;
    d->Type = kDeviceType;
    d->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + extensionSize);
    d->DriverObject = driver;
    d->DeviceType = type;
    d->Characteristics = characteristics;
    d->Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0);
    d->StackSize = 1;
    d->DeviceExtension = extensionSize ? reinterpret_cast<char*>(d) + head : nullptr;
    d->Impl = new DeviceImpl;
    {
        std::lock_guard<std::mutex> g(ioLock());
        // New devices go to the head of the driver's list, so walking NextDevice visits the newest
        // first.
        d->NextDevice = driver->DeviceObject;
        driver->DeviceObject = d;
        reinterpret_cast<DriverRecord*>(driver)->liveDevices++;
    }
    *device = d;
    return STATUS_SUCCESS;
}

void IoDeleteDevice(PDEVICE_OBJECT device) {
    // Whether the device still exists is asked of the object manager's
    // records: a device deleted and freed is not read.
    if (!device || !plat::obIsObject(device) || device->Impl->deletePending) {
        char what[96];
        snprintf(what, sizeof what, "IoDeleteDevice of device %p, which was already deleted",
                 static_cast<void*>(device));
        plat::bugCheck(plat::DRIVER_VERIFIER_IOMANAGER_VIOLATION, what, PLAT_CALLER());
    }
    if (device->Impl->attachedTo)
        DbgPrint("ALERT IoDeleteDevice: device %p is still attached to device %p\n", static_cast<void*>(device),
                 static_cast<void*>(device->Impl->attachedTo));
    // A bus driver deletes its PDO on removal while the function device is
    // still attached; the attachment's reference keeps the PDO until the
    // function device detaches.
    plat::ioForgetInterfaces(device);
    bool dropNow;
    {
        std::lock_guard<std::mutex> g(ioLock());
        device->Impl->deletePending = true;
        PDRIVER_OBJECT driver = device->DriverObject;
        // Walking the address of each link lets the head and later entries be unlinked the same
        // way. With A, B, C and B deleted, link ends at A's NextDevice, which is then set to C.
        PDEVICE_OBJECT* link = &driver->DeviceObject;
        while (*link && *link != device) link = &(*link)->NextDevice;
        if (*link) *link = device->NextDevice;
        device->NextDevice = nullptr;
        dropNow = device->ReferenceCount == 0;
    }
    // With files still open the memory stays until the last close.
    if (dropNow) dropPermanentReference(device);
}

// Puts source above the current top of target's stack, which need not be target itself, and
// returns the device it landed on. That returned device is the one to pass to IoDetachDevice
// later.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target) {
    if (!source || !target) return nullptr;
    std::lock_guard<std::mutex> g(ioLock());
    PDEVICE_OBJECT top = target;
    while (top->AttachedDevice) top = top->AttachedDevice;
    if (top->Impl->deletePending) return nullptr;
    top->AttachedDevice = source;
    ObReferenceObject(top);  // the attachment's, dropped at detach
    source->Impl->attachedTo = top;
    source->Impl->devnode = top->Impl->devnode;
    // Each layer needs one more IRP stack location than the one below: a bottom device has 1, the
    // first attached device 2, the next 3.
    source->StackSize = static_cast<CHAR>(top->StackSize + 1);
    source->AlignmentRequirement = std::max(source->AlignmentRequirement, top->AlignmentRequirement);
    return top;
}

// Takes the lower device, not the one being removed. The attachment's reference is dropped after
// the lock is released, because it may be the last one and deviceDelete takes the same lock.
void IoDetachDevice(PDEVICE_OBJECT target) {
    if (!target) return;
    {
        std::lock_guard<std::mutex> g(ioLock());
        PDEVICE_OBJECT above = target->AttachedDevice;
        if (!above) {
            DbgPrint("ALERT IoDetachDevice: nothing is attached to device %p\n", static_cast<void*>(target));
            return;
        }
        above->Impl->attachedTo = nullptr;
        target->AttachedDevice = nullptr;
    }
    ObDereferenceObject(target);  // the attachment's
}

// The caller owns the reference on the returned device and must drop it.
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT device) {
    PDEVICE_OBJECT top = plat::ioStackTop(device);
    if (top) ObReferenceObject(top);
    return top;
}

// Records a device power state and returns the previous one. For any other power type nothing is
// stored and the result is zeroed.
POWER_STATE PoSetPowerState(PDEVICE_OBJECT device, POWER_STATE_TYPE type, POWER_STATE state) {
    POWER_STATE old{};
    if (type == DevicePowerState && device && device->Impl) {
        old.DeviceState = device->Impl->powerState;
        device->Impl->powerState = state.DeviceState;
    }
    return old;
}

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT pdo, const GUID* interfaceClass, PUNICODE_STRING referenceString,
                                   PUNICODE_STRING symbolicLinkName) {
    if (!pdo || !interfaceClass || !symbolicLinkName) return STATUS_INVALID_PARAMETER;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) return STATUS_INVALID_LEVEL;
    PDEVICE_OBJECT bottom = plat::ioStackBottom(pdo);
    // Only the bottom of a stack that was given an instance path by ioSetDeviceIdentity can carry
    // interfaces.
    if (bottom != pdo || pdo->Impl->instancePath.empty()) {
        DbgPrint("ALERT IoRegisterDeviceInterface: %p is not a PnP physical device object\n", static_cast<void*>(pdo));
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    UNICODE_STRING guid;
    NTSTATUS s = RtlStringFromGUID(*interfaceClass, &guid);
    if (!NT_SUCCESS(s)) return s;
    std::u16string link = u"\\??\\";
    for (char16_t c : pdo->Impl->instancePath) link += (c == u'\\') ? u'#' : c;
    link += u"#" + fromUnicode(&guid);
    RtlFreeUnicodeString(&guid);
    std::u16string ref = fromUnicode(referenceString);
    if (!ref.empty()) link += u"\\" + ref;
    {
        std::lock_guard<std::mutex> g(ioLock());
        bool known = false;
        for (auto& r : interfaces())
            if (r.info.symbolicLink == link) known = true;
        // A new interface starts disabled. Registering the same link again adds no record and
        // keeps its enabled state, but the caller still gets its own copy of the name.
        if (!known) interfaces().push_back({{*interfaceClass, link, pdo, false}});
    }
    return copyToUnicode(link, symbolicLinkName);
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING symbolicLinkName, BOOLEAN enable) {
    std::u16string link = fromUnicode(symbolicLinkName);
    plat::DeviceInterfaceInfo changed{};
    {
        std::lock_guard<std::mutex> g(ioLock());
        auto it = std::find_if(interfaces().begin(), interfaces().end(),
                               [&](const InterfaceRecord& r) { return r.info.symbolicLink == link; });
        if (it == interfaces().end()) return STATUS_OBJECT_NAME_NOT_FOUND;
        // Setting the state it already has succeeds without telling the listener.
        if (static_cast<bool>(it->info.enabled) == static_cast<bool>(enable)) return STATUS_SUCCESS;
        it->info.enabled = enable != 0;
        changed = it->info;
    }
    // Called with a copy and outside the lock, so the listener can call back into functions that
    // take ioLock without deadlocking.
    if (interfaceListener()) interfaceListener()(changed);
    return STATUS_SUCCESS;
}

namespace plat {

NTSTATUS ioLoadDriver(const std::u16string& name, const std::u16string& serviceKeyPath, PDRIVER_INITIALIZE entry,
                      PDRIVER_OBJECT* driver) {
    *driver = nullptr;
    auto* rec = new DriverRecord{};
    rec->name = u"\\Driver\\" + name;
    rec->object.DriverName.Buffer = const_cast<PWCH>(rec->name.c_str());
    rec->object.DriverName.Length = static_cast<USHORT>(rec->name.size() * sizeof(char16_t));
    rec->object.DriverName.MaximumLength = static_cast<USHORT>(rec->object.DriverName.Length + sizeof(char16_t));
    rec->object.Type = kDriverType;
    rec->object.Size = sizeof(DRIVER_OBJECT);
    rec->object.DriverExtension = &rec->extension;
    rec->extension.DriverObject = &rec->object;
    for (auto& f : rec->object.MajorFunction) f = invalidDeviceRequest;
    rec->object.DriverInit = entry;
    UNICODE_STRING path;
    path.Buffer = const_cast<PWCH>(serviceKeyPath.c_str());
    path.Length = static_cast<USHORT>(serviceKeyPath.size() * sizeof(char16_t));
    path.MaximumLength = static_cast<USHORT>(path.Length + sizeof(char16_t));
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        delete rec;
        return STATUS_INVALID_LEVEL;
    }
    // The path string is only borrowed for the duration of this call. An empty service key path is
    // passed as null.
    NTSTATUS status = entry(&rec->object, serviceKeyPath.empty() ? nullptr : &path);
    if (!NT_SUCCESS(status)) {
        delete rec;
        return status;
    }
    *driver = &rec->object;
    return status;
}

void ioUnloadDriver(PDRIVER_OBJECT driver) {
    if (!driver) return;
    auto* rec = reinterpret_cast<DriverRecord*>(driver);
    if (driver->DeviceObject)
        DbgPrint("ALERT unload of a driver that still has device objects\n");
    if (driver->DriverUnload) driver->DriverUnload(driver);
    int live;
    {
        std::lock_guard<std::mutex> g(ioLock());
        // Read after DriverUnload, which is where a driver gets to delete its devices.
        live = rec->liveDevices;
    }
    if (live) {
        // Device objects still held by open files keep the driver object.
        DbgPrint("ALERT driver unloaded with %d device objects not yet freed\n", live);
        return;
    }
    delete rec;
}

// Returns copies, so the caller can go through them without the lock. A null class matches all
// classes.
std::vector<DeviceInterfaceInfo> ioDeviceInterfaces(const GUID* interfaceClass, bool enabledOnly) {
    std::lock_guard<std::mutex> g(ioLock());
    std::vector<DeviceInterfaceInfo> out;
    for (auto& r : interfaces()) {
        if (interfaceClass && !(r.info.interfaceClass == *interfaceClass)) continue;
        if (enabledOnly && !r.info.enabled) continue;
        out.push_back(r.info);
    }
    return out;
}

PDEVICE_OBJECT ioResolveInterfacePath(const std::u16string& path, std::u16string* fileName) {
    std::u16string p = path;
    if (startsWithFolded(p, u"\\\\?\\")) p = u"\\??\\" + p.substr(4);
    std::lock_guard<std::mutex> g(ioLock());
    for (auto& r : interfaces()) {
        if (!r.info.enabled || !startsWithFolded(p, r.info.symbolicLink)) continue;
        std::u16string rest = p.substr(r.info.symbolicLink.size());
        // The link must end at a backslash or at the end of the path; otherwise a longer name that
        // merely begins with the link would match. For link\file the file name returned is \file,
        // backslash included.
        if (!rest.empty() && rest[0] != u'\\') continue;
        PDEVICE_OBJECT top = r.info.pdo;
        while (top->AttachedDevice) top = top->AttachedDevice;
        if (top->Impl->deletePending) return nullptr;
        // Taken under the lock, so the device cannot be freed between being found and being
        // referenced. The caller drops it.
        ObReferenceObject(top);
        if (fileName) *fileName = rest;
        return top;
    }
    return nullptr;
}

void ioSetInterfaceListener(std::function<void(const DeviceInterfaceInfo&)> listener) {
    interfaceListener() = std::move(listener);
}

// Removes all records of the device but reports only those that were enabled, as copies already
// marked disabled. It takes ioLock itself, so IoDeleteDevice calls it before locking.
void ioForgetInterfaces(PDEVICE_OBJECT pdo) {
    std::vector<DeviceInterfaceInfo> disabled;
    {
        std::lock_guard<std::mutex> g(ioLock());
        auto& v = interfaces();
        for (auto& r : v)
            if (r.info.pdo == pdo && r.info.enabled) {
                r.info.enabled = false;
                disabled.push_back(r.info);
            }
        v.erase(std::remove_if(v.begin(), v.end(), [&](const InterfaceRecord& r) { return r.info.pdo == pdo; }),
                v.end());
    }
    if (interfaceListener())
        for (auto& d : disabled) interfaceListener()(d);
}

void ioSetDeviceIdentity(PDEVICE_OBJECT pdo, const std::u16string& instancePath,
                         const std::vector<std::u16string>& hardwareIds) {
    pdo->Impl->instancePath = instancePath;
    pdo->Impl->hardwareIds = hardwareIds;
    pdo->Flags |= DO_BUS_ENUMERATED_DEVICE;
}

std::u16string ioDeviceInstancePath(PDEVICE_OBJECT pdo) { return pdo && pdo->Impl ? pdo->Impl->instancePath : u""; }

PDEVICE_OBJECT ioStackBottom(PDEVICE_OBJECT device) {
    std::lock_guard<std::mutex> g(ioLock());
    while (device && device->Impl && device->Impl->attachedTo) device = device->Impl->attachedTo;
    return device;
}

PDEVICE_OBJECT ioStackTop(PDEVICE_OBJECT device) {
    std::lock_guard<std::mutex> g(ioLock());
    while (device && device->AttachedDevice) device = device->AttachedDevice;
    return device;
}

NTSTATUS ioCreateFile(PDEVICE_OBJECT device, const std::u16string& fileName, KPROCESSOR_MODE mode,
                      PFILE_OBJECT* file) {
    *file = nullptr;
    if (!device) return STATUS_NO_SUCH_DEVICE;
    {
        std::lock_guard<std::mutex> g(ioLock());
        // The check and the increment share one hold of the lock, so a deletion cannot begin
        // between them and miss this open.
        if (device->Impl->deletePending) return STATUS_DELETE_PENDING;
        device->ReferenceCount++;
    }
    auto* f = static_cast<PFILE_OBJECT>(obCreateObject(fileType(), sizeof(FILE_OBJECT)));
    if (!f) {
        std::lock_guard<std::mutex> g(ioLock());
        device->ReferenceCount--;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    f->Type = kFileType;
    f->Size = sizeof(FILE_OBJECT);
    f->DeviceObject = device;
    f->Impl = new FileImpl;
    f->Impl->device = device;
    // Separate from ReferenceCount: the count delays deletion, while this reference keeps the
    // memory valid until releaseDevice.
    ObReferenceObject(device);
    if (!fileName.empty()) {
        NTSTATUS s = copyToUnicode(fileName, &f->FileName);
        if (!NT_SUCCESS(s)) {
            f->FileName = {};
        }
    }
    NTSTATUS status = ioFileRequest(f, IRP_MJ_CREATE, [](PIRP, PIO_STACK_LOCATION) {}, mode, nullptr);
    // A refused create gets neither cleanup nor close.
    f->Impl->opened = NT_SUCCESS(status);
    if (!NT_SUCCESS(status)) {
        // With opened false, fileDelete will not reach fileClosed, so the device has to be
        // released here.
        releaseDevice(f);
        ObDereferenceObject(f);
        return status;
    }
    *file = f;
    return status;
}

// Sends cleanup at once and drops the handle's reference. Closing the same file again returns
// STATUS_INVALID_HANDLE as long as another reference keeps the object alive.
NTSTATUS ioCloseFile(PFILE_OBJECT file) {
    if (!file || !file->Impl || file->Impl->cleanedUp) return STATUS_INVALID_HANDLE;
    fileLastHandle(file);
    ObDereferenceObject(file);  // IRP_MJ_CLOSE once no request holds it
    return STATUS_SUCCESS;
}

void ioSetFileClosedListener(std::function<void(PDEVICE_OBJECT)> listener) {
    fileClosedListener() = std::move(listener);
}

// Includes a create still in progress, since the count goes up before the create request is sent.
LONG ioOpenFileCount(PDEVICE_OBJECT device) {
    std::lock_guard<std::mutex> g(ioLock());
    return device->ReferenceCount;
}

}  // namespace plat

namespace {
// Initialising this registers the file type at program start, and gives IoFileObjectType a
// variable to point to, as it is a pointer to a type pointer.
POBJECT_TYPE gFileTypePtr = fileType();
}
POBJECT_TYPE* IoFileObjectType = &gFileTypePtr;
