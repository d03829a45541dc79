/*
 * Hands a driver two sets of static callbacks and records what it does with them, for a test to
 * read later. As the callbacks carry no context, each reaches the host through gHost, which the
 * constructor sets and the destructor clears; while it is null they return without recording. Both
 * switch callbacks meet in recordSwitch, and the getters return copies of the lists made under
 * mLock.
 */
#include "tests/clients/asio_host.h"

namespace {
std::atomic<TestAsioHost*> gHost{nullptr};
}

TestAsioHost::TestAsioHost() {
    mCallbacks = {bufferSwitch, sampleRateDidChange, asioMessage, bufferSwitchTimeInfo};
    mPlainCallbacks = {bufferSwitch, sampleRateDidChange, nullptr, nullptr};
    gHost = this;
}

TestAsioHost::~TestAsioHost() { gHost = nullptr; }

std::vector<TestAsioHost::Switch> TestAsioHost::switches() const {
    std::lock_guard<std::mutex> hold(mLock);
    return mSwitches;
}

std::vector<int32_t> TestAsioHost::messages() const {
    std::lock_guard<std::mutex> hold(mLock);
    return mMessages;
}

std::vector<double> TestAsioHost::rateChanges() const {
    std::lock_guard<std::mutex> hold(mLock);
    return mRateChanges;
}

void TestAsioHost::recordSwitch(int32_t index, const ASIOTime* time) {
    mInSwitch = true;
    Switch s{index, time != nullptr, 0, 0, 0, 0};
    if (time) {
        s.samplePosition = asioValue(time->timeInfo.samplePosition);
        s.systemTime = asioValue(time->timeInfo.systemTime);
        s.flags = time->timeInfo.flags;
        s.rate = time->timeInfo.sampleRate;
    }
    {
        std::lock_guard<std::mutex> hold(mLock);
        mSwitches.push_back(s);
    }
    // Runs after mLock is released, so the hook may call switches() or messages() without
    // deadlocking on the non-recursive mutex.
    if (onSwitch) onSwitch(index);
    // Counted after the record and the hook: a thread that reads 3 here finds at least three
    // records and three finished hooks.
    ++mSwitchCount;
    mInSwitch = false;
}

void TestAsioHost::bufferSwitch(int32_t index, ASIOBool) {
    if (TestAsioHost* h = gHost) h->recordSwitch(index, nullptr);
}

ASIOTime* TestAsioHost::bufferSwitchTimeInfo(ASIOTime* params, int32_t index, ASIOBool) {
    if (TestAsioHost* h = gHost) h->recordSwitch(index, params);
    return nullptr;
}

void TestAsioHost::sampleRateDidChange(ASIOSampleRate rate) {
    TestAsioHost* h = gHost;
    if (!h) return;
    std::lock_guard<std::mutex> hold(h->mLock);
    h->mRateChanges.push_back(rate);
}

int32_t TestAsioHost::asioMessage(int32_t selector, int32_t, void*, double*) {
    TestAsioHost* h = gHost;
    if (!h) return 0;
    {
        std::lock_guard<std::mutex> hold(h->mLock);
        h->mMessages.push_back(selector);
    }
    switch (selector) {
    case kAsioSupportsTimeInfo:
        return h->timeInfoAnswer;
    case kAsioLatenciesChanged:
        return h->latenciesAnswer;
    case kAsioResetRequest:
        return 1;
    default:
        return 0;
    }
}
