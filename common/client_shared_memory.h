// RkClientSM: a streaming client's own block, allocated by the client (the
// ASIO library, or the audio-adapter client in driver memory) and locked and
// mapped by the driver from the attach request until the client detaches or
// its file closes. It begins with the client's output ring; the words after
// it carry the attach handshake and the buffer trigger. The layout is the
// same in the driver and the ASIO library.
//
// Every byte of it may be changed by the client at any time: the driver
// reads the words once into locals, keeps its own copy of the ring's
// geometry (AudioSMState) and never indexes with what it reads here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "common/audio_sm.h"

struct RkClientSM {
    AudioSM output;          // the client's output samples
    uint32_t mTriggerFrames;  // client: frames per buffer
    uint32_t rtsFramePosIn;   // driver at attach, then client: read position in the driver's input ring
    uint32_t mClientReady;    // client: non-zero once it may be attached to the running stream
    uint32_t mReserved;
    uint64_t mTriggerTime;    // driver (while 0), cleared by the client: first trigger of a period
};

// rtsFramePosIn until the client is attached to the running stream.
inline constexpr uint32_t kClientNotAttached = 0xFFFFFFFF;

static_assert(std::is_standard_layout_v<RkClientSM> && std::is_trivially_copyable_v<RkClientSM>);
static_assert(sizeof(RkClientSM) == 528592);
static_assert(offsetof(RkClientSM, output) == 0x00000);
static_assert(offsetof(RkClientSM, mTriggerFrames) == 0x810B8);
static_assert(offsetof(RkClientSM, rtsFramePosIn) == 0x810BC);
static_assert(offsetof(RkClientSM, mClientReady) == 0x810C0);
static_assert(offsetof(RkClientSM, mReserved) == 0x810C4);
static_assert(offsetof(RkClientSM, mTriggerTime) == 0x810C8);
