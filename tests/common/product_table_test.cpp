// The product table against the product lists as each rule's description
// gives them, written out here a second time, apart from the table: a
// product missing from a list, or one too many, fails here. Also the numbers
// the rules give, and how a profile joins the rows that cover one identity.
#include "common/product_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/product_catalogue.h"

namespace {

using T = ProductTrait;

// Pairs a trait with the complete list of products whose row must carry it. An edit to a trait in
// the product table needs the same edit here, because the test compares each list with every row
// in both directions. The lists speak of single rows, not of joined profiles: PROD_ORVANE_QRC2_UC3
// stands under FirmwareProtocol but not under MeasuredRate, although a device it covers ends up
// with both.
struct TraitList {
    // Has to be unique among the entries; the test rejects a second list for the same trait.
    ProductTrait trait;
    // Names as the catalogue spells them, compared as text. Their order has no effect, and a name
    // written twice counts once, since the test copies them into a set.
    std::vector<std::string> products;
};

// clang-format off
const TraitList kTraitLists[] = {
    {T::BulkStreaming, {"PROD_ORVANE_P01", "PROD_V40_P01", "PROD_ORVANE_P14", "PROD_ORVANE_VARSO_k64_USB", "PROD_ORVANE_P19", "PROD_ORVANE_TARN_VALE_ZEPH_2D", "PROD_ORVANE_TARN_VALE_ZEPH_4D", "PROD_ORVANE_TARN_VALE_ZEPH_DX", "PROD_ORVANE_P23", "PROD_ORVANE_P22", "PROD_ORVANE_P21", "PROD_V39_P02", "PROD_V39_P03", "PROD_V20_VEY", "PROD_ORVANE_P15", "PROD_ORVANE_P16", "PROD_SORVEL_P01", "PROD_SORVEL_P02", "PROD_SORVEL_P04", "PROD_SORVEL_P08", "PROD_SORVEL_P11", "PROD_SORVEL_P05"}},
    {T::MixedIsoBulk, {"PROD_MORLA_P02", "PROD_MORLA_KM104", "PROD_MORLA_P03", "PROD_MORLA_P07", "PROD_MORLA_P08", "PROD_MORLA_KM400", "PROD_MORLA_P06", "PROD_MORLA_P04", "PROD_HARLIX_P04", "PROD_V32_P01", "PROD_HARLIX_P09", "PROD_HARLIX_P01", "PROD_HARLIX_P05", "PROD_HARLIX_P02", "PROD_HARLIX_P07", "PROD_HARLIX_P06", "PROD_HARLIX_P08", "PROD_HARLIX_P03", "PROD_V18_P01", "PROD_V13_P03", "PROD_V18_P02", "PROD_V27_P05", "PROD_V27_P03", "PROD_V27_P04", "PROD_ORVANE_P05", "PROD_ORVANE_P02", "PROD_V08_P01"}},
    {T::FirmwareProtocol, {"PROD_V24_P02", "PROD_ORVANE_P01", "PROD_V40_P01", "PROD_ORVANE_P14", "PROD_ORVANE_VARSO_k64_USB", "PROD_ORVANE_P19", "PROD_ORVANE_TARN_VALE_ZEPH_2D", "PROD_ORVANE_TARN_VALE_ZEPH_4D", "PROD_ORVANE_TARN_VALE_ZEPH_DX", "PROD_ORVANE_P23", "PROD_ORVANE_P22", "PROD_ORVANE_P21", "PROD_V39_P02", "PROD_V39_P03", "PROD_V31_OMBRINO", "PROD_V38_P01", "PROD_V38_P02", "PROD_V38_P03", "PROD_V20_VEY", "PROD_MORLA_P01", "PROD_MORLA_P05", "PROD_MORLA_P02", "PROD_MORLA_KM104", "PROD_MORLA_P03", "PROD_MORLA_P07", "PROD_MORLA_P08", "PROD_MORLA_KM400", "PROD_MORLA_P06", "PROD_MORLA_P04", "PROD_ORVANE_P02", "PROD_ORVANE_P07", "PROD_ORVANE_P18", "PROD_ORVANE_P17", "PROD_ORVANE_P03", "PROD_ORVANE_P04", "PROD_ORVANE_P06", "PROD_ORVANE_VERDANT", "PROD_MORLA_KM212", "PROD_MORLA_KM246", "PROD_MORLA_KH500", "PROD_MORLA_KM810", "PROD_HARLIX_P04", "PROD_V32_P01", "PROD_HARLIX_P09", "PROD_HARLIX_P01", "PROD_HARLIX_P05", "PROD_HARLIX_P02", "PROD_HARLIX_P07", "PROD_HARLIX_P06", "PROD_HARLIX_P08", "PROD_HARLIX_P03", "PROD_V18_P01", "PROD_V13_P03", "PROD_V18_P02", "PROD_ORVANE_P15", "PROD_ORVANE_P16", "PROD_V27_P05", "PROD_V27_P03", "PROD_V27_P04", "PROD_ORVANE_P05", "PROD_V08_P01", "PROD_V37_P01", "PROD_V37_P02", "PROD_SORVEL_P01", "PROD_SORVEL_P02", "PROD_SORVEL_P04", "PROD_SORVEL_P08", "PROD_SORVEL_P11", "PROD_SORVEL_P05", "PROD_ORVANE_QRC2_UC3", "PROD_V42_P01"}},
    {T::LenientInput, {"PROD_V24_P02", "PROD_V40_P01", "PROD_V31_OMBRINO", "PROD_V38_P01", "PROD_V38_P02", "PROD_V38_P03", "PROD_MORLA_P01", "PROD_MORLA_P08", "PROD_MORLA_P05", "PROD_MORLA_P04", "PROD_MORLA_KM212", "PROD_MORLA_KM810", "PROD_HARLIX_P04", "PROD_V32_P01", "PROD_HARLIX_P09", "PROD_HARLIX_P01", "PROD_HARLIX_P05", "PROD_HARLIX_P02", "PROD_HARLIX_P07", "PROD_HARLIX_P06", "PROD_HARLIX_P08", "PROD_HARLIX_P03", "PROD_V18_P01", "PROD_V13_P03", "PROD_V27_P05", "PROD_V37_P01", "PROD_V37_P02", "PROD_SORVEL_P01", "PROD_SORVEL_P04", "PROD_SORVEL_P08", "PROD_SORVEL_P11", "PROD_SORVEL_P05", "PROD_V08_P01", "PROD_ORVANE_P23", "PROD_ORVANE_P22", "PROD_ORVANE_P21", "PROD_ORVANE_P03", "PROD_ORVANE_P04", "PROD_ORVANE_P06", "PROD_ORVANE_P16", "PROD_V42_P01"}},
    {T::RequestsWhileStreaming, {"PROD_ORVANE_P07", "PROD_ORVANE_P18", "PROD_ORVANE_P03", "PROD_ORVANE_P04", "PROD_ORVANE_P06", "PROD_ORVANE_VERDANT", "PROD_MORLA_KM212", "PROD_MORLA_KM246", "PROD_MORLA_KH500", "PROD_MORLA_KM810", "PROD_ORVANE_P16", "PROD_ORVANE_P17", "PROD_ORVANE_QRC2_UC3", "PROD_V42_P01"}},
    {T::QvMidi, {"PROD_V24_P02", "PROD_ORVANE_P01", "PROD_ORVANE_P14", "PROD_ORVANE_VARSO_k64_USB", "PROD_ORVANE_P19", "PROD_ORVANE_TARN_VALE_ZEPH_2D", "PROD_ORVANE_TARN_VALE_ZEPH_4D", "PROD_ORVANE_TARN_VALE_ZEPH_DX", "PROD_ORVANE_P23", "PROD_ORVANE_P22", "PROD_ORVANE_P02", "PROD_V39_P02", "PROD_V39_P03", "PROD_V38_P01", "PROD_V38_P02", "PROD_V38_P03", "PROD_V20_VEY", "PROD_MORLA_P01", "PROD_MORLA_P05", "PROD_MORLA_P02", "PROD_MORLA_KM104", "PROD_MORLA_P03", "PROD_MORLA_P07", "PROD_MORLA_P08", "PROD_MORLA_KM400", "PROD_HARLIX_P09", "PROD_HARLIX_P01", "PROD_HARLIX_P05", "PROD_HARLIX_P02", "PROD_HARLIX_P07", "PROD_HARLIX_P06", "PROD_HARLIX_P08", "PROD_HARLIX_P03", "PROD_V18_P01", "PROD_V13_P03", "PROD_ORVANE_P15", "PROD_ORVANE_P16", "PROD_V27_P05", "PROD_V27_P03", "PROD_V27_P04", "PROD_ORVANE_P05", "PROD_V08_P01", "PROD_SORVEL_P01", "PROD_SORVEL_P02", "PROD_SORVEL_P04", "PROD_SORVEL_P08", "PROD_SORVEL_P11", "PROD_SORVEL_P05"}},
    {T::QvOnMidiInterface, {"PROD_ORVANE_P07", "PROD_ORVANE_P03", "PROD_ORVANE_P04", "PROD_ORVANE_P06", "PROD_ORVANE_VERDANT", "PROD_MORLA_KM212", "PROD_MORLA_KM246", "PROD_MORLA_KH500", "PROD_MORLA_KM810", "PROD_V42_P01"}},
    {T::Digital192kInput, {"PROD_MORLA_KM246", "PROD_MORLA_KH500", "PROD_ORVANE_VARSO_k64_USB", "PROD_ORVANE_QRC2", "PROD_ORVANE_P20", "PROD_V16_P02", "PROD_ORVANE_P07", "PROD_ORVANE_P18", "PROD_ORVANE_P03", "PROD_ORVANE_P04", "PROD_ORVANE_VERDANT"}},
    {T::ClientTraitBytes, {"PROD_MORLA_KM246", "PROD_MORLA_KH500", "PROD_MORLA_P02", "PROD_MORLA_KM104", "PROD_ORVANE_P05", "PROD_MORLA_P03", "PROD_MORLA_P07", "PROD_MORLA_P06", "PROD_ORVANE_P02", "PROD_ORVANE_P07", "PROD_ORVANE_P18", "PROD_V42_P01", "PROD_ORVANE_P03", "PROD_ORVANE_P04", "PROD_ORVANE_P06", "PROD_ORVANE_VERDANT", "PROD_V20_VEY"}},
    {T::RequiresHighSpeed, {"PROD_MORLA_KM246", "PROD_MORLA_KH500", "PROD_MORLA_KM810", "PROD_MORLA_P03", "PROD_MORLA_P07", "PROD_MORLA_P06", "PROD_ORVANE_P02", "PROD_ORVANE_P07", "PROD_ORVANE_P18", "PROD_V42_P01", "PROD_ORVANE_P03", "PROD_ORVANE_P04", "PROD_ORVANE_P06", "PROD_ORVANE_VERDANT", "PROD_MORLA_P04", "PROD_MORLA_P08", "PROD_MORLA_KM212", "PROD_MORLA_KM400"}},
    {T::HideMidiInterface, {"PROD_MORLA_KM810", "PROD_MORLA_KH500", "PROD_V18_P02"}},
    {T::FixedClock, {"PROD_V27_P03", "PROD_V27_P04"}},
    {T::MonoToStereoInput, {"PROD_V25_TESSEL", "PROD_V44_TESSEL"}},
    {T::FirmwareCountsFourByFour, {"PROD_V18_P01", "PROD_V18_P02", "PROD_V13_P03"}},
    {T::FourFirmwareInputsAreTwo, {"PROD_HARLIX_P05", "PROD_HARLIX_P09", "PROD_HARLIX_P01", "PROD_HARLIX_P07"}},
    {T::FixedStreamingInterfaces, {"PROD_MORLA_P03", "PROD_ORVANE_P02", "PROD_MORLA_P07", "PROD_MORLA_P08", "PROD_MORLA_KM400", "PROD_MORLA_P06", "PROD_MORLA_P04", "PROD_V32_P01", "PROD_HARLIX_P04", "PROD_HARLIX_P06", "PROD_HARLIX_P08", "PROD_HARLIX_P03", "PROD_V18_P01", "PROD_V13_P03", "PROD_V18_P02", "PROD_V27_P05", "PROD_V27_P03", "PROD_V27_P04"}},
    {T::SynthesizedFormats, {"PROD_V26_DOCKIT", "PROD_V35_P01", "PROD_V16_P02", "PROD_ORVANE_QRC2", "PROD_ORVANE_P20", "PROD_V25_P02", "PROD_V41_P01", "PROD_V41_P02", "PROD_QUILSTAD_FIELD_BOX", "PROD_V22_P01"}},
    {T::FirmwareChannelCounts, {"PROD_HARLIX_P01", "PROD_HARLIX_P02", "PROD_HARLIX_P03", "PROD_HARLIX_P04", "PROD_HARLIX_P05", "PROD_HARLIX_P06", "PROD_HARLIX_P07", "PROD_HARLIX_P08", "PROD_HARLIX_P09", "PROD_V32_P01", "PROD_V18_P01", "PROD_V13_P03", "PROD_V18_P02"}},
    {T::RateSentAgainAtConfiguration, {"PROD_V19_P02", "PROD_V30_P03", "PROD_V30_P01", "PROD_V30_P02"}},
    {T::RoutedOutputEncoder, {"PROD_MORLA_KM104", "PROD_MORLA_P08", "PROD_MORLA_KM400"}},
    {T::EvenOddEncoder16, {"PROD_V20_P01", "PROD_V20_P03"}},
    {T::HmlEncoder24, {"PROD_V26_DOCKIT", "PROD_V26_P01"}},
    {T::HlmMonoConverters, {"PROD_V19_P01", "PROD_V19_P02", "PROD_V30_P03"}},
    {T::HmlDecoder24, {"PROD_V26_DOCKIT", "PROD_V26_P01", "PROD_QUILSTAD_FIELD_BOX"}},
    {T::DigitalInputOnChannels3, {"PROD_MORLA_P02", "PROD_V18_P02", "PROD_MORLA_KM246", "PROD_MORLA_KH500"}},
    {T::DigitalInputOnChannels15, {"PROD_MORLA_P03", "PROD_MORLA_P07", "PROD_MORLA_P06"}},
    {T::MidiOnInterfaceZero, {"PROD_MORLA_P01", "PROD_MORLA_P05", "PROD_MORLA_P02", "PROD_MORLA_KM104", "PROD_MORLA_P03", "PROD_MORLA_P07", "PROD_MORLA_P08", "PROD_MORLA_KM400", "PROD_MORLA_P06", "PROD_HARLIX_P09", "PROD_HARLIX_P01", "PROD_HARLIX_P05", "PROD_HARLIX_P02", "PROD_HARLIX_P07", "PROD_HARLIX_P06", "PROD_HARLIX_P08", "PROD_HARLIX_P03", "PROD_V18_P01", "PROD_V13_P03", "PROD_V18_P02", "PROD_V27_P05", "PROD_V27_P03", "PROD_V27_P04", "PROD_ORVANE_P05", "PROD_ORVANE_P02", "PROD_V08_P01"}},
    {T::SplitMidi, {"PROD_V27_P01", "PROD_V27_P02"}},
    {T::FixedInputInterface, {"PROD_HARLIX_P04", "PROD_HARLIX_P09", "PROD_HARLIX_P01", "PROD_HARLIX_P05", "PROD_HARLIX_P02", "PROD_HARLIX_P07", "PROD_HARLIX_P06", "PROD_HARLIX_P08", "PROD_HARLIX_P03", "PROD_V18_P01", "PROD_V13_P03", "PROD_V18_P02"}},
    {T::BulkInputNeedsForcedChannels, {"PROD_HARLIX_P03", "PROD_HARLIX_P04", "PROD_HARLIX_P06", "PROD_HARLIX_P08"}},
    {T::NoRateRequest, {"PROD_V35_P01", "PROD_V21_TONARA_QUAY", "PROD_V21_ORLA", "PROD_V21_BREVANT", "PROD_V20_P08", "PROD_V24_KOVANE"}},
    {T::MeasuredRate, {"PROD_ORVANE_QRC2", "PROD_ORVANE_P20"}},
    {T::ReconfiguredAtEveryFormat, {"PROD_V27_P02", "PROD_V13_P01", "PROD_V20_P04", "PROD_V26_DOCKIT", "PROD_V19_P02", "PROD_V30_P03", "PROD_V30_P01", "PROD_V30_P02", "PROD_V03_P04", "PROD_V36_P01"}},
    {T::RateChangedInPlace, {"PROD_V06_P01", "PROD_V06_P02", "PROD_V06_P03", "PROD_V24_P01", "PROD_V28_P01", "PROD_V28_P02"}},
    {T::StartedOnceKept, {"PROD_V19_P02", "PROD_V26_DOCKIT"}},
    {T::AsioKeepsFormatAtHighSpeed, {"PROD_V20_VEY", "PROD_ORVANE_P01", "PROD_ORVANE_VARSO_k64_USB"}},
    {T::AsioFourRates, {"PROD_V20_VEY", "PROD_ORVANE_P01"}},
    {T::AsioStereoOutAtHighRates, {"PROD_V19_P02", "PROD_V19_P01"}},
    {T::FirstStartEveryTime, {"PROD_ORVANE_QRC2", "PROD_ORVANE_P20", "PROD_V34_P01", "PROD_V44_TESSEL", "PROD_V25_TESSEL"}},
    {T::MetersAlwaysOn, {"PROD_V31_OMBRINO", "PROD_V20_VEY"}},
    {T::SettleBeforeStart, {"PROD_V19_P01", "PROD_V19_P02"}},
    {T::CallbackBasedProcessing, {"PROD_V30_P01", "PROD_V30_P02", "PROD_QUILSTAD_FIELD_BOX", "PROD_ORVANE_VERDANT", "PROD_V22_P01"}},
    {T::ConfiguredDespiteFailure, {"PROD_MORLA_P03", "PROD_MORLA_P06", "PROD_MORLA_P07"}},
    // Products of one rule each.
    {T::Km246Modes, {"PROD_MORLA_KM246"}},
    {T::Kh500Modes, {"PROD_MORLA_KH500"}},
    {T::Km810Modes, {"PROD_MORLA_KM810"}},
    {T::HighRateFourOut, {"PROD_ORVANE_VERDANT"}},
    {T::SwappedEncoderAndInputs, {"PROD_ORVANE_BELMOC"}},
    {T::Km104InputMasks, {"PROD_MORLA_KM104"}},
    {T::Km400InputMasks, {"PROD_MORLA_KM400"}},
    {T::DigitalInputOnChannels7, {"PROD_ORVANE_TARN_VALE_ZEPH_2D"}},
    {T::DigitalInputOnChannels9, {"PROD_ORVANE_TARN_VALE_ZEPH_4D"}},
    {T::DigitalInputOnChannels9Dx, {"PROD_ORVANE_TARN_VALE_ZEPH_DX"}},
    {T::VendorProtocolFamily, {"PROD_MORLA_KM212", "PROD_MORLA_KM246", "PROD_MORLA_KM810", "PROD_MORLA_KH500"}},
    {T::UpperCaseReset, {"PROD_MORLA_KM246", "PROD_MORLA_KM212", "PROD_MORLA_KH500", "PROD_MORLA_KM810"}},
    {T::GeometryLatencyExtra, {"PROD_MORLA_KM246", "PROD_MORLA_KM212", "PROD_MORLA_KH500", "PROD_MORLA_KM810"}},
    {T::StoredVolumesAtStart, {"PROD_V25_TESSEL", "PROD_V44_TESSEL"}},
    {T::DockRateSequence, {"PROD_V26_DOCKIT"}},
    {T::ClassUnmuteAndOutputMode, {"PROD_V03_P03"}},
    {T::VendorAlternateRequest, {"PROD_V24_P01"}},
    {T::PortResetRecovery, {"PROD_V18_P02"}},
    {T::ClockCode, {"PROD_V16_P01"}},
    {T::StereoFirstFormat, {"PROD_V13_P02"}},
    {T::RegisterByte, {"PROD_V20_VEY"}},
    {T::DeconfiguredAtFormatChange, {"PROD_V36_P01"}},
    {T::PhonoEqualiser, {"PROD_ORVANE_P05"}},
    {T::FirmwareScanWithoutProtocol, {"PROD_ORVANE_QRC2", "PROD_ORVANE_P20"}},
    {T::OverrideOnlyUnsetAtHighSpeed, {"PROD_ORVANE_P02"}},
    {T::NoAsio32kAnd88k, {"PROD_V36_P01"}},
    {T::Fixed16BitMsbAndHml24, {"PROD_QUILSTAD_FIELD_BOX"}},
    {T::SecondConfiguration, {"PROD_QUILSTAD_FIELD_BOX"}},
    {T::SwappedStreamingInterfaces, {"PROD_QUILSTAD_FIELD_BOX"}},
    {T::StereoWhenUnset, {"PROD_QUILSTAD_FIELD_BOX"}},
    {T::NoMidi, {"PROD_QUILSTAD_FIELD_BOX"}},
    {T::SynthesizerStream, {"PROD_QUILSTAD_FIELD_BOX"}},
    {T::ShortFrameCycle, {"PROD_ORVANE_BELMOC", "PROD_V39_P01"}},
    {T::ExactPatternAt48And96k, {"PROD_V30_P03"}},
    {T::MonitoringClassMute, {"PROD_V06_P01"}},
    {T::MonitoringVendorSwitch, {"PROD_V24_P01"}},
    {T::MonitoringVendorOnOff, {"PROD_V30_P03"}},
    {T::RoutingAccessSwitch, {"PROD_V30_P03"}},
};
// clang-format on

TEST(ProductTable, OneRowPerCatalogueProductInCatalogueOrder) {
    // Both sequences are walked with one index, here and in the tests below, which take the name
    // of a row from catalogue[i]. This test is what proves that link: if a row were inserted,
    // dropped or moved, the other tests would hold it to the expectations of a different product.
    const auto rows = productRows();
    const auto catalogue = productCatalogue();
    // Fatal, unlike the checks in the loop, because i is bounded by rows.size() and also indexes
    // catalogue. With a shorter catalogue the loop would read past its end.
    ASSERT_EQ(rows.size(), catalogue.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(catalogue[i].name);
        // The key checks don't stop the test, so one run reports every row that is out of place;
        // two rows that changed places fail at both positions.
        EXPECT_EQ(rows[i].product.vendorId, catalogue[i].key.vendorId);
        EXPECT_EQ(rows[i].product.productId, catalogue[i].key.productId);
        // Rows can share vendor and product and differ in release, as the profile test shows for
        // the PROD_ORVANE_QRC2 pair. The two ids alone would let such rows change places
        // unnoticed.
        EXPECT_EQ(rows[i].product.release, catalogue[i].key.release);
        EXPECT_EQ(rows[i].product.anyProduct, catalogue[i].key.anyProduct);
    }
}

// Every member of every list has the flag in its row, and no other row has it.
TEST(ProductTable, EveryTraitListMatchesTheTableRowByRow) {
    const auto rows = productRows();
    const auto catalogue = productCatalogue();
    // Collects the traits that have had a list. The size at the end shows whether one was left
    // out: a new trait placed before Count raises the expected total by one and fails until it
    // gets a list. The one added there stands for LayoutDefaultsAtHighSpeed.
    std::set<ProductTrait> checked;
    for (const TraitList& list : kTraitLists) {
        SCOPED_TRACE(productTraitName(list.trait));
        // insert gives second == false for a trait that is already in the set, which tells a
        // repeated list apart from a missing one.
        EXPECT_TRUE(checked.insert(list.trait).second) << "listed twice";
        const std::set<std::string> members(list.products.begin(), list.products.end());
        // A name the catalogue doesn't know matches no row in the loop below. If the table lacked
        // the flag too, both sides would agree on false and the misspelling would pass, so every
        // name is looked up first.
        for (const std::string& name : members) EXPECT_NE(findCatalogueEntry(name), nullptr) << name;
        // Comparing two booleans checks both directions at once. For FixedClock, the row of
        // PROD_V27_P03 has count 1 and needs the flag, while the row of PROD_V27_P05 has count 0
        // and fails if the flag is set.
        for (size_t i = 0; i < rows.size(); ++i)
            EXPECT_EQ(rows[i].traits.has(list.trait), members.count(catalogue[i].name) == 1) << catalogue[i].name;
    }
    // The layout flag is checked with the layouts below.
    EXPECT_EQ(checked.size() + 1, static_cast<size_t>(ProductTrait::Count));
}

// The numbers one row must carry. The cases fill it by position, so a field added in the middle
// shifts the values of every case. Zero stands for no number, which makes it both the filler
// within a case and the whole expectation for a product without one.
struct NumberCase {
    const char* product;
    // The cases reach 600 here and 301 in rateRequestRepeats, both above the 255 that a uint8_t
    // holds, while codec counts and clock ids stay at 41 or below. Brace initialisation rejects a
    // constant that doesn't fit, so a larger value may need a wider field.
    uint16_t initialWaitMs;
    uint8_t codecCount;
    uint8_t uac2ClockId;
    uint16_t rateRequestRepeats;
    uint32_t fixedRate;
};

// The products that the capability rules, the clock ids, the repeated rate
// request and the fixed rate name; every other row has none of the numbers.
TEST(ProductTable, PerProductNumbers) {
    // PROD_ORVANE_P05 is the one case with two numbers, a wait of 600 ms and a codec count of 2;
    // the others set a single field.
    const NumberCase cases[] = {
        {"PROD_MORLA_P05", 150, 0, 0, 0, 0},   {"PROD_MORLA_KM104", 150, 0, 0, 0, 0},
        {"PROD_ORVANE_P05", 600, 2, 0, 0, 0},  {"PROD_V41_P01", 0, 0, 41, 0, 0},
        {"PROD_V41_P02", 0, 0, 41, 0, 0},      {"PROD_V22_P01", 0, 0, 40, 0, 0},
        {"PROD_V06_P01", 0, 0, 0, 301, 0},     {"PROD_V06_P02", 0, 0, 0, 301, 0},
        {"PROD_V06_P03", 0, 0, 0, 301, 0},     {"PROD_QUILSTAD_FIELD_BOX", 0, 0, 0, 0, 48000},
    };
    const auto rows = productRows();
    const auto catalogue = productCatalogue();
    // Goes over the rows and not over the cases, so that a number which turns up in a row no case
    // names fails as well.
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(catalogue[i].name);
        // Starts as the expectation for an unnamed product and is replaced as a whole when a case
        // has this name. PROD_V41_P01 thus expects clock id 41 and zero in the other four fields.
        NumberCase want = {catalogue[i].name, 0, 0, 0, 0, 0};
        // The std::string on one side makes == compare characters, where two char pointers would
        // compare addresses. The search runs to the end, so of two cases with the same name the
        // later one would count.
        for (const NumberCase& c : cases)
            if (std::string(c.product) == catalogue[i].name) want = c;
        // Read from the row itself and not through productProfile, so a number that a device gets
        // from another row covering it can't hide a gap in this one.
        const ProductNumbers& n = rows[i].numbers;
        EXPECT_EQ(n.initialWaitMs, want.initialWaitMs);
        EXPECT_EQ(n.codecCount, want.codecCount);
        EXPECT_EQ(n.uac2ClockId, want.uac2ClockId);
        EXPECT_EQ(n.rateRequestRepeats, want.rateRequestRepeats);
        EXPECT_EQ(n.fixedRate, want.fixedRate);
    }
}

// The channel layouts where the descending search starts, and which of them
// also fill a high-speed stream format's unset counts.
TEST(ProductTable, ChannelLayouts) {
    // Expected layout of one product, with the flag kept apart from the counts because the two
    // vary independently: PROD_V22_P01 has 2 in and 4 out but not the flag.
    struct Layout {
        const char* product;
        // Inputs come first, so {6, 4} means six in and four out. Both have the same type, so a
        // swapped pair still compiles and shows only as failed checks.
        uint8_t in, out;
        // Expected state of LayoutDefaultsAtHighSpeed, the trait that has no entry in kTraitLists.
        bool highSpeedDefault;
    };
    // The products marked true are the same 22 that kTraitLists gives under BulkStreaming.
    // PROD_V22_P01 is the addition; it is listed under SynthesizedFormats instead.
    const Layout layouts[] = {
        {"PROD_V20_VEY", 16, 8, true},       {"PROD_ORVANE_P01", 16, 8, true},
        {"PROD_ORVANE_P14", 6, 6, true},     {"PROD_SORVEL_P02", 6, 6, true},
        {"PROD_V39_P03", 6, 6, true},        {"PROD_SORVEL_P01", 4, 4, true},
        {"PROD_V39_P02", 4, 4, true},        {"PROD_SORVEL_P04", 6, 4, true},
        {"PROD_SORVEL_P08", 6, 4, true},     {"PROD_SORVEL_P11", 6, 4, true},
        {"PROD_SORVEL_P05", 2, 10, true},    {"PROD_ORVANE_VARSO_k64_USB", 16, 16, true},
        {"PROD_ORVANE_P19", 16, 16, true},   {"PROD_ORVANE_P15", 2, 2, true},
        {"PROD_V40_P01", 2, 2, true},        {"PROD_ORVANE_P16", 8, 16, true},
        {"PROD_ORVANE_P23", 8, 8, true},     {"PROD_ORVANE_P22", 8, 8, true},
        {"PROD_ORVANE_P21", 16, 2, true},    {"PROD_ORVANE_TARN_VALE_ZEPH_2D", 8, 10, true},
        {"PROD_ORVANE_TARN_VALE_ZEPH_4D", 10, 10, true}, {"PROD_ORVANE_TARN_VALE_ZEPH_DX", 10, 10, true},
        {"PROD_V22_P01", 2, 4, false},
    };
    const auto rows = productRows();
    const auto catalogue = productCatalogue();
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(catalogue[i].name);
        // A product without an entry must have 0 in, 0 out and no flag, so a layout given to a
        // further product fails until it is listed above.
        Layout want = {catalogue[i].name, 0, 0, false};
        for (const Layout& l : layouts)
            if (std::string(l.product) == catalogue[i].name) want = l;
        EXPECT_EQ(rows[i].numbers.layout.in, want.in);
        EXPECT_EQ(rows[i].numbers.layout.out, want.out);
        // Checked for each row, so the flag must be absent where there is no layout and also at
        // PROD_V22_P01, where there is one.
        EXPECT_EQ(rows[i].traits.has(T::LayoutDefaultsAtHighSpeed), want.highSpeedDefault);
    }
}

// A device is covered by every row whose key matches it: a release row adds
// to the row of its pair, and a range row to the rows of its vendor.
TEST(ProductTable, AProfileJoinsEveryRowThatCoversTheIdentity) {
    // The two identities share vendor and product id and differ in release alone, so a difference
    // between their profiles can come only from a row that looks at the release.
    const RKDeviceId uc3{PROD_ORVANE_QRC2.vendorId, PROD_ORVANE_QRC2.productId, 0x0200};
    const RKDeviceId ap7000{PROD_ORVANE_QRC2.vendorId, PROD_ORVANE_QRC2.productId, 0x0100};
    // FirmwareProtocol is listed for PROD_ORVANE_QRC2_UC3 and not for PROD_ORVANE_QRC2, and
    // MeasuredRate the other way round. Both being true shows a union of two rows; a lookup that
    // stopped at its first match would fail one of these checks.
    EXPECT_TRUE(productProfile(uc3).has(T::FirmwareProtocol));
    EXPECT_TRUE(productProfile(uc3).has(T::MeasuredRate));
    // A release row must not reach other releases of its pair. The two true answers that follow
    // show that this false one doesn't come from an empty profile.
    EXPECT_FALSE(productProfile(ap7000).has(T::FirmwareProtocol));
    EXPECT_TRUE(productProfile(ap7000).has(T::MeasuredRate));
    EXPECT_TRUE(productProfile(ap7000).has(T::Digital192kInput));
    // No row covers this vendor id, so nothing is joined and the profile has to come back without
    // a trait.
    const RKDeviceId unknown{0x7777, 0x0001, 0x0100};
    const ProductProfile none = productProfile(unknown);
    // Visits each trait by its number, which needs the enumerators to run from 0 without gaps and
    // Count to stay last.
    for (unsigned t = 0; t < static_cast<unsigned>(ProductTrait::Count); ++t)
        EXPECT_FALSE(none.has(static_cast<ProductTrait>(t))) << productTraitName(static_cast<ProductTrait>(t));
    EXPECT_EQ(none.numbers.fixedRate, 0u);
}

}  // namespace
