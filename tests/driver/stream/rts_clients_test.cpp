// The clients' side of a service pass: the attach of waiting clients, retried
// until every one has joined, and the request size and output lead derived
// from the clients' smallest trigger size.
#include <gtest/gtest.h>

#include "tests/driver/frame/client_stream_fixture.h"
#include "tests/driver/stream/streaming_fixture.h"

namespace open_files_test {
namespace {

struct RtsClientsTest : ClientStreamTest {
    Client& attached(uint8_t ready) {
        Client& c = newClient();
        EXPECT_EQ(attach(c), STATUS_SUCCESS);
        c.block->mClientReady = ready;
        return c;
    }
    void pass() {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        dev()->rtsAttachReadyFiles(inputRing());
        KeLowerIrql(old);
    }
    void updateBufferSize() {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        dev()->rtsUpdateBufferSize(inputRing());
        KeLowerIrql(old);
    }
    bool ready(const Client& c) { return fileOf(c)->m_bIsFileReady != 0; }
};

// Clients whose handshake is not done stay waiting while the others join;
// the pending flag holds until the last of them has attached, and a client
// attached once is not attached again.
TEST_F(RtsClientsTest, AttachIsRetriedUntilEveryWaitingClientHasJoined) {
    Client& a = attached(1);
    Client& b = attached(0);
    Client& c = attached(0);
    ASSERT_TRUE(dev()->mAttachPending);
    pass();
    EXPECT_TRUE(ready(a));
    EXPECT_FALSE(ready(b));
    EXPECT_FALSE(ready(c));
    EXPECT_TRUE(dev()->mAttachPending);
    EXPECT_EQ(plat::debugSink().count("Found File to attach"), 1u);

    c.block->mClientReady = 1;
    arrive(48);
    pass();
    EXPECT_TRUE(ready(c));
    EXPECT_FALSE(ready(b));
    EXPECT_TRUE(dev()->mAttachPending);
    // Each joins at the input position of its own pass.
    EXPECT_EQ(c.block->rtsFramePosIn, inputRing()->writePosition());
    EXPECT_NE(a.block->rtsFramePosIn, c.block->rtsFramePosIn);

    b.block->mClientReady = 1;
    pass();
    EXPECT_TRUE(ready(b));
    EXPECT_FALSE(dev()->mAttachPending);
    EXPECT_EQ(plat::debugSink().count("Found File to attach"), 3u);
    // Nothing waits: a further pass attaches nobody.
    pass();
    EXPECT_EQ(plat::debugSink().count("Found File to attach"), 3u);
}

// The smallest trigger size of the ready clients gives the milliseconds per
// request (at most 5) and the frames the output leads the bus by.
TEST_F(RtsClientsTest, TheSmallestTriggerSizeSetsRequestSizeAndLead) {
    struct Case {
        uint32_t trigger;
        ULONG rate;  // 0: the rate is not known yet
        ULONG ms, ahead;
    } cases[] = {
        {256, 48000, 5, 10}, {64, 48000, 1, 3},    {96, 48000, 2, 5},  {144, 48000, 3, 6},
        {192, 48000, 4, 7},  {1000, 48000, 5, 10}, {16, 48000, 1, 3},  {0, 48000, 1, 3},
        {256, 96000, 2, 5},  {441, 0, 5, 10},     {132, 0, 2, 5},
    };
    Client& c = attached(1);
    pass();
    ASSERT_TRUE(ready(c));
    StreamFormat& format = dev()->getStreamFormat();
    const ULONG rate = format.Frequency;
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.trigger << " frames at " << k.rate);
        format.Frequency = k.rate;
        c.block->mTriggerFrames = k.trigger;
        plat::debugSink().clear();
        updateBufferSize();
        EXPECT_EQ(dev()->mSmallestBuffer, k.trigger);
        EXPECT_EQ(dev()->mMsPerRequest, k.ms);
        EXPECT_EQ(dev()->mFramesAhead, k.ahead);
        EXPECT_TRUE(log("SMALLEST BUFFERSIZZE CHANGED TO :" + std::to_string(k.trigger) + " MS:" +
                        std::to_string(k.ms)));
        // An unchanged size changes nothing, whatever was set in between.
        dev()->mMsPerRequest = 4;
        updateBufferSize();
        EXPECT_EQ(dev()->mMsPerRequest, 4u);
        dev()->mMsPerRequest = k.ms;
    }
    format.Frequency = rate;
}

}  // namespace
}  // namespace open_files_test

namespace {

using RtsBulkOutTest = StreamingTest;

// With a bulk OUT pipe the requests are always of 2 ms, whatever the clients'
// size; without clients the size is 1,024 frames.
TEST_F(RtsBulkOutTest, ABulkOutputPipeKeepsRequestsAtTwoMilliseconds) {
    plugStarted("PROD_ORVANE_P01", true);
    RKDevice* d = dev();
    ASSERT_NE(d->mBulkOut.m_pcOutPipeBulk, nullptr);
    ASSERT_NE(d->mpDriverSM, nullptr);
    for (const ULONG rate : {44100u, 192000u}) {
        SCOPED_TRACE(rate);
        d->getStreamFormat().Frequency = rate;
        d->mSmallestBuffer = 0;
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        d->rtsUpdateBufferSize(d->mpDriverSM->inputRing());
        KeLowerIrql(old);
        EXPECT_EQ(d->mSmallestBuffer, 1024u);
        EXPECT_EQ(d->mMsPerRequest, 2u);
        EXPECT_EQ(d->mFramesAhead, 5u);
    }
}

}  // namespace
