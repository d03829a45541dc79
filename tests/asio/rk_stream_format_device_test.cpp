// The library's rate test and format choice in a real user process against
// the driver's device on a machine with one simulated product: the rates a
// product streams, the format chosen from its description record within
// the bus budget, the remembered format from the library's settings key,
// and the products with rules of their own.
#include <gtest/gtest.h>

#include "sim/default_interface.h"
#include "tests/support/plugged_machine.h"
#include "tests/support/user_process.h"

namespace {

using testing_support::UserProcess;

// One settings key in two spellings. This is the native registry path, where \REGISTRY\Machine
// stands for HKEY_LOCAL_MACHINE, and remember writes below it. kSettingsPath leaves that root out
// and goes to the process as an argument. Change both together, or the remembered formats land in
// a key the process is not told of.
const std::u16string kSettingsKey = u"\\REGISTRY\\Machine\\SOFTWARE\\ASIO\\FormatTest\\Settings";
const char* kSettingsPath = "SOFTWARE\\ASIO\\FormatTest\\Settings";

struct StreamFormatDeviceTest : testing_support::PluggedMachine {
    void plug(const char* product, bool highSpeed) {
        // The qualifier is needed: the two-argument plug hides the base class's overloads, so an
        // unqualified call with one interface would not compile.
        PluggedMachine::plug(sim::makeProductInterface(product, highSpeed));
    }
    // Stores one format in a subkey named after its rate, such as Last_96000. Only the listed
    // values are written, so a case can leave one out to get an incomplete record, as the 48000
    // entry below does with CONFIG. Call it before run, which starts the process and waits for its
    // end.
    void remember(uint32_t rate, const std::vector<std::pair<const char16_t*, uint32_t>>& values) {
        std::u16string key = kSettingsKey + u"\\Last_";
        for (char c : std::to_string(rate)) key += static_cast<char16_t>(c);
        plat::registry().createKeyPath(key);
        for (auto& [name, value] : values) plat::registry().setDword(key, name, value);
    }
    // Runs the format scenario over `rates`.
    std::unique_ptr<UserProcess> run(std::vector<std::string> rates) {
        // The scenario's name and the key path go ahead of the rates on the command line. The
        // vector is taken by value, so the shared kRates stays as it is.
        rates.insert(rates.begin(), {"asio-formats", kSettingsPath});
        auto p = std::make_unique<UserProcess>(socket, rates);
        p->wait();
        // Neither check ends the test, so the caller still gets the process and its own
        // comparisons are reported too.
        EXPECT_EQ(p->value("open"), "1") << p->output();
        EXPECT_TRUE(p->values("written-on-failure").empty()) << p->output();
        return p;
    }
};

// The order matters: supportsOf pairs its flags with these by position, and the expected lists of
// each case follow it. 22050 has no rate code and codeFromRate maps it to 44100's, so it shows
// that such a rate is refused and not answered as 44100. This must stay defined above
// kProductCases, whose initialisation reads it through supportsOf.
const std::vector<std::string> kRates = {"32000", "44100", "48000", "88200", "96000", "176400", "192000", "22050"};

struct Remembered {
    uint32_t rate;
    std::vector<std::pair<const char16_t*, uint32_t>> values;
};

// One product on a machine of its own: what the library says of each of
// kRates, with the formats remembered in its settings key.
struct ProductCase {
    const char* what;
    const char* product;
    bool highSpeed;
    uint32_t digitalInputRate;  // set in the driver's settings after the start
    std::vector<Remembered> remembered;
    const char* current;
    // One line for each entry of kRates, in that order. The lists are compared whole, so a rate
    // added to kRates needs a line in every case.
    std::vector<std::string> supports, choose;
};

// Pairs each rate with its flag: "01111000" gives "32000 0", "44100 1" and so on to "22050 0". The
// string needs at least as many characters as kRates has entries, since it is indexed without a
// length check.
std::vector<std::string> supportsOf(const char* flags) {
    std::vector<std::string> out;
    for (size_t i = 0; i < kRates.size(); ++i) out.push_back(kRates[i] + " " + flags[i]);
    return out;
}
std::string none(const char* rate) { return std::string(rate) + " none changed 0"; }

// A choose line holds the rate asked for, the chosen format and whether it differs from the
// current one in more than the rate. At full speed 96000 takes 96 frames x 2 channels x 3 bytes =
// 576 bytes per millisecond each way; both ways make 1152, over the budget of 800, so only the
// output stays and changed is 1.
const ProductCase kProductCases[] = {
    {"class-compliant stereo 24-bit, current at 44100", "PROD_V24_P01", true, 0, {},
     "44100 in 2x24 out 2x24 config 0", supportsOf("01111000"),
     {none("32000"), "44100 44100 in 2x24 out 2x24 config 0 changed 0",
      "48000 48000 in 2x24 out 2x24 config 0 changed 0", "88200 88200 in 2x24 out 2x24 config 0 changed 0",
      "96000 96000 in 2x24 out 2x24 config 0 changed 0", none("176400"), none("192000"), none("22050")}},
    {"remembered formats: taken when supported and whole", "PROD_V24_P01", true, 0,
     {{96000, {{u"IN_CHA", 0}, {u"IN_RES", 0}, {u"OUT_CHA", 2}, {u"OUT_RES", 24}, {u"CONFIG", 0}}},
      {88200, {{u"IN_CHA", 2}, {u"IN_RES", 16}, {u"OUT_CHA", 2}, {u"OUT_RES", 24}, {u"CONFIG", 0}}},
      {48000, {{u"IN_CHA", 0}, {u"IN_RES", 24}, {u"OUT_CHA", 2}, {u"OUT_RES", 24}}},
      {44100, {{u"IN_CHA", 2}, {u"IN_RES", 24}, {u"OUT_CHA", 2}, {u"OUT_RES", 24}, {u"CONFIG", 1}}},
      {32000, {{u"IN_CHA", 2}, {u"IN_RES", 24}, {u"OUT_CHA", 2}, {u"OUT_RES", 24}, {u"CONFIG", 0}}}},
     "44100 in 2x24 out 2x24 config 0", supportsOf("01111000"),
     {none("32000"),                                       // a rate the device does not stream
      "44100 44100 in 2x24 out 2x24 config 0 changed 0",   // configuration 1 does not exist
      "48000 48000 in 2x24 out 2x24 config 0 changed 0",   // four values of five
      "88200 88200 in 2x24 out 2x24 config 0 changed 0",   // no 16-bit input
      "96000 96000 in 0x24 out 2x24 config 0 changed 1",   // output only
      none("176400"), none("192000"), none("22050")}},
    {"the full-speed budget leaves one direction at 96000", "PROD_V24_P01", false, 0, {},
     "44100 in 2x24 out 2x24 config 0", supportsOf("01101000"),
     {none("32000"), "44100 44100 in 2x24 out 2x24 config 0 changed 0",
      "48000 48000 in 2x24 out 2x24 config 0 changed 0", none("88200"),
      "96000 96000 in 0x24 out 2x24 config 0 changed 1", none("176400"), none("192000"), none("22050")}},
    {"mono: the built-in format of 88200 and 96000 is not streamed and does not win", "PROD_V19_P01", true, 0, {},
     "96000 in 0x32 out 2x32 config 0", supportsOf("01111000"),
     {none("32000"), "44100 44100 in 1x24 out 1x24 config 0 changed 1",
      "48000 48000 in 1x24 out 1x24 config 0 changed 1", "88200 88200 in 1x24 out 1x24 config 0 changed 1",
      "96000 96000 in 1x24 out 1x24 config 0 changed 1", none("176400"), none("192000"), none("22050")}},
    {"four rates, and the current format kept at high speed", "PROD_V20_VEY", true, 0, {},
     "44100 in 16x24 out 8x24 config 0", supportsOf("01111000"),
     {none("32000"), "44100 44100 in 16x24 out 8x24 config 0 changed 0",
      "48000 48000 in 16x24 out 8x24 config 0 changed 0", "88200 88200 in 16x24 out 8x24 config 0 changed 0",
      "96000 96000 in 16x24 out 8x24 config 0 changed 0", none("176400"), none("192000"), none("22050")}},
    {"locked to a digital input: only the current rate", "PROD_V20_VEY", true, 48000, {},
     "48000 in 16x24 out 8x24 config 0", supportsOf("00100000"),
     {none("32000"), none("44100"), "48000 48000 in 16x24 out 8x24 config 0 changed 0", none("88200"),
      none("96000"), none("176400"), none("192000"), none("22050")}},
    {"four rates offered at full speed, where the description streams two", "PROD_V20_VEY", false, 0, {},
     "44100 in 2x24 out 2x24 config 0", supportsOf("01111000"),
     {none("32000"), "44100 44100 in 2x24 out 2x24 config 0 changed 0",
      "48000 48000 in 2x24 out 2x24 config 0 changed 0", none("88200"), none("96000"), none("176400"),
      none("192000"), none("22050")}},
    {"the current format kept at every rate the description streams", "PROD_ORVANE_VARSO_k64_USB", true, 0, {},
     "96000 in 16x24 out 16x24 config 0", supportsOf("01111110"),
     {none("32000"), "44100 44100 in 16x24 out 16x24 config 0 changed 0",
      "48000 48000 in 16x24 out 16x24 config 0 changed 0", "88200 88200 in 16x24 out 16x24 config 0 changed 0",
      "96000 96000 in 16x24 out 16x24 config 0 changed 0", "176400 176400 in 16x24 out 16x24 config 0 changed 0",
      "192000 192000 in 16x24 out 16x24 config 0 changed 0", none("22050")}},
};

struct StreamFormatByProduct : StreamFormatDeviceTest, ::testing::WithParamInterface<ProductCase> {};

// The product is plugged first because the digital input rate is set on the device that this
// creates. The remembered formats follow, and the process runs last so that it finds all of it in
// place.
TEST_P(StreamFormatByProduct, RatesAndFormats) {
    const ProductCase& c = GetParam();
    plug(c.product, c.highSpeed);
    if (c.digitalInputRate) device()->getDeviceModeSettings().mDigitalInputRate = c.digitalInputRate;
    for (const Remembered& r : c.remembered) remember(r.rate, r.values);
    auto p = run(kRates);
    EXPECT_EQ(p->value("current"), c.current);
    // The rate test and the choice are compared separately because they may disagree: PROD_V20_VEY
    // at full speed supports 88200 and 96000, yet no format can be chosen for either.
    EXPECT_EQ(p->values("supports"), c.supports);
    EXPECT_EQ(p->values("choose"), c.choose);
}

INSTANTIATE_TEST_SUITE_P(Products, StreamFormatByProduct, ::testing::ValuesIn(kProductCases),
                         [](const ::testing::TestParamInfo<ProductCase>& info) {
                             // Drops the leading "PROD_" and adds the bus speed and the index, as
                             // in V24_P01_HS_0. The index keeps names unique where a product
                             // appears twice at one speed, and googletest accepts only letters,
                             // digits and underscores here.
                             return std::string(info.param.product).substr(5) + (info.param.highSpeed ? "_HS" : "_FS") +
                                    "_" + std::to_string(info.index);
                         });

}  // namespace
