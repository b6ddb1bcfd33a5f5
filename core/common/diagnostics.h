// Diagnostic lines and the per-thread last-error text.
#pragma once

#include <string>
#include <string_view>

#include "common/status.h"

namespace corvel {

// Writes `message` plus a newline to standard error as one write. A closed or
// broken stream drops the line; it never stops the process.
void write_diagnostic(std::string_view message);

// Writes `text` to standard output, with the same guarantees.
void write_stdout(std::string_view text);

// Prints `message` as a diagnostic line and makes it the calling thread's
// last-error text, which get_last_osdi_error copies out.
void set_last_error(std::string message);

// The calling thread's last-error text (empty before the first error).
const std::string& last_error();

// A refused call's message becomes the calling thread's last-error text and
// its diagnostic line; a call that went ahead leaves the text as it was.
// Returns 0 for a call that went ahead, 1 for a refused one: the status the
// int-returning entry points give their callers.
int report_refusal(const Status& status);

// Empties the calling thread's last-error text, printing nothing.
void clear_last_error();

}  // namespace corvel
