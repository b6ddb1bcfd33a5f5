#include "eval/sensitivities.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "eval/device_setup.h"
#include "eval/eval_kernel.h"
#include "eval/eval_scratch.h"

namespace corvel {

struct SensitivityPlan::StepScratch {
    std::vector<double> row;
    std::vector<std::byte> instance;
    std::vector<std::byte> model_instance;  // the access function's instance during model setup
    std::vector<int32_t> node_classes;
    std::vector<SetupError> errors;
    ModelCall call{};  // the stepped devices' residual-only call, for the plan's model
    EvalBuffers buffers;
    std::vector<double> up, down;  // currents then charges, 2 x num_nodes each
    std::vector<double> values;  // the nominal device's values of the instance-kind ids
};

namespace {

// What one thread works in while it steps devices. Grown to the largest
// model seen, never shrunk. Not inlined: a caller keeps the address, where
// an inlined thread_local would be looked up again (a __tls_get_addr call
// in a shared library) after every call into the model.
[[gnu::noinline]] SensitivityPlan::StepScratch& step_scratch() {
    thread_local SensitivityPlan::StepScratch SCRATCH;
    return SCRATCH;
}

// The row as a full-width row of the model's parameters (NaN past the
// caller's columns), so that any parameter id can be stepped in it.
void full_row(const LoadedOsdi& model, std::span<const double> row, std::vector<double>& out) {
    out.assign(row.begin(), row.end());
    if (out.size() < model.param_flags.size()) {
        out.resize(model.param_flags.size(), std::numeric_limits<double>::quiet_NaN());
    }
}

// A value whose relative step is below the smallest normal double (0, or
// within a few hundred powers of ten of it) would be stepped by nothing or
// by a handful of bits: it is stepped as 0 is.
double step_of(double value) {
    const double relative = SENSITIVITY_STEP * std::fabs(value);
    return relative < std::numeric_limits<double>::min() ? SENSITIVITY_STEP : relative;
}

bool names(const std::vector<SetupError>& errors, uint32_t id) {
    return std::any_of(errors.begin(), errors.end(),
                       [&](const SetupError& e) { return e.param_id == id; });
}

// What scatter_dense places for a residual-only evaluation, without its
// Jacobian half: the currents and charges the model loaded (zero charges
// when the call loads no reactive residual), and for each node the instance
// merged, "my voltage equals my representative's" (or ground's) with no
// charge. `out` holds the currents, then the charges.
void place_residuals(const EvalBuffers& buffers, std::span<const double> voltages, size_t n,
                     double* out) {
    const auto voltage = [&](size_t i) { return i < voltages.size() ? voltages[i] : 0.0; };
    const uint32_t* mapping = buffers.node_mapping.data();
    const double* resist = buffers.resist_residual.data();
    const double* react = buffers.react_residual.empty() ? nullptr : buffers.react_residual.data();
    for (size_t i = 0; i < n; ++i) {
        const size_t m = mapping[i];
        if (m == i) {
            out[i] = resist[i];
            out[n + i] = react != nullptr ? react[i] : 0.0;
        } else {
            out[i] = m >= n ? voltage(i) : voltage(i) - voltage(m);
            out[n + i] = 0.0;
        }
    }
}

// Sets the instance up from `row` against `model_data` and evaluates it
// residual-only at the voltages into out (currents, then charges; sized 2 x
// num_nodes, with s.buffers sized for the call). True when the setup
// reported parameter `id` out of its bounds.
bool evaluate_stepped(const ModelCall& call, std::span<const double> row, std::byte* model_data,
                      uint32_t id, std::span<const double> voltages, const RowInputs& inputs,
                      const double* temperature, SensitivityPlan::StepScratch& s,
                      std::vector<double>& out) {
    const LoadedOsdi& model = *call.model;
    fill_zero(s.instance, model.instance_size);
    s.errors.clear();
    setup_instance_block(model, row, model_data, s.instance.data(), s.instance.size(),
                         s.node_classes, &s.errors, temperature);
    read_node_mapping(model, s.instance.data(), s.instance.size(), s.buffers);
    call_model(call, model_data, s.instance.data(), voltages, s.buffers, inputs);
    place_residuals(s.buffers, voltages, model.num_nodes, out.data());
    return names(s.errors, id);
}

}  // namespace

std::string check_sensitivity_ids(const LoadedOsdi& model, const SensitivityRequest& request) {
    if (request.ids == nullptr) return {};  // check_call refuses a missing list
    for (size_t k = 0; k < request.count; ++k) {
        const uint32_t id = request.ids[k];
        if (id >= model.param_flags.size() ||
            (model.param_flags[id] & PARA_KIND_MASK) == PARA_KIND_OPVAR) {
            return "parameter id " + std::to_string(id) + " is not a parameter of the model (it has " +
                   std::to_string(model.param_flags.size()) + ")";
        }
        const uint32_t type = model.param_flags[id] & PARA_TYPE_MASK;
        if (type != 0) {
            return "parameter '" + model.param_names[id] + "' (id " + std::to_string(id) + ") is " +
                   (type == PARA_TYPE_INT ? "an integer" : "a string") +
                   " parameter: only real parameters can be differentiated";
        }
    }
    return {};
}

void SensitivityPlan::allocate(const LoadedOsdi& model, const SensitivityRequest& request,
                               size_t num_cards) {
    model_ = &model;
    request_ = request;
    instance_kind_.assign(request.count, 0);
    bool any_model_kind = false;
    for (size_t k = 0; k < request.count; ++k) {
        instance_kind_[k] =
            (model.param_flags[request.ids[k]] & PARA_KIND_MASK) == PARA_KIND_INST ? 1 : 0;
        any_model_kind |= instance_kind_[k] == 0;
    }
    if (!any_model_kind) return;
    stride_ = model_block_stride(model.model_size);
    size_t steps = 0, bytes = 0;
    if (__builtin_mul_overflow(num_cards, request.count, &steps) ||
        __builtin_mul_overflow(steps, 2 * stride_, &bytes)) {
        throw std::bad_alloc();
    }
    card_steps_.assign(steps, CardStep{});
    card_blocks_.assign(bytes, std::byte{0});
}

std::byte* SensitivityPlan::card_block(size_t card, size_t k, int side) const {
    return card_blocks_.data() + ((card * request_.count + k) * 2 + side) * stride_;
}

void SensitivityPlan::prepare_card(size_t card, std::span<const double> row, std::byte* nominal) {
    const LoadedOsdi& model = *model_;
    StepScratch& s = step_scratch();
    for (size_t k = 0; k < request_.count; ++k) {
        if (instance_kind_[k] != 0) continue;
        const uint32_t id = request_.ids[k];
        CardStep& step = card_steps_[card * request_.count + k];
        double value = id < row.size() ? row[id] : std::numeric_limits<double>::quiet_NaN();
        if (std::isnan(value)) {
            fill_zero(s.model_instance, model.instance_size);
            value = read_parameter(model, s.model_instance.data(), nominal, id);
        }
        const double h = step_of(value);
        step.value = value;
        step.up = value + h;
        step.down = value - h;
        for (int side = 0; side < 2; ++side) {
            full_row(model, row, s.row);
            s.row[id] = side == 0 ? step.up : step.down;
            fill_zero(s.model_instance, model.instance_size);
            s.errors.clear();
            setup_model_block(model, s.row, card_block(card, k, side), s.model_instance.data(),
                              &s.errors);
            (side == 0 ? step.up_bad : step.down_bad) = names(s.errors, id);
        }
    }
}

SensitivityPlan::StepScratch& SensitivityPlan::scratch(size_t state_width) const {
    StepScratch& s = step_scratch();
    s.call = plan_model_call(*model_, true);
    s.call.state_width = state_width;
    size_buffers(s.call, s.buffers);
    s.up.resize(2 * model_->num_nodes);
    s.down.resize(2 * model_->num_nodes);
    s.values.resize(request_.count);
    return s;
}

void SensitivityPlan::read_instance_values(StepScratch& s, std::span<const double> row,
                                           std::byte* model_data,
                                           std::byte* instance_data) const {
    for (size_t k = 0; k < request_.count; ++k) {
        if (instance_kind_[k] == 0) continue;
        const uint32_t id = request_.ids[k];
        const double given = id < row.size() ? row[id] : std::numeric_limits<double>::quiet_NaN();
        s.values[k] = std::isnan(given) ? read_parameter(*model_, instance_data, model_data, id) : given;
    }
}

void SensitivityPlan::differentiate(StepScratch& s, std::span<const double> row, size_t card,
                                    std::byte* model_data, std::span<const double> voltages,
                                    const double* currents, const double* charges,
                                    size_t out_row, const RowInputs& inputs,
                                    const double* temperature,
                                    std::span<const uint32_t> refused) const {
    const LoadedOsdi& model = *model_;
    const size_t n = model.num_nodes;
    const ModelCall& call = s.call;
    // The device's row at full width, copied once when an instance
    // parameter is stepped: each one is stepped in it and put back.
    bool row_copied = false;
    for (size_t k = 0; k < request_.count; ++k) {
        const uint32_t id = request_.ids[k];
        double value, up, down;
        bool up_bad, down_bad;
        double* d_currents = request_.currents + (out_row * request_.count + k) * n;
        double* d_charges = request_.charges + (out_row * request_.count + k) * n;
        // A value the nominal setup refused was replaced by the model: the
        // steps around it bracket no value the device used.
        if (std::find(refused.begin(), refused.end(), id) != refused.end()) {
            std::fill_n(d_currents, n, std::numeric_limits<double>::quiet_NaN());
            std::fill_n(d_charges, n, std::numeric_limits<double>::quiet_NaN());
            continue;
        }
        if (instance_kind_[k] != 0) {
            value = s.values[k];
            up = value + step_of(value);
            down = value - step_of(value);
            if (!row_copied) {
                full_row(model, row, s.row);
                row_copied = true;
            }
            const double given = s.row[id];
            s.row[id] = up;
            up_bad = evaluate_stepped(call, s.row, model_data, id, voltages, inputs, temperature, s,
                                      s.up);
            s.row[id] = down;
            down_bad = evaluate_stepped(call, s.row, model_data, id, voltages, inputs, temperature, s,
                                        s.down);
            s.row[id] = given;
        } else {
            const CardStep& step = card_steps_[card * request_.count + k];
            value = step.value;
            up = step.up;
            down = step.down;
            up_bad = evaluate_stepped(call, row, card_block(card, k, 0), id, voltages, inputs,
                                      temperature, s, s.up) ||
                     step.up_bad;
            down_bad = evaluate_stepped(call, row, card_block(card, k, 1), id, voltages, inputs,
                                        temperature, s, s.down) ||
                       step.down_bad;
        }
        // A step that leaves the parameter's bounds is replaced by the
        // nominal point: a one-sided difference. Both out: no derivative.
        if (up_bad && down_bad) {
            std::fill_n(d_currents, n, std::numeric_limits<double>::quiet_NaN());
            std::fill_n(d_charges, n, std::numeric_limits<double>::quiet_NaN());
            continue;
        }
        const double width = (up_bad ? value : up) - (down_bad ? value : down);
        const double* high = s.up.data();
        const double* low = s.down.data();
        if (!up_bad && !down_bad) {
            for (size_t i = 0; i < n; ++i) d_currents[i] = (high[i] - low[i]) / width;
            for (size_t i = 0; i < n; ++i) d_charges[i] = (high[n + i] - low[n + i]) / width;
            continue;
        }
        if (up_bad) high = nullptr;
        if (down_bad) low = nullptr;
        const auto difference = [&](const double* nominal, size_t offset, double* out) {
            for (size_t i = 0; i < n; ++i) {
                out[i] = ((high != nullptr ? high[offset + i] : nominal[i]) -
                          (low != nullptr ? low[offset + i] : nominal[i])) /
                         width;
            }
        };
        difference(currents, 0, d_currents);
        difference(charges, n, d_charges);
    }
}

}  // namespace corvel
