// Single-producer, single-consumer byte rings: only the producer moves the
// write index, only the consumer the read index, and both change the fill
// count with interlocked additions. Safe for one producer and one consumer at
// any IRQL up to DISPATCH_LEVEL; several producers serialise themselves.
// Each call moves data in at most two copies, without locks or allocation.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/kernel/ke.h"

template <uint32_t Capacity, typename Index>
class ByteFifo {
public:
    // Zeroes indices, count and data.
    void init() {
        count = 0;
        memset(data, 0, sizeof data);
        writeIndex = 0;
        readIndex = 0;
    }
    // Zeroes indices and count.
    void clear() {
        count = 0;
        writeIndex = 0;
        readIndex = 0;
    }
    // Moves up to n bytes out; returns the number moved.
    uint32_t read(void* destination, uint32_t n) {
        if (!destination) return 0;
        auto* out = static_cast<uint8_t*>(destination);
        uint32_t total = 0;
        while (n > 0) {
            uint32_t filled = static_cast<uint32_t>(__atomic_load_n(&count, __ATOMIC_ACQUIRE));
            if (filled == 0) break;
            uint32_t chunk = Capacity - readIndex;
            if (filled < chunk) chunk = filled;
            if (n < chunk) chunk = n;
            memcpy(out, data + readIndex, chunk);
            readIndex = static_cast<Index>((readIndex + chunk) % Capacity);
            InterlockedAdd(&count, -static_cast<LONG>(chunk));
            total += chunk;
            out += chunk;
            n -= chunk;
        }
        return total;
    }
    // Moves up to n bytes in; returns the number moved.
    uint32_t write(const void* source, uint32_t n) {
        if (!source) return 0;
        auto* in = static_cast<const uint8_t*>(source);
        uint32_t total = 0;
        while (n > 0) {
            uint32_t filled = static_cast<uint32_t>(__atomic_load_n(&count, __ATOMIC_ACQUIRE));
            if (filled >= Capacity) break;
            uint32_t chunk = Capacity - filled;
            if (Capacity - writeIndex < chunk) chunk = Capacity - writeIndex;
            if (n < chunk) chunk = n;
            memcpy(data + writeIndex, in, chunk);
            writeIndex = static_cast<Index>((writeIndex + chunk) % Capacity);
            InterlockedAdd(&count, static_cast<LONG>(chunk));
            total += chunk;
            in += chunk;
            n -= chunk;
        }
        return total;
    }
    LONG filled() const { return __atomic_load_n(&count, __ATOMIC_ACQUIRE); }

    // Layout as the users expect it: {count, data, write index, read index}.
    volatile LONG count = 0;
    uint8_t data[Capacity] = {};
    Index writeIndex = 0;
    Index readIndex = 0;
};

using ByteFifo256 = ByteFifo<256, uint8_t>;
using ByteFifo2048 = ByteFifo<2048, uint32_t>;
