// Applies random client mixer layouts against the layout the driver builds
// for each product row, and checks that what a client cannot change stayed
// the driver's: names, counts, modes, unit ids, channel numbers, the source
// list and the switch presence; that no one-hot selection names a control a
// selector group lacks; and that the digital-input selection is a valid one
// or the current one. No device is attached: every request is refused at
// once, so the layouts hold the table's structure with zero values.
//
// Input: byte 0 picks the product row; the rest is the client's record.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "driver/family/mixer_control_layout.h"
#include "driver/family/mixer_layout_table.h"

namespace {

void check(bool holds) {
    if (!holds) std::abort();
}

void checkGroup(const MixerControlGroup& current, const MixerControlGroup& requested) {
    check(requested.count == current.count && requested.independent == current.independent &&
          requested.selectorIndex == current.selectorIndex);
    for (int i = 0; i < kMixerControlsPerGroup; ++i) {
        const MixerControl& c = current.controls[i];
        const MixerControl& r = requested.controls[i];
        check(memcmp(c.name, r.name, sizeof c.name) == 0);
        check(r.channels == c.channels && r.firstChannel == c.firstChannel && r.mutePresent == c.mutePresent &&
              r.muteIndex == c.muteIndex && r.volumePresent == c.volumePresent && r.volumeIndex == c.volumeIndex);
    }
    if (current.count && current.independent == 0) check(!mixerSelectionOutOfRange(current.count, requested.selection));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const auto rows = mixerLayoutRows();
    const MixerLayoutRow& row = rows[data[0] % rows.size()];
    static MixerControlLayout current;
    static MixerControlLayout requested;
    buildMixerControlLayout(nullptr, row.product.vendorId, row.product.productId, current);
    memset(&requested, 0, sizeof requested);
    memcpy(&requested, data + 1, size - 1 < sizeof requested ? size - 1 : sizeof requested);
    bool changed = true;
    bool restart = true;
    const bool result = applyMixerControlLayout(nullptr, row.product.vendorId, row.product.productId, current,
                                                requested, changed, restart);
    check(result == (changed || restart));
    checkGroup(current.output, requested.output);
    checkGroup(current.input, requested.input);
    checkGroup(current.monitor, requested.monitor);
    check(requested.syncSourceCount == current.syncSourceCount);
    check(memcmp(requested.syncNames, current.syncNames, sizeof current.syncNames) == 0);
    check(requested.monitoringSwitch == current.monitoringSwitch);
    check(requested.syncSelection == current.syncSelection ||
          mixerSelectorValueValid(requested.syncSourceCount, requested.syncSelection));
    return 0;
}
