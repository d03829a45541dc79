// The ASIO interface's table order: a host built elsewhere calls the driver
// by slot, so each operation must sit in its published slot. Each slot is
// called through the raw table as a host binary would, and the operation
// that answers names itself.
#include "asio/iasio.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Each override leaves its own name in hit and returns a fixed value. The slots come from the
// order of declarations in IASIO and its base, not from the order here, so rearranging these
// methods would not change what the test checks.
struct SlotProbe final : IASIO {
    std::string hit;
    HRESULT QueryInterface(REFIID, void**) override { hit = "QueryInterface"; return S_OK; }
    ULONG AddRef() override { hit = "AddRef"; return 1; }
    ULONG Release() override { hit = "Release"; return 1; }
    ASIOBool init(void*) override { hit = "init"; return ASIOTrue; }
    void getDriverName(char*) override { hit = "getDriverName"; }
    int32_t getDriverVersion() override { hit = "getDriverVersion"; return 0; }
    void getErrorMessage(char*) override { hit = "getErrorMessage"; }
    ASIOError start() override { hit = "start"; return 0; }
    ASIOError stop() override { hit = "stop"; return 0; }
    ASIOError getChannels(int32_t*, int32_t*) override { hit = "getChannels"; return 0; }
    ASIOError getLatencies(int32_t*, int32_t*) override { hit = "getLatencies"; return 0; }
    ASIOError getBufferSize(int32_t*, int32_t*, int32_t*, int32_t*) override { hit = "getBufferSize"; return 0; }
    ASIOError canSampleRate(ASIOSampleRate) override { hit = "canSampleRate"; return 0; }
    ASIOError getSampleRate(ASIOSampleRate*) override { hit = "getSampleRate"; return 0; }
    ASIOError setSampleRate(ASIOSampleRate) override { hit = "setSampleRate"; return 0; }
    ASIOError getClockSources(ASIOClockSource*, int32_t*) override { hit = "getClockSources"; return 0; }
    ASIOError setClockSource(int32_t) override { hit = "setClockSource"; return 0; }
    ASIOError getSamplePosition(ASIOSamples*, ASIOTimeStamp*) override { hit = "getSamplePosition"; return 0; }
    ASIOError getChannelInfo(ASIOChannelInfo*) override { hit = "getChannelInfo"; return 0; }
    ASIOError createBuffers(ASIOBufferInfo*, int32_t, int32_t, ASIOCallbacks*) override {
        hit = "createBuffers";
        return 0;
    }
    ASIOError disposeBuffers() override { hit = "disposeBuffers"; return 0; }
    ASIOError controlPanel() override { hit = "controlPanel"; return 0; }
    ASIOError future(int32_t, void*) override { hit = "future"; return 0; }
    ASIOError outputReady() override { hit = "outputReady"; return 0; }
};

// Calls slot `slot` of the object's table with the given signature, `this` first.
template <typename R, typename... A>
R callSlot(IASIO* object, int slot, A... args) {
    // The first word of the object points to its table of functions. This relies on the platform's
    // C++ ABI and on IASIO being a single line of inheritance from IUnknown, with its table at the
    // start of the object.
    void** table = *reinterpret_cast<void***>(object);
    // The cast must repeat the real signature, because the compiler can no longer check it. A
    // double, for example, can travel in a different register from an integer, so a wrong type
    // would hand over garbage.
    return reinterpret_cast<R (*)(IASIO*, A...)>(table[slot])(object, args...);
}

TEST(IasioTable, EveryOperationSitsInItsPublishedSlot) {
    SlotProbe probe;
    IASIO* o = &probe;
    // Real variables stand behind most of the pointers passed, although the probe reads none of
    // its arguments and only the choice of slot matters.
    char text[128] = {};
    int32_t a = 0, b = 0, c = 0, d = 0;
    ASIOClockSource clock{};
    ASIOSamples pos{};
    ASIOChannelInfo info{};
    ASIOBufferInfo buffers{};
    double rate = 0;
    struct Row {
        int slot;
        const char* name;
        // A plain function pointer accepts only lambdas without captures, so the arguments reach
        // them through the void pointer.
        void (*call)(IASIO*, int, void*);
    };
    // The rows pick from this array by position: text is 0, a to d are 1 to 4, clock 5, pos 6,
    // info 7, buffers 8 and rate 9. A new entry belongs at the end; inserted earlier, it would
    // shift the indices the casts below depend on.
    void* ctx[] = {text, &a, &b, &c, &d, &clock, &pos, &info, &buffers, &rate};
    // Slots 0 to 2 are those of IUnknown, and the ASIO operations follow from 3 to 23 without a
    // gap. The numbers are written out, not derived from the class, so that a method moved or
    // inserted in IASIO makes rows fail.
    const Row rows[] = {
        {0, "QueryInterface", [](IASIO* o, int s, void*) { callSlot<HRESULT>(o, s, &IID_IUnknown, (void**)nullptr); }},
        {1, "AddRef", [](IASIO* o, int s, void*) { callSlot<ULONG>(o, s); }},
        {2, "Release", [](IASIO* o, int s, void*) { callSlot<ULONG>(o, s); }},
        {3, "init", [](IASIO* o, int s, void*) { callSlot<ASIOBool>(o, s, (void*)nullptr); }},
        {4, "getDriverName", [](IASIO* o, int s, void* x) { callSlot<void>(o, s, (char*)((void**)x)[0]); }},
        {5, "getDriverVersion", [](IASIO* o, int s, void*) { callSlot<int32_t>(o, s); }},
        {6, "getErrorMessage", [](IASIO* o, int s, void* x) { callSlot<void>(o, s, (char*)((void**)x)[0]); }},
        {7, "start", [](IASIO* o, int s, void*) { callSlot<ASIOError>(o, s); }},
        {8, "stop", [](IASIO* o, int s, void*) { callSlot<ASIOError>(o, s); }},
        {9, "getChannels", [](IASIO* o, int s, void* x) {
             // Entries 1 and 2 are a and b, which take the two counts.
             auto v = (void**)x;
             callSlot<ASIOError>(o, s, (int32_t*)v[1], (int32_t*)v[2]);
         }},
        {10, "getLatencies", [](IASIO* o, int s, void* x) {
             auto v = (void**)x;
             callSlot<ASIOError>(o, s, (int32_t*)v[1], (int32_t*)v[2]);
         }},
        {11, "getBufferSize", [](IASIO* o, int s, void* x) {
             auto v = (void**)x;
             // Uses a to d, one for each of the four sizes.
             callSlot<ASIOError>(o, s, (int32_t*)v[1], (int32_t*)v[2], (int32_t*)v[3], (int32_t*)v[4]);
         }},
        {12, "canSampleRate", [](IASIO* o, int s, void*) { callSlot<ASIOError>(o, s, 48000.0); }},
        {13, "getSampleRate", [](IASIO* o, int s, void* x) { callSlot<ASIOError>(o, s, (double*)((void**)x)[9]); }},
        {14, "setSampleRate", [](IASIO* o, int s, void*) { callSlot<ASIOError>(o, s, 48000.0); }},
        {15, "getClockSources", [](IASIO* o, int s, void* x) {
             auto v = (void**)x;
             // The source list is entry 5, and a serves as its count.
             callSlot<ASIOError>(o, s, (ASIOClockSource*)v[5], (int32_t*)v[1]);
         }},
        {16, "setClockSource", [](IASIO* o, int s, void*) { callSlot<ASIOError>(o, s, int32_t{0}); }},
        {17, "getSamplePosition", [](IASIO* o, int s, void* x) {
             auto v = (void**)x;
             // The same variable stands in for the position and the time stamp, which works only
             // because the probe writes to neither.
             callSlot<ASIOError>(o, s, (ASIOSamples*)v[6], (ASIOTimeStamp*)v[6]);
         }},
        {18, "getChannelInfo", [](IASIO* o, int s, void* x) { callSlot<ASIOError>(o, s, (ASIOChannelInfo*)((void**)x)[7]); }},
        {19, "createBuffers", [](IASIO* o, int s, void* x) {
             // One buffer entry, matching the single ASIOBufferInfo behind entry 8, with no
             // callbacks since nothing is started.
             callSlot<ASIOError>(o, s, (ASIOBufferInfo*)((void**)x)[8], int32_t{1}, int32_t{256}, (ASIOCallbacks*)nullptr);
         }},
        {20, "disposeBuffers", [](IASIO* o, int s, void*) { callSlot<ASIOError>(o, s); }},
        {21, "controlPanel", [](IASIO* o, int s, void*) { callSlot<ASIOError>(o, s); }},
        {22, "future", [](IASIO* o, int s, void*) { callSlot<ASIOError>(o, s, int32_t{1}, (void*)nullptr); }},
        {23, "outputReady", [](IASIO* o, int s, void*) { callSlot<ASIOError>(o, s); }},
    };
    for (const Row& row : rows) {
        // Without clearing, a call that recorded nothing would be compared with the name left by
        // the row before.
        probe.hit.clear();
        row.call(o, row.slot, ctx);
        // On a mismatch the output shows which operation really sits in the slot: if start and
        // stop were exchanged, slot 7 would report "stop".
        EXPECT_EQ(probe.hit, row.name) << "slot " << row.slot;
    }
}

}  // namespace
