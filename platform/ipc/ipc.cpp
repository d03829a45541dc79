/*
 * Frames typed messages over a stream socket, packs and unpacks their payloads, and signals
 * between processes through futex words in shared pages. A message is a fixed header, then the
 * payload; a passed descriptor travels with the header. send and receive turn their timeout into
 * one deadline for the whole message and hand it down to writeAll, readAll and ready. A failure
 * can leave the stream in the middle of a message, with no mark to find the next header by. No
 * lock is taken here, so threads sharing a socket must take turns in each direction.
 */
#include "platform/ipc/ipc.h"

#include <linux/futex.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <cstdlib>

namespace plat::ipc {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left before `deadline` for poll: -1 without a deadline, 0 once
// it has passed.
int msLeft(const Clock::time_point* deadline) {
    if (!deadline) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    // The cast drops fractions, so 0.4 ms left gives 0 and poll looks once without blocking. The
    // cap keeps a far deadline from turning negative, which poll would take as no limit.
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

// Waits until the socket is ready for `events`; false when the deadline
// passes first.
bool ready(int socket, short events, const Clock::time_point* deadline) {
    // Without a deadline the send or recv that follows does the blocking itself.
    if (!deadline) return true;
    for (;;) {
        pollfd p{socket, events, 0};
        int n = poll(&p, 1, msLeft(deadline));
        if (n < 0 && errno == EINTR) continue;
        // A hang-up or socket error also counts as ready; the transfer that follows then reports
        // it.
        return n > 0;
    }
}

bool writeAll(int socket, const void* data, size_t n, const Clock::time_point* deadline) {
    auto* p = static_cast<const uint8_t*>(data);
    while (n) {
        if (!ready(socket, POLLOUT, deadline)) return false;
        // poll may promise room that is gone by now, so with a deadline the call must not block;
        // EAGAIN goes back to ready for the time that remains. MSG_NOSIGNAL turns a vanished peer
        // into an error instead of a SIGPIPE that would end the process.
        ssize_t w = ::send(socket, p, n, MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0));
        if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool readAll(int socket, void* data, size_t n, const Clock::time_point* deadline) {
    auto* p = static_cast<uint8_t*>(data);
    while (n) {
        if (!ready(socket, POLLIN, deadline)) return false;
        ssize_t r = ::recv(socket, p, n, deadline ? MSG_DONTWAIT : 0);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // Zero is the peer's end of stream; inside a message that is a failure like any other.
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Room for more descriptors than a message may carry, so that every one a
// peer sends arrives and can be closed.
constexpr size_t kMaxPassedFds = 16;

}  // namespace

// The caller keeps `fd` and still has to close it: the kernel gives the receiver a duplicate. An
// oversized payload is refused before a byte is written, so that failure leaves the stream usable.
bool send(int socket, Msg type, const std::vector<uint8_t>& payload, int fd, int timeoutMs) {
    if (payload.size() > kMaxPayload) return false;
    Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const Clock::time_point* deadline = timeoutMs >= 0 ? &end : nullptr;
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
    for (;;) {
        if (!ready(socket, POLLOUT, deadline)) return false;
        w = sendmsg(socket, &m, MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0));
        if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        break;
    }
    if (w <= 0) return false;
    // The rest of a partly sent header goes out as plain bytes, since the descriptor left with the
    // first part and a second sendmsg would pass it again.
    if (static_cast<size_t>(w) < sizeof h &&
        !writeAll(socket, reinterpret_cast<char*>(&h) + w, sizeof h - w, deadline))
        return false;
    return payload.empty() || writeAll(socket, payload.data(), payload.size(), deadline);
}

// On success the caller owns `*fd` and must close it. On failure `*fd` is -1 and `*type` is
// untouched, but `payload` may hold the part that arrived.
bool receive(int socket, Msg* type, std::vector<uint8_t>* payload, int* fd, int timeoutMs) {
    *fd = -1;
    Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const Clock::time_point* deadline = timeoutMs >= 0 ? &end : nullptr;
    Header h{};
    msghdr m{};
    iovec iov{&h, sizeof h};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassedFds)];
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t r;
    for (;;) {
        if (!ready(socket, POLLIN, deadline)) return false;
        // Close-on-exec is set as the descriptors are installed, so a fork and exec in another
        // thread cannot inherit them.
        r = recvmsg(socket, &m, MSG_CMSG_CLOEXEC | (deadline ? MSG_DONTWAIT : 0));
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        break;
    }
    if (r <= 0) return false;
    // The first descriptor is the message's; any other one is closed here.
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // The control header's own size comes off first: 12 bytes of data after it are three
        // descriptors.
        size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < n; ++i) {
            int passed;
            memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            if (*fd < 0)
                *fd = passed;
            else
                close(passed);
        }
    }
    // Failures from here on go through this, because a descriptor may already be installed. The
    // loop above runs before the truncation test for the same reason: what did arrive must be
    // closed.
    auto fail = [fd] {
        if (*fd >= 0) close(*fd);
        *fd = -1;
        return false;
    };
    // Descriptors past the room were dropped by the kernel: malformed.
    if (m.msg_flags & MSG_CTRUNC) return fail();
    if (static_cast<size_t>(r) < sizeof h && !readAll(socket, reinterpret_cast<char*>(&h) + r, sizeof h - r, deadline))
        return fail();
    if (h.length > kMaxPayload) return fail();
    // Grown as the bytes arrive: a declared length costs nothing until sent.
    payload->clear();
    // A length of 150000 is read as 65536, 65536 and 18928 bytes.
    constexpr size_t kChunk = 64 * 1024;
    while (payload->size() < h.length) {
        size_t have = payload->size();
        size_t n = std::min<size_t>(kChunk, h.length - have);
        payload->resize(have + n);
        if (!readAll(socket, payload->data() + have, n, deadline)) return fail();
    }
    *type = static_cast<Msg>(h.type);
    return true;
}

// Out of line: inlined into a caller with a constant size, the vector's
// insert draws a false -Wstringop-overflow from GCC.
void Writer::append(const void* data, size_t n) {
    auto* p = static_cast<const uint8_t*>(data);
    // An empty blob may come with a null pointer, so nothing is computed from it.
    if (n) mBytes.insert(mBytes.end(), p, p + n);
}

Writer& Writer::bytes(const void* data, size_t n) {
    put(static_cast<uint32_t>(n));
    append(data, n);
    return *this;
}

// The length in front counts bytes, not units: "ab" becomes 04 00 00 00 61 00 62 00.
Writer& Writer::text(const std::u16string& s) { return bytes(s.data(), s.size() * sizeof(char16_t)); }

std::vector<uint8_t> Reader::bytes() {
    uint32_t n = get<uint32_t>();
    // Subtracting is sound because mPos never passes the size, and it spares a sum with a length
    // the peer chose. An empty result is also a valid blob, so callers tell the two apart with
    // failed().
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
    // An odd byte count cannot be whole UTF-16 units.
    if (b.size() % 2) {
        mFailed = true;
        return {};
    }
    std::u16string s(b.size() / 2, u'\0');
    if (!b.empty()) memcpy(s.data(), b.data(), b.size());
    return s;
}

// Only builds the path and creates nothing. Both sides must see the same environment to meet; an
// empty variable counts as unset. User 1000 without either variable gets
// /tmp/qb17-machine-1000/machine.sock.
std::string defaultSocketPath() {
    const char* env = std::getenv("QB17_MACHINE_SOCKET");
    if (env && *env) return env;
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/qb17-machine-" + std::to_string(getuid());
    return dir + "/machine.sock";
}

void signalWord(volatile uint32_t* word, uint32_t value) {
    // The value is stored before the generation moves. A thread that reads the generation, checks
    // its words and then sleeps on that generation therefore cannot miss a signal: the number it
    // saw is out of date and the wait returns.
    __atomic_store_n(word, value, __ATOMIC_RELEASE);
    // No private flag on the futex calls, as the waiters may be in another process that maps the
    // same page elsewhere.
    syscall(SYS_futex, word, FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
    // Clearing the low 12 bits leads from any word to word 0, which needs the page mapped at a
    // 4096-byte boundary.
    auto* generation = reinterpret_cast<volatile uint32_t*>(reinterpret_cast<uintptr_t>(word) & ~(kProcessPageBytes - 1));
    if (generation != word) {
        __atomic_add_fetch(generation, 1u, __ATOMIC_ACQ_REL);
        syscall(SYS_futex, generation, FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
    }
}

volatile uint32_t* pageGeneration(const volatile void* word) {
    return reinterpret_cast<volatile uint32_t*>(reinterpret_cast<uintptr_t>(word) & ~(kProcessPageBytes - 1));
}

void bumpWord(volatile uint32_t* word) {
    __atomic_add_fetch(word, 1u, __ATOMIC_ACQ_REL);
    syscall(SYS_futex, word, FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
}

// The kernel compares `*word` with `seen` as it goes to sleep, so a change made just before
// returns at once. The result is dropped: a wake, a timeout and a changed word look alike to the
// caller.
void waitWord(volatile uint32_t* word, uint32_t seen, int64_t timeout100ns) {
    timespec ts{};
    timespec* tp = nullptr;
    if (timeout100ns >= 0) {
        // The timeout is relative: 15000000 units become 1 s and 500000000 ns.
        ts.tv_sec = timeout100ns / 10000000;
        ts.tv_nsec = (timeout100ns % 10000000) * 100;
        tp = &ts;
    }
    syscall(SYS_futex, word, FUTEX_WAIT, seen, tp, nullptr, 0);
}

void appendUtf8(std::string& out, const char16_t* s, long maxUnits) {
    for (long i = 0; (maxUnits < 0 || i < maxUnits) && s[i]; ++i) {
        uint32_t c = s[i];
        // The next unit is read only within `maxUnits`; without a limit it is at worst the closing
        // zero.
        if (c >= 0xD800 && c < 0xDC00 && (maxUnits < 0 || i + 1 < maxUnits) && s[i + 1] >= 0xDC00 &&
            s[i + 1] < 0xE000) {
            // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600,
            // written as F0 9F 98 80.
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
}

}  // namespace plat::ipc
