// The product catalogue: every vendor and product that a product rule names,
// with its USB vendor id, product id and, where a rule needs it, release.
//
// One table (QB17_PRODUCT_TABLE) gives each PROD_ name its ids; the
// constants below and the name list that the simulator plugs by are both
// generated from it, so a new product is one new row. Built into the driver,
// the ASIO library and the control panel: plain C++, no kernel types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// A release of 0xFFFF matches every release.
inline constexpr uint16_t kAnyRelease = 0xFFFF;

// One catalogue name: a vendor and product id pair, optionally one release.
// `anyProduct` widens the key to every product id of the vendor; `productId`
// is then the representative id that the simulator plugs.
struct ProductKey {
    // Product ids are unique only within one vendor: PROD_V01_P01 and PROD_V02_P01 both use 0x1001
    // and differ only here, as 0x3A01 and 0x3A02. A comparison that leaves the vendor out would
    // mix up dozens of rows.
    uint16_t vendorId;
    // Even together with the vendor id this need not single out one name. PROD_ORVANE_QRC2,
    // PROD_ORVANE_QRC2_AP7000 and PROD_ORVANE_QRC2_UC3 all hold 0x0130, and only the release tells
    // them apart.
    uint16_t productId;
    // Two rows name a release, 0x0100 and 0x0200, both for product 0x0130 of VENDOR_ORVANE. A
    // third row covers the same product at kAnyRelease, so a device reporting 0x0200 fits both the
    // general key and the 0x0200 key. Code that looks up a device has to expect more than one
    // fitting key. Since 0xFFFF means every release, a key cannot ask for that one release alone.
    uint16_t release;
    // True only for PROD_V12_RANGE, whose representative id is 0x1002. Its range also takes in
    // 0x1001, the id of PROD_V12_P01, so a device with that id fits both keys. Comparing productId
    // without looking at this flag first would narrow the range to a single product.
    bool anyProduct;
};

// Vendors: name, vendor id.
#define QB17_VENDOR_TABLE(V) \
    V(VENDOR_ORVANE, 0x0B5A)   \
    V(VENDOR_HARLIX, 0x1A70)   \
    V(VENDOR_MORLA, 0x1B42)    \
    V(VENDOR_QUILSTAD, 0x1C2E) \
    V(VENDOR_SORVEL, 0x1D15)   \
    V(VENDOR_V01, 0x3A01)      \
    V(VENDOR_V02, 0x3A02)      \
    V(VENDOR_V03, 0x3A03)      \
    V(VENDOR_V05, 0x3A05)      \
    V(VENDOR_V06, 0x3A06)      \
    V(VENDOR_V07, 0x3A07)      \
    V(VENDOR_V08, 0x3A08)      \
    V(VENDOR_V09, 0x3A09)      \
    V(VENDOR_V10, 0x3A10)      \
    V(VENDOR_V11, 0x3A11)      \
    V(VENDOR_V12, 0x3A12)      \
    V(VENDOR_V13, 0x3A13)      \
    V(VENDOR_V14, 0x3A14)      \
    V(VENDOR_V16, 0x3A16)      \
    V(VENDOR_V17, 0x3A17)      \
    V(VENDOR_V18, 0x3A18)      \
    V(VENDOR_V19, 0x3A19)      \
    V(VENDOR_V20, 0x3A20)      \
    V(VENDOR_V21, 0x3A21)      \
    V(VENDOR_V22, 0x3A22)      \
    V(VENDOR_V23, 0x3A23)      \
    V(VENDOR_V24, 0x3A24)      \
    V(VENDOR_V25, 0x3A25)      \
    V(VENDOR_V26, 0x3A26)      \
    V(VENDOR_V27, 0x3A27)      \
    V(VENDOR_V28, 0x3A28)      \
    V(VENDOR_V29, 0x3A29)      \
    V(VENDOR_V30, 0x3A30)      \
    V(VENDOR_V31, 0x3A31)      \
    V(VENDOR_V32, 0x3A32)      \
    V(VENDOR_V34, 0x3A34)      \
    V(VENDOR_V35, 0x3A35)      \
    V(VENDOR_V36, 0x3A36)      \
    V(VENDOR_V37, 0x3A37)      \
    V(VENDOR_V38, 0x3A38)      \
    V(VENDOR_V39, 0x3A39)      \
    V(VENDOR_V40, 0x3A40)      \
    V(VENDOR_V41, 0x3A41)      \
    V(VENDOR_V42, 0x3A42)      \
    V(VENDOR_V43, 0x3A43)      \
    V(VENDOR_V44, 0x3A44)

// Products: name, vendor, product id, release (kAnyRelease unless one release
// is meant), every product of the vendor (ANY) or this id only (ONE).
#define QB17_PRODUCT_TABLE(P)                                       \
    P(PROD_ORVANE_BELMOC, VENDOR_ORVANE, 0x0100, kAnyRelease, ONE)  \
    P(PROD_ORVANE_P01, VENDOR_ORVANE, 0x0101, kAnyRelease, ONE)     \
    P(PROD_ORVANE_P02, VENDOR_ORVANE, 0x0102, kAnyRelease, ONE)     \
    P(PROD_ORVANE_P03, VENDOR_ORVANE, 0x0103, kAnyRelease, ONE)     \
    P(PROD_ORVANE_P04, VENDOR_ORVANE, 0x0104, kAnyRelease, ONE)     \
    P(PROD_ORVANE_P05, VENDOR_ORVANE, 0x0105, kAnyRelease, ONE)     \
    P(PROD_ORVANE_P06, VENDOR_ORVANE, 0x0106, kAnyRelease, ONE)     \
    P(PROD_ORVANE_P07, VENDOR_ORVANE, 0x0107, kAnyRelease, ONE)     \
    P(PROD_ORVANE_P08, VENDOR_ORVANE, 0x0108, kAnyRelease, ONE)     \
    P(PROD_ORVANE_P09, VENDOR_ORVANE, 0x0109, kAnyRelease, ONE)     \
    P(PROD_ORVANE_P10, VENDOR_ORVANE, 0x0110, kAnyRelease, ONE)     \
    P(PROD_ORVANE_P11, VENDOR_ORVANE, 0x0111, kAnyRelease, ONE)     \
    P(PROD_ORVANE_P12, VENDOR_ORVANE, 0x0112, kAnyRelease, ONE)     \
    P(PROD_ORVANE_P13, VENDOR_ORVANE, 0x0113, kAnyRelease, ONE)     \
    P(PROD_ORVANE_P14, VENDOR_ORVANE, 0x0114, kAnyRelease, ONE)     \
    P(PROD_ORVANE_P15, VENDOR_ORVANE, 0x0115, kAnyRelease, ONE)     \
    P(PROD_ORVANE_P16, VENDOR_ORVANE, 0x0116, kAnyRelease, ONE)     \
    P(PROD_ORVANE_P17, VENDOR_ORVANE, 0x0117, kAnyRelease, ONE)     \
    P(PROD_ORVANE_P18, VENDOR_ORVANE, 0x0118, kAnyRelease, ONE)     \
    P(PROD_ORVANE_P19, VENDOR_ORVANE, 0x0119, kAnyRelease, ONE)     \
    P(PROD_ORVANE_P20, VENDOR_ORVANE, 0x0120, kAnyRelease, ONE)     \
    P(PROD_ORVANE_P21, VENDOR_ORVANE, 0x0121, kAnyRelease, ONE)     \
    P(PROD_ORVANE_P22, VENDOR_ORVANE, 0x0122, kAnyRelease, ONE)     \
    P(PROD_ORVANE_P23, VENDOR_ORVANE, 0x0123, kAnyRelease, ONE)     \
    P(PROD_ORVANE_QRC2, VENDOR_ORVANE, 0x0130, kAnyRelease, ONE)    \
    P(PROD_ORVANE_QRC2_AP7000, VENDOR_ORVANE, 0x0130, 0x0100, ONE)  \
    P(PROD_ORVANE_QRC2_UC3, VENDOR_ORVANE, 0x0130, 0x0200, ONE)     \
    P(PROD_ORVANE_TARN_VALE_ZEPH_2D, VENDOR_ORVANE, 0x0142, kAnyRelease, ONE) \
    P(PROD_ORVANE_TARN_VALE_ZEPH_4D, VENDOR_ORVANE, 0x0144, kAnyRelease, ONE) \
    P(PROD_ORVANE_TARN_VALE_ZEPH_DX, VENDOR_ORVANE, 0x0148, kAnyRelease, ONE) \
    P(PROD_ORVANE_VARSO_k64_USB, VENDOR_ORVANE, 0x0164, kAnyRelease, ONE)     \
    P(PROD_ORVANE_VERDANT, VENDOR_ORVANE, 0x0170, kAnyRelease, ONE) \
    P(PROD_HARLIX_P01, VENDOR_HARLIX, 0x0201, kAnyRelease, ONE)     \
    P(PROD_HARLIX_P02, VENDOR_HARLIX, 0x0202, kAnyRelease, ONE)     \
    P(PROD_HARLIX_P03, VENDOR_HARLIX, 0x0203, kAnyRelease, ONE)     \
    P(PROD_HARLIX_P04, VENDOR_HARLIX, 0x0204, kAnyRelease, ONE)     \
    P(PROD_HARLIX_P05, VENDOR_HARLIX, 0x0205, kAnyRelease, ONE)     \
    P(PROD_HARLIX_P06, VENDOR_HARLIX, 0x0206, kAnyRelease, ONE)     \
    P(PROD_HARLIX_P07, VENDOR_HARLIX, 0x0207, kAnyRelease, ONE)     \
    P(PROD_HARLIX_P08, VENDOR_HARLIX, 0x0208, kAnyRelease, ONE)     \
    P(PROD_HARLIX_P09, VENDOR_HARLIX, 0x0209, kAnyRelease, ONE)     \
    P(PROD_MORLA_KH500, VENDOR_MORLA, 0x0500, kAnyRelease, ONE)     \
    P(PROD_MORLA_KM104, VENDOR_MORLA, 0x0104, kAnyRelease, ONE)     \
    P(PROD_MORLA_KM212, VENDOR_MORLA, 0x0212, kAnyRelease, ONE)     \
    P(PROD_MORLA_KM246, VENDOR_MORLA, 0x0246, kAnyRelease, ONE)     \
    P(PROD_MORLA_KM400, VENDOR_MORLA, 0x0400, kAnyRelease, ONE)     \
    P(PROD_MORLA_KM810, VENDOR_MORLA, 0x0810, kAnyRelease, ONE)     \
    P(PROD_MORLA_P01, VENDOR_MORLA, 0x0601, kAnyRelease, ONE)       \
    P(PROD_MORLA_P02, VENDOR_MORLA, 0x0602, kAnyRelease, ONE)       \
    P(PROD_MORLA_P03, VENDOR_MORLA, 0x0603, kAnyRelease, ONE)       \
    P(PROD_MORLA_P04, VENDOR_MORLA, 0x0604, kAnyRelease, ONE)       \
    P(PROD_MORLA_P05, VENDOR_MORLA, 0x0605, kAnyRelease, ONE)       \
    P(PROD_MORLA_P06, VENDOR_MORLA, 0x0606, kAnyRelease, ONE)       \
    P(PROD_MORLA_P07, VENDOR_MORLA, 0x0607, kAnyRelease, ONE)       \
    P(PROD_MORLA_P08, VENDOR_MORLA, 0x0608, kAnyRelease, ONE)       \
    P(PROD_QUILSTAD_FIELD_BOX, VENDOR_QUILSTAD, 0x0001, kAnyRelease, ONE) \
    P(PROD_SORVEL_P01, VENDOR_SORVEL, 0x0301, kAnyRelease, ONE)     \
    P(PROD_SORVEL_P02, VENDOR_SORVEL, 0x0302, kAnyRelease, ONE)     \
    P(PROD_SORVEL_P03, VENDOR_SORVEL, 0x0303, kAnyRelease, ONE)     \
    P(PROD_SORVEL_P04, VENDOR_SORVEL, 0x0304, kAnyRelease, ONE)     \
    P(PROD_SORVEL_P05, VENDOR_SORVEL, 0x0305, kAnyRelease, ONE)     \
    P(PROD_SORVEL_P06, VENDOR_SORVEL, 0x0306, kAnyRelease, ONE)     \
    P(PROD_SORVEL_P07, VENDOR_SORVEL, 0x0307, kAnyRelease, ONE)     \
    P(PROD_SORVEL_P08, VENDOR_SORVEL, 0x0308, kAnyRelease, ONE)     \
    P(PROD_SORVEL_P09, VENDOR_SORVEL, 0x0309, kAnyRelease, ONE)     \
    P(PROD_SORVEL_P10, VENDOR_SORVEL, 0x0310, kAnyRelease, ONE)     \
    P(PROD_SORVEL_P11, VENDOR_SORVEL, 0x0311, kAnyRelease, ONE)     \
    P(PROD_SORVEL_P12, VENDOR_SORVEL, 0x0312, kAnyRelease, ONE)     \
    P(PROD_SORVEL_P13, VENDOR_SORVEL, 0x0313, kAnyRelease, ONE)     \
    P(PROD_SORVEL_PYROND_QCUBE44, VENDOR_SORVEL, 0x0344, kAnyRelease, ONE) \
    P(PROD_V01_P01, VENDOR_V01, 0x1001, kAnyRelease, ONE)           \
    P(PROD_V02_P01, VENDOR_V02, 0x1001, kAnyRelease, ONE)           \
    P(PROD_V03_P01, VENDOR_V03, 0x1001, kAnyRelease, ONE)           \
    P(PROD_V03_P02, VENDOR_V03, 0x1002, kAnyRelease, ONE)           \
    P(PROD_V03_P03, VENDOR_V03, 0x1003, kAnyRelease, ONE)           \
    P(PROD_V03_P04, VENDOR_V03, 0x1004, kAnyRelease, ONE)           \
    P(PROD_V05_P01, VENDOR_V05, 0x1001, kAnyRelease, ONE)           \
    P(PROD_V06_P01, VENDOR_V06, 0x1001, kAnyRelease, ONE)           \
    P(PROD_V06_P02, VENDOR_V06, 0x1002, kAnyRelease, ONE)           \
    P(PROD_V06_P03, VENDOR_V06, 0x1003, kAnyRelease, ONE)           \
    P(PROD_V07_P01, VENDOR_V07, 0x1001, kAnyRelease, ONE)           \
    P(PROD_V08_P01, VENDOR_V08, 0x1001, kAnyRelease, ONE)           \
    P(PROD_V09_P01, VENDOR_V09, 0x1001, kAnyRelease, ONE)           \
    P(PROD_V09_P03, VENDOR_V09, 0x1003, kAnyRelease, ONE)           \
    P(PROD_V10_P01, VENDOR_V10, 0x1001, kAnyRelease, ONE)           \
    P(PROD_V11_LARK_MINIM, VENDOR_V11, 0x1100, kAnyRelease, ONE)    \
    P(PROD_V12_P01, VENDOR_V12, 0x1001, kAnyRelease, ONE)           \
    P(PROD_V12_RANGE, VENDOR_V12, 0x1002, kAnyRelease, ANY)         \
    P(PROD_V13_P01, VENDOR_V13, 0x1001, kAnyRelease, ONE)           \
    P(PROD_V13_P02, VENDOR_V13, 0x1002, kAnyRelease, ONE)           \
    P(PROD_V13_P03, VENDOR_V13, 0x1003, kAnyRelease, ONE)           \
    P(PROD_V14_P01, VENDOR_V14, 0x1001, kAnyRelease, ONE)           \
    P(PROD_V14_P02, VENDOR_V14, 0x1002, kAnyRelease, ONE)           \
    P(PROD_V14_P03, VENDOR_V14, 0x1003, kAnyRelease, ONE)           \
    P(PROD_V14_P04, VENDOR_V14, 0x1004, kAnyRelease, ONE)           \
    P(PROD_V16_P01, VENDOR_V16, 0x1001, kAnyRelease, ONE)           \
    P(PROD_V16_P02, VENDOR_V16, 0x1002, kAnyRelease, ONE)           \
    P(PROD_V17_P01, VENDOR_V17, 0x1001, kAnyRelease, ONE)           \
    P(PROD_V17_P02, VENDOR_V17, 0x1002, kAnyRelease, ONE)           \
    P(PROD_V18_P01, VENDOR_V18, 0x1001, kAnyRelease, ONE)           \
    P(PROD_V18_P02, VENDOR_V18, 0x1002, kAnyRelease, ONE)           \
    P(PROD_V19_P01, VENDOR_V19, 0x1001, kAnyRelease, ONE)           \
    P(PROD_V19_P02, VENDOR_V19, 0x1002, kAnyRelease, ONE)           \
    P(PROD_V20_P01, VENDOR_V20, 0x1001, kAnyRelease, ONE)           \
    P(PROD_V20_P03, VENDOR_V20, 0x1003, kAnyRelease, ONE)           \
    P(PROD_V20_P04, VENDOR_V20, 0x1004, kAnyRelease, ONE)           \
    P(PROD_V20_P06, VENDOR_V20, 0x1006, kAnyRelease, ONE)           \
    P(PROD_V20_P07, VENDOR_V20, 0x1007, kAnyRelease, ONE)           \
    P(PROD_V20_P08, VENDOR_V20, 0x1008, kAnyRelease, ONE)           \
    P(PROD_V20_VEY, VENDOR_V20, 0x1020, kAnyRelease, ONE)           \
    P(PROD_V21_BREVANT, VENDOR_V21, 0x1001, kAnyRelease, ONE)       \
    P(PROD_V21_ORLA, VENDOR_V21, 0x1002, kAnyRelease, ONE)          \
    P(PROD_V21_TONARA_QUAY, VENDOR_V21, 0x1003, kAnyRelease, ONE)   \
    P(PROD_V22_P01, VENDOR_V22, 0x1001, kAnyRelease, ONE)           \
    P(PROD_V23_P01, VENDOR_V23, 0x1001, kAnyRelease, ONE)           \
    P(PROD_V23_P02, VENDOR_V23, 0x1002, kAnyRelease, ONE)           \
    P(PROD_V24_KOVANE, VENDOR_V24, 0x1010, kAnyRelease, ONE)        \
    P(PROD_V24_P01, VENDOR_V24, 0x1001, kAnyRelease, ONE)           \
    P(PROD_V24_P02, VENDOR_V24, 0x1002, kAnyRelease, ONE)           \
    P(PROD_V25_P02, VENDOR_V25, 0x1002, kAnyRelease, ONE)           \
    P(PROD_V25_TESSEL, VENDOR_V25, 0x1010, kAnyRelease, ONE)        \
    P(PROD_V26_DOCKIT, VENDOR_V26, 0x1010, kAnyRelease, ONE)        \
    P(PROD_V26_P01, VENDOR_V26, 0x1001, kAnyRelease, ONE)           \
    P(PROD_V27_P01, VENDOR_V27, 0x1001, kAnyRelease, ONE)           \
    P(PROD_V27_P02, VENDOR_V27, 0x1002, kAnyRelease, ONE)           \
    P(PROD_V27_P03, VENDOR_V27, 0x1003, kAnyRelease, ONE)           \
    P(PROD_V27_P04, VENDOR_V27, 0x1004, kAnyRelease, ONE)           \
    P(PROD_V27_P05, VENDOR_V27, 0x1005, kAnyRelease, ONE)           \
    P(PROD_V28_P01, VENDOR_V28, 0x1001, kAnyRelease, ONE)           \
    P(PROD_V28_P02, VENDOR_V28, 0x1002, kAnyRelease, ONE)           \
    P(PROD_V29_VOCETTA, VENDOR_V29, 0x1010, kAnyRelease, ONE)       \
    P(PROD_V30_P01, VENDOR_V30, 0x1001, kAnyRelease, ONE)           \
    P(PROD_V30_P02, VENDOR_V30, 0x1002, kAnyRelease, ONE)           \
    P(PROD_V30_P03, VENDOR_V30, 0x1003, kAnyRelease, ONE)           \
    P(PROD_V31_OMBRINO, VENDOR_V31, 0x1010, kAnyRelease, ONE)       \
    P(PROD_V32_P01, VENDOR_V32, 0x1001, kAnyRelease, ONE)           \
    P(PROD_V34_P01, VENDOR_V34, 0x1001, kAnyRelease, ONE)           \
    P(PROD_V35_P01, VENDOR_V35, 0x1001, kAnyRelease, ONE)           \
    P(PROD_V36_P01, VENDOR_V36, 0x1001, kAnyRelease, ONE)           \
    P(PROD_V37_P01, VENDOR_V37, 0x1001, kAnyRelease, ONE)           \
    P(PROD_V37_P02, VENDOR_V37, 0x1002, kAnyRelease, ONE)           \
    P(PROD_V38_P01, VENDOR_V38, 0x1001, kAnyRelease, ONE)           \
    P(PROD_V38_P02, VENDOR_V38, 0x1002, kAnyRelease, ONE)           \
    P(PROD_V38_P03, VENDOR_V38, 0x1003, kAnyRelease, ONE)           \
    P(PROD_V39_P01, VENDOR_V39, 0x1001, kAnyRelease, ONE)           \
    P(PROD_V39_P02, VENDOR_V39, 0x1002, kAnyRelease, ONE)           \
    P(PROD_V39_P03, VENDOR_V39, 0x1003, kAnyRelease, ONE)           \
    P(PROD_V40_P01, VENDOR_V40, 0x1001, kAnyRelease, ONE)           \
    P(PROD_V41_P01, VENDOR_V41, 0x1001, kAnyRelease, ONE)           \
    P(PROD_V41_P02, VENDOR_V41, 0x1002, kAnyRelease, ONE)           \
    P(PROD_V42_P01, VENDOR_V42, 0x1001, kAnyRelease, ONE)           \
    P(PROD_V43_P01, VENDOR_V43, 0x1001, kAnyRelease, ONE)           \
    P(PROD_V44_TESSEL, VENDOR_V44, 0x1010, kAnyRelease, ONE)

// Turns one vendor row into one constant, so the first row becomes `inline constexpr uint16_t
// VENDOR_ORVANE = 0x0B5A;`. The semicolon belongs to the macro because the table joins its rows
// with nothing between them. `inline` lets every source file that includes this header share one
// definition instead of clashing at link time.
#define QB17_DECLARE_VENDOR(name, id) inline constexpr uint16_t name = id;
// Has to be expanded before the products, because each product row uses a VENDOR_ constant as an
// initialiser. A vendor name entered twice stops the build as a redefinition, but two names with
// the same id compile, so a new id must be compared with the rows by hand.
QB17_VENDOR_TABLE(QB17_DECLARE_VENDOR)
#undef QB17_DECLARE_VENDOR

namespace catalogue_detail {
// Value of the last table column for a row that stands for its own product id only; it ends up in
// ProductKey::anyProduct. ONE and ANY live in a namespace of their own because such short names
// would easily collide in the global scope of everything that includes this header.
inline constexpr bool ONE = false;
// Marks a row that covers the whole vendor. The table can write the bare word because
// QB17_DECLARE_PRODUCT puts `catalogue_detail::` in front of it; another macro that expands the
// table and uses this column must qualify it too.
inline constexpr bool ANY = true;
}  // namespace catalogue_detail

// Fills the key by position, so the macro's arguments must stay in the order of the ProductKey
// members. Swapping two of the uint16_t members there would still compile and would quietly
// exchange their values. For PROD_V12_RANGE the result is {0x3A12, 0x1002, 0xFFFF, true}. The
// braces also forbid narrowing, so an id above 0xFFFF is a compile error rather than a truncated
// number.
#define QB17_DECLARE_PRODUCT(name, vendor, product, release, range) \
    inline constexpr ProductKey name{vendor, product, release, catalogue_detail::range};
// Creates one global constant per row, under the name in the first column. A misspelt vendor or
// range word fails to compile here. The constants do not depend on the order of the rows, but the
// catalogue lists do, and so does the trait table, which is kept in the same order. A row added
// here also needs its row in that trait table, whose length is checked against this one.
QB17_PRODUCT_TABLE(QB17_DECLARE_PRODUCT)
#undef QB17_DECLARE_PRODUCT

struct VendorEntry {
    // A plain pointer: the entry neither owns nor frees the text, so whatever fills it must supply
    // characters that live at least as long as the entry, as a string literal does.
    const char* name;
    // Links a vendor to its products, since a product entry carries no vendor name. To find the
    // vendor of PROD_MORLA_KM246, take its key's vendorId, 0x1B42, and look for the vendor entry
    // with the same number, VENDOR_MORLA.
    uint16_t vendorId;
};

// Pairs a name with its key because ProductKey holds no name. Names are the more exact handle of
// the two: a name leads to one key, while the ids of a connected device may fit several keys and
// so several names.
struct CatalogueEntry {
    // Not owned, like the vendor's name. Compare the characters and not the pointers, since equal
    // literals in different places need not share an address.
    const char* name;
    // The whole key is held by value rather than just the ids, so the release and the anyProduct
    // flag travel with the name. Without them the three names for product 0x0130 could not be told
    // apart, nor a range from a single product.
    ProductKey key;
};

// Every vendor and every product name, in table order.
std::span<const VendorEntry> vendorCatalogue();
// The span is a view and copies no entries. Table order puts PROD_ORVANE_BELMOC first and
// PROD_V44_TESSEL last; it is not sorted by id, as PROD_MORLA_KH500 (0x0500) stands before
// PROD_MORLA_KM104 (0x0104), so a binary search by id would miss entries.
std::span<const CatalogueEntry> productCatalogue();

// The product of that exact name ("PROD_MORLA_KM246"), or null.
const CatalogueEntry* findCatalogueEntry(std::string_view name);

// The release a device of this key reports when nothing else says: the key's
// own release, else 0x0100.
uint16_t defaultRelease(const ProductKey& key);
