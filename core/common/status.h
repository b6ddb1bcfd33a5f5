// The outcome of a core call that refuses some inputs: the internal,
// status-returning form behind each C entry point. The C entry point records
// a refusal's message as the calling thread's last-error text and prints it
// as its diagnostic line; a host linked with the core (the XLA handlers)
// returns it as an error instead, so a refused call is never mistaken for one
// that wrote its outputs.
#pragma once

#include <string>
#include <utility>

namespace corvel {

enum class StatusCode {
    kOk,
    kInvalidArgument,    // unknown id, shapes that do not fit the model or handle
    kResourceExhausted,  // memory for the call's own buffers ran out
};

struct Status {
    StatusCode code = StatusCode::kOk;
    std::string message;  // empty when ok

    bool ok() const { return code == StatusCode::kOk; }

    static Status invalid(std::string message) {
        return {StatusCode::kInvalidArgument, std::move(message)};
    }
    static Status exhausted(std::string message) {
        return {StatusCode::kResourceExhausted, std::move(message)};
    }
};

}  // namespace corvel
