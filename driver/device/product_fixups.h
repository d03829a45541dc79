// The product repairs of descriptor intake: rows of products with what each
// needs, applied by RKDevice::addConfigurationDescriptor and
// RKDevice::onDescriptorsRead at the stages below. A new product is a new row.
#pragma once

#include <cstdint>

#include "common/descriptor_reader.h"
#include "common/rk_device_id.h"
#include "driver/frame/ke_pool.h"

class RKDevice;
class USBAudioStreaming;

enum class IntakeStage {
    BeforeParse,     // the stream format, before the new configuration is parsed
    AfterParse,      // the parsed tree, before synthesized formats are added
    AfterSynthesis,  // the tree with the synthesized formats
};

// The product's raw-byte repair of a configuration descriptor set: a pool
// copy of the reader's bytes with the repair written, owned by the caller,
// or an empty buffer when the product has none or the set is too short for
// it (the set is then used as it came).
KePoolBuffer repairedConfigurationCopy(const RKDeviceId& id, const DescriptorReader& reader);

void applyIntakeFixups(RKDevice& device, IntakeStage stage);

// Products whose streaming formats are synthesized from the capability
// record (vendor-specific streaming interfaces).
bool needsSynthesizedFormats(const RKDeviceId& id);

// The supported-format list of the products that report one.
void addProductFormats(RKDevice& device);
