// The simulated interfaces' isochronous endpoints on their own, packet by
// packet as the bus calls them: the device clock with drift, the vendor
// feedback, keep-alive checks, loopback and faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "sim/default_interface.h"

namespace {

// Drives a simulated device's isochronous endpoints directly, with the test playing the bus and
// supplying the frame and microframe numbers. A test makes a device, selects its configuration,
// alternates and rate through control requests, looks up the endpoint by role, and then moves
// packets with in and out. The device keeps its clock, loopback, pending faults and statistics
// between calls, so the order of the calls and their frame numbers decide what comes back.
struct IsoStreamTest : ::testing::Test {
    std::shared_ptr<sim::SimInterface> device;

    // Replaces the device of an earlier case, so its counters, drift and loopback contents do not
    // carry over.
    void make(const char* product, bool highSpeed) {
        device = sim::makeProductInterface(product, highSpeed);
        ASSERT_TRUE(device);
    }
    void request(uint8_t type, uint8_t bRequest, uint16_t value, uint16_t index, std::vector<uint8_t> data = {}) {
        USB_SETUP_PACKET s{};
        s.bmRequestType = type;
        s.bRequest = bRequest;
        s.wValue = value;
        s.wIndex = index;
        s.wLength = static_cast<uint16_t>(data.size());
        ASSERT_TRUE(USBD_SUCCESS(device->control(s, data.data(), static_cast<ULONG>(data.size())).status));
    }
    // Configuration 1, alternate 1 of the given interfaces, and the rate.
    void select(std::initializer_list<uint8_t> interfaces, uint32_t rate, uint8_t rateEndpoint) {
        // The configuration has to come first: setting it puts the interfaces back on alternate 0,
        // which would undo the selections below.
        request(0x00, USB_REQUEST_SET_CONFIGURATION, 1, 0);
        for (uint8_t i : interfaces) request(0x01, USB_REQUEST_SET_INTERFACE, 1, i);
        // A rate of 0 sends no rate request and leaves the device at its initial rate. Otherwise
        // the class request to the endpoint carries three bytes, low byte first: 48000 is 0xBB80
        // and goes out as 80 BB 00.
        if (rate)
            request(0x22, 0x01, 0x0100, rateEndpoint,
                    {static_cast<uint8_t>(rate), static_cast<uint8_t>(rate >> 8), static_cast<uint8_t>(rate >> 16)});
    }
    // The address comes from the device's statistics, so it is looked up after select; the tests
    // that rely on it first check that it is not 0.
    uint8_t endpointOf(sim::IsoRole role) { return device->iso().stats(role).endpoint; }
};

TEST_F(IsoStreamTest, InputPacketsFollowTheDeviceClockWithItsDrift) {
    struct Case {
        bool highSpeed;
        uint32_t rate;
        int ppm;
        int units;              // packets served, one per (micro)frame
        uint64_t frames;        // audio frames they carry
        uint32_t smallest, largest;
    } cases[] = {
        {false, 44100, 0, 1000, 44100, 44, 45},
        {false, 44100, 1000, 1000, 44144, 44, 45},   // 44.1441 frames a millisecond
        {false, 48000, -500, 2000, 95952, 47, 48},
        {true, 48000, 0, 8000, 48000, 6, 6},
        {true, 44100, 0, 8000, 44100, 5, 6},
    };
    // The expected frames are rate times drift times duration, with the fraction left over. For
    // 48000 at -500 ppm that is 47.976 frames a millisecond, so packets hold 47 or 48, and 2000 of
    // them hold 95952.
    for (const Case& c : cases) {
        make("PROD_V24_P01", c.highSpeed);
        select({1, 2}, c.rate, 0x82);
        device->iso().setDriftPpm(c.ppm);
        const uint8_t ep = endpointOf(sim::IsoRole::AudioIn);
        ASSERT_NE(ep, 0);
        const uint32_t fb = device->iso().stats(sim::IsoRole::AudioIn).frameBytes;
        ASSERT_EQ(fb, 6u);
        std::vector<uint8_t> buf(1024);
        uint32_t smallest = ~0u, largest = 0;
        for (int u = 0; u < c.units; ++u) {
            // At high speed eight packets share one frame number, so 8000 packets are still one
            // second: 48000 / 8000 is 6 frames a packet, while 44100 gives 5.5125 and so
            // alternates between 5 and 6.
            const ULONG frame = 100 + static_cast<ULONG>(c.highSpeed ? u / 8 : u);
            auto r = device->iso().in(ep, frame, c.highSpeed ? u % 8 : 0, buf.data(), 1024);
            // A packet may be shorter or longer than the last but must never split an audio frame.
            ASSERT_EQ(r.length % fb, 0u);
            smallest = std::min(smallest, r.length / fb);
            largest = std::max(largest, r.length / fb);
        }
        EXPECT_EQ(device->iso().stats(sim::IsoRole::AudioIn).frames, c.frames) << c.rate << " " << c.ppm;
        EXPECT_EQ(smallest, c.smallest) << c.rate;
        EXPECT_EQ(largest, c.largest) << c.rate;
    }
}

TEST_F(IsoStreamTest, VendorFeedbackCarriesTheMillisecondAndTheOneBefore) {
    make("PROD_MORLA_P02", true);
    select({0, 1}, 0, 0);
    // The vendor interfaces carry no rate request here: the clock runs at the
    // device's initial rate, 48 kHz, drifting by +25000 ppm (49.2 a ms).
    device->iso().setDriftPpm(25000);
    const uint8_t ep = endpointOf(sim::IsoRole::Feedback);
    ASSERT_NE(ep, 0);
    uint8_t v[8];
    std::vector<std::array<uint8_t, 2>> seen;
    for (ULONG f = 0; f < 10; ++f) {
        auto r = device->iso().in(ep, 500 + f, 0, v, sizeof v);
        ASSERT_EQ(r.length, 3u);
        seen.push_back({v[0], v[1]});
    }
    // Ten milliseconds at 49.2 frames make 492, which takes eight counts of 49 and two of 50.
    // Rounding each count on its own would give 490, so the sum shows that the fraction is carried
    // over.
    int sum = 0;
    for (size_t i = 0; i < seen.size(); ++i) {
        sum += seen[i][0];
        EXPECT_TRUE(seen[i][0] == 49 || seen[i][0] == 50) << i;
        // The first packet's second byte has no earlier packet here to be compared with.
        if (i) {
            EXPECT_EQ(seen[i][1], seen[i - 1][0]) << i;
        }
    }
    EXPECT_EQ(sum, 492);
    // Faults: a 4-byte packet, a wrong count, an error status.
    device->iso().addFault({sim::IsoRole::Feedback, sim::IsoFaultKind::FeedbackLength, 1, 0, 4});
    device->iso().addFault({sim::IsoRole::Feedback, sim::IsoFaultKind::FeedbackValue, 1, 0, 12});
    device->iso().addFault({sim::IsoRole::Feedback, sim::IsoFaultKind::PacketError, 1, 0, 0, USBD_STATUS_CRC});
    // The three faults are used up one per packet in the order they were added: frame 510 gets the
    // length, 511 the count and 512 the status.
    EXPECT_EQ(device->iso().in(ep, 510, 0, v, sizeof v).length, 4u);
    auto wrong = device->iso().in(ep, 511, 0, v, sizeof v);
    EXPECT_EQ(wrong.length, 3u);
    EXPECT_EQ(v[0], 12);
    EXPECT_EQ(device->iso().in(ep, 512, 0, v, sizeof v).status, USBD_STATUS_CRC);
}

TEST_F(IsoStreamTest, KeepAlivePacketsAreCheckedForTheirLength) {
    make("PROD_ORVANE_P01", true);
    select({0, 1}, 0, 0);
    const uint8_t ep = endpointOf(sim::IsoRole::KeepAlive);
    ASSERT_NE(ep, 0);
    uint8_t zeros[8] = {};
    for (ULONG i = 0; i < 8; ++i) EXPECT_EQ(device->iso().out(ep, 7, i, zeros, 4), USBD_STATUS_SUCCESS);
    // Twice the length of the eight packets before it, this one is counted as bad but still as a
    // packet, hence 9 and 1.
    device->iso().out(ep, 8, 0, zeros, 8);
    auto s = device->iso().stats(sim::IsoRole::KeepAlive);
    EXPECT_EQ(s.packets, 9u);
    EXPECT_EQ(s.badPackets, 1u);
}

TEST_F(IsoStreamTest, LoopbackBringsTheOutputBackAfterTheDelay) {
    make("PROD_V24_P01", false);
    select({1, 2}, 48000, 0x82);
    device->iso().setLoopback(true, 100);
    const uint8_t in = endpointOf(sim::IsoRole::AudioIn), out = endpointOf(sim::IsoRole::AudioOut);
    std::vector<uint8_t> packet(48 * 6), received(1024);
    std::vector<uint8_t> got;
    for (ULONG f = 0; f < 10; ++f) {
        // All six bytes of an audio frame hold its running number modulo 256, so output frame 300
        // is sent as 44.
        for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(f * 48 + i / 6);
        device->iso().out(out, 1000 + f, 0, packet.data(), static_cast<ULONG>(packet.size()));
        auto r = device->iso().in(in, 1000 + f, 0, received.data(), 1024);
        got.insert(got.end(), received.begin(), received.begin() + r.length);
    }
    ASSERT_EQ(got.size(), 480u * 6);
    // The first 100 frames are silence, then frame k carries output frame k - 100.
    EXPECT_EQ(got[99 * 6], 0);
    // Output frame 0 is itself 0 and looks like silence; the delay is pinned by the frames after
    // it, as input frame 101 must be 1.
    for (size_t k = 100; k < 480; ++k) ASSERT_EQ(got[k * 6], static_cast<uint8_t>(k - 100)) << k;
}

// The loop keeps time: an output packet the bus did not carry, or that
// failed, is a gap of silence in the input, and an input packet nobody asked
// for, or that failed, is lost; either way every later frame comes back at
// the same delay.
TEST_F(IsoStreamTest, LoopbackKeepsTheDelayAcrossPacketsNotServed) {
    struct Case {
        const char* what;
        std::vector<ULONG> outMissed, outFailed, inMissed, inFailed;
    } cases[] = {
        {"two output packets not served", {3, 4}, {}, {}, {}},
        {"an output packet failed", {}, {3}, {}, {}},
        {"an input packet not served", {}, {}, {5}, {}},
        {"an input packet failed", {}, {}, {}, {5}},
    };
    for (const Case& c : cases) {
        make("PROD_V24_P01", false);
        select({1, 2}, 48000, 0x82);
        device->iso().setLoopback(true, 100);
        const uint8_t in = endpointOf(sim::IsoRole::AudioIn), out = endpointOf(sim::IsoRole::AudioOut);
        auto has = [](const std::vector<ULONG>& v, ULONG f) { return std::find(v.begin(), v.end(), f) != v.end(); };
        std::vector<uint8_t> packet(48 * 6), received(1024);
        for (ULONG f = 0; f < 10; ++f) {
            // The added 1 tells output frame 0 from silence. Only frame 255 wraps round to 0.
            for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(f * 48 + i / 6 + 1);
            // The fault is added right before the packet it is meant for, since it strikes the
            // next one on that endpoint.
            if (has(c.outFailed, f))
                device->iso().addFault({sim::IsoRole::AudioOut, sim::IsoFaultKind::PacketError});
            if (!has(c.outMissed, f))
                device->iso().out(out, 1000 + f, 0, packet.data(), static_cast<ULONG>(packet.size()));
            // The device is not called at all for this millisecond; the jump in the next call's
            // frame number is what shows it the gap.
            if (has(c.inMissed, f)) continue;
            if (has(c.inFailed, f))
                device->iso().addFault({sim::IsoRole::AudioIn, sim::IsoFaultKind::PacketError});
            auto r = device->iso().in(in, 1000 + f, 0, received.data(), 1024);
            if (has(c.inFailed, f)) {
                EXPECT_EQ(r.length, 0u) << c.what;
                EXPECT_EQ(r.status, USBD_STATUS_XACT_ERROR) << c.what;
                continue;
            }
            // After a lost input packet the next one still holds a single millisecond, not the
            // missed frames as well, otherwise the delay would grow.
            ASSERT_EQ(r.length, 48u * 6) << c.what;
            // Input frame k carries output frame k - 100, or silence where
            // that frame never reached the device.
            for (ULONG k = f * 48; k < f * 48 + 48; ++k) {
                // With output packets 3 and 4 missed, output frames 144 to 239 are absent and
                // input frames 244 to 339 are silent; input frame 340 then carries 241. Below k =
                // 100 the unsigned subtraction wraps, but heard tests k first and ignores the
                // result.
                const ULONG sentIn = (k - 100) / 48;
                const bool heard = k >= 100 && !has(c.outMissed, sentIn) && !has(c.outFailed, sentIn);
                ASSERT_EQ(received[(k - f * 48) * 6], heard ? static_cast<uint8_t>(k - 100 + 1) : 0)
                    << c.what << ", frame " << k;
            }
        }
    }
}

TEST_F(IsoStreamTest, StoppingToRespondFailsEveryLaterTransfer) {
    make("PROD_V24_P01", true);
    select({1, 2}, 48000, 0x82);
    const uint8_t in = endpointOf(sim::IsoRole::AudioIn);
    EXPECT_EQ(device->iso().transferStarts(in, 10, 8).failAll, USBD_STATUS_SUCCESS);
    // The fault is put on the input endpoint alone, yet the output must fail too: the whole device
    // has gone quiet, not one pipe.
    device->iso().addFault({sim::IsoRole::AudioIn, sim::IsoFaultKind::StopResponding});
    EXPECT_EQ(device->iso().transferStarts(in, 11, 8).failAll, USBD_STATUS_DEV_NOT_RESPONDING);
    EXPECT_EQ(device->iso().transferStarts(endpointOf(sim::IsoRole::AudioOut), 11, 8).failAll,
              USBD_STATUS_DEV_NOT_RESPONDING);
}

}  // namespace
