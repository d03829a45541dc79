// The state of each stream of the device object, one record per stream
// kind, under the member names of the device's data model: the pipe, the
// USB frame of its next request, its request pool, its sequence number and
// its error count. RKDevice holds one of each (mIsocIn, mIsocOut,
// mFeedback, mKeepAlive, mBulkIn, mBulkOut) and they live as long as it.
//
// The pipes point into the configuration tree: select configuration sets
// them and clearing the streaming selection clears them, at PASSIVE_LEVEL
// under the dispatch mutex with streaming stopped; configuration done binds
// the pools to them. Stream start resets the frames and sequences; the
// requests and their completions then move them, one stream's requests at a
// time, up to DISPATCH_LEVEL.
#pragma once

#include "driver/stream/request_pools.h"
#include "platform/kernel/wdm.h"

class USBPipe;

// Isochronous input.
struct IsocInStream {
    USBPipe* m_pcInPipeIsoc = nullptr;
    ULONG mInNTF = 0;      // USB frame of the next request
    RKIsocRBPool mInPool;  // 10 slots
    ULONG mInSequence = 0;
    ULONG mIsocInNumErrors = 0;       // failed completions since the stream started
    ULONG mQuilstadFrameCounter = 0;  // frames counted into the synthesizer's request headers
};

// Isochronous output.
struct IsocOutStream {
    USBPipe* m_pcOutPipe = nullptr;
    ULONG mOutNTF = 0;
    RKIsocRBPool mOutPool;  // 5 slots
    ULONG mOutSequence = 0;
};

// The explicit feedback input of an asynchronous output.
struct FeedbackStream {
    USBPipe* m_pcInPipeFeedback = nullptr;
    ULONG mFeedbackNTF = 0;
    RKIsocRBPool mFeedbackPool;  // 10 slots
    ULONG mFeedbackSequence = 0;
    ULONG mFeedbackErrors = 0;
};

// The 4-byte isochronous output that clocks the bulk streams.
struct KeepAliveStream {
    USBPipe* m_pcOutPipeKeepAlive = nullptr;
    ULONG mKeepAliveNTF = 0;
    RKIsocRBPool mKeepAlivePool;  // 10 slots
    ULONG mKeepAliveSequence = 0;
};

// Bulk input and output.
struct BulkInStream {
    USBPipe* m_pcInPipeBulk = nullptr;
    ULONG mBulkInSequence = 0;
};

struct BulkOutStream {
    USBPipe* m_pcOutPipeBulk = nullptr;
    ULONG mBulkOutSequence = 0;
};
