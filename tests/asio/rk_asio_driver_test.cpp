// The ASIO driver object in a real user process, hosted by a test host,
// against a machine with and without a simulated interface.
#include <gtest/gtest.h>

#include <string>

#include "common/asio_driver_name.h"
#include "platform/kernel/registry_store.h"
#include "tests/support/plugged_machine.h"
#include "tests/support/user_process.h"

namespace {

using testing_support::UserProcess;

std::u16string widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

const std::u16string kSettingsKey =
    u"\\REGISTRY\\Machine\\SOFTWARE\\ASIO\\" + widen(kBuiltInAsioDriverName) + u"\\Settings";

struct RKAsioDriverTest : testing_support::PluggedMachine {
    void plugDefault() { plug(sim::makeDefaultInterface()); }
    void setSetting(const char16_t* name, ULONG value) {
        plat::registry().createKeyPath(kSettingsKey);
        plat::registry().setDword(kSettingsKey, name, value);
    }
    std::optional<ULONG> setting(const char16_t* name) {
        auto v = plat::registry().getValue(kSettingsKey, name);
        if (!v || v->type != REG_DWORD || v->data.size() != 4) return std::nullopt;
        ULONG x;
        memcpy(&x, v->data.data(), 4);
        return x;
    }
};

TEST_F(RKAsioDriverTest, WithoutHardwareEveryAnswerComesFromTheDefaultsAndTheRegistry) {
    UserProcess p(socket, {"asio-driver-answers"});
    p.wait();
    ASSERT_EQ(p.value("created"), "1") << p.output();
    EXPECT_EQ(p.value("name"), std::string("[") + kBuiltInAsioDriverName + "]");
    EXPECT_EQ(p.value("name-zero-tail"), "1");
    EXPECT_EQ(p.value("version"), std::to_string(0x02094000));
    EXPECT_EQ(p.value("exported-version"), std::to_string(0x02094000));
    EXPECT_EQ(p.value("error-before"), "[]");
    EXPECT_EQ(p.value("can-before-init"), "-995");
    EXPECT_EQ(p.value("init"), "1");
    EXPECT_EQ(p.value("error"), "[USB hardware not found.]");
    EXPECT_EQ(p.value("init-again"), "1");
    EXPECT_EQ(p.value("channels"), "2 2");
    EXPECT_EQ(p.value("buffer-size"), "256 256 256 0");
    EXPECT_EQ(p.value("latencies"), "512 256");
    EXPECT_EQ(p.value("rate"), "44100");
    // Without a device only 44100 is offered; a rate with no integer value
    // is refused before it is converted.
    EXPECT_EQ(p.value("can"), "44100:0 44100.5:0 48000:-995 nan:-995 inf:-995 -inf:-995 -1:-995 0:-995 1e12:-995");
    EXPECT_EQ(p.value("set-bad"), "nan:-995 inf:-995 -inf:-995 1e12:-995");
    // A host that offers no room gets nothing written.
    EXPECT_EQ(p.value("clocks-none"), "-998 0 90");
    EXPECT_EQ(p.value("clocks"), "0 1 0 -1 -1 1 Hardware");
    EXPECT_EQ(p.value("clock-null-count"), "-998");
    EXPECT_EQ(p.value("set-clock"), "0 -1000 -1000");
    EXPECT_EQ(p.values("channel-info"),
              (std::vector<std::string>{"in0 0 18 0 0 [In 1]", "in1 0 18 0 0 [In 2]", "in2 -998", "in-1 -998",
                                        "out0 0 18 0 0 [Out 1]", "out1 0 18 0 0 [Out 2]", "out2 -998"}));
    EXPECT_EQ(p.value("channel-info-null"), "-998");
    const std::string success = std::to_string(0x3f4847a0);
    // enable time code, disable, monitor without and with parameters, can
    // monitor, can time info, can time code, transport, can transport, 0,
    // the private command without a record, an unknown selector.
    EXPECT_EQ(p.value("future"), "-1000 " + success + " -1000 -1000 -1000 " + success + " " + success +
                                     " -1000 -1000 -1000 -1000 -1000");
    EXPECT_EQ(p.value("output-ready"), "-1000 -1000");
    EXPECT_EQ(p.value("start-without-buffers"), "-1000");
    EXPECT_EQ(p.value("stop"), "0");
    EXPECT_EQ(p.value("dispose"), "0");
    EXPECT_TRUE(log("RKAsioDriver::RKAsioDriver\n"));
    EXPECT_EQ(setting(u"LastInputs"), 2u);
    EXPECT_EQ(setting(u"LastOutputs"), 2u);
}

TEST_F(RKAsioDriverTest, ChannelCountsReportedEvenWithTwoOutputsAtLeast) {
    const struct {
        ULONG inputs, outputs;
        const char* reported;
    } rows[] = {{3, 0, "4 2"}, {0, 5, "0 6"}, {1, 1, "2 2"}, {8, 8, "8 8"}};
    for (const auto& row : rows) {
        setSetting(u"LastInputs", row.inputs);
        setSetting(u"LastOutputs", row.outputs);
        UserProcess p(socket, {"asio-driver-answers"});
        p.wait();
        EXPECT_EQ(p.value("channels"), row.reported) << row.inputs << " " << row.outputs << "\n" << p.output();
    }
}

TEST_F(RKAsioDriverTest, ThePatchedNameIsCutAtThirtyOneCharacters) {
    const struct {
        const char* patched;
        const char* reported;
    } rows[] = {{"Short Name", "Short Name"},
                {"A name of exactly thirty-one ch", "A name of exactly thirty-one ch"},
                {"A name longer than the thirty-two byte field", "A name longer than the thirty-t"}};
    for (const auto& row : rows) {
        UserProcess p(socket, {"asio-driver-answers", row.patched});
        p.wait();
        EXPECT_EQ(p.value("name"), std::string("[") + row.reported + "]") << p.output();
        EXPECT_EQ(p.value("name-zero-tail"), "1");
    }
}

TEST_F(RKAsioDriverTest, CreateBuffersCases) {
    // Three inputs are reported as four, three outputs as four; forty inputs
    // let 33 distinct records reach past the 32-entry list.
    setSetting(u"LastInputs", 3);
    setSetting(u"LastOutputs", 3);
    UserProcess p(socket, {"asio-driver-buffers"});
    p.wait();
    ASSERT_EQ(p.value("channels"), "4 4") << p.output();
    EXPECT_EQ(p.value("wrong-size"), "-998 in:- out:-");
    EXPECT_EQ(p.value("wrong-size-untouched"), "1");
    EXPECT_EQ(p.value("good"), "0 in:03 out:03");
    EXPECT_EQ(p.value("last-input-is-first"), "1");
    EXPECT_EQ(p.value("last-output-distinct"), "1");
    EXPECT_EQ(p.value("halves-distinct"), "1");
    EXPECT_EQ(p.value("beyond-null"), "1 1");
    EXPECT_EQ(p.value("time-info-asked"), "7");
    // A refusal after records were taken leaves nothing behind.
    EXPECT_EQ(p.value("negative"), "-998 in:- out:-");
    EXPECT_EQ(p.value("start-after-refusal"), "-1000");
    EXPECT_EQ(p.value("repeated"), "0 in:- out:0");
    EXPECT_EQ(p.value("null-records"), "-998");
    EXPECT_EQ(p.value("negative-count"), "-998");

    setSetting(u"LastInputs", 40);
    UserProcess wide(socket, {"asio-driver-buffers"});
    wide.wait();
    ASSERT_EQ(wide.value("channels"), "40 4") << wide.output();
    EXPECT_EQ(wide.value("thirty-three"), "-998");
    EXPECT_EQ(wide.value("thirty-three-repeated"), "-998");
    EXPECT_EQ(wide.value("thirty-two-repeated"), "0");
}

TEST_F(RKAsioDriverTest, SwitchesAlternateTheHalvesAndTimeInfoStepsByTheBufferFrames) {
    plugDefault();
    UserProcess p(socket, {"asio-driver-stream", "time-info", "8"});
    p.wait();
    ASSERT_EQ(p.value("create"), "0") << p.output();
    EXPECT_EQ(p.value("start"), "0");
    ASSERT_EQ(p.value("switched"), "1");
    EXPECT_EQ(p.value("frames"), "256");
    EXPECT_EQ(p.value("indices").substr(0, 8), "01010101");
    EXPECT_EQ(p.value("time-info"), "1");
    EXPECT_EQ(p.value("position-steps").substr(0, 27), "256 256 256 256 256 256 256");
    // System time, position and rate valid; the rate is the one last reported.
    EXPECT_EQ(p.value("flags").substr(0, 7), "7 7 7 7");
    EXPECT_EQ(p.value("switch-rate"), std::to_string(device()->settings().mStreamFormat.Frequency));
    EXPECT_EQ(p.value("stop"), "0");
}

TEST_F(RKAsioDriverTest, AHostWithoutTimeInfoGetsPlainSwitches) {
    plugDefault();
    UserProcess p(socket, {"asio-driver-stream", "plain", "4"});
    p.wait();
    ASSERT_EQ(p.value("switched"), "1") << p.output();
    EXPECT_EQ(p.value("time-info"), "0");
    EXPECT_EQ(p.value("indices").substr(0, 4), "0101");
}

TEST_F(RKAsioDriverTest, OutputReadyOutsideASwitchIsRefusedAndInsideTurnsTheModeOn) {
    plugDefault();
    UserProcess p(socket, {"asio-driver-stream", "output-ready", "6"});
    p.wait();
    ASSERT_EQ(p.value("switched"), "1") << p.output();
    EXPECT_EQ(p.value("ready-outside"), "-1000");
    EXPECT_EQ(p.value("ready-inside").substr(0, 11), "0 0 0 0 0 0");
}

// A host switch still running when another host thread stops: the stop
// returns once that switch has ended, and no switch follows it.
TEST_F(RKAsioDriverTest, AStopDuringASlowHostSwitchWaitsForItAndEndsTheSwitches) {
    plugDefault();
    UserProcess p(socket, {"asio-driver-stream", "slow-stop", "2"});
    p.wait();
    ASSERT_EQ(p.value("switched"), "1") << p.output();
    EXPECT_EQ(p.value("stop"), "0");
    EXPECT_EQ(p.value("in-switch-after-stop"), "0");
    EXPECT_EQ(p.value("switches-after-stop"), "0");
}

// End to end: the host's output looped back by the device arrives
// bit-exact in the wire's resolution, and its delay is the library's write
// offset (where the library puts a buffer ahead of the input it answers),
// plus the driver's output lead (0: the output ring position X leaves in the
// same wire frame as input position X arrives, both counted from the
// stream's first packet), plus the device's own loop delay. The reported
// input + output latency exceeds the write offset by the geometry's
// constant frames, which the input latency carries.
TEST_F(RKAsioDriverTest, LoopbackArrivesBitExactAfterTheWriteOffsetAndTheDevicesDelay) {
    plugDefault();
    constexpr uint32_t kGeometryConstantFrames = 136;  // isochronous family
    constexpr long long kDriverOutputLead = 0;
    for (uint32_t simDelay : {0u, 147u}) {
        SCOPED_TRACE(simDelay);
        sim->iso().setLoopback(true, simDelay);
        UserProcess p(socket, {"asio-driver-loopback", "40"});
        p.wait();
        ASSERT_EQ(p.value("switched"), "1") << p.output();
        EXPECT_EQ(p.value("positions-step-by-frames"), "1");
        const long long offset = std::stoll(p.value("write-offset"));
        const auto latencies = p.value("latencies");
        const long long inLatency = std::stoll(latencies.substr(0, latencies.find(' ')));
        const long long outLatency = std::stoll(latencies.substr(latencies.find(' ') + 1));
        ASSERT_NE(p.value("first-input"), "none") << p.output();
        const long long expected = offset + kDriverOutputLead + simDelay;
        EXPECT_EQ(std::stoll(p.value("first-delay")), expected)
            << "write offset " << offset << " + driver lead " << kDriverOutputLead << " + device delay " << simDelay;
        EXPECT_EQ(std::stoll(p.value("steady-delay")), expected) << p.value("delay-changes");
        EXPECT_EQ(inLatency + outLatency - expected, static_cast<long long>(kGeometryConstantFrames) - simDelay)
            << "reported " << inLatency << " + " << outLatency;
        // Nearly every frame keeps that delay; the exceptions are packets
        // the driver's output sends before it has filled them (see notes).
        const long long recorded = std::stoll(p.value("recorded-after-first"));
        EXPECT_GE(std::stoll(p.value("steady-frames")) * 10, recorded * 9) << p.value("delay-changes");
    }
}

// createBuffers takes the device's latencies; a change is told to the host,
// and a host that answers 0 to it is asked for a reset.
TEST_F(RKAsioDriverTest, ALatencyChangeIsToldToTheHostAndAResetFollowsOnlyAnAnswerOfZero) {
    plugDefault();
    const uint32_t mode = device()->settings().getPerformanceMode();
    const uint32_t other = mode == 2 ? 3 : 2;
    const struct {
        uint32_t mode;
        const char* answer;
        const char* messages;  // time info asked, latencies changed, reset
    } rows[] = {{0, "1", "7"}, {other, "1", "7 6"}, {other, "0", "7 6 3"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mode);
        UserProcess p(socket, {"asio-driver-latency", std::to_string(row.mode), row.answer});
        p.wait();
        ASSERT_EQ(p.value("device"), "1") << p.output();
        EXPECT_EQ(p.value("create"), "0");
        EXPECT_EQ(p.value("messages"), row.messages) << row.answer;
        if (row.mode) {
            EXPECT_NE(p.value("latencies-after"), p.value("latencies-before"));
            EXPECT_EQ(p.value("latencies-after"), std::to_string(device()->settings().InputLatency) + " " +
                                                      std::to_string(device()->settings().OutputLatency));
        }
        device()->setPerformanceMode(mode);
    }
}

TEST_F(RKAsioDriverTest, WithADeviceItsNamesAreKeptAndItsChangesReachTheHost) {
    plugDefault();
    UserProcess p(socket, {"asio-driver-device"});
    p.wait();
    ASSERT_EQ(p.value("device"), "1") << p.output();
    EXPECT_EQ(p.value("error"), "[USB hardware not found.]");
    auto stored = [&](const char16_t* name) {
        auto v = plat::registry().getValue(kSettingsKey, name);
        if (!v || v->type != REG_BINARY || v->data.empty() || v->data.back() != 0) return std::string("?");
        return "[" + std::string(v->data.begin(), v->data.end() - 1) + "]";
    };
    EXPECT_EQ(stored(u"LastVendor"), p.value("vendor"));
    EXPECT_EQ(stored(u"LastProduct"), p.value("product"));
    EXPECT_NE(p.value("product"), "[]");
    // The default interface lets the client switch monitoring.
    const std::string success = std::to_string(0x3f4847a0);
    EXPECT_EQ(p.value("can-monitor"), success);
    EXPECT_EQ(p.value("set-monitor"), success + " -1000");
    EXPECT_EQ(p.value("position"), "0");
    EXPECT_EQ(p.value("position-value"), "0");
    EXPECT_EQ(p.value("position-null"), "0");
    const uint32_t rate = device()->settings().mStreamFormat.Frequency;
    const std::string other = rate == 48000 ? "44100" : "48000";
    EXPECT_EQ(p.value("rate-without-host"), std::to_string(rate));
    EXPECT_EQ(p.value("rate-after"), other);
    EXPECT_EQ(p.value("device-rate"), other);
    EXPECT_EQ(p.value("host-rate-changes"), other);  // once: not for another device
    // A device change that changes the buffer frames stops and asks for a reset.
    EXPECT_EQ(p.value("unchanged-messages"), "0");
    EXPECT_EQ(p.value("changed-messages"), "3");
    EXPECT_EQ(p.value("frames-changed"), "1");
    EXPECT_EQ(setting(u"LastInputs"), device()->settings().mStreamFormat.InChannels);
    EXPECT_EQ(setting(u"LastOutputs"), device()->settings().mStreamFormat.OutChannels);
}

// setSampleRate in sequence on one device (the device keeps its rate from
// one host process to the next): a reset is requested only of a host that
// has queried the driver, and only when the format changed or the device
// runs in performance mode 1; a latency change alone is told as such.
TEST_F(RKAsioDriverTest, SampleRateChangesAskForAResetOnlyWhereTheyMust) {
    plugDefault();
    ASSERT_EQ(device()->settings().mStreamFormat.Frequency, 44100u);
    const struct {
        std::vector<std::string> args;
        const char* set;
        const char* messages;  // latencies changed (6), reset (3)
        const char* resetPending;
        const char* rateAfter;
        const char* startAfter;  // for a host that queried
    } rows[] = {
        {{"48000", "none"}, "0", "-", "0", "48000", nullptr},
        {{"48000", "queried"}, "0", "-", "0", "48000", "0"},        // the same rate
        {{"44100", "queried"}, "0", "6", "0", "44100", "0"},        // the latency in frames changes
        {{"12345", "queried"}, "-995", "-", "0", "44100", "0"},     // unsupported
        {{"48000", "queried", "1"}, "0", "6 3", "1", "48000", "-1000"},  // mode 1
        {{"44100", "none", "1"}, "0", "-", "0", "44100", nullptr},  // mode 1, nothing queried
    };
    for (const auto& row : rows) {
        std::vector<std::string> args = {"asio-driver-rate"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        SCOPED_TRACE(args[1] + " " + args[2]);
        UserProcess p(socket, args);
        p.wait();
        ASSERT_EQ(p.value("device"), "1") << p.output();
        EXPECT_EQ(p.value("can"), "32000:-995 44100:0 48000:0 88200:0 96000:0 12345:-995");
        EXPECT_EQ(p.value("set"), row.set);
        EXPECT_EQ(p.value("messages"), row.messages);
        EXPECT_EQ(p.value("reset-pending"), row.resetPending);
        EXPECT_EQ(p.value("rate-after"), row.rateAfter);
        EXPECT_EQ(device()->settings().mStreamFormat.Frequency, std::stoul(row.rateAfter));
        if (row.startAfter) {
            // A host asked to reset hears no more switches and cannot start again.
            EXPECT_EQ(p.value("switching-after"), std::string(row.startAfter) == "0" ? "1" : "0");
            EXPECT_EQ(p.value("start-after"), row.startAfter);
        }
        if (std::string(row.messages) == "6") {
            EXPECT_NE(p.value("latencies-after"), p.value("latencies-before"));
        }
    }
    EXPECT_TRUE(log("RKAsioDriver::setSampleRate :48000\n"));
    EXPECT_TRUE(log("EXIT RKAsioDriver::setSampleRate\n"));
}

}  // namespace
