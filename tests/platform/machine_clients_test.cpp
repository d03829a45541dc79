// The machine against clients that misbehave, stall or die: whatever one
// sends or fails to send, the machine and a second, well-behaved client
// carry on, and the pool balances at the end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>

#include "common/client_shared_memory.h"
#include "common/control_interface.h"
#include "common/driver_shared_memory.h"
#include "driver/device/rk_device.h"
#include "driver/frame/kernel_device.h"
#include "driver/frame/rk_driver_sm.h"
#include "platform/kernel/debug_sink.h"
#include "platform/kernel/io_manager.h"
#include "platform/machine/client_process.h"
#include "platform/machine/machine_server.h"
#include "tests/support/driver_machine.h"
#include "tests/support/raw_client.h"
#include "tests/support/user_process.h"

namespace {

using plat::ipc::Msg;
using plat::ipc::Writer;
using testing_support::RawClient;
using testing_support::RawReply;
using testing_support::UserProcess;

struct MachineClientsTest : testing_support::DriverMachine {
    plat::usb::Port* port = nullptr;
    plat::DevNode* node = nullptr;
    bool configured = false;  // the device is configured at its start (it can stream)

    void start(plat::ClockMode clock) {
        bootServing(clock);
        if (!configured) setServiceValue(u"FWUPDATER", 1);
        loadDriver();
        port = machine->plug(sim::makeDefaultInterface());
        node = plat::usb::busNode(port);
        ASSERT_EQ(plat::pnpState(node), plat::DevNodeState::Started);
    }
    void SetUp() override { start(plat::ClockMode::Virtual); }
    void TearDown() override {
        EXPECT_TRUE(plat::machineServerWaitForNoProcesses(10000));
        if (port) {
            EXPECT_EQ(kernelDevice()->m_pDriverSM->slotsInUse(), 0);
            machine->unplug(port);
        }
        DriverMachine::TearDown();
    }
    RKKernelDevice* kernelDevice() { return kernelDeviceOf(plat::pnpTop(node)); }
    std::u16string devicePath() {
        for (auto& i : plat::ioDeviceInterfaces(&RK_DEVICE_INTERFACE_GUID, true)) {
            std::u16string p = i.symbolicLink;
            if (p.rfind(u"\\??\\", 0) == 0) p = u"\\\\?\\" + p.substr(4);
            return p;
        }
        return u"";
    }
    // A well-behaved client opens, maps, reads the version and exits.
    void expectWellBehavedClientServed() {
        UserProcess client(socket, {"map"});
        client.wait();
        EXPECT_EQ(client.value("map"), "ok") << client.output();
        EXPECT_EQ(client.value("version"), std::to_string(RK_INTERFACE_VERSION)) << client.output();
    }
    static std::vector<uint8_t> mapRecord() {
        LuIOCTL rec{sizeof(LuIOCTL), LUIOCTL_MAP_SHARED_MEMORY, LUIOCTL_MEMORY_TYPE_DRIVER_SM,
                    RK_DRIVER_SM_MAPPED_BYTES, 0};
        std::vector<uint8_t> out(sizeof rec);
        memcpy(out.data(), &rec, sizeof rec);
        return out;
    }
};

// 1. A thread connection dies with its process: nothing it sends afterwards
// is served, and a CreateFile in progress at the end leaks nothing.
TEST_F(MachineClientsTest, AThreadConnectionDiesWithItsProcess) {
    RawClient raw(socket);
    ASSERT_EQ(raw.hello(), STATUS_SUCCESS);
    int thread = raw.join();
    ASSERT_GE(thread, 0);
    RawReply first = raw.createFile(thread, devicePath());
    ASSERT_TRUE(first.ok);
    ASSERT_EQ(first.status, STATUS_SUCCESS);
    raw.closeMain();
    // Once run down, the process is gone with its thread's connection:
    // whatever the thread sends goes unanswered, and no file is opened for it.
    EXPECT_TRUE(plat::machineServerWaitForNoProcesses(10000));
    EXPECT_EQ(kernelDevice()->m_pDriverSM->slotsInUse(), 0);
    int served = 0;
    for (int i = 0; i < 17; ++i) served += raw.createFile(thread, devicePath()).ok;
    EXPECT_EQ(served, 0);
    EXPECT_TRUE(testing_support::peerClosed(thread));
    EXPECT_EQ(kernelDevice()->m_pDriverSM->slotsInUse(), 0);

    // Opens in flight as the main connection goes.
    for (int round = 0; round < 20; ++round) {
        RawClient dying(socket);
        ASSERT_EQ(dying.hello(), STATUS_SUCCESS);
        int t = dying.join();
        ASSERT_GE(t, 0);
        Writer w;
        w.put<uint32_t>(0xC0000000u).text(devicePath());
        plat::ipc::send(t, Msg::CreateFile, w.data());
        dying.closeMain();
    }
    EXPECT_TRUE(plat::machineServerWaitForNoProcesses(10000));
    EXPECT_EQ(kernelDevice()->m_pDriverSM->slotsInUse(), 0);
    expectWellBehavedClientServed();
}

// 2. A client names only handles of its own table: the machine's own
// (kernel) handles cannot be closed from a client.
TEST_F(MachineClientsTest, AClientCannotCloseTheMachinesHandles) {
    RawClient raw(socket);
    ASSERT_EQ(raw.hello(), STATUS_SUCCESS);
    int thread = raw.join();
    ASSERT_GE(thread, 0);
    for (uint64_t index = 1; index <= 16; ++index) {
        RawReply r = raw.closeHandle(thread, 0xFFFFFFFF80000000ull | (index * 4));
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, STATUS_INVALID_HANDLE) << index;
    }
    raw.closeMain();
    expectWellBehavedClientServed();
}

// 3. One process cannot reach another's handles or threads: a thread joins
// only through its own main connection, and handle values are per process.
TEST_F(MachineClientsTest, AProcessCannotTakeOverAnothersHandles) {
    UserProcess victim(socket, {"serve"});
    ASSERT_TRUE(victim.waitForLine("ready")) << victim.output();
    ASSERT_EQ(victim.value("mapped"), "yes") << victim.output();
    uint64_t handle = std::stoull(victim.value("handle"));

    // A connection that starts as a thread is refused without a word.
    int stray = testing_support::connectSocket(socket);
    Writer join;
    join.put<uint64_t>(1).put<uint64_t>(1);
    plat::ipc::send(stray, Msg::JoinThread, join.data());
    EXPECT_TRUE(testing_support::peerClosed(stray));
    close(stray);

    RawClient thief(socket);
    ASSERT_EQ(thief.hello(), STATUS_SUCCESS);
    // Guessed pending-thread tokens name nothing in the thief's own process.
    for (uint64_t token = 1; token <= 8; ++token) {
        RawReply answer;
        EXPECT_LT(thief.join(&answer, token), 0);
        EXPECT_TRUE(answer.ok);
        EXPECT_EQ(answer.status, STATUS_INVALID_PARAMETER);
    }
    int thread = thief.join();
    ASSERT_GE(thread, 0);
    EXPECT_EQ(thief.control(thread, handle, RKIOCTL_GET_NOTIFICATION, std::vector<uint8_t>(8)).status,
              STATUS_INVALID_HANDLE);
    EXPECT_EQ(thief.closeHandle(thread, handle).status, STATUS_INVALID_HANDLE);
    thief.closeMain();

    victim.kill(SIGUSR1);
    victim.wait();
    EXPECT_EQ(victim.value("after"), "ok") << victim.output();
    EXPECT_EQ(victim.value("close"), "ok");
    expectWellBehavedClientServed();
}

// 4. A killed process whose threads wait and sleep without end is run down,
// on either clock, and the machine then shuts down.
struct MachineClientsClockTest : MachineClientsTest, ::testing::WithParamInterface<plat::ClockMode> {
    void SetUp() override { start(GetParam()); }
};

TEST_P(MachineClientsClockTest, EndlessWaitsEndWithTheirProcess) {
    UserProcess client(socket, {"wait-forever"});
    ASSERT_TRUE(client.waitForLine("ready")) << client.output();
    EXPECT_EQ(client.value("thread"), "yes");
    client.kill();
    client.wait();
    EXPECT_TRUE(plat::machineServerWaitForNoProcesses(10000));
    expectWellBehavedClientServed();
}

INSTANTIATE_TEST_SUITE_P(Clocks, MachineClientsClockTest,
                         ::testing::Values(plat::ClockMode::Virtual, plat::ClockMode::Real),
                         [](const auto& info) { return info.param == plat::ClockMode::Virtual ? "Virtual" : "Real"; });

// 5. A client that stops reading while its request maps driver memory and
// probes its buffers holds up nobody: the machine never waits on it under
// the driver's lock, and removal does not wait for it either.
TEST_F(MachineClientsTest, AStalledClientSlowsNoOther) {
    constexpr size_t kWindow = 1 << 20;
    void* window = mmap(nullptr, kWindow, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(window, MAP_FAILED);
    RawClient stalled(socket);
    ASSERT_EQ(stalled.hello(reinterpret_cast<uint64_t>(window), kWindow), STATUS_SUCCESS);
    int thread = stalled.join();
    ASSERT_GE(thread, 0);
    RawReply open = stalled.createFile(thread, devicePath());
    ASSERT_EQ(open.status, STATUS_SUCCESS);
    uint64_t handle = open.at<uint64_t>(4);
    // Sent, never read: the map notice, a probe of the output buffer and the
    // reply all happen without the client.
    Writer w;
    std::vector<uint8_t> out = mapRecord();
    w.put<uint64_t>(handle).put<uint32_t>(RKIOCTL_GENERIC_REQUEST).bytes(nullptr, 0);
    w.put<uint32_t>(static_cast<uint32_t>(out.size())).bytes(out.data(), out.size());
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(plat::ipc::send(thread, Msg::DeviceIoControl, w.data()));

    auto begin = std::chrono::steady_clock::now();
    expectWellBehavedClientServed();
    machine->unplug(port);
    port = nullptr;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
    stalled.closeMain();
    EXPECT_TRUE(plat::machineServerWaitForNoProcesses(10000));
    munmap(window, kWindow);
}

// Locking a client's block asks the client to share its pages; one that
// never answers holds the device for the bound only, and is then treated as
// gone.
struct MachineClientsStreamTest : MachineClientsTest {
    void SetUp() override {
        configured = true;
        start(plat::ClockMode::Virtual);
    }
};

TEST_F(MachineClientsStreamTest, AClientThatDoesNotShareItsBlockInTimeIsTreatedAsGone) {
    constexpr size_t kWindow = 1 << 20;
    void* window = mmap(nullptr, kWindow, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(window, MAP_FAILED);
    RawClient stalled(socket);
    ASSERT_EQ(stalled.hello(reinterpret_cast<uint64_t>(window), kWindow), STATUS_SUCCESS);
    int thread = stalled.join();
    ASSERT_GE(thread, 0);
    RawReply plain = stalled.createFile(thread, devicePath());
    RawReply asio = stalled.createFile(thread, devicePath() + u"\\IO_ASIO");
    ASSERT_EQ(plain.status, STATUS_SUCCESS);
    ASSERT_EQ(asio.status, STATUS_SUCCESS);
    ASSERT_EQ(stalled.control(thread, plain.at<uint64_t>(4), RKIOCTL_GENERIC_REQUEST, mapRecord()).status,
              STATUS_SUCCESS);
    uint32_t pid = static_cast<uint32_t>(getpid());
    std::vector<uint8_t> id(sizeof pid);
    memcpy(id.data(), &pid, sizeof pid);
    ASSERT_EQ(stalled.control(thread, asio.at<uint64_t>(4), RKIOCTL_SET_CLIENT_ID, id).status, STATUS_SUCCESS);
    std::vector<uint8_t> block(sizeof(RkClientSM));
    CLIENT_ATTACH_REQUEST attach{};
    attach.mRun = 1;
    attach.mAddress = reinterpret_cast<uint64_t>(block.data());
    std::vector<uint8_t> out(sizeof attach);
    memcpy(out.data(), &attach, sizeof attach);
    Writer w;
    w.put<uint64_t>(asio.at<uint64_t>(4)).put<uint32_t>(RKIOCTL_ATTACH_CLIENT_BUFFER).bytes(nullptr, 0);
    w.put<uint32_t>(static_cast<uint32_t>(out.size())).bytes(out.data(), out.size());
    auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(plat::ipc::send(thread, Msg::DeviceIoControl, w.data()));  // its call back is never answered

    expectWellBehavedClientServed();
    EXPECT_TRUE(testing_support::peerClosed(stalled.mainFd()));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(plat::kClientAnswerMs + 2000));
    EXPECT_TRUE(log("did not answer in time and is treated as gone"));
    stalled.closeMain();
    EXPECT_TRUE(plat::machineServerWaitForNoProcesses(10000));
    EXPECT_EQ(kernelDevice()->m_pDevice->attachedFileCount(), 0);
    munmap(window, kWindow);
}

// 6. A process that is gone gives back everything: successive clients leave
// the machine's descriptors and address space where they were.
long addressSpaceKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
    return -1;
}

TEST_F(MachineClientsTest, SuccessiveClientsLeaveNothingBehind) {
    auto cycle = [&](int n) {
        for (int i = 0; i < n; ++i) {
            UserProcess client(socket, {"cycle"});
            client.wait();
            ASSERT_EQ(client.value("registered"), "yes") << client.output();
            ASSERT_TRUE(plat::machineServerWaitForNoProcesses(10000));
        }
    };
    // Finished connection threads are joined by the accept loop within a
    // second or so; measured once that has happened.
    auto settled = [](auto done) {
        for (int i = 0; i < 50 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    };
    // Few enough to stay quick under the sanitizers; the soak in bench/ runs
    // thousands.
    cycle(5);
    int descriptors = 0;
    for (int i = 0; i < 5; ++i) {
        int before = testing_support::openDescriptors();
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        descriptors = testing_support::openDescriptors();
        if (descriptors == before) break;
    }
    long space = addressSpaceKb();
    cycle(20);
    // Thread stacks come and go; a leak of one record or thread per client
    // would show as megabytes per client.
    settled([&] { return testing_support::openDescriptors() == descriptors && addressSpaceKb() - space < 16 * 1024; });
    EXPECT_EQ(testing_support::openDescriptors(), descriptors);
    EXPECT_LT(addressSpaceKb() - space, 16 * 1024);
}

TEST_F(MachineClientsTest, AcceptingWithoutDescriptorsRefusesTheClientAndGoesOn) {
    std::vector<int> hogs;
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(testing_support::openDescriptors() + 64);
    setrlimit(RLIMIT_NOFILE, &tight);
    int client = -1;
    for (;;) {
        // Keep room for the client's own socket.
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        hogs.push_back(fd);
    }
    ASSERT_FALSE(hogs.empty());
    close(hogs.back());
    hogs.pop_back();
    client = testing_support::connectSocket(socket);
    ASSERT_GE(client, 0);
    EXPECT_TRUE(testing_support::peerClosed(client));
    close(client);
    for (int fd : hogs) close(fd);
    setrlimit(RLIMIT_NOFILE, &old);
    // Refused once, not spun on.
    EXPECT_LE(plat::debugSink().count("the machine has no descriptors left"), 2u);
    expectWellBehavedClientServed();
}

// 7. Every descriptor a message carries is taken: none leaks in the machine.
TEST_F(MachineClientsTest, ExtraDescriptorsOfAMessageAreClosed) {
    RawClient raw(socket);
    ASSERT_EQ(raw.hello(), STATUS_SUCCESS);
    int thread = raw.join();
    ASSERT_GE(thread, 0);
    int before = testing_support::openDescriptors();
    for (int round = 0; round < 8; ++round) {
        int fds[3] = {open("/dev/null", O_RDONLY | O_CLOEXEC), open("/dev/null", O_RDONLY | O_CLOEXEC),
                      open("/dev/null", O_RDONLY | O_CLOEXEC)};
        plat::ipc::Header h{static_cast<uint32_t>(Msg::FetchApcs), 0};
        iovec iov{&h, sizeof h};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)];
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof fds);
        memcpy(CMSG_DATA(c), fds, sizeof fds);
        ASSERT_EQ(sendmsg(thread, &m, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof h));
        for (int fd : fds) close(fd);
        Writer none;
        EXPECT_TRUE(raw.call(thread, Msg::FetchApcs, none).ok);  // the first one's answer, then this one's
    }
    EXPECT_EQ(testing_support::openDescriptorsSettled(before), before);
    raw.closeMain();
    expectWellBehavedClientServed();
}

// 9. The machine's own limits and a client's values checked whole.
TEST_F(MachineClientsTest, ProcessesPastTheLimitAreRefusedClearly) {
    std::vector<std::unique_ptr<RawClient>> clients;
    NTSTATUS refused = STATUS_SUCCESS;
    for (int i = 0; i < 80 && refused == STATUS_SUCCESS; ++i) {
        clients.push_back(std::make_unique<RawClient>(socket));
        refused = clients.back()->hello();
    }
    EXPECT_EQ(refused, STATUS_REQUEST_NOT_ACCEPTED);
    EXPECT_EQ(clients.size(), 65u);
    EXPECT_TRUE(log("processes are connected"));
    clients.clear();
    EXPECT_TRUE(plat::machineServerWaitForNoProcesses(10000));
    expectWellBehavedClientServed();
}

TEST_F(MachineClientsTest, AMessageDeclaringMoreThanTheLimitEndsItsConnection) {
    int fd = testing_support::connectSocket(socket);
    plat::ipc::Header h{static_cast<uint32_t>(Msg::HelloMain), 16u << 20};
    ASSERT_EQ(send(fd, &h, sizeof h, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof h));
    EXPECT_TRUE(testing_support::peerClosed(fd));
    close(fd);
    expectWellBehavedClientServed();
}

TEST_F(MachineClientsTest, HandleValuesAreValidatedWhole) {
    RawClient raw(socket);
    ASSERT_EQ(raw.hello(), STATUS_SUCCESS);
    int thread = raw.join();
    RawReply open = raw.createFile(thread, devicePath());
    ASSERT_EQ(open.status, STATUS_SUCCESS);
    uint64_t handle = open.at<uint64_t>(4);
    for (uint64_t alias : {handle | (1ull << 32), handle | (1ull << 63), handle | 0x80000000ull}) {
        EXPECT_EQ(raw.control(thread, alias, RKIOCTL_GET_NOTIFICATION, std::vector<uint8_t>(8)).status,
                  STATUS_INVALID_HANDLE)
            << std::hex << alias;
        EXPECT_EQ(raw.closeHandle(thread, alias).status, STATUS_INVALID_HANDLE) << std::hex << alias;
    }
    EXPECT_EQ(raw.closeHandle(thread, handle).status, STATUS_SUCCESS);
    raw.closeMain();
    expectWellBehavedClientServed();
}

TEST_F(MachineClientsTest, TheClockPageCannotBeWrittenByAClient) {
    RawClient raw(socket);
    ASSERT_EQ(raw.hello(), STATUS_SUCCESS);
    int clockFd = -1;
    RawReply r = raw.callMain(Msg::ClockPage, Writer(), &clockFd);
    ASSERT_TRUE(r.ok);
    ASSERT_GE(clockFd, 0);
    EXPECT_EQ(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, clockFd, 0), MAP_FAILED);
    EXPECT_LT(pwrite(clockFd, "x", 1, 0), 0);
    void* view = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, clockFd, 0);
    ASSERT_NE(view, MAP_FAILED);
    EXPECT_EQ(mprotect(view, 4096, PROT_READ | PROT_WRITE), -1);
    munmap(view, 4096);
    close(clockFd);
}

TEST_F(MachineClientsTest, ThreadPrioritiesOutsideWhatWindowsAcceptsAreRefused) {
    RawClient raw(socket);
    ASSERT_EQ(raw.hello(), STATUS_SUCCESS);
    RawReply joined;
    int thread = raw.join(&joined);
    ASSERT_GE(thread, 0);
    uint64_t self = joined.at<uint64_t>(4);
    struct Case {
        int32_t priority;
        NTSTATUS status;
    };
    for (Case c : {Case{1, STATUS_SUCCESS}, Case{6, STATUS_SUCCESS}, Case{10, STATUS_SUCCESS}, Case{15, STATUS_SUCCESS},
                   Case{0, STATUS_INVALID_PARAMETER}, Case{5, STATUS_INVALID_PARAMETER}, Case{16, STATUS_INVALID_PARAMETER},
                   Case{31, STATUS_INVALID_PARAMETER}, Case{-1, STATUS_INVALID_PARAMETER},
                   Case{1 << 30, STATUS_INVALID_PARAMETER}}) {
        Writer w;
        w.put<uint64_t>(self).put<int32_t>(c.priority);
        EXPECT_EQ(raw.call(thread, Msg::SetThreadPriority, w).status, c.status) << c.priority;
    }
}

}  // namespace
