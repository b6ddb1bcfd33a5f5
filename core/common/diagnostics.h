// Diagnostic lines and the per-thread last-error text.
#pragma once

#include <string>
#include <string_view>

namespace corvel {

// Writes `message` plus a newline to standard error as one write. A closed or
// broken stream drops the line; it never stops the process.
void write_diagnostic(std::string_view message);

// Writes `text` to standard output, with the same guarantees.
void write_stdout(std::string_view text);

// Prints `message` as a diagnostic line and makes it the calling thread's
// last-error text, which get_last_osdi_error copies out.
void set_last_error(std::string message);

}  // namespace corvel
