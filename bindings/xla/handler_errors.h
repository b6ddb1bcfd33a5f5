// What every XLA FFI handler of the extension answers with: a refusal's
// error, the core's status as an error, a shape in an error text, and the
// guard that keeps exceptions out of XLA.
#ifndef CORVEL_BINDINGS_HANDLER_ERRORS_H
#define CORVEL_BINDINGS_HANDLER_ERRORS_H

#include <cstddef>
#include <string>
#include <utility>

#include "common/status.h"
#include "xla/ffi/api/ffi.h"

namespace corvel::bindings {

inline xla::ffi::Error invalid(std::string message) {
    return xla::ffi::Error(xla::ffi::ErrorCode::kInvalidArgument, std::move(message));
}

// The core's answer as the handler's: success, or the refusal's own text.
inline xla::ffi::Error from_status(corvel::Status status) {
    switch (status.code) {
        case corvel::StatusCode::kOk:
            return xla::ffi::Error::Success();
        case corvel::StatusCode::kResourceExhausted:
            return xla::ffi::Error(xla::ffi::ErrorCode::kResourceExhausted, std::move(status.message));
        case corvel::StatusCode::kInvalidArgument:
            break;
    }
    return invalid(std::move(status.message));
}

// Runs a handler body; the only thing that can throw in one is building an
// error text, and XLA's FFI layer does not expect exceptions from handlers.
template <typename Body>
xla::ffi::Error guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        // Short enough for std::string's inline storage: allocates nothing.
        return xla::ffi::Error(xla::ffi::ErrorCode::kResourceExhausted, "out of memory");
    }
}

// "(2, 3)", "(4,)": a shape as Python prints it.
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

}  // namespace corvel::bindings

#endif  // CORVEL_BINDINGS_HANDLER_ERRORS_H
