// The sum is exact for any gain: gains within kNarrowGain keep every sum
// inside 64 bits (N x 2^31 x 2^29 < 2^63), so the usual rows run in 64-bit
// arithmetic; a row with a larger gain (a client or the registry may supply
// any value) runs in 128 bits.
#include "driver/convert/matrix_mix.h"

#include <utility>

namespace {

constexpr int64_t kNarrowGain = int64_t{1} << 29;
constexpr int64_t kRange = int64_t{1} << 45;

template <class Sum>
int32_t saturate(Sum sum) {
    if (sum >= kRange) return 0x7FFFFF00;
    if (sum < -kRange) return INT32_MIN;
    return static_cast<int32_t>(static_cast<int64_t>(sum) >> 14) & ~0xFF;
}

// The gain row stays in registers; the frame's terms are written out.
template <class Sum, size_t... K>
void mixFrames(int32_t* output, const int32_t* input, uint32_t frames, const int64_t (&gain)[sizeof...(K)],
               std::index_sequence<K...>) {
    constexpr size_t kN = sizeof...(K);
    for (uint32_t f = 0; f < frames; ++f, input += kN) {
        const Sum sum = (Sum{0} + ... + (static_cast<Sum>(input[K]) * gain[K]));
        output[size_t{f} * kN] = saturate(sum);
    }
}

template <unsigned N>
void mixOutput(const Km246MixArgs* args) {
    int64_t gain[N];
    bool narrow = true;
    const int64_t* row = args->gainRow;
    for (unsigned k = 0; k < N; ++k) {
        gain[k] = row[k];
        narrow = narrow && gain[k] >= -kNarrowGain && gain[k] <= kNarrowGain;
    }
    if (narrow)
        mixFrames<int64_t>(args->output, args->input, args->frames, gain, std::make_index_sequence<N>());
    else
        mixFrames<__int128>(args->output, args->input, args->frames, gain, std::make_index_sequence<N>());
}

}  // namespace

void km246MixOutput_2CH(const Km246MixArgs* args) { mixOutput<2>(args); }
void km246MixOutput_4CH(const Km246MixArgs* args) { mixOutput<4>(args); }
void km246MixOutput_6CH(const Km246MixArgs* args) { mixOutput<6>(args); }
