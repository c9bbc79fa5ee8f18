// qvsim's simulators by family: the rows the program looks the model's
// family up in. Each vendor folder's glue (sim/<vendor>/qvsim_<vendor>.cpp)
// returns its families' rows; sim/qvsim_registry.cpp lists every vendor.
#ifndef QVSIM_TOOL_REGISTRY_H
#define QVSIM_TOOL_REGISTRY_H

#include "sim/core/device.h"
#include "sim/core/qvsim_support.h"

#include <libquivelmarine/descriptor.h>

#include <memory>
#include <vector>

namespace qvsim_tool {

// One simulated family: how its device is built from the model and the
// options, and how it shows over Bluetooth Low Energy.
struct Simulator {
    qv_family_t family;
    std::unique_ptr<qvsim::Device> (*make)(const Model &model, const Options &options);
    // How the family's devices show over Bluetooth Low Energy (see
    // BleDescription); null: they are not served over it.
    BleDescription ble = nullptr;
};

// A paragraph of qvsim --help on some of a vendor's families; place orders
// the paragraphs of all vendors (ascending), which are printed one after
// the other, separated by an empty line.
struct HelpParagraph {
    int place;
    const char *text;
};

// Every vendor's rows, one row per simulated family, in the registry's
// order.
const std::vector<Simulator> &simulators();

// Every vendor's paragraphs of the help, in their places' order.
const std::vector<HelpParagraph> &help_paragraphs();

} // namespace qvsim_tool

#endif
