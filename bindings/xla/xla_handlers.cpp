// XLA FFI handlers: one generic body for every row of the table of evaluation
// targets. It decodes the call frame against the target's operand and result
// slots, checks that every buffer has the type and shape the core's row
// layout assumes, and hands the raw data addresses to the status-returning
// direct or handle evaluation. All numeric work, zero-filling and
// thread-pool splitting happens in the core; a handler only ever refuses a
// call (an error, nothing written) or forwards it, and it returns the core's
// own refusal as an error too (the ids of operating-point variables or
// sensitivity parameters the model does not have, for example), so XLA never
// takes unwritten buffers for results. A call resolves its model and handles
// once, holds them until it returns, and reads TAVRI_PARALLEL_THRESHOLD once.
//
// The core reads and writes exactly the extents the slots give, resolved from
// the call's operands and its model by the table's sizing, so a buffer of
// any other shape is refused here before the core is called. Each step is a
// function of its own, as jaxlib's CPU kernels have them: decode, size and
// validate, dispatch.
//
// The core is reached through its C interface and the internal headers
// tests/check_core_layers.py allows the bindings: the status-returning
// evaluations, their output records, and the registries (an unknown model
// or handle).
#include "xla_handlers.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/parallel_policy.h"
#include "common/status.h"
#include "corvel.h"
#include "eval/call_outputs.h"
#include "eval/direct_batch.h"
#include "handles/handle_eval.h"
#include "handles/handle_registry.h"
#include "handler_errors.h"
#include "registry/registry.h"
#include "xla/ffi/api/ffi.h"

namespace {

namespace ffi = xla::ffi;
using namespace corvel::targets;
using corvel::bindings::from_status;
using corvel::bindings::guarded;
using corvel::bindings::invalid;
using corvel::bindings::shape_text;

using Dims = ffi::AnyBuffer::Dimensions;

constexpr const char* kModelWidthMessage =
    "OSDI voltage width must equal model.num_nodes (all raw nodes)";
constexpr const char* kHandleWidthMessage =
    "OSDI voltage width must equal handle model.num_nodes (all raw nodes)";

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

// The operand a call reads `role` from, as its slot gives it.
const Slot* operand_slot(const Slots& slots, Role role) {
    for (const Slot& slot : slots) {
        if (slot.role == role) return &slot;
    }
    return nullptr;
}

// Checks that an operand has its slot's rank, and a row-wise one a row per
// voltage row once those are known.
ffi::Error check_operand_shape(const Slot& slot, Dims dims, const Sizes& sizes) {
    bool fits = dims.size() == slot.rank;
    for (size_t i = 0; fits && i < slot.rank; ++i) fits = dims[i] >= 0;
    if (slot.role == Role::kVoltages) {
        if (fits) return ffi::Error::Success();
        return invalid("OSDI voltages must be a matrix (devices x nodes), got shape " + shape_text(dims));
    }
    if (slot.rank == 1) {
        if (fits) return ffi::Error::Success();
        std::string name = role_name(slot.role);
        std::replace(name.begin(), name.end(), '_', ' ');
        return invalid("OSDI " + name + " must be a vector, got shape " + shape_text(dims));
    }
    const size_t rows = sizes[Extent::kRows];
    if (fits && static_cast<size_t>(dims[0]) == rows) return ffi::Error::Success();
    return invalid(std::string("OSDI ") + role_name(slot.role) +
                   " must be a matrix with one row per voltage row (" + std::to_string(rows) +
                   " rows), got shape " + shape_text(dims));
}

// The handles of one call, each looked up once and held for the call, and
// the model of the first.
struct HandleCall {
    const uint64_t* ids = nullptr;
    size_t count = 0;
    std::vector<std::shared_ptr<const corvel::OsdiBatchHandle>> records;
};

// Looks the handles up and checks them against the voltages: every handle
// of the call belongs to one model whose node count is the voltage width.
// One handle takes a positive multiple of its device count (several sets of
// voltages for the same devices); several take exactly their devices, one
// block each. The call's model is the first handle's.
ffi::Error check_handles(HandleCall& call, const Sizes& sizes, uint32_t& model_id,
                         std::shared_ptr<const corvel::LoadedOsdi>& model) {
    const size_t rows = sizes[Extent::kRows];
    size_t devices = 0;
    std::string counts;
    call.records.reserve(call.count);
    for (size_t i = 0; i < call.count; ++i) {
        const uint64_t handle = call.ids[i];
        // One lookup for all that is read of the handle: a free in between
        // cannot make it read as a handle of no nodes or devices.
        const corvel::HandleLookup found = corvel::lookup_handle(handle);
        if (found.handle == nullptr) {
            return invalid("OSDI handle id " + std::to_string(handle) + " is unknown or freed");
        }
        call.records.push_back(found.handle);
        if (i == 0) {
            model_id = found.handle->model_id;
            model = corvel::lookup_model(model_id).model;
        }
        // A handle of another model is refused below; its width is read
        // first all the same.
        const std::shared_ptr<const corvel::LoadedOsdi> own_model =
            found.handle->model_id == model_id ? model
                                               : corvel::lookup_model(found.handle->model_id).model;
        if (sizes[Extent::kNodes] != (own_model != nullptr ? own_model->num_nodes : 0)) {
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
        if (found.handle->model_id != model_id) {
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
        const int64_t highest = *found == Option::kLimiting ? CORVEL_LIMIT_FIRST : 1;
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

// One decoded call: its target, options, buffers by role and the sizes its
// extents resolve to, with the model (and handles) it evaluates.
struct Call {
    const EvalTarget& target;
    CallOptions options;
    Slots operands;
    Slots results;
    CallBuffers buffers;
    Sizes sizes;
    uint32_t model_id = 0;
    // The call's model, resolved once when the voltages give the node count
    // and held for the call: extents and evaluation read this record.
    std::shared_ptr<const corvel::LoadedOsdi> model;
    HandleCall handles;

    bool direct() const { return target.ids == IdKind::kModel; }
};

// Decode: the options from the attributes, then every operand and result in
// slot order.
ffi::Error decode(Call& call, const ffi::RemainingArgs& args, const ffi::RemainingRets& rets,
                  const ffi::Dictionary& attrs) {
    if (ffi::Error err = read_options(call.target, attrs, call.options); err.failure()) return err;
    call.operands = operand_slots(call.target.ids, call.target.outputs, call.options);
    call.results = result_slots(call.target.ids, call.target.outputs, call.options);
    const auto operand = [&](size_t i) { return args.get<ffi::AnyBuffer>(i); };
    const auto result = [&](size_t i) -> ffi::ErrorOr<ffi::AnyBuffer> {
        auto ret = rets.get<ffi::AnyBuffer>(i);
        if (!ret.has_value()) return ffi::Unexpected(ret.error());
        return **ret;
    };
    if (ffi::Error err = take_buffers(call.target.symbol, "argument", call.operands, args, operand,
                                      call.buffers);
        err.failure()) {
        return err;
    }
    return take_buffers(call.target.symbol, "result", call.results, rets, result, call.buffers);
}

// The model a direct call names: its node count is the voltage width.
ffi::Error identify_model(Call& call) {
    const size_t nodes = call.sizes[Extent::kNodes];
    call.model_id = call.buffers[Role::kIds].typed_data<uint32_t>()[0];
    call.model = corvel::lookup_model(call.model_id).model;
    if (nodes != (call.model != nullptr ? call.model->num_nodes : 0)) return invalid(kModelWidthMessage);
    // An unknown id reads 0 nodes, so zero-wide voltages pass the width
    // check; the core would then write nothing, and the results must not
    // come back as if evaluated.
    if (call.model == nullptr) return invalid("OSDI unknown model id " + std::to_string(call.model_id));
    return ffi::Error::Success();
}

// The handles a handle call names, checked against the voltage rows.
ffi::Error identify_handles(Call& call) {
    call.handles.ids = call.buffers[Role::kIds].typed_data<uint64_t>();
    call.handles.count = call.sizes[Extent::kIds];
    return check_handles(call.handles, call.sizes, call.model_id, call.model);
}

// Validate, first half: every extent sized by the table, each operand
// checked as it is first read. The call's model (and handles) are known once
// the voltages give the node count.
ffi::Error size_call(Call& call) {
    bool checked[kNumRoles] = {};
    for (const ExtentSizing& sizing : extent_sizing()) {
        if (sizing.by == SizedBy::kModel) {
            call.sizes[sizing.extent] = call.model != nullptr ? model_extent(sizing.extent, *call.model) : 0;
            continue;
        }
        if (!call.buffers.has(sizing.operand)) continue;
        const ffi::AnyBuffer& operand = call.buffers[sizing.operand];
        if (sizing.operand == Role::kIds) {
            call.sizes[Extent::kIds] = operand.element_count();
            if (operand.element_count() == 0) {
                return invalid(call.direct() ? "OSDI model id buffer is empty"
                                             : "OSDI handle id buffer is empty");
            }
            continue;
        }
        const Dims dims = operand.dimensions();
        const size_t role = static_cast<size_t>(sizing.operand);
        if (!checked[role]) {
            checked[role] = true;
            const Slot& slot = *operand_slot(call.operands, sizing.operand);
            if (ffi::Error err = check_operand_shape(slot, dims, call.sizes); err.failure()) return err;
        }
        call.sizes[sizing.extent] = static_cast<size_t>(dims[sizing.axis]);
        if (sizing.extent == Extent::kNodes) {
            ffi::Error err = call.direct() ? identify_model(call) : identify_handles(call);
            if (err.failure()) return err;
        }
    }
    return ffi::Error::Success();
}

// Validate, second half: every result has its slot's shape and the operands
// the options add have theirs. What the core checks (the operating-point and
// sensitivity ids among them) it checks itself, once, naming the target.
ffi::Error check_call(const Call& call) {
    const Sizes& s = call.sizes;
    for (const Slot& slot : call.results) {
        const Dims dims = call.buffers[slot.role].dimensions();
        if (!has_extents(dims, slot, s)) {
            return invalid(std::string("OSDI result ") + role_name(slot.role) + " must have shape " +
                           expected_shape(slot, s) + ", got shape " + shape_text(dims));
        }
    }
    for (const Role role : {Role::kTime, Role::kTemperatures}) {
        if (!call.buffers.has(role)) continue;
        const Slot& slot = *operand_slot(call.operands, role);
        const Dims dims = call.buffers[role].dimensions();
        if (!has_extents(dims, slot, s)) {
            return invalid(std::string("OSDI ") + role_name(role) + " must have shape " +
                           expected_shape(slot, s) + " (one value per voltage row), got shape " +
                           shape_text(dims));
        }
    }
    return ffi::Error::Success();
}

// The requests of one block of rows: they point into that block's rows.
struct BlockRequests {
    corvel::OpvarRequest opvars;
    corvel::SensitivityRequest sens;
    corvel::NoiseRequest noise;
};

// The core's output record for rows [first, ...) of the call, with the
// requests of its output set in `requests`.
corvel::CallOutputs outputs_at(const Call& call, size_t first, BlockRequests& requests) {
    const CallBuffers& b = call.buffers;
    const Sizes& s = call.sizes;
    const size_t n = s[Extent::kNodes];
    corvel::OutputRequests asked;
    if (b.has(Role::kOpvarIds)) {
        requests.opvars = {b[Role::kOpvarIds].typed_data<uint32_t>(), s[Extent::kOpvars],
                           b.data<double>(Role::kOpvars, first, s[Extent::kOpvars]),
                           b.data<uint32_t>(Role::kStatus, first, 1)};
        asked.opvars = &requests.opvars;
    }
    if (b.has(Role::kSensParamIds)) {
        const size_t width = s[Extent::kSensParams] * n;
        requests.sens = {b[Role::kSensParamIds].typed_data<uint32_t>(), s[Extent::kSensParams],
                         b.data<double>(Role::kCurrentSens, first, width),
                         b.data<double>(Role::kChargeSens, first, width)};
        asked.sens = &requests.sens;
    }
    if (b.has(Role::kFrequencies)) {
        requests.noise = {b[Role::kFrequencies].typed_data<double>(), s[Extent::kFrequencies],
                          b.data<double>(Role::kNoiseDensities, first,
                                         s[Extent::kFrequencies] * s[Extent::kNoiseSources])};
        asked.noise = &requests.noise;
    }
    const corvel::OutputBuffers buffers{
        b.data<double>(Role::kCurrents, first, n),
        b.data<double>(Role::kConductances, first, n * n),
        b.data<double>(Role::kCharges, first, n),
        b.data<double>(Role::kCapacitances, first, n * n),
        b.data<double>(Role::kResistJacobian, first, s[Extent::kResistPairs]),
        b.data<double>(Role::kReactJacobian, first, s[Extent::kReactPairs]),
        b.data<double>(Role::kNewState, first, s[Extent::kStates]),
        b.data<int32_t>(Role::kNodeMapping, first, n),
        b.data<uint32_t>(Role::kStatus, first, 1),
        b.data<double>(Role::kLimitRhsResist, first, n),
        b.data<double>(Role::kLimitRhsReact, first, n)};
    corvel::CallOutputs out{};
    // Every output set of the table is the core's (eval_targets.cpp).
    corvel::outputs_for(static_cast<uint32_t>(call.target.outputs), buffers, asked, out);
    return out;
}

// Dispatch, direct: every row in one call of the core, on the model
// resolved while sizing.
corvel::Status run_direct(const Call& call, const corvel::ParallelPolicy& parallel) {
    const Sizes& s = call.sizes;
    BlockRequests requests;
    return corvel::run_direct_batch(
        call.target.name, call.model_id, *call.model,
        {s[Extent::kRows], s[Extent::kNodes], s[Extent::kParams], s[Extent::kStates],
         call.buffers[Role::kVoltages].typed_data<double>(),
         call.buffers[Role::kParams].typed_data<double>(), outputs_at(call, 0, requests),
         options_from(call.options, call.buffers, s, 0, s[Extent::kRows])},
        parallel);
}

// Dispatch, handles: one handle takes every row; several take one block of
// rows each. The handles and their model are the records looked up while
// sizing.
corvel::Status run_handles(const Call& call, const corvel::ParallelPolicy& parallel) {
    const Sizes& s = call.sizes;
    const size_t n = s[Extent::kNodes];
    const double* voltages = call.buffers[Role::kVoltages].typed_data<double>();
    size_t first = 0;
    for (const std::shared_ptr<const corvel::OsdiBatchHandle>& handle : call.handles.records) {
        const size_t rows = call.handles.count == 1 ? s[Extent::kRows] : handle->num_devices;
        BlockRequests requests;
        corvel::Status status = corvel::run_handle_eval(
            call.target.name, *handle, call.model.get(),
            {rows, n, s[Extent::kStates], voltages + first * n, outputs_at(call, first, requests),
             options_from(call.options, call.buffers, s, first, rows)},
            parallel);
        if (!status.ok()) return status;
        first += rows;
    }
    return {};
}

// Evaluates one call of `target`: decode, validate, dispatch, and the core's
// answer as the handler's.
ffi::Error evaluate(const EvalTarget& target, const ffi::RemainingArgs& args,
                    const ffi::RemainingRets& rets, const ffi::Dictionary& attrs) {
    Call call{target, {}, {}, {}, {}, {}, 0, {}, {}};
    if (ffi::Error err = decode(call, args, rets, attrs); err.failure()) return err;
    if (ffi::Error err = size_call(call); err.failure()) return err;
    if (ffi::Error err = check_call(call); err.failure()) return err;
    // TAVRI_PARALLEL_THRESHOLD, read once for every block of the call.
    const corvel::ParallelPolicy parallel = corvel::ParallelPolicy::from_environment();
    return from_status(call.direct() ? run_direct(call, parallel) : run_handles(call, parallel));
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
