// A booted kernel on the virtual clock for the kernel-helper tests, with the
// pool balance checked before the kernel shuts down, and a joinable system
// thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "tests/support/platform_checks.h"
#include "platform/kernel/debug_sink.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/wdm.h"

namespace ke_test {

struct KernelTest : ::testing::Test {
    size_t poolBefore = 0;

    void SetUp() override {
        plat::kernelBoot(plat::ClockMode::Virtual, true);
        plat::clockTakePart();
        plat::debugSink().clear();
        poolBefore = plat::poolOutstanding();
    }
    void TearDown() override {
        EXPECT_EQ(plat::poolOutstanding(), poolBefore) << plat::poolReport();
        testing_support::expectNoViolation();
        plat::kernelShutdown();
    }
    static bool logged(const std::string& fragment) { return plat::debugSink().contains(fragment); }
    static size_t tagCount(const char* tag) {
        auto all = plat::poolOutstandingByTag();
        auto it = all.find(tag);
        return it == all.end() ? 0 : it->second.allocations;
    }
};

// A system thread running `body`; join() waits for its end on the thread
// object (a dispatcher wait, so the virtual clock keeps moving meanwhile).
class SystemThread {
public:
    explicit SystemThread(std::function<void()> body) : mBody(std::move(body)) {
        NTSTATUS s = PsCreateSystemThread(&mHandle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, &run, this);
        EXPECT_EQ(s, STATUS_SUCCESS);
        if (!NT_SUCCESS(s)) mHandle = nullptr;
    }
    ~SystemThread() { join(); }
    SystemThread(const SystemThread&) = delete;
    SystemThread& operator=(const SystemThread&) = delete;

    void join() {
        if (mHandle) plat::joinSystemThread(&mHandle);
    }

private:
    static void run(PVOID self) { static_cast<SystemThread*>(self)->mBody(); }
    std::function<void()> mBody;
    HANDLE mHandle = nullptr;
};

// A pointer as the kernel's %p prints it.
inline std::string kernelPointer(const void* p) {
    char text[32];
    snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
    return text;
}

// Runs the scope at a raised IRQL and lowers it again on the way out.
class IrqlScope {
public:
    explicit IrqlScope(KIRQL level) { KeRaiseIrql(level, &mOld); }
    ~IrqlScope() { KeLowerIrql(mOld); }
    IrqlScope(const IrqlScope&) = delete;
    IrqlScope& operator=(const IrqlScope&) = delete;

private:
    KIRQL mOld = PASSIVE_LEVEL;
};

}  // namespace ke_test
