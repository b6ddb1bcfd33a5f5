/*
 * Checks the requested variable ids once, then reads the variables of one evaluated device into
 * its row. Reading indexes the model's table without a bounds test, so it relies on the check
 * having passed.
 */
#include "eval/opvar_read.h"

#include <cstring>
#include <limits>

namespace corvel {

std::string check_opvar_ids(const LoadedOsdi& model, const OpvarRequest& request) {
    if (request.count > 0 && request.ids == nullptr) return "opvar ids missing";
    for (size_t k = 0; k < request.count; ++k) {
        if (request.ids[k] >= model.opvars.size()) {
            return "opvar id " + std::to_string(request.ids[k]) + " out of range: the model has " +
                   std::to_string(model.opvars.size());
        }
    }
    return {};
}

void read_opvars(const LoadedOsdi& model, std::byte* model_data, std::byte* instance_data,
                 const OpvarRequest& request, size_t row, uint32_t eval_flags) {
    if (request.status != nullptr) request.status[row] = eval_flags;
    double* out = request.values + row * request.count;
    // The access function numbers operating-point variables after the parameters: with 10
    // parameters, variable 2 is read as id 12.
    const auto first_id = static_cast<uint32_t>(model.param_flags.size());
    for (size_t k = 0; k < request.count; ++k) {
        const uint32_t id = request.ids[k];
        const void* storage =
            model.access(instance_data, model_data, first_id + id, ACCESS_FLAG_READ | ACCESS_FLAG_INSTANCE);
        // NaN stays in place for a string variable as well as for missing storage.
        double value = std::numeric_limits<double>::quiet_NaN();
        if (storage != nullptr) {
            if ((model.opvars[id].flags & PARA_TYPE_MASK) == PARA_TYPE_INT) {
                // An integer is stored in four bytes, so it is copied at that width and then
                // widened; every int32_t is exact as a double.
                int32_t integer;
                std::memcpy(&integer, storage, sizeof integer);
                value = integer;
            } else if ((model.opvars[id].flags & PARA_TYPE_MASK) != PARA_TYPE_STR) {
                std::memcpy(&value, storage, sizeof value);
            }
        }
        out[k] = value;
    }
}

}  // namespace corvel
