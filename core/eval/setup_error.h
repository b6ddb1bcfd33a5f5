// An error a model reported from setup_model or setup_instance.
#pragma once

#include <cstdint>

namespace corvel {

// One entry of a model's init-info error list (code 1: a parameter out of
// its bounds).
struct SetupError {
    uint32_t param_id;
    uint32_t code;
};

// A setup error of one device of a batch: its card's model-setup errors are
// listed under each of the card's devices.
struct DeviceSetupError {
    uint64_t device;
    uint32_t param_id;
    uint32_t code;
};

}  // namespace corvel
