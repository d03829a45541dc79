/*
 * Expands the vendor and product tables into constant arrays, so the spans and entry pointers
 * handed out stay valid for the whole run.
 */
#include "common/product_catalogue.h"

namespace {

#define QB17_VENDOR_ROW(name, id) {#name, id},
constexpr VendorEntry kVendors[] = {QB17_VENDOR_TABLE(QB17_VENDOR_ROW)};
#undef QB17_VENDOR_ROW

// The name column serves twice, as text and as the key constant.
#define QB17_PRODUCT_ROW(name, vendor, product, release, range) {#name, name},
constexpr CatalogueEntry kProducts[] = {QB17_PRODUCT_TABLE(QB17_PRODUCT_ROW)};
#undef QB17_PRODUCT_ROW

}  // namespace

std::span<const VendorEntry> vendorCatalogue() { return kVendors; }

std::span<const CatalogueEntry> productCatalogue() { return kProducts; }

// Linear search for an exact, case-sensitive name.
const CatalogueEntry* findCatalogueEntry(std::string_view name) {
    for (const CatalogueEntry& entry : kProducts)
        if (name == entry.name) return &entry;
    return nullptr;
}

uint16_t defaultRelease(const ProductKey& key) { return key.release == kAnyRelease ? 0x0100 : key.release; }
