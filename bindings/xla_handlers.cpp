// XLA FFI handlers: decode the call frame, check that every buffer has the
// shape the core's row layout assumes, and hand the raw data addresses to the
// status-returning form of one of the core's batched evaluations. All numeric
// work, zero-filling and thread-pool splitting happens in the core; a handler
// only ever refuses a call (an error, nothing written) or forwards it, and it
// returns the core's own refusal as an error too (a handle freed after the
// checks here, for example), so XLA never takes unwritten buffers for results.
//
// Shapes, with D voltage rows, N nodes per row, P parameters and S states:
//   voltages D x N, params D x P, old_state D x S                (operands)
//   currents, charges D x N; conductances, capacitances D x N x N;
//   new_state D x S                                               (results)
// The core reads and writes exactly these extents through the data addresses,
// so a buffer of any other shape is refused here before the core is called.
#include "xla_handlers.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "corvel.h"
#include "registry/registry.h"
#include "eval/direct_batch.h"
#include "handles/handle_eval.h"
#include "common/status.h"
#include "xla/ffi/api/ffi.h"

namespace {

namespace ffi = xla::ffi;

using ModelIdBuffer = ffi::Buffer<ffi::U32>;
using HandleIdBuffer = ffi::Buffer<ffi::U64>;
using Operand = ffi::Buffer<ffi::F64>;
using Output = ffi::ResultBuffer<ffi::F64>;
using MappingOutput = ffi::ResultBuffer<ffi::S32>;
using StatusOutput = ffi::ResultBuffer<ffi::U32>;
using Dims = ffi::AnyBuffer::Dimensions;

constexpr const char* kModelWidthMessage =
    "OSDI voltage width must equal model.num_nodes (all raw nodes)";
constexpr const char* kHandleWidthMessage =
    "OSDI voltage width must equal handle model.num_nodes (all raw nodes)";

// The extents of one call, read off the operand buffers.
struct BatchShape {
    size_t num_devices = 0;  // voltage rows
    size_t num_nodes = 0;    // voltage row width: every node of the model
    size_t num_params = 0;   // parameter row width (direct evaluation only)
    size_t num_states = 0;   // state row width
    size_t num_resist = 0;   // compact resistive Jacobian row width
    size_t num_react = 0;    // compact reactive Jacobian row width
};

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

// An expected result shape: up to three extents.
struct Shape {
    size_t extents[3] = {0, 0, 0};
    size_t rank = 0;

    const size_t* begin() const { return extents; }
    const size_t* end() const { return extents + rank; }
};

bool has_shape(Dims dims, const Shape& expected) {
    if (dims.size() != expected.rank) return false;
    for (size_t i = 0; i < expected.rank; ++i) {
        if (dims[i] < 0 || static_cast<size_t>(dims[i]) != expected.extents[i]) return false;
    }
    return true;
}

// Checks that an operand is a matrix with one row per voltage row and returns
// its width through `width`.
ffi::Error read_row_operand(const char* name, Dims dims, size_t rows, size_t& width) {
    if (dims.size() != 2 || dims[0] < 0 || dims[1] < 0 ||
        static_cast<size_t>(dims[0]) != rows) {
        return invalid(std::string("OSDI ") + name + " must be a matrix with one row per voltage row (" +
                       std::to_string(rows) + " rows), got shape " + shape_text(dims));
    }
    width = static_cast<size_t>(dims[1]);
    return ffi::Error::Success();
}

// Reads the batch extents of the voltages: D x N.
ffi::Error read_voltages(Dims dims, BatchShape& shape) {
    if (dims.size() != 2 || dims[0] < 0 || dims[1] < 0) {
        return invalid("OSDI voltages must be a matrix (devices x nodes), got shape " +
                       shape_text(dims));
    }
    shape.num_devices = static_cast<size_t>(dims[0]);
    shape.num_nodes = static_cast<size_t>(dims[1]);
    return ffi::Error::Success();
}

enum class Layout { kNodeRows, kJacobians, kStateRows, kResistEntries, kReactEntries, kStatus };

struct ResultSlot {
    const char* name;
    Dims dims;
    Layout layout;
};

// Refuses the first result buffer whose extents differ from the layout the
// core writes for this batch.
ffi::Error check_results(const BatchShape& s, std::initializer_list<ResultSlot> slots) {
    for (const ResultSlot& slot : slots) {
        Shape expected;
        switch (slot.layout) {
            case Layout::kNodeRows:
                expected = {{s.num_devices, s.num_nodes, 0}, 2};
                break;
            case Layout::kJacobians:
                expected = {{s.num_devices, s.num_nodes, s.num_nodes}, 3};
                break;
            case Layout::kStateRows:
                expected = {{s.num_devices, s.num_states, 0}, 2};
                break;
            case Layout::kResistEntries:
                expected = {{s.num_devices, s.num_resist, 0}, 2};
                break;
            case Layout::kReactEntries:
                expected = {{s.num_devices, s.num_react, 0}, 2};
                break;
            case Layout::kStatus:
                expected = {{s.num_devices, 0, 0}, 1};
                break;
        }
        if (!has_shape(slot.dims, expected)) {
            return invalid(std::string("OSDI result ") + slot.name + " must have shape " +
                           shape_text(expected) + ", got shape " + shape_text(slot.dims));
        }
    }
    return ffi::Error::Success();
}

// Common decoding of the direct handlers: id, voltages (with the width check
// against the model's node count), params and old_state.
ffi::Error decode_direct(ModelIdBuffer model_id_buf, Operand voltages, Operand params,
                         Operand old_state, uint32_t& model_id, BatchShape& shape) {
    if (model_id_buf.element_count() == 0) {
        return invalid("OSDI model id buffer is empty");
    }
    if (ffi::Error err = read_voltages(voltages.dimensions(), shape); err.failure()) return err;
    model_id = model_id_buf.typed_data()[0];
    if (shape.num_nodes != osdi_model_num_nodes(model_id)) return invalid(kModelWidthMessage);
    // An unknown id reads 0 nodes, so zero-wide voltages pass the width check;
    // the core would then write nothing, and the results must not come back
    // as if evaluated.
    if (shape.num_nodes == 0 && corvel::lookup_model(model_id).model == nullptr) {
        return invalid("OSDI unknown model id " + std::to_string(model_id));
    }
    if (ffi::Error err = read_row_operand("params", params.dimensions(), shape.num_devices,
                                          shape.num_params);
        err.failure()) {
        return err;
    }
    return read_row_operand("old_state", old_state.dimensions(), shape.num_devices,
                            shape.num_states);
}

// Common decoding of the handle handlers: id, voltages (width check against
// the handle's model, then the row count against the handle's device count)
// and old_state.
ffi::Error decode_handle(HandleIdBuffer handle_id_buf, Operand voltages, Operand old_state,
                         uint64_t& handle_id, BatchShape& shape) {
    if (handle_id_buf.element_count() == 0) {
        return invalid("OSDI handle id buffer is empty");
    }
    if (ffi::Error err = read_voltages(voltages.dimensions(), shape); err.failure()) return err;
    handle_id = handle_id_buf.typed_data()[0];
    // An unknown or freed handle reads 0 nodes and 0 devices, so it fails the
    // width check for any non-empty voltage row and the multiple check below
    // otherwise.
    if (shape.num_nodes != osdi_handle_num_nodes(handle_id)) return invalid(kHandleWidthMessage);
    const size_t handle_devices = osdi_handle_num_devices(handle_id);
    if (handle_devices == 0 || shape.num_devices % handle_devices != 0) {
        return invalid("OSDI voltage rows must be a positive multiple of handle.num_devices: got " +
                       std::to_string(shape.num_devices) + " rows for handle.num_devices=" +
                       std::to_string(handle_devices));
    }
    return read_row_operand("old_state", old_state.dimensions(), shape.num_devices,
                            shape.num_states);
}

ffi::Error batched_osdi_eval_impl(ModelIdBuffer model_id_buf, Operand voltages, Operand params,
                                  Operand old_state, Output currents, Output conductances,
                                  Output charges, Output capacitances, Output new_state) {
    return guarded([&]() -> ffi::Error {
        uint32_t model_id = 0;
        BatchShape s;
        if (ffi::Error err = decode_direct(model_id_buf, voltages, params, old_state, model_id, s);
            err.failure()) {
            return err;
        }
        if (ffi::Error err = check_results(s, {{"currents", currents->dimensions(), Layout::kNodeRows},
                                               {"conductances", conductances->dimensions(), Layout::kJacobians},
                                               {"charges", charges->dimensions(), Layout::kNodeRows},
                                               {"capacitances", capacitances->dimensions(), Layout::kJacobians},
                                               {"new_state", new_state->dimensions(), Layout::kStateRows}});
            err.failure()) {
            return err;
        }
        return from_status(corvel::run_direct_batch(
            "batched_osdi_eval", model_id,
            {s.num_devices, s.num_nodes, s.num_params, s.num_states, voltages.typed_data(),
             params.typed_data(),
             corvel::dense_outputs({currents->typed_data(), conductances->typed_data(),
                                    charges->typed_data(), capacitances->typed_data()},
                                   new_state->typed_data(), false)}));
    });
}

ffi::Error batched_osdi_residual_eval_impl(ModelIdBuffer model_id_buf, Operand voltages,
                                           Operand params, Operand old_state, Output currents,
                                           Output charges, Output new_state) {
    return guarded([&]() -> ffi::Error {
        uint32_t model_id = 0;
        BatchShape s;
        if (ffi::Error err = decode_direct(model_id_buf, voltages, params, old_state, model_id, s);
            err.failure()) {
            return err;
        }
        if (ffi::Error err = check_results(s, {{"currents", currents->dimensions(), Layout::kNodeRows},
                                               {"charges", charges->dimensions(), Layout::kNodeRows},
                                               {"new_state", new_state->dimensions(), Layout::kStateRows}});
            err.failure()) {
            return err;
        }
        return from_status(corvel::run_direct_batch(
            "batched_osdi_residual_eval", model_id,
            {s.num_devices, s.num_nodes, s.num_params, s.num_states, voltages.typed_data(),
             params.typed_data(),
             corvel::dense_outputs({currents->typed_data(), nullptr, charges->typed_data(),
                                    nullptr}, new_state->typed_data(), true)}));
    });
}

ffi::Error batched_osdi_eval_handle_impl(HandleIdBuffer handle_id_buf, Operand voltages,
                                         Operand old_state, Output currents, Output conductances,
                                         Output charges, Output capacitances, Output new_state) {
    return guarded([&]() -> ffi::Error {
        uint64_t handle_id = 0;
        BatchShape s;
        if (ffi::Error err = decode_handle(handle_id_buf, voltages, old_state, handle_id, s);
            err.failure()) {
            return err;
        }
        if (ffi::Error err = check_results(s, {{"currents", currents->dimensions(), Layout::kNodeRows},
                                               {"conductances", conductances->dimensions(), Layout::kJacobians},
                                               {"charges", charges->dimensions(), Layout::kNodeRows},
                                               {"capacitances", capacitances->dimensions(), Layout::kJacobians},
                                               {"new_state", new_state->dimensions(), Layout::kStateRows}});
            err.failure()) {
            return err;
        }
        return from_status(corvel::run_handle_eval(
            handle_id,
            {s.num_devices, s.num_nodes, s.num_states, voltages.typed_data(),
             corvel::dense_outputs({currents->typed_data(), conductances->typed_data(),
                                    charges->typed_data(), capacitances->typed_data()},
                                   new_state->typed_data(), false)}));
    });
}

ffi::Error batched_osdi_residual_eval_handle_impl(HandleIdBuffer handle_id_buf, Operand voltages,
                                                  Operand old_state, Output currents,
                                                  Output charges, Output new_state) {
    return guarded([&]() -> ffi::Error {
        uint64_t handle_id = 0;
        BatchShape s;
        if (ffi::Error err = decode_handle(handle_id_buf, voltages, old_state, handle_id, s);
            err.failure()) {
            return err;
        }
        if (ffi::Error err = check_results(s, {{"currents", currents->dimensions(), Layout::kNodeRows},
                                               {"charges", charges->dimensions(), Layout::kNodeRows},
                                               {"new_state", new_state->dimensions(), Layout::kStateRows}});
            err.failure()) {
            return err;
        }
        return from_status(corvel::run_handle_eval(
            handle_id,
            {s.num_devices, s.num_nodes, s.num_states, voltages.typed_data(),
             corvel::dense_outputs({currents->typed_data(), nullptr, charges->typed_data(),
                                    nullptr}, new_state->typed_data(), true)}));
    });
}


// The compact Jacobian row widths of a model: its pair counts.
void read_entry_counts(uint32_t model_id, BatchShape& shape) {
    shape.num_resist = get_resist_jac_pairs_len(model_id);
    shape.num_react = get_react_jac_pairs_len(model_id);
}

ffi::Error batched_osdi_eval_compact_impl(ModelIdBuffer model_id_buf, Operand voltages,
                                          Operand params, Operand old_state, Output currents,
                                          Output resist_jacobian, Output charges,
                                          Output react_jacobian, Output new_state,
                                          MappingOutput node_mapping, StatusOutput status) {
    return guarded([&]() -> ffi::Error {
        uint32_t model_id = 0;
        BatchShape s;
        if (ffi::Error err = decode_direct(model_id_buf, voltages, params, old_state, model_id, s);
            err.failure()) {
            return err;
        }
        read_entry_counts(model_id, s);
        if (ffi::Error err = check_results(s, {{"currents", currents->dimensions(), Layout::kNodeRows},
                                               {"resist_jacobian", resist_jacobian->dimensions(), Layout::kResistEntries},
                                               {"charges", charges->dimensions(), Layout::kNodeRows},
                                               {"react_jacobian", react_jacobian->dimensions(), Layout::kReactEntries},
                                               {"new_state", new_state->dimensions(), Layout::kStateRows},
                                               {"node_mapping", node_mapping->dimensions(), Layout::kNodeRows},
                                               {"status", status->dimensions(), Layout::kStatus}});
            err.failure()) {
            return err;
        }
        return from_status(corvel::run_direct_batch(
            "batched_osdi_eval_compact", model_id,
            {s.num_devices, s.num_nodes, s.num_params, s.num_states, voltages.typed_data(),
             params.typed_data(),
             corvel::compact_outputs({currents->typed_data(), resist_jacobian->typed_data(),
                                      charges->typed_data(), react_jacobian->typed_data(),
                                      node_mapping->typed_data(), status->typed_data()},
                                     new_state->typed_data(), false)}));
    });
}

ffi::Error batched_osdi_residual_eval_compact_impl(ModelIdBuffer model_id_buf, Operand voltages,
                                                   Operand params, Operand old_state,
                                                   Output currents, Output charges,
                                                   Output new_state, MappingOutput node_mapping,
                                                   StatusOutput status) {
    return guarded([&]() -> ffi::Error {
        uint32_t model_id = 0;
        BatchShape s;
        if (ffi::Error err = decode_direct(model_id_buf, voltages, params, old_state, model_id, s);
            err.failure()) {
            return err;
        }
        if (ffi::Error err = check_results(s, {{"currents", currents->dimensions(), Layout::kNodeRows},
                                               {"charges", charges->dimensions(), Layout::kNodeRows},
                                               {"new_state", new_state->dimensions(), Layout::kStateRows},
                                               {"node_mapping", node_mapping->dimensions(), Layout::kNodeRows},
                                               {"status", status->dimensions(), Layout::kStatus}});
            err.failure()) {
            return err;
        }
        return from_status(corvel::run_direct_batch(
            "batched_osdi_residual_eval_compact", model_id,
            {s.num_devices, s.num_nodes, s.num_params, s.num_states, voltages.typed_data(),
             params.typed_data(),
             corvel::compact_outputs({currents->typed_data(), nullptr, charges->typed_data(),
                                      nullptr, node_mapping->typed_data(), status->typed_data()},
                                     new_state->typed_data(), true)}));
    });
}

ffi::Error batched_osdi_eval_handle_compact_impl(HandleIdBuffer handle_id_buf, Operand voltages,
                                                 Operand old_state, Output currents,
                                                 Output resist_jacobian, Output charges,
                                                 Output react_jacobian, Output new_state,
                                                 StatusOutput status) {
    return guarded([&]() -> ffi::Error {
        uint64_t handle_id = 0;
        BatchShape s;
        if (ffi::Error err = decode_handle(handle_id_buf, voltages, old_state, handle_id, s);
            err.failure()) {
            return err;
        }
        read_entry_counts(osdi_handle_model_id(handle_id), s);
        if (ffi::Error err = check_results(s, {{"currents", currents->dimensions(), Layout::kNodeRows},
                                               {"resist_jacobian", resist_jacobian->dimensions(), Layout::kResistEntries},
                                               {"charges", charges->dimensions(), Layout::kNodeRows},
                                               {"react_jacobian", react_jacobian->dimensions(), Layout::kReactEntries},
                                               {"new_state", new_state->dimensions(), Layout::kStateRows},
                                               {"status", status->dimensions(), Layout::kStatus}});
            err.failure()) {
            return err;
        }
        return from_status(corvel::run_handle_eval(
            handle_id,
            {s.num_devices, s.num_nodes, s.num_states, voltages.typed_data(),
             corvel::compact_outputs({currents->typed_data(), resist_jacobian->typed_data(),
                                      charges->typed_data(), react_jacobian->typed_data(), nullptr,
                                      status->typed_data()}, new_state->typed_data(), false)}));
    });
}

ffi::Error batched_osdi_residual_eval_handle_compact_impl(HandleIdBuffer handle_id_buf,
                                                          Operand voltages, Operand old_state,
                                                          Output currents, Output charges,
                                                          Output new_state, StatusOutput status) {
    return guarded([&]() -> ffi::Error {
        uint64_t handle_id = 0;
        BatchShape s;
        if (ffi::Error err = decode_handle(handle_id_buf, voltages, old_state, handle_id, s);
            err.failure()) {
            return err;
        }
        if (ffi::Error err = check_results(s, {{"currents", currents->dimensions(), Layout::kNodeRows},
                                               {"charges", charges->dimensions(), Layout::kNodeRows},
                                               {"new_state", new_state->dimensions(), Layout::kStateRows},
                                               {"status", status->dimensions(), Layout::kStatus}});
            err.failure()) {
            return err;
        }
        return from_status(corvel::run_handle_eval(
            handle_id,
            {s.num_devices, s.num_nodes, s.num_states, voltages.typed_data(),
             corvel::compact_outputs({currents->typed_data(), nullptr, charges->typed_data(),
                                      nullptr, nullptr, status->typed_data()},
                                     new_state->typed_data(), true)}));
    });
}

// The operating-point variable ids of a call: a vector of indices below the
// model's count; the opvars result must be rows x ids.
ffi::Error check_opvars(ffi::Buffer<ffi::U32> ids, uint32_t model_id, size_t rows,
                        Dims opvars_dims) {
    if (ids.dimensions().size() != 1) {
        return invalid("OSDI opvar ids must be a vector, got shape " + shape_text(ids.dimensions()));
    }
    const size_t count = ids.element_count();
    const size_t available = osdi_model_num_opvars(model_id);
    for (size_t k = 0; k < count; ++k) {
        if (ids.typed_data()[k] >= available) {
            return invalid("OSDI opvar id " + std::to_string(ids.typed_data()[k]) +
                           " out of range: the model has " + std::to_string(available));
        }
    }
    const Shape expected{{rows, count, 0}, 2};
    if (!has_shape(opvars_dims, expected)) {
        return invalid("OSDI result opvars must have shape " + shape_text(expected) + ", got shape " +
                       shape_text(opvars_dims));
    }
    return ffi::Error::Success();
}

ffi::Error batched_osdi_opvar_eval_impl(ModelIdBuffer model_id_buf, ffi::Buffer<ffi::U32> ids,
                                        Operand voltages, Operand params, Operand old_state,
                                        Output currents, Output conductances, Output charges,
                                        Output capacitances, Output new_state, Output opvars,
                                        StatusOutput status) {
    return guarded([&]() -> ffi::Error {
        uint32_t model_id = 0;
        BatchShape s;
        if (ffi::Error err = decode_direct(model_id_buf, voltages, params, old_state, model_id, s);
            err.failure()) {
            return err;
        }
        if (ffi::Error err = check_results(s, {{"currents", currents->dimensions(), Layout::kNodeRows},
                                               {"conductances", conductances->dimensions(), Layout::kJacobians},
                                               {"charges", charges->dimensions(), Layout::kNodeRows},
                                               {"capacitances", capacitances->dimensions(), Layout::kJacobians},
                                               {"new_state", new_state->dimensions(), Layout::kStateRows},
                                               {"status", status->dimensions(), Layout::kStatus}});
            err.failure()) {
            return err;
        }
        if (ffi::Error err = check_opvars(ids, model_id, s.num_devices, opvars->dimensions());
            err.failure()) {
            return err;
        }
        const corvel::OpvarRequest request{ids.typed_data(), ids.element_count(),
                                           opvars->typed_data(), status->typed_data()};
        return from_status(corvel::run_direct_batch(
            "batched_osdi_opvar_eval", model_id,
            {s.num_devices, s.num_nodes, s.num_params, s.num_states, voltages.typed_data(),
             params.typed_data(),
             corvel::dense_outputs({currents->typed_data(), conductances->typed_data(),
                                    charges->typed_data(), capacitances->typed_data()},
                                   new_state->typed_data(), false, &request)}));
    });
}

ffi::Error batched_osdi_opvar_eval_handle_impl(HandleIdBuffer handle_id_buf,
                                               ffi::Buffer<ffi::U32> ids, Operand voltages,
                                               Operand old_state, Output currents,
                                               Output conductances, Output charges,
                                               Output capacitances, Output new_state,
                                               Output opvars, StatusOutput status) {
    return guarded([&]() -> ffi::Error {
        uint64_t handle_id = 0;
        BatchShape s;
        if (ffi::Error err = decode_handle(handle_id_buf, voltages, old_state, handle_id, s);
            err.failure()) {
            return err;
        }
        if (ffi::Error err = check_results(s, {{"currents", currents->dimensions(), Layout::kNodeRows},
                                               {"conductances", conductances->dimensions(), Layout::kJacobians},
                                               {"charges", charges->dimensions(), Layout::kNodeRows},
                                               {"capacitances", capacitances->dimensions(), Layout::kJacobians},
                                               {"new_state", new_state->dimensions(), Layout::kStateRows},
                                               {"status", status->dimensions(), Layout::kStatus}});
            err.failure()) {
            return err;
        }
        if (ffi::Error err = check_opvars(ids, osdi_handle_model_id(handle_id), s.num_devices,
                                          opvars->dimensions());
            err.failure()) {
            return err;
        }
        const corvel::OpvarRequest request{ids.typed_data(), ids.element_count(),
                                           opvars->typed_data(), status->typed_data()};
        return from_status(corvel::run_handle_eval(
            handle_id,
            {s.num_devices, s.num_nodes, s.num_states, voltages.typed_data(),
             corvel::dense_outputs({currents->typed_data(), conductances->typed_data(),
                                    charges->typed_data(), capacitances->typed_data()},
                                   new_state->typed_data(), false, &request)}));
    });
}

}  // namespace

XLA_FFI_DEFINE_HANDLER_SYMBOL(OsdiEvalCpu, batched_osdi_eval_impl,
                              ffi::Ffi::Bind<ffi::ExecutionStage::kExecute>()
                                  .Arg<ModelIdBuffer>()  // model_id_buf
                                  .Arg<Operand>()        // voltages
                                  .Arg<Operand>()        // params
                                  .Arg<Operand>()        // old_state
                                  .Ret<Operand>()        // currents
                                  .Ret<Operand>()        // conductances
                                  .Ret<Operand>()        // charges
                                  .Ret<Operand>()        // capacitances
                                  .Ret<Operand>());      // new_state

XLA_FFI_DEFINE_HANDLER_SYMBOL(OsdiResidualEvalCpu, batched_osdi_residual_eval_impl,
                              ffi::Ffi::Bind<ffi::ExecutionStage::kExecute>()
                                  .Arg<ModelIdBuffer>()  // model_id_buf
                                  .Arg<Operand>()        // voltages
                                  .Arg<Operand>()        // params
                                  .Arg<Operand>()        // old_state
                                  .Ret<Operand>()        // currents
                                  .Ret<Operand>()        // charges
                                  .Ret<Operand>());      // new_state

XLA_FFI_DEFINE_HANDLER_SYMBOL(OsdiEvalHandleCpu, batched_osdi_eval_handle_impl,
                              ffi::Ffi::Bind<ffi::ExecutionStage::kExecute>()
                                  .Arg<HandleIdBuffer>()  // handle_id_buf
                                  .Arg<Operand>()         // voltages
                                  .Arg<Operand>()         // old_state
                                  .Ret<Operand>()         // currents
                                  .Ret<Operand>()         // conductances
                                  .Ret<Operand>()         // charges
                                  .Ret<Operand>()         // capacitances
                                  .Ret<Operand>());       // new_state

XLA_FFI_DEFINE_HANDLER_SYMBOL(OsdiResidualEvalHandleCpu, batched_osdi_residual_eval_handle_impl,
                              ffi::Ffi::Bind<ffi::ExecutionStage::kExecute>()
                                  .Arg<HandleIdBuffer>()  // handle_id_buf
                                  .Arg<Operand>()         // voltages
                                  .Arg<Operand>()         // old_state
                                  .Ret<Operand>()         // currents
                                  .Ret<Operand>()         // charges
                                  .Ret<Operand>());       // new_state

XLA_FFI_DEFINE_HANDLER_SYMBOL(OsdiEvalCompactCpu, batched_osdi_eval_compact_impl,
                              ffi::Ffi::Bind<ffi::ExecutionStage::kExecute>()
                                  .Arg<ModelIdBuffer>()  // model_id_buf
                                  .Arg<Operand>()        // voltages
                                  .Arg<Operand>()        // params
                                  .Arg<Operand>()        // old_state
                                  .Ret<Operand>()        // currents
                                  .Ret<Operand>()        // resist_jacobian
                                  .Ret<Operand>()        // charges
                                  .Ret<Operand>()        // react_jacobian
                                  .Ret<Operand>()        // new_state
                                  .Ret<ffi::Buffer<ffi::S32>>()    // node_mapping
                                  .Ret<ffi::Buffer<ffi::U32>>());  // status

XLA_FFI_DEFINE_HANDLER_SYMBOL(OsdiResidualEvalCompactCpu, batched_osdi_residual_eval_compact_impl,
                              ffi::Ffi::Bind<ffi::ExecutionStage::kExecute>()
                                  .Arg<ModelIdBuffer>()  // model_id_buf
                                  .Arg<Operand>()        // voltages
                                  .Arg<Operand>()        // params
                                  .Arg<Operand>()        // old_state
                                  .Ret<Operand>()        // currents
                                  .Ret<Operand>()        // charges
                                  .Ret<Operand>()        // new_state
                                  .Ret<ffi::Buffer<ffi::S32>>()    // node_mapping
                                  .Ret<ffi::Buffer<ffi::U32>>());  // status

XLA_FFI_DEFINE_HANDLER_SYMBOL(OsdiEvalHandleCompactCpu, batched_osdi_eval_handle_compact_impl,
                              ffi::Ffi::Bind<ffi::ExecutionStage::kExecute>()
                                  .Arg<HandleIdBuffer>()  // handle_id_buf
                                  .Arg<Operand>()         // voltages
                                  .Arg<Operand>()         // old_state
                                  .Ret<Operand>()         // currents
                                  .Ret<Operand>()         // resist_jacobian
                                  .Ret<Operand>()         // charges
                                  .Ret<Operand>()         // react_jacobian
                                  .Ret<Operand>()         // new_state
                                  .Ret<ffi::Buffer<ffi::U32>>());  // status

XLA_FFI_DEFINE_HANDLER_SYMBOL(OsdiResidualEvalHandleCompactCpu,
                              batched_osdi_residual_eval_handle_compact_impl,
                              ffi::Ffi::Bind<ffi::ExecutionStage::kExecute>()
                                  .Arg<HandleIdBuffer>()  // handle_id_buf
                                  .Arg<Operand>()         // voltages
                                  .Arg<Operand>()         // old_state
                                  .Ret<Operand>()         // currents
                                  .Ret<Operand>()         // charges
                                  .Ret<Operand>()         // new_state
                                  .Ret<ffi::Buffer<ffi::U32>>());  // status

XLA_FFI_DEFINE_HANDLER_SYMBOL(OsdiOpvarEvalCpu, batched_osdi_opvar_eval_impl,
                              ffi::Ffi::Bind<ffi::ExecutionStage::kExecute>()
                                  .Arg<ModelIdBuffer>()           // model_id_buf
                                  .Arg<ffi::Buffer<ffi::U32>>()   // opvar ids
                                  .Arg<Operand>()                 // voltages
                                  .Arg<Operand>()                 // params
                                  .Arg<Operand>()                 // old_state
                                  .Ret<Operand>()                 // currents
                                  .Ret<Operand>()                 // conductances
                                  .Ret<Operand>()                 // charges
                                  .Ret<Operand>()                 // capacitances
                                  .Ret<Operand>()                 // new_state
                                  .Ret<Operand>()                 // opvars
                                  .Ret<ffi::Buffer<ffi::U32>>());  // status

XLA_FFI_DEFINE_HANDLER_SYMBOL(OsdiOpvarEvalHandleCpu, batched_osdi_opvar_eval_handle_impl,
                              ffi::Ffi::Bind<ffi::ExecutionStage::kExecute>()
                                  .Arg<HandleIdBuffer>()          // handle_id_buf
                                  .Arg<ffi::Buffer<ffi::U32>>()   // opvar ids
                                  .Arg<Operand>()                 // voltages
                                  .Arg<Operand>()                 // old_state
                                  .Ret<Operand>()                 // currents
                                  .Ret<Operand>()                 // conductances
                                  .Ret<Operand>()                 // charges
                                  .Ret<Operand>()                 // capacitances
                                  .Ret<Operand>()                 // new_state
                                  .Ret<Operand>()                 // opvars
                                  .Ret<ffi::Buffer<ffi::U32>>());  // status
