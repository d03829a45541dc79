// The single-producer single-consumer byte rings, both sizes: a table of
// positions and moves, and one producer against one consumer on two threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "driver/frame/byte_fifo.h"

namespace {

static_assert(offsetof(ByteFifo256, data) == 4 && offsetof(ByteFifo256, writeIndex) == 260 &&
              offsetof(ByteFifo256, readIndex) == 261);
static_assert(offsetof(ByteFifo2048, data) == 4 && offsetof(ByteFifo2048, writeIndex) == 2052 &&
              offsetof(ByteFifo2048, readIndex) == 2056);

enum class Op { Read, Write, ReadNull, WriteNull };

// The ring starts with `count` bytes ending just before `writeIndex`, so the
// read index sits `count` bytes behind it (modulo the capacity). Every slot
// of data[] holds its own index (low byte), so a read shows where each byte
// came from; a write stores 0x80 + the position in the source.
struct FifoCase {
    const char* what;
    uint32_t capacity;
    uint32_t writeIndex;
    uint32_t count;
    Op op;
    uint32_t n;
    uint32_t moved;
    uint32_t endRead;
    uint32_t endWrite;
    uint32_t endCount;
};

const FifoCase kCases[] = {
    // Empty ring.
    {"empty read", 256, 17, 0, Op::Read, 10, 0, 17, 17, 0},
    {"empty read", 2048, 17, 0, Op::Read, 10, 0, 17, 17, 0},
    // Full ring.
    {"full write", 256, 40, 256, Op::Write, 1, 0, 40, 40, 256},
    {"full write", 2048, 40, 2048, Op::Write, 1, 0, 40, 40, 2048},
    // Exact fill from the start, and a write larger than the room.
    {"exact fill", 256, 0, 0, Op::Write, 256, 256, 0, 0, 256},
    {"exact fill", 2048, 0, 0, Op::Write, 2048, 2048, 0, 0, 2048},
    {"write past the room", 256, 100, 200, Op::Write, 100, 56, 156, 156, 256},
    {"write past the room", 2048, 100, 2000, Op::Write, 100, 48, 148, 148, 2048},
    // A read wrapping at the end: 6 from the end, 4 from the start.
    {"read wraps", 256, 4, 10, Op::Read, 10, 10, 4, 4, 0},
    {"read wraps", 2048, 4, 10, Op::Read, 10, 10, 4, 4, 0},
    // A read of more than is there, and one that stops short of the end.
    {"read of more than the count", 2048, 30, 20, Op::Read, 100, 20, 30, 30, 0},
    {"partial read", 256, 200, 50, Op::Read, 20, 20, 170, 200, 30},
    // A write wrapping at the end: 148 at the end, 152 at the start.
    {"write wraps", 2048, 1900, 0, Op::Write, 300, 300, 1900, 152, 300},
    {"write wraps and fills", 256, 108, 0, Op::Write, 300, 256, 108, 108, 256},
    // A null pointer or n of 0 moves nothing.
    {"read of 0", 256, 9, 5, Op::Read, 0, 0, 4, 9, 5},
    {"write of 0", 2048, 9, 5, Op::Write, 0, 0, 4, 9, 5},
    {"read to null", 256, 9, 5, Op::ReadNull, 5, 0, 4, 9, 5},
    {"write from null", 2048, 9, 5, Op::WriteNull, 5, 0, 4, 9, 5},
};

template <typename Fifo>
void runCase(const FifoCase& c) {
    auto fifo = std::make_unique<Fifo>();
    fifo->init();
    for (uint32_t i = 0; i < c.capacity; ++i) fifo->data[i] = static_cast<uint8_t>(i);
    const uint32_t startRead = (c.writeIndex + c.capacity - c.count % c.capacity) % c.capacity;
    fifo->writeIndex = static_cast<decltype(fifo->writeIndex)>(c.writeIndex);
    fifo->readIndex = static_cast<decltype(fifo->readIndex)>(startRead);
    fifo->count = static_cast<LONG>(c.count);

    std::vector<uint8_t> buffer(c.n + 16, 0xEE), source(c.n + 16);
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(0x80 + i);
    uint32_t moved = 0;
    switch (c.op) {
    case Op::Read: moved = fifo->read(buffer.data(), c.n); break;
    case Op::Write: moved = fifo->write(source.data(), c.n); break;
    case Op::ReadNull: moved = fifo->read(nullptr, c.n); break;
    case Op::WriteNull: moved = fifo->write(nullptr, c.n); break;
    }
    EXPECT_EQ(moved, c.moved);
    EXPECT_EQ(static_cast<uint32_t>(fifo->readIndex), c.endRead);
    EXPECT_EQ(static_cast<uint32_t>(fifo->writeIndex), c.endWrite);
    EXPECT_EQ(static_cast<uint32_t>(fifo->count), c.endCount);

    if (c.op == Op::Read) {
        // The bytes come out in ring order, and nothing beyond them is touched.
        for (uint32_t i = 0; i < moved; ++i)
            EXPECT_EQ(buffer[i], static_cast<uint8_t>((startRead + i) % c.capacity)) << "byte " << i;
        for (size_t i = moved; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xEE) << "byte " << i;
    }
    // Every slot holds its own index unless a write stored a source byte there.
    for (uint32_t slot = 0; slot < c.capacity; ++slot) {
        uint8_t expected = static_cast<uint8_t>(slot);
        if (c.op == Op::Write) {
            uint32_t offset = (slot + c.capacity - c.writeIndex) % c.capacity;
            if (offset < moved) expected = source[offset];
        }
        ASSERT_EQ(fifo->data[slot], expected) << "slot " << slot;
    }
}

TEST(ByteFifoTest, TableOfPositionsAndMoves) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.what) + " in " + std::to_string(c.capacity));
        if (c.capacity == 256)
            runCase<ByteFifo256>(c);
        else
            runCase<ByteFifo2048>(c);
    }
}

TEST(ByteFifoTest, ReadAt250WithTenBytesGivesSixFromTheEndAndFourFromTheStart) {
    ByteFifo256 fifo;
    fifo.init();
    fifo.writeIndex = 250;
    fifo.readIndex = 250;
    const uint8_t in[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(fifo.write(in, 10), 10u);
    EXPECT_EQ(fifo.writeIndex, 4);
    EXPECT_EQ(fifo.data[255], 6);
    EXPECT_EQ(fifo.data[0], 7);
    uint8_t out[10] = {};
    EXPECT_EQ(fifo.read(out, 10), 10u);
    EXPECT_EQ(memcmp(in, out, 10), 0);
    EXPECT_EQ(fifo.readIndex, 4);
    EXPECT_EQ(fifo.count, 0);
}

TEST(ByteFifoTest, ClearKeepsTheDataAndInitZeroesIt) {
    auto a = std::make_unique<ByteFifo2048>();
    a->init();
    std::vector<uint8_t> in(700, 0x5A);
    ASSERT_EQ(a->write(in.data(), 700), 700u);
    uint8_t out[100];
    ASSERT_EQ(a->read(out, 100), 100u);
    a->clear();
    EXPECT_EQ(a->count, 0);
    EXPECT_EQ(a->readIndex, 0u);
    EXPECT_EQ(a->writeIndex, 0u);
    EXPECT_EQ(a->data[699], 0x5A);
    EXPECT_EQ(a->read(out, 1), 0u);  // cleared means empty
    a->init();
    for (uint8_t b : a->data) ASSERT_EQ(b, 0);

    ByteFifo256 b;
    b.init();
    ASSERT_EQ(b.write(in.data(), 300), 256u);
    b.clear();
    EXPECT_EQ(b.count, 0);
    EXPECT_EQ(b.data[255], 0x5A);
    EXPECT_EQ(b.write(in.data(), 300), 256u);  // the whole capacity again
    b.init();
    EXPECT_EQ(b.count, 0);
    EXPECT_EQ(b.data[255], 0);
}

// The producer and the consumer derive the same stream from one seed.
struct Stream {
    uint32_t state;
    uint8_t next() {
        state = state * 1664525u + 1013904223u;
        return static_cast<uint8_t>(state >> 24);
    }
};

// A ring that stops moving bytes (a lost count update) ends the run as a
// failure instead of hanging it.
class StallGuard {
public:
    bool stalled(uint32_t moved) {
        auto now = std::chrono::steady_clock::now();
        if (moved) mLastProgress = now;
        return now - mLastProgress > std::chrono::seconds(30);
    }

private:
    std::chrono::steady_clock::time_point mLastProgress = std::chrono::steady_clock::now();
};

template <typename Fifo>
void runProducerConsumer(size_t total) {
    auto fifo = std::make_unique<Fifo>();
    fifo->init();
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        StallGuard guard;
        Stream s{12345};
        Stream sizes{777};
        uint8_t chunk[700];
        size_t sent = 0;
        while (sent < total) {
            size_t n = 1 + sizes.next() * 3 % sizeof chunk;
            if (n > total - sent) n = total - sent;
            for (size_t i = 0; i < n; ++i) chunk[i] = s.next();
            size_t done = 0;
            while (done < n && !stop) {
                uint32_t m = fifo->write(chunk + done, static_cast<uint32_t>(n - done));
                if (m == 0) std::this_thread::yield();
                if (guard.stalled(m)) stop = true;
                done += m;
            }
            if (stop) return;
            sent += n;
        }
    });
    Stream expect{12345};
    Stream sizes{4242};
    uint8_t chunk[900];
    size_t received = 0, mismatches = 0;
    StallGuard guard;
    while (received < total && !stop) {
        uint32_t want = 1 + sizes.next() * 4 % sizeof chunk;
        uint32_t m = fifo->read(chunk, want);
        if (m == 0) std::this_thread::yield();
        if (guard.stalled(m)) stop = true;
        for (uint32_t i = 0; i < m; ++i)
            if (chunk[i] != expect.next()) ++mismatches;
        received += m;
    }
    stop = true;
    producer.join();
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(received, total);
    EXPECT_EQ(fifo->count, 0);
    EXPECT_EQ(fifo->readIndex, fifo->writeIndex);
}

TEST(ByteFifoTest, OneProducerAndOneConsumerKeepTheOrderAndLoseNothing) {
    runProducerConsumer<ByteFifo256>(1u << 20);
    runProducerConsumer<ByteFifo2048>(4u << 20);
}

}  // namespace
