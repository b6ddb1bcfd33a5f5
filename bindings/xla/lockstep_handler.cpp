// The lockstep LU's handler: decode, check the buffers against the plan,
// dispatch to the core.
#include "lockstep_handler.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "common/status.h"
#include "handler_errors.h"
#include "linalg/lockstep_registry.h"
#include "xla/ffi/api/ffi.h"

namespace {

namespace ffi = xla::ffi;
using Dims = ffi::AnyBuffer::Dimensions;
using corvel::bindings::from_status;
using corvel::bindings::guarded;
using corvel::bindings::invalid;
using corvel::bindings::shape_text;

// Whether two buffers have a last axis each and the same axes before it.
bool same_leading_axes(Dims a, Dims b) {
    // Equal ranks make the second test cover both shapes: a rank of 0 is refused here, so a caller
    // may read the last axis of either buffer once this has returned true.
    if (a.size() != b.size() || a.size() == 0) return false;
    // Written as i + 1 < size so that the last axis, which differs between values and right-hand
    // sides, stays out of the comparison.
    for (size_t i = 0; i + 1 < a.size(); ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

// The rows a buffer's leading axes hold.
size_t leading_rows(Dims dims) {
    // Starting from 1 makes a plain vector count as one matrix; leading axes (2, 3) give 6, and a
    // leading axis of length 0 gives 0.
    size_t count = 1;
    for (size_t i = 0; i + 1 < dims.size(); ++i) count *= static_cast<size_t>(dims[i]);
    return count;
}

// Real (F64) or complex (C128) numbers, the same in all three buffers.
ffi::Error lockstep_solve(ffi::AnyBuffer values, ffi::AnyBuffer rhs, ffi::Result<ffi::AnyBuffer> solutions,
                          uint64_t plan_id, bool transposed) {
    const auto plan = corvel::lookup_lockstep_plan(plan_id);
    if (!plan) return invalid("lockstep LU plan id " + std::to_string(plan_id) + " is unknown or freed");
    // The element type of values is the reference for the other two buffers, and it later tells
    // the core how to read them.
    const ffi::DataType type = values.element_type();
    if ((type != ffi::DataType::F64 && type != ffi::DataType::C128) || rhs.element_type() != type ||
        solutions->element_type() != type) {
        return invalid("lockstep LU: values, rhs and solutions must all be float64 or all complex128");
    }
    const Dims v = values.dimensions(), b = rhs.dimensions(), x = solutions->dimensions();
    // The axis comparisons must come first: they refuse buffers without axes, and short-circuiting
    // then keeps back() from running on an empty shape.
    const bool fits = same_leading_axes(v, b) && same_leading_axes(b, x) &&
                      static_cast<size_t>(v.back()) == plan->pattern_nnz &&
                      static_cast<size_t>(b.back()) == plan->size &&
                      static_cast<size_t>(x.back()) == plan->size;
    if (!fits) {
        return invalid("lockstep LU: values (..., " + std::to_string(plan->pattern_nnz) + ") and rhs (..., " +
                       std::to_string(plan->size) + ") with the same leading axes expected, got values " +
                       shape_text(v) + ", rhs " + shape_text(b) + ", solutions " + shape_text(x));
    }
    // The row count can come from values alone because all leading axes matched. Complex buffers
    // also travel as double pointers, so the last argument is what tells the core that they hold
    // complex numbers.
    return from_status(corvel::solve_with_lockstep_plan(
        *plan, leading_rows(v), plan->size, plan->pattern_nnz, static_cast<const double*>(values.untyped_data()),
        static_cast<const double*>(rhs.untyped_data()), static_cast<double*>(solutions->untyped_data()), transposed,
        type == ffi::DataType::C128));
}

}  // namespace

// The bindings below must keep the order of the lambda's parameters: operands, result, then
// attributes.
XLA_FFI_DEFINE_HANDLER_SYMBOL(CorvelLockstepSolveCpu,
                              [](ffi::AnyBuffer values, ffi::AnyBuffer rhs, ffi::Result<ffi::AnyBuffer> solutions,
                                 uint64_t plan, bool transposed) noexcept {
                                  // The refusal texts allocate, and an exception leaving this
                                  // noexcept lambda would end the process; guarded turns it into
                                  // an error instead.
                                  return guarded([&] { return lockstep_solve(values, rhs, solutions, plan, transposed); });
                              },
                              ffi::Ffi::Bind<ffi::ExecutionStage::kExecute>()
                                  .Arg<ffi::AnyBuffer>()
                                  .Arg<ffi::AnyBuffer>()
                                  .Ret<ffi::AnyBuffer>()
                                  .Attr<uint64_t>("plan")
                                  .Attr<bool>("transposed"));
