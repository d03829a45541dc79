// A started device (firmware-updater mode, so it runs unconfigured, unless
// a fixture asks for a configured one) and
// in-process user processes to open it from: each process owns the buffers
// a test gives it as its user space, and user-mode views of kernel memory
// are read-only mappings of the same pages, through the memory manager's
// user-mapping hooks. Files are opened and requests sent through the I/O
// manager in the process's context, as the machine does for a real process.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "common/control_interface.h"
#include "common/driver_shared_memory.h"
#include "driver/device/rk_device.h"
#include "driver/frame/rk_driver_sm.h"
#include "platform/kernel/object_manager.h"
#include "platform/kernel/process.h"
#include "tests/driver/frame/user_views.h"
#include "tests/support/driver_machine.h"

namespace open_files_test {

// What a test process owns: the ranges it was given.
struct UserSpace {
    std::vector<std::pair<const uint8_t*, size_t>> ranges;
};

inline bool ownsRange(plat::Process* self, const void* address, size_t length, bool) {
    auto* space = static_cast<UserSpace*>(self->userData);
    auto* a = static_cast<const uint8_t*>(address);
    for (auto& [base, size] : space->ranges)
        if (a >= base && length <= size && static_cast<size_t>(a - base) <= size - length) return true;
    return false;
}

struct OpenFilesTest : testing_support::DriverMachine {
    plat::usb::Port* port = nullptr;
    plat::DevNode* node = nullptr;
    const plat::UserMemoryHooks* savedHooks = nullptr;
    std::vector<std::unique_ptr<UserSpace>> spaces;
    std::vector<plat::Process*> processes;
    std::vector<std::pair<PFILE_OBJECT, plat::Process*>> files;  // open, held without a handle
    size_t poolAfterStart = 0;
    // Set by a fixture's constructor: the device is configured at its start.
    bool configured = false;
    // Set by a fixture's constructor: the product plugged (null: the default
    // interface) and its speed.
    const char* product = nullptr;
    bool fullSpeed = false;
    std::shared_ptr<sim::SimInterface> simulated;

    void SetUp() override {
        DriverMachine::SetUp();
        viewBook() = ViewBook{};
        savedHooks = plat::userMemoryHooks();
        plat::setUserMemoryHooks(&kHooks);
        if (!configured) setServiceValue(u"FWUPDATER", 1);
        loadDriver();
        simulated = product ? sim::makeProductInterface(product, !fullSpeed) : sim::makeDefaultInterface(!fullSpeed);
        port = machine->plug(simulated);
        node = plat::usb::busNode(port);
        ASSERT_EQ(plat::pnpState(node), plat::DevNodeState::Started);
        poolAfterStart = plat::poolOutstanding();
    }
    void TearDown() override {
        for (auto& [file, process] : files) {
            plat::ProcessContext ctx(process);
            plat::ioCloseFile(file);
        }
        files.clear();
        for (plat::Process* p : processes) plat::runDownUserProcess(p);
        if (port) machine->unplug(port);
        plat::setUserMemoryHooks(savedHooks);
        EXPECT_TRUE(viewBook().views.empty());
        DriverMachine::TearDown();
    }

    RKKernelDevice* kd() { return kernelDeviceOf(plat::pnpTop(node)); }
    RkDriverSM* driverSM() { return kd()->m_pDriverSM; }

    plat::Process* newProcess() {
        static uint32_t nextId = 1000;
        plat::Process* p = plat::createUserProcess(nextId++);
        spaces.push_back(std::make_unique<UserSpace>());
        p->userData = spaces.back().get();
        p->ownsRange = ownsRange;
        processes.push_back(p);
        return p;
    }
    static void own(plat::Process* p, const void* address, size_t length) {
        static_cast<UserSpace*>(p->userData)->ranges.push_back({static_cast<const uint8_t*>(address), length});
    }

    // Opens the device interface with `suffix` in the process's context.
    NTSTATUS open(plat::Process* p, const std::u16string& suffix, PFILE_OBJECT* file) {
        plat::ProcessContext ctx(p);
        NTSTATUS s = plat::ioCreateFile(plat::pnpTop(node), suffix, UserMode, file);
        if (NT_SUCCESS(s)) files.push_back({*file, p});
        return s;
    }
    PFILE_OBJECT openOk(plat::Process* p, const std::u16string& suffix = u"") {
        PFILE_OBJECT f = nullptr;
        EXPECT_EQ(open(p, suffix, &f), STATUS_SUCCESS) << "suffix of " << suffix.size() << " units";
        return f;
    }
    void close(PFILE_OBJECT file) {
        auto it = std::find_if(files.begin(), files.end(), [&](auto& e) { return e.first == file; });
        ASSERT_NE(it, files.end());
        plat::Process* p = it->second;
        files.erase(it);
        plat::ProcessContext ctx(p);
        plat::ioCloseFile(file);
    }
    // Moves an open file into the process's handle table, so that its
    // rundown closes it.
    HANDLE giveHandle(plat::Process* p, PFILE_OBJECT file) {
        auto it = std::find_if(files.begin(), files.end(), [&](auto& e) { return e.first == file; });
        EXPECT_NE(it, files.end());
        files.erase(it);
        plat::ProcessContext ctx(p);
        HANDLE h = nullptr;
        EXPECT_EQ(plat::obInsertHandle(file, GENERIC_READ | GENERIC_WRITE, false, &h), STATUS_SUCCESS);
        ObDereferenceObject(file);
        return h;
    }

    NTSTATUS ioctl(plat::Process* p, PFILE_OBJECT file, ULONG code, const void* in, ULONG inLength, void* out,
                   ULONG outLength, ULONG_PTR* information = nullptr, KPROCESSOR_MODE mode = UserMode) {
        plat::ProcessContext ctx(p);
        ULONG_PTR ignored = 0;
        return plat::ioDeviceControl(file, code, in, inLength, out, outLength, information ? information : &ignored,
                                     mode);
    }

    // A user thread of the process, with its handle in the process's table.
    KTHREAD* newThread(plat::Process* p, HANDLE* handle) {
        static uint64_t nextTid = 5000;
        KTHREAD* t = plat::createUserThread(p, nextTid++, handle);
        EXPECT_NE(t, nullptr);
        ObDereferenceObject(t);  // the handle and the process's record hold it
        return t;
    }
    KEVENT* newEvent(plat::Process* p, HANDLE* handle) {
        KEVENT* e = plat::createUserEvent(p, false, false, handle);
        EXPECT_NE(e, nullptr);
        return e;
    }

    // LUIOCTL_MAP_SHARED_MEMORY through RKIOCTL_GENERIC_REQUEST; the record
    // lies in the process's own buffer.
    NTSTATUS mapSharedMemory(plat::Process* p, PFILE_OBJECT file, uint64_t* address,
                             uint32_t size = RK_DRIVER_SM_MAPPED_BYTES, uint32_t type = 1) {
        auto* record = ownedRecord(p);
        *record = LuIOCTL{sizeof(LuIOCTL), LUIOCTL_MAP_SHARED_MEMORY, type, size, 0xDEADBEEF};
        NTSTATUS s = ioctl(p, file, RKIOCTL_GENERIC_REQUEST, nullptr, 0, record, sizeof *record);
        *address = record->mResult;
        return s;
    }
    // A REGISTER_APC_REQUEST sent from the process's own buffer.
    NTSTATUS registerTarget(plat::Process* p, PFILE_OBJECT file, ULONG code, uint64_t context, HANDLE thread,
                            uint64_t third) {
        auto* request = ownedRegistration(p);
        *request = REGISTER_APC_REQUEST{context, reinterpret_cast<uint64_t>(thread), third};
        return ioctl(p, file, code, nullptr, 0, request, sizeof *request);
    }
    RK_NOTIFICATION_ANSWER readNotification(plat::Process* p, PFILE_OBJECT file) {
        RK_NOTIFICATION_ANSWER answer{0xEEEEEEEE, 0xEEEEEEEE};
        ULONG_PTR info = 0;
        EXPECT_EQ(ioctl(p, file, RKIOCTL_GET_NOTIFICATION, nullptr, 0, &answer, sizeof answer, &info), STATUS_SUCCESS);
        EXPECT_EQ(info, sizeof answer);
        return answer;
    }

    // Per-process scratch the process owns.
    struct Scratch {
        LuIOCTL record;
        REGISTER_APC_REQUEST registration;
        uint8_t routine[16];  // stands for a user-mode APC routine
    };
    std::map<plat::Process*, std::unique_ptr<Scratch>> scratch;
    Scratch& scratchOf(plat::Process* p) {
        auto& s = scratch[p];
        if (!s) {
            s = std::make_unique<Scratch>();
            own(p, s.get(), sizeof(Scratch));
        }
        return *s;
    }
    LuIOCTL* ownedRecord(plat::Process* p) { return &scratchOf(p).record; }
    REGISTER_APC_REQUEST* ownedRegistration(plat::Process* p) { return &scratchOf(p).registration; }
    uint64_t routineOf(plat::Process* p) { return reinterpret_cast<uint64_t>(scratchOf(p).routine); }
};

}  // namespace open_files_test
