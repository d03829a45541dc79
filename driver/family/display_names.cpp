/*
 * Settles the manufacturer and product texts of a device in place: blank texts first get a generic
 * one, then the first table row matching the device id overwrites those it has a text for.
 */
#include "driver/family/display_names.h"

#include <cstring>

#include "common/product_catalogue.h"

namespace {

// Null: the device's own text stays.
struct DisplayNameRow {
    ProductKey product;
    const char* manufacturerText;
    const char* productText;
};
constexpr DisplayNameRow kDisplayNames[] = {
    {PROD_V26_DOCKIT, nullptr, "Dockit"},
    {PROD_V29_VOCETTA, "notaline", "Vocetta"},
    {PROD_V21_TONARA_QUAY, "", "Tonara Quay"},
    {PROD_V21_ORLA, "Calbrey", "Orla 5.1 USB"},
    {PROD_V24_KOVANE, "Wendhal", "Kovane 5.1"},
    {PROD_V11_LARK_MINIM, "Taldrin", "Lark Minim"},
};

void write(char* text, size_t capacity, const char* value) {
    if (!text || !capacity || !value) return;
    // strncpy adds no terminator when the text is cut, so the next line does: with capacity 8,
    // "Lark Minim" becomes "Lark Mi".
    std::strncpy(text, value, capacity - 1);
    text[capacity - 1] = 0;
}

}  // namespace

void applyDisplayNameOverrides(char* manufacturer, char* product, size_t capacity, const RKDeviceId& deviceId) {
    // Runs before the table, so a blank manufacturer whose row holds null keeps this generic text.
    if (manufacturer && capacity && !manufacturer[0]) write(manufacturer, capacity, "Unknown vendor");
    if (product && capacity && !product[0]) write(product, capacity, "USB Device");
    for (const DisplayNameRow& row : kDisplayNames) {
        if (!deviceId.is(row.product)) continue;
        write(manufacturer, capacity, row.manufacturerText);
        write(product, capacity, row.productText);
        return;
    }
}
