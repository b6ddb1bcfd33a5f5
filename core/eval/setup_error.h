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

}  // namespace corvel
