// A configured device and streaming clients in in-process user processes:
// each client opens \IO_ASIO, owns its RkClientSM block and its attach
// request in its own memory, and registers a buffer-switch event from a
// thread of its own, as the ASIO library does.
#pragma once

#include <memory>

#include "common/client_shared_memory.h"
#include "driver/device/rk_device_file.h"
#include "driver/frame/ke_file.h"
#include "tests/driver/frame/open_files_fixture.h"

namespace open_files_test {

struct ClientStreamTest : OpenFilesTest {
    // What one client owns.
    struct Client {
        plat::Process* process = nullptr;
        PFILE_OBJECT file = nullptr;
        std::unique_ptr<RkClientSM> block;
        CLIENT_ATTACH_REQUEST request{};
        KEVENT* bufferEvent = nullptr;
    };

    ClientStreamTest() { configured = true; }

    // A client in a process of its own (or the given one), with an open
    // \IO_ASIO file and a block whose every byte is 0xCD until the driver
    // sets it up.
    Client& newClient(plat::Process* process = nullptr) {
        clients.push_back(std::make_unique<Client>());
        Client& c = *clients.back();
        c.process = process ? process : newProcess();
        c.file = openOk(c.process, u"\\IO_ASIO");
        c.block = std::make_unique<RkClientSM>();
        memset(static_cast<void*>(c.block.get()), 0xCD, sizeof(RkClientSM));
        own(c.process, c.block.get(), sizeof(RkClientSM));
        own(c.process, &c.request, sizeof c.request);
        return c;
    }
    RKDeviceFile* fileOf(const Client& c) { return static_cast<KeFile*>(c.file->FsContext)->clientFile(); }

    // RKIOCTL_ATTACH_CLIENT_BUFFER from the client's own request record.
    NTSTATUS attach(Client& c, uint8_t run, const void* address, KPROCESSOR_MODE mode = UserMode) {
        c.request = CLIENT_ATTACH_REQUEST{};
        c.request.mRun = run;
        c.request.mAddress = reinterpret_cast<uint64_t>(address);
        return ioctl(c.process, c.file, RKIOCTL_ATTACH_CLIENT_BUFFER, nullptr, 0, &c.request, sizeof c.request,
                     nullptr, mode);
    }
    NTSTATUS attach(Client& c, uint8_t run = 1) { return attach(c, run, c.block.get()); }

    // The buffer-switch target: an event, set for a thread of the client.
    void registerBufferEvent(Client& c) {
        HANDLE thread = nullptr, event = nullptr;
        newThread(c.process, &thread);
        c.bufferEvent = newEvent(c.process, &event);
        ASSERT_EQ(registerTarget(c.process, c.file, RKIOCTL_REGISTER_APC_BS, 0, thread,
                                 reinterpret_cast<uint64_t>(event)),
                  STATUS_SUCCESS);
    }
    bool bufferEventSet(const Client& c) { return KeReadStateEvent(c.bufferEvent) != 0; }

    // The attach step of a service pass (on the real-time thread, so at
    // DISPATCH_LEVEL here); true when the client is attached afterwards.
    bool handshake(Client& c) {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        dev()->rtsAttachReadyFiles(inputRing());
        KeLowerIrql(old);
        return fileOf(c)->m_bIsFileReady != 0;
    }
    // `frames` frames arrive in the driver's input ring, by its own state.
    void arrive(uint32_t frames) { inputRing()->write(driverSM()->inputState(), nullptr, frames, 0); }
    ULONG triggerClients() {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        ULONG smallest = kd()->triggerClients(inputRing());
        KeLowerIrql(old);
        return smallest;
    }

    RKDevice* dev() { return kd()->m_pDevice; }
    AudioSM* inputRing() { return driverSM()->inputRing(); }

    std::vector<std::unique_ptr<Client>> clients;
};

}  // namespace open_files_test
