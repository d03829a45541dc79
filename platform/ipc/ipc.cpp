#include "platform/ipc/ipc.h"

#include <linux/futex.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <cstdlib>

namespace plat::ipc {

namespace {

bool writeAll(int socket, const void* data, size_t n) {
    auto* p = static_cast<const uint8_t*>(data);
    while (n) {
        ssize_t w = ::send(socket, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool readAll(int socket, void* data, size_t n) {
    auto* p = static_cast<uint8_t*>(data);
    while (n) {
        ssize_t r = ::recv(socket, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

}  // namespace

bool send(int socket, Msg type, const std::vector<uint8_t>& payload, int fd) {
    Header h{static_cast<uint32_t>(type), static_cast<uint32_t>(payload.size())};
    msghdr m{};
    iovec iov{&h, sizeof h};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (fd >= 0) {
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &fd, sizeof(int));
    }
    ssize_t w;
    do {
        w = sendmsg(socket, &m, MSG_NOSIGNAL);
    } while (w < 0 && errno == EINTR);
    if (w <= 0) return false;
    if (static_cast<size_t>(w) < sizeof h && !writeAll(socket, reinterpret_cast<char*>(&h) + w, sizeof h - w))
        return false;
    return payload.empty() || writeAll(socket, payload.data(), payload.size());
}

bool receive(int socket, Msg* type, std::vector<uint8_t>* payload, int* fd) {
    *fd = -1;
    Header h{};
    msghdr m{};
    iovec iov{&h, sizeof h};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t r;
    do {
        r = recvmsg(socket, &m, MSG_CMSG_CLOEXEC);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) memcpy(fd, CMSG_DATA(c), sizeof(int));
    if (static_cast<size_t>(r) < sizeof h && !readAll(socket, reinterpret_cast<char*>(&h) + r, sizeof h - r))
        return false;
    if (h.length > kMaxPayload) return false;
    payload->resize(h.length);
    if (h.length && !readAll(socket, payload->data(), h.length)) return false;
    *type = static_cast<Msg>(h.type);
    return true;
}

// Out of line: inlined into a caller with a constant size, the vector's
// insert draws a false -Wstringop-overflow from GCC.
void Writer::append(const void* data, size_t n) {
    auto* p = static_cast<const uint8_t*>(data);
    if (n) mBytes.insert(mBytes.end(), p, p + n);
}

Writer& Writer::bytes(const void* data, size_t n) {
    put(static_cast<uint32_t>(n));
    append(data, n);
    return *this;
}

Writer& Writer::text(const std::u16string& s) { return bytes(s.data(), s.size() * sizeof(char16_t)); }

std::vector<uint8_t> Reader::bytes() {
    uint32_t n = get<uint32_t>();
    if (mFailed || n > mBytes.size() - mPos) {
        mFailed = true;
        return {};
    }
    std::vector<uint8_t> out(mBytes.begin() + static_cast<long>(mPos), mBytes.begin() + static_cast<long>(mPos + n));
    mPos += n;
    return out;
}

std::u16string Reader::text() {
    std::vector<uint8_t> b = bytes();
    if (b.size() % 2) {
        mFailed = true;
        return {};
    }
    std::u16string s(b.size() / 2, u'\0');
    if (!b.empty()) memcpy(s.data(), b.data(), b.size());
    return s;
}

std::string defaultSocketPath() {
    const char* env = std::getenv("QB17_MACHINE_SOCKET");
    if (env && *env) return env;
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/qb17-machine-" + std::to_string(getuid());
    return dir + "/machine.sock";
}

void signalWord(volatile uint32_t* word, uint32_t value) {
    __atomic_store_n(word, value, __ATOMIC_RELEASE);
    syscall(SYS_futex, word, FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
    auto* generation = reinterpret_cast<volatile uint32_t*>(reinterpret_cast<uintptr_t>(word) & ~(kProcessPageBytes - 1));
    if (generation != word) {
        __atomic_add_fetch(generation, 1u, __ATOMIC_ACQ_REL);
        syscall(SYS_futex, generation, FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
    }
}

void waitWord(volatile uint32_t* word, uint32_t seen, int64_t timeout100ns) {
    timespec ts{};
    timespec* tp = nullptr;
    if (timeout100ns >= 0) {
        ts.tv_sec = timeout100ns / 10000000;
        ts.tv_nsec = (timeout100ns % 10000000) * 100;
        tp = &ts;
    }
    syscall(SYS_futex, word, FUTEX_WAIT, seen, tp, nullptr, 0);
}

}  // namespace plat::ipc
