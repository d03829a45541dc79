// Simulated interfaces by catalogue name, and the one qb17-machine plugs
// when none is named: a class-compliant USB Audio Class 1 interface with
// isochronous stereo input and output.
#pragma once

#include <memory>
#include <string_view>

#include "sim/sim_interface.h"

namespace sim {

constexpr const char* kDefaultProduct = "PROD_V24_P01";

// Null for a name that is not in the catalogue.
std::shared_ptr<SimInterface> makeProductInterface(std::string_view name, bool highSpeed = true);
std::shared_ptr<SimInterface> makeDefaultInterface(bool highSpeed = true);

}  // namespace sim
