// The loopback check of the host program.
#include "tools/host/loopback_check.h"

#include <algorithm>
#include <utility>

namespace host {

int32_t onWire(int32_t sample, uint32_t bits) {
    if (bits >= 32) return sample;
    return static_cast<int32_t>(static_cast<uint32_t>(sample) & ~((1u << (32 - bits)) - 1));
}

uint32_t resolutionSeen(const std::vector<std::vector<int32_t>>& recorded) {
    uint32_t bits = 0;
    for (const auto& channel : recorded)
        for (int32_t s : channel) bits |= static_cast<uint32_t>(s);
    if (bits & 0xFF) return 32;
    if (bits & 0xFFFF) return 24;
    return 16;
}

namespace {

bool frameMatches(const std::vector<std::vector<int32_t>>& played, const std::vector<std::vector<int32_t>>& recorded,
                  size_t in, size_t out, uint32_t bits) {
    for (size_t c = 0; c < played.size(); ++c)
        if (recorded[c][in] != onWire(played[c][out], bits)) return false;
    return true;
}

bool silent(const std::vector<std::vector<int32_t>>& played, size_t out, uint32_t bits) {
    for (const auto& channel : played)
        if (onWire(channel[out], bits) != 0) return false;
    return true;
}

}  // namespace

LoopbackResult checkLoopback(const std::vector<std::vector<int32_t>>& played,
                             const std::vector<std::vector<int32_t>>& recorded, uint32_t bits, size_t maxDelay,
                             size_t window) {
    LoopbackResult r;
    if (played.empty() || played.size() != recorded.size()) return r;
    const size_t frames = std::min(played[0].size(), recorded[0].size());
    // How far input frame `in` on carries output frame `out` on: frames
    // matched and how many of them sound, up to `window` sounding ones.
    auto run = [&](size_t in, size_t out) {
        size_t matched = 0, sounding = 0;
        for (; in + matched < frames && sounding < window; ++matched) {
            if (!frameMatches(played, recorded, in + matched, out + matched, bits)) break;
            if (!silent(played, out + matched, bits)) ++sounding;
        }
        return std::pair{matched, sounding};
    };
    // The first input that sounds is traced back to the output frame it
    // carries; a match must hold for a window (or to the end). A glitch
    // within it moves the search on to a later sounding input.
    size_t tries = 0;
    for (size_t in = 0; in < frames && !r.found && tries < 64; ++in) {
        bool sounds = false;
        for (const auto& channel : recorded) sounds = sounds || channel[in] != 0;
        if (!sounds) continue;
        // A failed try moves past the glitch it met (a prime step, so that a
        // periodic signal is not met at the same phase each time).
        if (tries++) in += 97;
        if (in >= frames) break;
        for (size_t d = 0; d <= maxDelay && d <= in && !r.found; ++d) {
            if (!frameMatches(played, recorded, in, in - d, bits)) continue;
            auto [matched, sounding] = run(in, in - d);
            if (sounding >= window || (in + matched == frames && sounding > 0)) {
                r.found = true;
                r.delay = static_cast<long long>(d);
                r.firstOutput = in - d;
            }
        }
    }
    if (!r.found) return r;
    bool inRun = false;
    for (size_t out = r.firstOutput; out + static_cast<size_t>(r.delay) < frames; ++out) {
        const size_t in = out + static_cast<size_t>(r.delay);
        if (frameMatches(played, recorded, in, out, bits)) {
            ++r.verified;
            inRun = false;
        } else {
            if (!r.mismatched) r.firstMismatch = in;
            ++r.mismatched;
            if (!inRun) {
                ++r.dropouts;
                if (r.gaps.size() < LoopbackResult::kGapsKept) r.gaps.push_back({in, 0});
            }
            if (r.dropouts <= LoopbackResult::kGapsKept) ++r.gaps.back().frames;
            inRun = true;
        }
    }
    return r;
}

int32_t testSignal(uint64_t frame, uint32_t channel) {
    uint32_t n = static_cast<uint32_t>(frame) + channel * 7919u;
    uint32_t top = ((n & 0xFFFF) * 40503u + 1u) & 0xFFFF;
    return static_cast<int32_t>(top << 16 | ((n * 2654435761u) >> 16 & 0xFFFF));
}

}  // namespace host
