// The trait checks, read from the product table.

#include "common/product_table.h"
#include "common/product_traits.h"

// Answers each question with one trait lookup on the identity; the two streaming-mode checks also
// require high speed, so at full speed they answer false before any lookup, even for a product
// that has the flag.
bool isBulkStreamingProduct(const RKDeviceId& id, bool highSpeed) {
    return highSpeed && hasProductTrait(id, ProductTrait::BulkStreaming);
}

bool isMixedIsoBulkProduct(const RKDeviceId& id, bool highSpeed) {
    return highSpeed && hasProductTrait(id, ProductTrait::MixedIsoBulk);
}

bool isFirmwareProtocolProduct(const RKDeviceId& id) { return hasProductTrait(id, ProductTrait::FirmwareProtocol); }

bool isLenientInputProduct(const RKDeviceId& id) { return hasProductTrait(id, ProductTrait::LenientInput); }

bool allowsRequestsWhileStreamingProduct(const RKDeviceId& id) {
    return hasProductTrait(id, ProductTrait::RequestsWhileStreaming);
}

bool isQvMidiProduct(const RKDeviceId& id) { return hasProductTrait(id, ProductTrait::QvMidi); }

// Reads its own flag and does not check QvMidi, so a true answer here does not by itself establish
// isQvMidiProduct.
bool isQvOnMidiInterfaceProduct(const RKDeviceId& id) { return hasProductTrait(id, ProductTrait::QvOnMidiInterface); }
