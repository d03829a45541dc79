// What came back of what a host played, in loopback: the delay at which the
// recorded input carries the played output, bit-exact in the wire's
// resolution, and the places where it stopped doing so. Plain computation on
// the host's own records, after the stream has stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace host {

// What a wire of `bits` (16, 24 or 32) keeps of a 32-bit sample.
int32_t onWire(int32_t sample, uint32_t bits);

// The lowest resolution that holds every recorded sample: 16, 24 or 32.
uint32_t resolutionSeen(const std::vector<std::vector<int32_t>>& recorded);

struct LoopbackResult {
    bool found = false;         // a delay was found at which input carries the output
    long long delay = -1;       // in frames: output frame n arrives as input frame n + delay
    size_t firstOutput = 0;     // the first output frame that came back
    size_t verified = 0;        // frames from the first match on, equal on every channel
    size_t mismatched = 0;      // frames from the first match on that differ
    size_t dropouts = 0;        // runs of mismatched frames
    size_t firstMismatch = 0;   // input frame of the first mismatch (when any)
    struct Gap {
        size_t input;   // its first input frame
        size_t frames;  // how many frames in a row did not match
    };
    std::vector<Gap> gaps;      // the first few
    static constexpr size_t kGapsKept = 8;
};

// `played[c]` and `recorded[c]` are channel c's frames in the host's own
// count (the same count for both). The first recorded frame that is not
// silent is traced to the output frame it carries (up to `maxDelay` before
// it), which must hold on every channel for `window` frames of output that
// is not silent (or to the end); from that output frame on every recorded
// frame is compared. Output before it never came back: the stream's start.
LoopbackResult checkLoopback(const std::vector<std::vector<int32_t>>& played,
                             const std::vector<std::vector<int32_t>>& recorded, uint32_t bits, size_t maxDelay,
                             size_t window = 256);

// A test signal a loopback can be traced with: a distinct value in the top
// 16 bits for each of 65,536 frames, channel c offset from the others, and
// bits below them that a narrower wire drops.
int32_t testSignal(uint64_t frame, uint32_t channel);

}  // namespace host
