// A host of the ASIO driver object in a test process: the ASIOCallbacks a
// host gives createBuffers, recording what the driver does with them. The
// published callbacks carry no context, so one host is current at a time.
// Switch callbacks run on the driver's buffer thread; the records are read
// under the host's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "asio/iasio.h"

class TestAsioHost {
public:
    TestAsioHost();
    ~TestAsioHost();
    TestAsioHost(const TestAsioHost&) = delete;
    TestAsioHost& operator=(const TestAsioHost&) = delete;

    ASIOCallbacks* callbacks() { return &mCallbacks; }
    // Callbacks without bufferSwitchTimeInfo and asioMessage.
    ASIOCallbacks* plainCallbacks() { return &mPlainCallbacks; }

    // Answers to the driver's messages.
    int32_t timeInfoAnswer = 1;       // kAsioSupportsTimeInfo
    int32_t latenciesAnswer = 1;      // kAsioLatenciesChanged
    // Runs inside every switch, on the buffer thread, with the half's index.
    std::function<void(int32_t index)> onSwitch;

    struct Switch {
        int32_t index;
        bool timeInfo;
        uint64_t samplePosition;
        uint64_t systemTime;
        uint32_t flags;
        double rate;
    };
    std::vector<Switch> switches() const;
    std::vector<int32_t> messages() const;  // selectors, in order
    std::vector<double> rateChanges() const;
    int switchCount() const { return mSwitchCount.load(); }
    bool inSwitch() const { return mInSwitch.load(); }

private:
    static void bufferSwitch(int32_t index, ASIOBool directProcess);
    static void sampleRateDidChange(ASIOSampleRate rate);
    static int32_t asioMessage(int32_t selector, int32_t value, void* message, double* opt);
    static ASIOTime* bufferSwitchTimeInfo(ASIOTime* params, int32_t index, ASIOBool directProcess);
    void recordSwitch(int32_t index, const ASIOTime* time);

    ASIOCallbacks mCallbacks{};
    ASIOCallbacks mPlainCallbacks{};
    mutable std::mutex mLock;
    std::vector<Switch> mSwitches;
    std::vector<int32_t> mMessages;
    std::vector<double> mRateChanges;
    std::atomic<int> mSwitchCount{0};
    std::atomic<bool> mInSwitch{false};
};
