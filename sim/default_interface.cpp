#include "sim/default_interface.h"

#include "sim/products.h"

namespace sim {

std::shared_ptr<SimInterface> makeProductInterface(std::string_view name, bool highSpeed) {
    SimProduct p;
    if (!makeSimProduct(name, highSpeed, p)) return nullptr;
    return std::make_shared<SimInterface>(std::move(p.identity), std::move(p.descriptors));
}

std::shared_ptr<SimInterface> makeDefaultInterface(bool highSpeed) {
    return makeProductInterface(kDefaultProduct, highSpeed);
}

}  // namespace sim
