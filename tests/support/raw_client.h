// A client that speaks the machine's socket protocol directly, from the test
// process, so a test can send what no well-behaved user process would: calls
// after its main connection closed, foreign handle values, bad descriptors,
// requests whose answers it never reads. Every blocking read is made with
// the test thread idle, so the machine's threads can move the virtual clock.
#pragma once

#include <dirent.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/ipc/ipc.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/nt.h"

namespace testing_support {

inline int connectSocket(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether the peer has closed or shut down the socket (within `timeoutMs`).
inline bool peerClosed(int fd, int timeoutMs = 5000) {
    plat::IdleScope idle;
    plat::ipc::Msg type;
    std::vector<uint8_t> payload;
    int passed = -1;
    for (;;) {
        if (!plat::ipc::receive(fd, &type, &payload, &passed, timeoutMs)) {
            char c;
            return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
        }
        if (passed >= 0) close(passed);
    }
}

struct RawReply {
    bool ok = false;  // a reply arrived
    NTSTATUS status = 0;
    std::vector<uint8_t> payload;
    template <class T>
    T at(size_t offset) const {
        T v{};
        if (offset + sizeof(T) <= payload.size()) memcpy(&v, payload.data() + offset, sizeof(T));
        return v;
    }
};

class RawClient {
public:
    explicit RawClient(const std::string& path) : mPath(path) {}
    ~RawClient() {
        for (int fd : mThreads)
            if (fd >= 0) close(fd);
        closeMain();
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // Connects the main connection and says hello; the status of the answer.
    NTSTATUS hello(uint64_t windowBase = 0, uint64_t windowLength = 0) {
        mMain = connectSocket(mPath);
        if (mMain < 0) return STATUS_UNSUCCESSFUL;
        plat::ipc::Writer w;
        w.put<uint64_t>(windowBase).put<uint64_t>(windowLength);
        if (!plat::ipc::send(mMain, plat::ipc::Msg::HelloMain, w.data())) return STATUS_UNSUCCESSFUL;
        RawReply r = read(mMain);
        if (mPassed >= 0) {
            close(mPassed);
            mPassed = -1;
        }
        return r.ok ? r.status : STATUS_UNSUCCESSFUL;
    }
    // Joins a thread over the main connection; returns its socket (or -1)
    // and the machine's answer.
    // `tid`: the host thread id the join names (the calling thread's by default).
    int join(RawReply* answer = nullptr, uint64_t token = 0, uint64_t tid = 0) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
        plat::ipc::Writer w;
        w.put<uint64_t>(token).put<uint64_t>(tid ? tid : static_cast<uint64_t>(gettid()));
        bool sent = plat::ipc::send(mMain, plat::ipc::Msg::JoinThread, w.data(), pair[1]);
        close(pair[1]);
        RawReply r = sent ? read(pair[0]) : RawReply{};
        if (answer) *answer = r;
        if (!r.ok || r.status != STATUS_SUCCESS) {
            close(pair[0]);
            return -1;
        }
        mThreads.push_back(pair[0]);
        return pair[0];
    }
    // A request on a thread connection; notices before the reply are taken
    // (a view's descriptor closed) and an unmap confirmed.
    RawReply call(int thread, plat::ipc::Msg type, const plat::ipc::Writer& w) {
        if (!plat::ipc::send(thread, type, w.data())) return {};
        return read(thread);
    }
    RawReply callMain(plat::ipc::Msg type, const plat::ipc::Writer& w, int* passed = nullptr) {
        if (!plat::ipc::send(mMain, type, w.data())) return {};
        RawReply r = read(mMain);
        if (passed)
            *passed = mPassed;
        else if (mPassed >= 0)
            close(mPassed);
        mPassed = -1;
        return r;
    }
    int mainFd() const { return mMain; }
    void closeMain() {
        if (mMain >= 0) close(mMain);
        mMain = -1;
    }

    // Convenience requests.
    RawReply createFile(int thread, const std::u16string& path) {
        plat::ipc::Writer w;
        w.put<uint32_t>(0xC0000000u).text(path);
        return call(thread, plat::ipc::Msg::CreateFile, w);
    }
    RawReply closeHandle(int thread, uint64_t handle) {
        plat::ipc::Writer w;
        w.put<uint64_t>(handle);
        return call(thread, plat::ipc::Msg::CloseHandle, w);
    }
    RawReply control(int thread, uint64_t handle, uint32_t code, const std::vector<uint8_t>& out) {
        plat::ipc::Writer w;
        w.put<uint64_t>(handle).put<uint32_t>(code).bytes(nullptr, 0).put<uint32_t>(static_cast<uint32_t>(out.size()));
        w.bytes(out.data(), out.size());
        return call(thread, plat::ipc::Msg::DeviceIoControl, w);
    }

private:
    RawReply read(int fd) {
        plat::IdleScope idle;
        RawReply r;
        for (;;) {
            plat::ipc::Msg type;
            int passed = -1;
            if (!plat::ipc::receive(fd, &type, &r.payload, &passed, 10000)) return RawReply{};
            if (type == plat::ipc::Msg::Reply) {
                r.ok = true;
                r.status = r.at<int32_t>(0);
                mPassed = passed;
                return r;
            }
            if (passed >= 0) close(passed);
            if (type == plat::ipc::Msg::UnmapView) {
                plat::ipc::Writer w;
                w.put<uint64_t>(r.at<uint64_t>(0));
                plat::ipc::send(fd, plat::ipc::Msg::ViewUnmapped, w.data());
            }
        }
    }

    std::string mPath;
    int mMain = -1;
    int mPassed = -1;
    std::vector<int> mThreads;
};

// Descriptors open in this process now.
inline int openDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n - 3;  // ".", ".." and the directory's own
}

// Descriptors open once the machine's own threads have settled: a thread of
// this process (a connection closing, a sanitizer's helper) may hold one for
// a moment. Waits up to a second of host time for `expected`, then answers
// what is open.
inline int openDescriptorsSettled(int expected) {
    int n = openDescriptors();
    for (int i = 0; i < 100 && n != expected; ++i) {
        usleep(10000);
        n = openDescriptors();
    }
    return n;
}

}  // namespace testing_support
