/*
 * Answers questions about one device from its stored description record and stream format. Ids are
 * taken from the record at each call, and the name getters rewrite the stored names of products in
 * the fixed table before returning them. Input monitoring goes through the mixer layout:
 * monitorLayout reads and tests it, and setInputMonitor alters one field and writes the whole
 * layout back through the subclass.
 */
#include "asio/rk_device_proxy.h"

#include <cstring>

#include "asio/asio_registry.h"
#include "asio/format_text.h"
#include "common/rk_device_id.h"

namespace {

// The same class in the driver and in every user-mode deliverable.
constexpr GUID kDeviceInterfaceClass = {0x6a3c1f52, 0x94d1, 0x4b7e, {0xa6, 0x18, 0x2f, 0x5d, 0x0c, 0x71, 0xe9, 0x43}};

struct FixedNames {
    const ProductKey* product;
    const char* vendor;
    const char* name;
};
const FixedNames kFixedNames[] = {
    {&PROD_V21_TONARA_QUAY, "", "Tonara Quay"},
    {&PROD_V21_ORLA, "Calbrey", "Orla 5.1 USB"},
    {&PROD_V21_BREVANT, "Brevant", "Brevant 5.1 USB"},
    {&PROD_V24_KOVANE, "Wendhal", "Kovane 5.1"},
};

RKDeviceId idOf(const DescriptorSnapshot& d) {
    RKDeviceId id;
    id.set(d.vendorId, d.productId, d.release);
    return id;
}

}  // namespace

// out16 needs room for 16 bytes; memcpy asks no GUID alignment of it.
void rkDeviceInterfaceClass(void* out16) { memcpy(out16, &kDeviceInterfaceClass, sizeof kDeviceInterfaceClass); }

RKDeviceProxy::RKDeviceProxy() { memset(static_cast<void*>(&mDescription), 0, sizeof mDescription); }

uint32_t RKDeviceProxy::extraLatency(uint32_t, int) { return 0; }

bool RKDeviceProxy::open() { return true; }

void RKDeviceProxy::usbIds(uint16_t* vendor, uint16_t* product, uint16_t* release) const {
    if (vendor) *vendor = mDescription.vendorId;
    if (product) *product = mDescription.productId;
    if (release) *release = mDescription.release;
}

bool RKDeviceProxy::matchesIds(uint16_t vendor, uint16_t product) const {
    return idOf(mDescription).matches(vendor, product);
}

// A product outside the table keeps the names already stored; the first matching row ends the
// search.
void RKDeviceProxy::applyProductNames() {
    RKDeviceId id = idOf(mDescription);
    for (const FixedNames& f : kFixedNames) {
        if (!id.is(*f.product)) continue;
        mVendorName.assign(f.vendor);
        mProductName.assign(f.name);
        return;
    }
}

const RKString& RKDeviceProxy::vendorName() {
    applyProductNames();
    return mVendorName;
}

const RKString& RKDeviceProxy::productName() {
    applyProductNames();
    return mProductName;
}

// For 48000 the key is Last_48000. readRememberedFormat takes the values back only when all five
// are there.
bool RKDeviceProxy::saveFormatForRate(const AsioRegistry& settings) const {
    char name[32];
    formatText(name, sizeof name, "Last_%d", static_cast<int>(mCurrentFormat.Frequency));
    AsioRegistry* key = settings.openSubKey(name);
    if (!key) return false;
    bool ok = key->setDword("IN_CHA", mCurrentFormat.InChannels);
    // The call stands before && so that a failed value does not keep the later ones from being
    // written.
    ok = key->setDword("IN_RES", mCurrentFormat.InResolution) && ok;
    ok = key->setDword("OUT_CHA", mCurrentFormat.OutChannels) && ok;
    ok = key->setDword("OUT_RES", mCurrentFormat.OutResolution) && ok;
    ok = key->setDword("CONFIG", mCurrentFormat.uConfiguration) && ok;
    delete key;
    return ok;
}

bool RKDeviceProxy::monitorLayout(MixerControlLayout* layout) {
    return readMixerLayout(layout) && layout->monitoringSwitch != 0 && layout->monitoringAsioControlled != 0;
}

bool RKDeviceProxy::canInputMonitor() {
    MixerControlLayout layout;
    return monitorLayout(&layout);
}

bool RKDeviceProxy::setInputMonitor(int32_t, bool on) {
    MixerControlLayout layout;
    // The layout just read is the base for the write, so its other fields go back as they were
    // read.
    if (!monitorLayout(&layout)) return false;
    // This product's switch is active low, with the off state in the top bits.
    if (idOf(mDescription).is(PROD_V19_P02))
        layout.monitoringOn = on ? 0x00 : 0xC0;
    else
        layout.monitoringOn = on ? 1 : 0;
    return writeMixerLayout(&layout);
}
