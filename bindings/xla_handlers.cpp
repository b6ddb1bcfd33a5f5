// XLA FFI handlers: one generic body for every row of the table of evaluation
// targets. It decodes the call frame against the target's operand and result
// slots, checks that every buffer has the type and shape the core's row
// layout assumes, and hands the raw data addresses to the status-returning
// direct or handle evaluation. All numeric work, zero-filling and
// thread-pool splitting happens in the core; a handler only ever refuses a
// call (an error, nothing written) or forwards it, and it returns the core's
// own refusal as an error too (a handle freed after the checks here, for
// example), so XLA never takes unwritten buffers for results.
//
// The core reads and writes exactly the extents the slots give, resolved from
// the call's operands and its model, so a buffer of any other shape is
// refused here before the core is called.
#include "xla_handlers.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "common/status.h"
#include "corvel.h"
#include "eval/direct_batch.h"
#include "handles/handle_eval.h"
#include "handles/handle_registry.h"
#include "registry/registry.h"
#include "xla/ffi/api/ffi.h"

namespace {

namespace ffi = xla::ffi;
using namespace corvel::targets;

using Dims = ffi::AnyBuffer::Dimensions;

constexpr const char* kModelWidthMessage =
    "OSDI voltage width must equal model.num_nodes (all raw nodes)";
constexpr const char* kHandleWidthMessage =
    "OSDI voltage width must equal handle model.num_nodes (all raw nodes)";

ffi::Error invalid(std::string message) {
    return ffi::Error(ffi::ErrorCode::kInvalidArgument, std::move(message));
}

// The core's answer as the handler's: success, or the refusal's own text.
ffi::Error from_status(corvel::Status status) {
    switch (status.code) {
        case corvel::StatusCode::kOk:
            return ffi::Error::Success();
        case corvel::StatusCode::kResourceExhausted:
            return ffi::Error(ffi::ErrorCode::kResourceExhausted, std::move(status.message));
        case corvel::StatusCode::kInvalidArgument:
            break;
    }
    return invalid(std::move(status.message));
}

// Runs a handler body; the only thing that can throw in one is building an
// error text, and XLA's FFI layer does not expect exceptions from handlers.
template <typename Body>
ffi::Error guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        // Short enough for std::string's inline storage: allocates nothing.
        return ffi::Error(ffi::ErrorCode::kResourceExhausted, "out of memory");
    }
}

template <typename Range>
std::string shape_text(const Range& dims) {
    std::string text = "(";
    size_t count = 0;
    for (auto d : dims) {
        if (count++ > 0) text += ", ";
        text += std::to_string(d);
    }
    if (count == 1) text += ",";
    return text + ")";
}

ffi::DataType ffi_type(ElementType type) {
    switch (type) {
        case ElementType::kF64: return ffi::DataType::F64;
        case ElementType::kS32: return ffi::DataType::S32;
        case ElementType::kU32: return ffi::DataType::U32;
        case ElementType::kU64: return ffi::DataType::U64;
    }
    return ffi::DataType::INVALID;
}

std::string ffi_type_name(ffi::DataType type) {
    switch (type) {
        case ffi::DataType::F64: return "float64";
        case ffi::DataType::F32: return "float32";
        case ffi::DataType::S32: return "int32";
        case ffi::DataType::S64: return "int64";
        case ffi::DataType::U32: return "uint32";
        case ffi::DataType::U64: return "uint64";
        default: return "type " + std::to_string(static_cast<int>(type));
    }
}

// The sizes one call's extents resolve to.
struct Sizes {
    size_t of[kNumExtents] = {};
    size_t& operator[](Extent e) { return of[static_cast<size_t>(e)]; }
    size_t operator[](Extent e) const { return of[static_cast<size_t>(e)]; }
};

// The decoded buffers of a call, by role.
struct CallBuffers {
    std::optional<ffi::AnyBuffer> by_role[kNumRoles];

    const ffi::AnyBuffer& operator[](Role role) const { return *by_role[static_cast<size_t>(role)]; }
    bool has(Role role) const { return by_role[static_cast<size_t>(role)].has_value(); }
    // Row `row_offset` of a buffer of rows of `row_width` elements. No product
    // here can overflow: row widths are the model's (node counts are bounded
    // at load, so nodes x nodes fits easily), and a row offset lies inside a
    // buffer XLA allocated with the extents checked against the call's sizes.
    // The core checks every size of the call again before it writes.
    template <typename T>
    T* data(Role role, size_t row_offset, size_t row_width) const {
        if (!has(role)) return nullptr;
        return static_cast<T*>((*this)[role].untyped_data()) + row_offset * row_width;
    }
};

std::string slot_text(const char* what, const Slot& slot) {
    return std::string("OSDI ") + what + " " + role_name(slot.role);
}

// Takes the frame's buffers in slot order, refusing a count or an element
// type other than the slots'.
template <typename Remaining, typename Decode>
ffi::Error take_buffers(const char* symbol, const char* what, const Slots& slots,
                        const Remaining& remaining, Decode decode, CallBuffers& buffers) {
    if (remaining.size() != slots.size()) {
        return invalid(std::string("OSDI ") + symbol + ": Wrong number of " + what +
                       "s: expected " + std::to_string(slots.size()) + " but got " +
                       std::to_string(remaining.size()));
    }
    for (size_t i = 0; i < slots.size(); ++i) {
        auto buffer = decode(i);
        if (!buffer.has_value()) return invalid(slot_text(what, slots[i]) + ": " +
                                                buffer.error().message());
        if (buffer->element_type() != ffi_type(slots[i].type)) {
            return invalid(slot_text(what, slots[i]) + ": Wrong buffer dtype: expected " +
                           element_type_name(slots[i].type) + " but got " +
                           ffi_type_name(buffer->element_type()));
        }
        buffers.by_role[static_cast<size_t>(slots[i].role)].emplace(*buffer);
    }
    return ffi::Error::Success();
}

bool has_extents(Dims dims, const Slot& slot, const Sizes& sizes) {
    if (dims.size() != slot.rank) return false;
    for (size_t i = 0; i < slot.rank; ++i) {
        if (dims[i] < 0 || static_cast<size_t>(dims[i]) != sizes[slot.extents[i]]) return false;
    }
    return true;
}

std::string expected_shape(const Slot& slot, const Sizes& sizes) {
    size_t extents[3] = {};
    for (size_t i = 0; i < slot.rank; ++i) extents[i] = sizes[slot.extents[i]];
    return shape_text(std::span<const size_t>(extents, slot.rank));
}

// Checks that an operand is a matrix with one row per voltage row and returns
// its width.
ffi::Error read_row_operand(const char* name, Dims dims, size_t rows, size_t& width) {
    if (dims.size() != 2 || dims[0] < 0 || dims[1] < 0 || static_cast<size_t>(dims[0]) != rows) {
        return invalid(std::string("OSDI ") + name + " must be a matrix with one row per voltage row (" +
                       std::to_string(rows) + " rows), got shape " + shape_text(dims));
    }
    width = static_cast<size_t>(dims[1]);
    return ffi::Error::Success();
}

// The handles of one call and where their rows start.
struct HandleCall {
    const uint64_t* ids = nullptr;
    size_t count = 0;
    uint32_t model_id = 0;
};

// Checks the ids against the voltages: every handle of the call belongs to
// one model whose node count is the voltage width. One handle takes a
// positive multiple of its device count (several sets of voltages for the
// same devices); several take exactly their devices, one block each.
ffi::Error check_handles(const HandleCall& call, const Sizes& sizes) {
    const size_t rows = sizes[Extent::kRows];
    size_t devices = 0;
    std::string counts;
    for (size_t i = 0; i < call.count; ++i) {
        const uint64_t handle = call.ids[i];
        // One lookup for all that is read of the handle: a free in between
        // cannot make it read as a handle of no nodes or devices.
        const corvel::HandleLookup found = corvel::lookup_handle(handle);
        if (found.handle == nullptr) {
            return invalid("OSDI handle id " + std::to_string(handle) + " is unknown or freed");
        }
        if (sizes[Extent::kNodes] != osdi_model_num_nodes(found.handle->model_id)) {
            return invalid(kHandleWidthMessage);
        }
        const size_t own = found.handle->num_devices;
        if (call.count == 1) {
            // A handle of no devices takes calls of no rows, as the core does.
            if (own == 0 ? rows != 0 : rows % own != 0) {
                return invalid("OSDI voltage rows must be a positive multiple of handle.num_devices: got " +
                               std::to_string(rows) + " rows for handle.num_devices=" +
                               std::to_string(own));
            }
            return ffi::Error::Success();
        }
        if (found.handle->model_id != call.model_id) {
            return invalid("OSDI the handles of one call must belong to one model");
        }
        counts += (i > 0 ? " + " : "") + std::to_string(own);
        devices = own > std::numeric_limits<size_t>::max() - devices ? 0 : devices + own;
    }
    if (devices != rows || rows == 0) {
        return invalid("OSDI voltage rows must be the devices of the " + std::to_string(call.count) +
                       " handles one after the other: got " + std::to_string(rows) +
                       " rows for handles of " + counts + " devices");
    }
    return ffi::Error::Success();
}

// An attribute's value as an integer: JAX hands Python integers over as
// 64-bit ones, other hosts may use 32-bit ones or booleans.
std::optional<int64_t> integer_attribute(const ffi::Dictionary& attrs, std::string_view name) {
    if (auto value = attrs.get<int64_t>(name); value.has_value()) return *value;
    if (auto value = attrs.get<int32_t>(name); value.has_value()) return *value;
    if (auto value = attrs.get<bool>(name); value.has_value()) return *value ? 1 : 0;
    return std::nullopt;
}

// The call's options from its attributes. A name that is no option of the
// target, or a value out of its range, is refused rather than ignored.
ffi::Error read_options(const EvalTarget& target, const ffi::Dictionary& attrs,
                        CallOptions& options) {
    for (auto it = attrs.begin(); it != attrs.end(); ++it) {
        const std::string_view name = *it;
        std::optional<Option> found;
        for (size_t k = 0; k < kNumOptions; ++k) {
            const auto option = static_cast<Option>(k);
            if (name == option_name(option) && takes_option(target.ids, target.outputs, option)) {
                found = option;
            }
        }
        if (!found) {
            return invalid(std::string("OSDI ") + target.symbol + " takes no attribute named '" +
                           std::string(name) + "'");
        }
        const std::optional<int64_t> value = integer_attribute(attrs, name);
        const int64_t highest = *found == Option::kLimiting ? 2 : 1;
        if (!value || *value < 0 || *value > highest) {
            return invalid(std::string("OSDI attribute '") + std::string(name) +
                           "' must be an integer from 0 to " + std::to_string(highest));
        }
        switch (*found) {
            case Option::kLimiting: options.limiting = static_cast<uint8_t>(*value); break;
            case Option::kTime: options.time = *value != 0; break;
            case Option::kTemperature: options.temperature = *value != 0; break;
        }
    }
    return ffi::Error::Success();
}

// The core's evaluation options for `rows` rows from `first` on.
corvel::EvalOptions options_from(const CallOptions& options, const CallBuffers& b,
                                 const Sizes& s, size_t first, size_t rows) {
    corvel::EvalOptions core;
    core.limiting = options.limiting;
    core.old_state = b.data<double>(Role::kOldState, first, s[Extent::kStates]);
    if (b.has(Role::kTime)) {
        core.time = b.data<double>(Role::kTime, first, 1);
        core.num_time = rows;
    }
    if (b.has(Role::kTemperatures)) {
        core.temperatures = b.data<double>(Role::kTemperatures, first, 1);
        core.num_temperatures = rows;
    }
    return core;
}

// The output record of the target's own results for rows [first, ...).
corvel::CallOutputs target_outputs(OutputSet outputs, const CallBuffers& b, const Sizes& s,
                                   size_t first, const corvel::OpvarRequest* opvars) {
    const size_t n = s[Extent::kNodes];
    double* new_state = b.data<double>(Role::kNewState, first, s[Extent::kStates]);
    const bool residual_only = outputs == OutputSet::kResidual ||
                               outputs == OutputSet::kResidualCompact ||
                               outputs == OutputSet::kResidualSens;
    if (outputs == OutputSet::kCompact || outputs == OutputSet::kResidualCompact) {
        return corvel::compact_outputs(
            {b.data<double>(Role::kCurrents, first, n),
             b.data<double>(Role::kResistJacobian, first, s[Extent::kResistPairs]),
             b.data<double>(Role::kCharges, first, n),
             b.data<double>(Role::kReactJacobian, first, s[Extent::kReactPairs]),
             b.data<int32_t>(Role::kNodeMapping, first, n), b.data<uint32_t>(Role::kStatus, first, 1)},
            new_state, residual_only);
    }
    return corvel::dense_outputs(
        {b.data<double>(Role::kCurrents, first, n), b.data<double>(Role::kConductances, first, n * n),
         b.data<double>(Role::kCharges, first, n), b.data<double>(Role::kCapacitances, first, n * n)},
        new_state, residual_only, opvars);
}

// The core's output record for rows [first, ...) of the call, the limit
// right-hand sides included when the call has them.
corvel::CallOutputs outputs_from(OutputSet outputs, const CallBuffers& b, const Sizes& s,
                                 size_t first, const corvel::OpvarRequest* opvars) {
    corvel::CallOutputs out = target_outputs(outputs, b, s, first, opvars);
    out.limit_rhs_resist = b.data<double>(Role::kLimitRhsResist, first, s[Extent::kNodes]);
    out.limit_rhs_react = b.data<double>(Role::kLimitRhsReact, first, s[Extent::kNodes]);
    return out;
}

// Evaluates one call of `target`: decode, validate, dispatch.
ffi::Error evaluate(const EvalTarget& target, const ffi::RemainingArgs& args,
                    const ffi::RemainingRets& rets, const ffi::Dictionary& attrs) {
    CallOptions options;
    if (ffi::Error err = read_options(target, attrs, options); err.failure()) return err;
    const Slots operand_list = operand_slots(target.ids, target.outputs, options);
    const Slots result_list = result_slots(target.ids, target.outputs, options);
    CallBuffers b;
    if (ffi::Error err = take_buffers(target.symbol, "argument", operand_list, args,
                                      [&](size_t i) { return args.get<ffi::AnyBuffer>(i); }, b);
        err.failure()) {
        return err;
    }
    if (ffi::Error err = take_buffers(target.symbol, "result", result_list, rets,
                                      [&](size_t i) -> ffi::ErrorOr<ffi::AnyBuffer> {
                                          auto ret = rets.get<ffi::AnyBuffer>(i);
                                          if (!ret.has_value()) return ffi::Unexpected(ret.error());
                                          return **ret;
                                      },
                                      b);
        err.failure()) {
        return err;
    }

    const bool direct = target.ids == IdKind::kModel;
    Sizes s;
    const ffi::AnyBuffer ids = b[Role::kIds];
    s[Extent::kIds] = ids.element_count();
    if (s[Extent::kIds] == 0) {
        return invalid(direct ? "OSDI model id buffer is empty" : "OSDI handle id buffer is empty");
    }
    const Dims voltages = b[Role::kVoltages].dimensions();
    if (voltages.size() != 2 || voltages[0] < 0 || voltages[1] < 0) {
        return invalid("OSDI voltages must be a matrix (devices x nodes), got shape " +
                       shape_text(voltages));
    }
    s[Extent::kRows] = static_cast<size_t>(voltages[0]);
    s[Extent::kNodes] = static_cast<size_t>(voltages[1]);

    uint32_t model_id = 0;
    HandleCall handles;
    if (direct) {
        model_id = ids.typed_data<uint32_t>()[0];
        if (s[Extent::kNodes] != osdi_model_num_nodes(model_id)) return invalid(kModelWidthMessage);
        // An unknown id reads 0 nodes, so zero-wide voltages pass the width
        // check; the core would then write nothing, and the results must not
        // come back as if evaluated.
        if (s[Extent::kNodes] == 0 && corvel::lookup_model(model_id).model == nullptr) {
            return invalid("OSDI unknown model id " + std::to_string(model_id));
        }
        if (ffi::Error err = read_row_operand("params", b[Role::kParams].dimensions(),
                                              s[Extent::kRows], s[Extent::kParams]);
            err.failure()) {
            return err;
        }
    } else {
        handles = {ids.typed_data<uint64_t>(), s[Extent::kIds], 0};
        handles.model_id = osdi_handle_model_id(handles.ids[0]);
        if (ffi::Error err = check_handles(handles, s); err.failure()) return err;
        model_id = handles.model_id;
    }
    if (ffi::Error err = read_row_operand("old_state", b[Role::kOldState].dimensions(),
                                          s[Extent::kRows], s[Extent::kStates]);
        err.failure()) {
        return err;
    }
    if (b.has(Role::kFrequencies)) {
        const ffi::AnyBuffer frequencies = b[Role::kFrequencies];
        if (frequencies.dimensions().size() != 1) {
            return invalid("OSDI frequencies must be a vector, got shape " +
                           shape_text(frequencies.dimensions()));
        }
        s[Extent::kFrequencies] = frequencies.element_count();
        s[Extent::kNoiseSources] = osdi_model_num_noise_sources(model_id);
    }
    s[Extent::kResistPairs] = get_resist_jac_pairs_len(model_id);
    s[Extent::kReactPairs] = get_react_jac_pairs_len(model_id);
    if (b.has(Role::kOpvarIds)) {
        const ffi::AnyBuffer opvar_ids = b[Role::kOpvarIds];
        if (opvar_ids.dimensions().size() != 1) {
            return invalid("OSDI opvar ids must be a vector, got shape " +
                           shape_text(opvar_ids.dimensions()));
        }
        s[Extent::kOpvars] = opvar_ids.element_count();
    }
    if (b.has(Role::kSensParamIds)) {
        const ffi::AnyBuffer sens_ids = b[Role::kSensParamIds];
        if (sens_ids.dimensions().size() != 1) {
            return invalid("OSDI sens param ids must be a vector, got shape " +
                           shape_text(sens_ids.dimensions()));
        }
        s[Extent::kSensParams] = sens_ids.element_count();
    }
    for (const Slot& slot : result_list) {
        const Dims dims = b[slot.role].dimensions();
        if (!has_extents(dims, slot, s)) {
            return invalid(std::string("OSDI result ") + role_name(slot.role) + " must have shape " +
                           expected_shape(slot, s) + ", got shape " + shape_text(dims));
        }
    }
    // The operands options add: one value per row each.
    for (const Role role : {Role::kTime, Role::kTemperatures}) {
        if (!b.has(role)) continue;
        const Slot& slot = *std::find_if(operand_list.begin(), operand_list.end(),
                                         [&](const Slot& x) { return x.role == role; });
        const Dims dims = b[role].dimensions();
        if (!has_extents(dims, slot, s)) {
            return invalid(std::string("OSDI ") + role_name(role) + " must have shape " +
                           expected_shape(slot, s) + " (one value per voltage row), got shape " +
                           shape_text(dims));
        }
    }

    corvel::OpvarRequest request;
    if (b.has(Role::kOpvarIds)) {
        const uint32_t* wanted = b[Role::kOpvarIds].typed_data<uint32_t>();
        const size_t available = osdi_model_num_opvars(model_id);
        for (size_t k = 0; k < s[Extent::kOpvars]; ++k) {
            if (wanted[k] >= available) {
                return invalid("OSDI opvar id " + std::to_string(wanted[k]) +
                               " out of range: the model has " + std::to_string(available));
            }
        }
    }
    // Per block of rows: the opvar request points into that block's rows.
    auto request_for = [&](size_t first) -> const corvel::OpvarRequest* {
        if (!b.has(Role::kOpvarIds)) return nullptr;
        request = {b[Role::kOpvarIds].typed_data<uint32_t>(), s[Extent::kOpvars],
                   b.data<double>(Role::kOpvars, first, s[Extent::kOpvars]),
                   b.data<uint32_t>(Role::kStatus, first, 1)};
        return &request;
    };

    // Per block of rows: the sensitivity or noise request points into that
    // block's rows. A noise call writes its densities only.
    corvel::SensitivityRequest sens;
    corvel::NoiseRequest noise;
    auto outputs_at = [&](size_t first) {
        if (b.has(Role::kFrequencies)) {
            noise = {b[Role::kFrequencies].typed_data<double>(), s[Extent::kFrequencies],
                     b.data<double>(Role::kNoiseDensities, first,
                                    s[Extent::kFrequencies] * s[Extent::kNoiseSources])};
            return corvel::noise_outputs(&noise);
        }
        corvel::CallOutputs out = outputs_from(target.outputs, b, s, first, request_for(first));
        if (b.has(Role::kSensParamIds)) {
            const size_t width = s[Extent::kSensParams] * s[Extent::kNodes];
            sens = {b[Role::kSensParamIds].typed_data<uint32_t>(), s[Extent::kSensParams],
                    b.data<double>(Role::kCurrentSens, first, width),
                    b.data<double>(Role::kChargeSens, first, width)};
            out.sens = &sens;
        }
        return out;
    };

    const double* voltage_data = b[Role::kVoltages].typed_data<double>();
    if (direct) {
        return from_status(corvel::run_direct_batch(
            target.name, model_id,
            {s[Extent::kRows], s[Extent::kNodes], s[Extent::kParams], s[Extent::kStates], voltage_data,
             b[Role::kParams].typed_data<double>(), outputs_at(0),
             options_from(options, b, s, 0, s[Extent::kRows])}));
    }
    // One handle takes every row; several take one block of rows each.
    size_t first = 0;
    for (size_t i = 0; i < handles.count; ++i) {
        const size_t rows = handles.count == 1 ? s[Extent::kRows]
                                               : osdi_handle_num_devices(handles.ids[i]);
        corvel::Status status = corvel::run_handle_eval(
            handles.ids[i], {rows, s[Extent::kNodes], s[Extent::kStates],
                             voltage_data + first * s[Extent::kNodes],
                             outputs_at(first), options_from(options, b, s, first, rows)});
        if (!status.ok()) return from_status(std::move(status));
        first += rows;
    }
    return ffi::Error::Success();
}

template <size_t kRow>
ffi::Error evaluate_row(ffi::RemainingArgs args, ffi::RemainingRets rets,
                        ffi::Dictionary attrs) noexcept {
    return guarded([&] { return evaluate(eval_targets()[kRow], args, rets, attrs); });
}

// Each handler's row in the table, counted in the order of CORVEL_EVAL_TARGETS.
enum TargetRow : size_t {
#define CORVEL_TARGET_ROW(symbol, name, ids, outputs) symbol##_row,
    CORVEL_EVAL_TARGETS(CORVEL_TARGET_ROW)
#undef CORVEL_TARGET_ROW
};

}  // namespace

#define CORVEL_DEFINE_HANDLER(symbol, name, ids, outputs)                                  \
    XLA_FFI_DEFINE_HANDLER_SYMBOL(symbol, evaluate_row<symbol##_row>,                      \
                                  ffi::Ffi::Bind<ffi::ExecutionStage::kExecute>()          \
                                      .RemainingArgs()                                     \
                                      .RemainingRets()                                     \
                                      .Attrs<ffi::Dictionary>());
CORVEL_EVAL_TARGETS(CORVEL_DEFINE_HANDLER)
#undef CORVEL_DEFINE_HANDLER
