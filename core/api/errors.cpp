// The calling thread's last-error text.
#include <cstring>
#include <string>

#include "common/diagnostics.h"
#include "corvel.h"

extern "C" {

// Copies at most capacity bytes, with no terminating NUL, but returns the full length: a 40-byte
// text with capacity 16 writes 16 and returns 40. A null buffer just asks for the size.
CORVEL_API size_t get_last_osdi_error(uint8_t* buffer, size_t capacity) noexcept {
    const std::string& text = corvel::last_error();
    const size_t n = capacity < text.size() ? capacity : text.size();
    if (buffer != nullptr && n > 0) std::memcpy(buffer, text.data(), n);
    return text.size();
}

CORVEL_API void corvel_record_load_error(const char* message) noexcept {
    corvel::set_last_error(message != nullptr ? message : "");
}

CORVEL_API void corvel_clear_last_error(void) noexcept { corvel::clear_last_error(); }

}  // extern "C"
