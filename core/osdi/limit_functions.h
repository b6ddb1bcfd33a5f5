// The limit functions a model written with $limit calls back into the host
// for, through the table its library exports (OSDI_LIM_TABLE): the classic
// SPICE3 Newton-step limiters. Each takes the voltage the solver proposes
// (vnew) and the one the model used last (vold), sets *check when it
// changed the step, and on `init` (the first iteration of a solve) returns
// the conventional starting value instead, with *check set.
#pragma once

#include <cstdint>
#include <string>

namespace corvel {

// Junction voltage limiting (vt: thermal voltage, vcrit: the voltage where
// the diode current's curvature makes Newton steps overshoot).
double limit_pnjlim(bool init, bool* check, double vnew, double vold, double vt, double vcrit);
// Gate-source voltage limiting of a FET around its threshold vto.
double limit_fetlim(bool init, bool* check, double vnew, double vold, double vto);
// Drain-source voltage limiting of a FET.
double limit_limvds(bool init, bool* check, double vnew, double vold);
// Logarithmic damping of a step beyond `limit` (temperature rise, say).
double limit_limitlog(bool init, bool* check, double vnew, double vold, double limit);

// A record of the library's table: {char* name, uint32_t extra argument
// count, function pointer}, 24 bytes.
inline constexpr size_t LIM_RECORD_SIZE = 24;
inline constexpr size_t LIM_RECORD_NUM_ARGS = 8;
inline constexpr size_t LIM_RECORD_FUNCTION = 16;

// The host function for `name` taking `num_args` extra arguments, or null
// when corvel has none of that name and count.
void* find_limit_function(const char* name, uint32_t num_args);

}  // namespace corvel
