// Sends random control requests through the driver's real dispatcher. A
// machine on the virtual clock is booted once, with the driver loaded and a
// simulated interface plugged in firmware-updater mode (it starts
// unconfigured and accepts opens). Per input, one user process opens every
// file kind, gets a thread and an event, and sends a sequence of requests:
// random or listed codes, interesting or random lengths, contents that the
// input gives (with valid handles and routine addresses mixed in), from user
// mode or kernel mode, with output buffers that the process owns, that it
// does not own, or none; notifications and APC deliveries are interleaved.
// Afterwards every file is closed and the process's objects are dropped;
// the pool must be back where it was, or the run aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/client_shared_memory.h"
#include "common/control_interface.h"
#include "common/driver_shared_memory.h"
#include "driver/device/rk_device.h"
#include "driver/frame/driver_entry.h"
#include "driver/frame/ke_file.h"
#include "driver/frame/kernel_device.h"
#include "driver/frame/rk_driver_sm.h"
#include "platform/kernel/debug_sink.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/object_manager.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/process.h"
#include "platform/kernel/registry_store.h"
#include "platform/kernel/user_memory.h"
#include "platform/machine/machine.h"
#include "sim/default_interface.h"
#include "tests/driver/frame/user_views.h"

namespace {

constexpr size_t kBufferBytes = 128 * 1024;

// The process's user space: these two buffers and a client block.
// `foreign` is memory of the machine that no user process owns (a kernel
// address to the driver).
alignas(16) uint8_t gOwned[kBufferBytes];
alignas(16) uint8_t gInput[kBufferBytes];
alignas(16) uint8_t gForeign[kBufferBytes];
alignas(64) uint8_t gBlock[sizeof(RkClientSM)];

bool ownsRange(plat::Process*, const void* address, size_t length, bool) {
    auto* a = static_cast<const uint8_t*>(address);
    struct Range {
        const uint8_t* base;
        size_t bytes;
    };
    for (Range r : {Range{gOwned, kBufferBytes}, Range{gInput, kBufferBytes}, Range{gBlock, sizeof gBlock}})
        if (a >= r.base && length <= r.bytes && static_cast<size_t>(a - r.base) <= r.bytes - length) return true;
    return false;
}

struct World {
    std::unique_ptr<plat::Machine> machine;
    plat::DevNode* node = nullptr;
    plat::Process* process = nullptr;
};

World& world() {
    static World* w = [] {
        auto* n = new World;
        plat::MachineOptions options;
        options.clock = plat::ClockMode::Virtual;
        n->machine = std::make_unique<plat::Machine>(options);
        std::u16string key = u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\HARLIX_QB17";
        plat::registry().createKeyPath(key);
        plat::registry().setDword(key, u"FWUPDATER", 1);
        if (n->machine->loadDriver(u"HARLIX_QB17", DriverEntry) != STATUS_SUCCESS) std::abort();
        plat::usb::Port* port = n->machine->plug(sim::makeDefaultInterface());
        n->node = plat::usb::busNode(port);
        if (plat::pnpState(n->node) != plat::DevNodeState::Started) std::abort();
        plat::setUserMemoryHooks(&open_files_test::kHooks);
        n->process = plat::createUserProcess(4242);
        n->process->ownsRange = ownsRange;
        return n;
    }();
    return *w;
}

// Reads the input front to back; past its end every value is 0.
class Input {
public:
    Input(const uint8_t* data, size_t size) : mData(data), mSize(size) {}
    bool more() const { return mPos < mSize; }
    uint8_t u8() { return mPos < mSize ? mData[mPos++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
    uint32_t u32() { return u16() | (static_cast<uint32_t>(u16()) << 16); }
    uint64_t u64() { return u32() | (static_cast<uint64_t>(u32()) << 32); }
    void bytes(uint8_t* out, size_t n) {
        size_t take = mPos < mSize ? std::min(n, mSize - mPos) : 0;
        if (take) memcpy(out, mData + mPos, take);
        memset(out + take, 0, n - take);
        mPos += take;
    }

private:
    const uint8_t* mData;
    size_t mSize;
    size_t mPos = 0;
};

const ULONG kListedCodes[] = {
    0x220000, 0x220004, 0x220008, 0x22000C, 0x220010, 0x220014, 0x220018, 0x220024, 0x220028, 0x22002C,
    0x220030, 0x220038, 0x22004C, 0x220064, 0x220068, 0x220070, 0x220094, 0x220098, 0x22009C, 0x2200A4,
    0x2200B0, 0x2200B4, 0x2200B8, 0x2200BC, 0x2200C0, 0x2200C4, 0x2200C8, 0x2200CC, 0x2200D0, 0x2200D4, 0x2200E0,
    0x2200E4, 0x2200E8, 0x2200EC, 0x2200F0, 0x2200F4, 0x2200F8, 0x2200FC, 0x220100,
};
const ULONG kLengths[] = {0, 1, 2, 4, 7, 8, 16, 23, 24, 25, 64, 76, 256, 260, 320, 1376, 3844, 4100, 65543, 65544, 98584};

struct Session {
    std::vector<PFILE_OBJECT> files;
    KTHREAD* thread = nullptr;
    HANDLE threadHandle = nullptr;
    HANDLE eventHandle = nullptr;
};

void fillRecord(Input& in, Session& s, uint8_t* record, ULONG length) {
    in.bytes(record, length);
    if (length == sizeof(CLIENT_ATTACH_REQUEST)) {
        // Now and then an attach of the process's own block, or of a range
        // that starts inside it and runs past its end.
        uint8_t pick = in.u8();
        if ((pick & 3) == 0) return;
        CLIENT_ATTACH_REQUEST a{};
        a.mRun = pick & 4 ? 0 : 1;
        a.mAddress = reinterpret_cast<uint64_t>(gBlock + (pick & 8 ? 64 * (pick >> 4) : 0));
        memcpy(record, &a, sizeof a);
        return;
    }
    if (length < sizeof(REGISTER_APC_REQUEST) || (in.u8() & 3) == 0) return;
    // Mix valid values into the front of the record: a generic request that
    // maps, or a registration with the process's own handles.
    uint8_t pick = in.u8();
    if (pick & 1) {
        LuIOCTL l{sizeof(LuIOCTL), static_cast<uint32_t>(1 + (pick >> 1) % 2), 1, RK_DRIVER_SM_MAPPED_BYTES, 0};
        memcpy(record, &l, sizeof l);
    } else {
        REGISTER_APC_REQUEST r{};
        r.mUserContext = (pick & 2) ? in.u8() : 0;
        r.mThreadHandle = reinterpret_cast<uint64_t>((pick & 4) ? s.eventHandle : s.threadHandle);
        r.mEventOrRoutine = r.mUserContext ? reinterpret_cast<uint64_t>(gOwned + 64 + (pick & 8) * 1000)
                                           : reinterpret_cast<uint64_t>((pick & 16) ? s.threadHandle : s.eventHandle);
        if (pick & 32) r.mThreadHandle = 0;
        memcpy(record, &r, sizeof r);
    }
}

void oneRequest(Input& in, Session& s, RKKernelDevice* kd) {
    PFILE_OBJECT file = s.files[in.u8() % s.files.size()];
    uint8_t how = in.u8();
    ULONG code = (how & 1) ? in.u32() : kListedCodes[in.u8() % (sizeof kListedCodes / sizeof kListedCodes[0])];
    // A port cycle re-enumerates the device under the session and the
    // updater's reconfiguration selects a configuration that stays (their own
    // tests cover both); here the device must stay as it was.
    if (code == RKIOCTL_CYCLE_PORT || code == RKIOCTL_ENTER_FIRMWARE_UPDATE_RECONFIGURE) code = RKIOCTL_GET_HIGH_SPEED;
    ULONG outLength = (how & 2) ? in.u32() % (kBufferBytes + 1) : kLengths[in.u8() % (sizeof kLengths / sizeof kLengths[0])];
    ULONG inLength = (how & 4) ? in.u16() % 512 : 0;
    in.bytes(gInput, inLength);
    uint8_t* output = nullptr;
    switch ((how >> 3) & 3) {
    case 0:
    case 1:
        output = gOwned;
        break;
    case 2:
        output = gForeign;
        break;
    default:
        output = nullptr;  // no buffer, whatever the length says
        break;
    }
    if (output == gOwned) fillRecord(in, s, gOwned, outLength);
    KPROCESSOR_MODE mode = (how & 32) ? KernelMode : UserMode;
    ULONG_PTR information = 0;
    NTSTATUS status;
    if (how & 64) {
        status = plat::ioDeviceControl(file, code, inLength ? gInput : nullptr, inLength, output, outLength,
                                       &information, mode);  // the system process's context
    } else {
        plat::ProcessContext ctx(world().process);
        status = plat::ioDeviceControl(file, code, inLength ? gInput : nullptr, inLength, output, outLength,
                                       &information, mode);
    }
    if (information > outLength) std::abort();
    if (NT_ERROR(status) && information != 0) std::abort();

    uint8_t after = in.u8();
    if (after & 1) {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        kd->m_pDriverSM->stcNotify(in.u32(), in.u32());
        for (PFILE_OBJECT f : s.files)
            if (f->FsContext) static_cast<KeFile*>(f->FsContext)->triggerAPC_BS();
        KeLowerIrql(old);
    }
    if (after & 2) plat::takeUserApcs(s.thread);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& w = world();
    plat::debugSink().clear();
    RKKernelDevice* kd = kernelDeviceOf(plat::pnpTop(w.node));
    if (!kd || !kd->m_pDevice || !kd->m_pDriverSM) std::abort();
    // The firmware-update mode is never left once entered; each input starts
    // from a device that accepts every kind of open.
    kd->m_pDevice->mFirmwareUpdateMode = 0;
    size_t poolBefore = plat::poolOutstanding();
    LONG ioBefore = kd->getIoCount();

    Input in(data, size);
    memset(gBlock, 0, sizeof gBlock);  // what a previous input left in the block is not this one's
    Session s;
    {
        plat::ProcessContext ctx(w.process);
        s.thread = plat::createUserThread(w.process, 1, &s.threadHandle);
        ObDereferenceObject(s.thread);  // the handle and the process's record hold it
        plat::createUserEvent(w.process, false, false, &s.eventHandle);
        for (const char16_t* suffix :
             {u"", u"", u"\\FW_UPDATE", u"\\IO_ASIO", u"\\IO_SINGLE_INSTANCE", u"\\CONTROL", u"\\nothing"}) {
            PFILE_OBJECT f = nullptr;
            if (NT_SUCCESS(plat::ioCreateFile(plat::pnpTop(w.node), suffix, UserMode, &f))) s.files.push_back(f);
        }
    }
    if (s.files.size() < 3) std::abort();

    for (int n = 0; n < 64 && in.more(); ++n) oneRequest(in, s, kd);

    {
        plat::ProcessContext ctx(w.process);
        for (PFILE_OBJECT f : s.files) plat::ioCloseFile(f);
    }
    plat::takeUserApcs(s.thread);
    plat::runDownUserProcess(w.process);  // its handles and its thread
    KeFlushQueuedDpcs();  // a queued position DPC holds an outstanding-I/O reference until it runs
    open_files_test::ViewBook& views = open_files_test::viewBook();
    if (kd->m_pDriverSM->slotsInUse() != 0 || !views.views.empty() || kd->getIoCount() != ioBefore) {
        std::fprintf(stderr, "ioctl_fuzz: a file left state behind\n");
        std::abort();
    }
    views.unmappedIn.clear();  // only the tests read where unmaps ran
    if (plat::poolOutstanding() != poolBefore) {
        std::fprintf(stderr, "ioctl_fuzz: pool imbalance\n%s", plat::poolReport().c_str());
        std::abort();
    }
    return 0;
}
