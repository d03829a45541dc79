// The interface qb17-machine plugs when none is named: a class-compliant
// USB Audio Class 1 interface with one isochronous input and one isochronous
// output streaming interface.
#pragma once

#include <memory>

#include "sim/sim_interface.h"

namespace sim {

DescriptorSet defaultDescriptorSet(bool highSpeed);
std::shared_ptr<SimInterface> makeDefaultInterface(bool highSpeed = true);

}  // namespace sim
