/* corvel: batched evaluation of OSDI 0.4 compact device models.
 *
 * Every function the evaluator core exports, in one place. All functions may
 * be called from any thread at any time. Nothing crosses this boundary but C
 * types; the core never keeps or frees caller memory, and no C++ exception
 * ever leaves a function declared here.
 *
 * Failures are answered with sentinels: id 0, a count of 0, nothing written,
 * or a ModelMetadata with success == false; the corvel_eval_ entry points
 * return 0 when the call went ahead and nonzero when it was refused. Every
 * refusal, of a load or of any other call, is one line on standard error and
 * becomes the calling thread's last-error text (see get_last_osdi_error). A
 * call that goes ahead leaves that text as it was, so a caller of a function
 * without a status or sentinel (the void evaluation entry points) tells a
 * refused call from one that wrote its outputs as with errno:
 *
 *     corvel_clear_last_error();
 *     batched_osdi_eval_ffi(...);
 *     if (get_last_osdi_error(NULL, 0) != 0) { ... refused: nothing written ... }
 *
 * Every array is sized from the counts given with it (rows times nodes,
 * nodes x nodes, parameters, states, Jacobian pairs, operating-point
 * variables). A call whose sizes do not fit in memory (in elements or in
 * bytes), or that passes NULL for an array holding at least one value, is
 * refused before anything is written. An array of no values may be NULL;
 * old_state may always be NULL (a zero state); pointers documented as
 * optional (node_mapping, status) may be NULL, and then nothing goes there.
 *
 * State: row d of old_state is device d's previous state, handed to the
 * model as such; what the model writes as its next state comes back in row
 * d of new_state. A state row width other than the model's num_states
 * passes the first min(width, num_states) values; the rest of a new_state
 * row is zero.
 *
 * Devices are set up and evaluated in the IEEE default floating-point mode
 * (round to nearest, exceptions masked, subnormals kept), whatever the
 * calling thread's mode; the caller's mode is the same after every call.
 */
#ifndef CORVEL_H
#define CORVEL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "corvel_constants.h"

#if defined(__GNUC__)
#define CORVEL_API __attribute__((visibility("default")))
#else
#define CORVEL_API
#endif

#ifdef __cplusplus
/* C++ callers see that nothing is ever thrown across this interface. */
#define CORVEL_NOEXCEPT noexcept
extern "C" {
#else
#define CORVEL_NOEXCEPT
#endif

/* Result of every load function. All fields are zero (and success false) when
 * the load failed. */
typedef struct ModelMetadata {
    uint32_t model_id;     /* 1, 2, ... in load order; 0 on failure */
    size_t num_pins;       /* the model's terminal count */
    size_t num_nodes;      /* terminals plus internal nodes: the voltage row width */
    size_t num_params;     /* OSDI parameters (model and instance) */
    size_t num_states;     /* state variables per device */
    uint32_t osdi_version; /* the version the model was bound as: 3 or 4 */
    bool success;
} ModelMetadata;

/* ---- Model loading -------------------------------------------------------
 * version: 3 for OSDI 0.3, 4 for OSDI 0.4 (5 is recognised and refused). temperature in
 * kelvin, finite and > 0. analysis: 0 DC, 1 AC, 2 transient. Simulator
 * parameter names must be non-empty and unique, values finite; with count 0
 * both arrays may be null. The shorter forms default to temperature 300 K,
 * analysis 1 and no simulator parameters. */
CORVEL_API ModelMetadata load_osdi_library(const char* path, uint32_t version) CORVEL_NOEXCEPT;
CORVEL_API ModelMetadata load_osdi_library_at_temperature(const char* path, uint32_t version,
                                                          double temperature) CORVEL_NOEXCEPT;
CORVEL_API ModelMetadata load_osdi_library_with_analysis(const char* path, uint32_t version,
                                                         double temperature, uint32_t analysis) CORVEL_NOEXCEPT;
CORVEL_API ModelMetadata load_osdi_library_with_simparams(const char* path, uint32_t version,
                                                          double temperature, uint32_t analysis,
                                                          const char* const* names,
                                                          const double* values, size_t count) CORVEL_NOEXCEPT;

/* The full form with two additions. version may be
 * CORVEL_OSDI_VERSION_FROM_LIBRARY: read it from the library (a library that
 * exports no version is read as 0.4). model_name selects the descriptor of
 * that name in a library holding several models; NULL takes the first.
 * A library that exports its version must match a stated one (3 or 4). */
#define CORVEL_OSDI_VERSION_FROM_LIBRARY 0u
CORVEL_API ModelMetadata load_osdi_library_model(const char* path, uint32_t version,
                                                 const char* model_name, double temperature,
                                                 uint32_t analysis, const char* const* names,
                                                 const double* values, size_t count) CORVEL_NOEXCEPT;

/* Copies up to `capacity` bytes of this thread's last refusal message (a
 * failed load or any other refused call; UTF-8, no NUL written) and returns
 * its full length, 0 when there was none since the thread started or last
 * cleared it. Call with (NULL, 0) first to learn the length. */
CORVEL_API size_t get_last_osdi_error(uint8_t* buffer, size_t capacity) CORVEL_NOEXCEPT;

/* Empties this thread's last-error text (printing nothing): before a call
 * whose refusal the caller wants to see. */
CORVEL_API void corvel_clear_last_error(void) CORVEL_NOEXCEPT;

/* Records `message` as this thread's last-error text and prints it as one
 * line on standard error: for hosts that refuse a load before reaching the
 * core (a path the host cannot pass on, for example). */
CORVEL_API void corvel_record_load_error(const char* message) CORVEL_NOEXCEPT;

/* ---- Model queries ---------------------------------------------------------
 * Each `_len` returns an element count (0 for an unknown model); the matching
 * `_ffi` copies exactly that many elements into a buffer the caller sized from
 * it, and writes nothing for an unknown model or an empty list. Pairs are two
 * uint32 per pair; 0xFFFFFFFF in a collapsible pair stands for ground. */
CORVEL_API size_t get_resistive_mask_len(uint32_t model_id) CORVEL_NOEXCEPT;
CORVEL_API void get_resistive_mask_ffi(uint32_t model_id, uint8_t* out) CORVEL_NOEXCEPT;
CORVEL_API size_t get_resist_jac_pairs_len(uint32_t model_id) CORVEL_NOEXCEPT;
CORVEL_API void get_resist_jac_pairs_ffi(uint32_t model_id, uint32_t* out) CORVEL_NOEXCEPT;
CORVEL_API size_t get_react_jac_pairs_len(uint32_t model_id) CORVEL_NOEXCEPT;
CORVEL_API void get_react_jac_pairs_ffi(uint32_t model_id, uint32_t* out) CORVEL_NOEXCEPT;
CORVEL_API size_t get_collapsible_pairs_len(uint32_t model_id) CORVEL_NOEXCEPT;
CORVEL_API void get_collapsible_pairs_ffi(uint32_t model_id, uint32_t* out) CORVEL_NOEXCEPT;
/* Flags: CORVEL_PARAM_* (corvel_constants.h). */
CORVEL_API size_t get_param_flags_len(uint32_t model_id) CORVEL_NOEXCEPT;
CORVEL_API void get_param_flags_ffi(uint32_t model_id, uint32_t* out) CORVEL_NOEXCEPT;
/* Parameter names as UTF-8 bytes without a NUL; index k is OSDI parameter id k. */
CORVEL_API size_t get_param_name_len(uint32_t model_id, size_t idx) CORVEL_NOEXCEPT;
CORVEL_API void get_param_name_ffi(uint32_t model_id, size_t idx, uint8_t* out) CORVEL_NOEXCEPT;
CORVEL_API size_t osdi_model_num_nodes(uint32_t model_id) CORVEL_NOEXCEPT;
/* The model's name and node names (index k is OSDI node k, terminals first),
 * as UTF-8 bytes without a NUL, like the parameter names: a missing name is
 * empty, invalid bytes read as U+FFFD. */
CORVEL_API size_t get_model_name_len(uint32_t model_id) CORVEL_NOEXCEPT;
CORVEL_API void get_model_name_ffi(uint32_t model_id, uint8_t* out) CORVEL_NOEXCEPT;
CORVEL_API size_t get_node_name_len(uint32_t model_id, size_t idx) CORVEL_NOEXCEPT;
CORVEL_API void get_node_name_ffi(uint32_t model_id, size_t idx, uint8_t* out) CORVEL_NOEXCEPT;

/* A parameter's units, description and aliases (the other names it answers
 * to), from its descriptor record; texts as the names above, empty when the
 * record has none. idx is the parameter id. */
CORVEL_API size_t get_param_units_len(uint32_t model_id, size_t idx) CORVEL_NOEXCEPT;
CORVEL_API void get_param_units_ffi(uint32_t model_id, size_t idx, uint8_t* out) CORVEL_NOEXCEPT;
CORVEL_API size_t get_param_description_len(uint32_t model_id, size_t idx) CORVEL_NOEXCEPT;
CORVEL_API void get_param_description_ffi(uint32_t model_id, size_t idx, uint8_t* out) CORVEL_NOEXCEPT;
CORVEL_API size_t get_param_num_aliases(uint32_t model_id, size_t idx) CORVEL_NOEXCEPT;
CORVEL_API size_t get_param_alias_len(uint32_t model_id, size_t idx, size_t alias) CORVEL_NOEXCEPT;
CORVEL_API void get_param_alias_ffi(uint32_t model_id, size_t idx, size_t alias,
                                    uint8_t* out) CORVEL_NOEXCEPT;

/* The value each parameter takes when a device is set up without it: one
 * model and one instance are set up from no given values at the load
 * temperature and each parameter is read back through the model's access
 * function. _len is the parameter count (get_param_flags_len); _ffi writes
 * one double per parameter id: a real parameter's value, an integer
 * parameter's as a double, NaN for a string parameter or one the model does
 * not give. Runs the model's setup code; an unknown model writes nothing and
 * prints one line on standard error. */
CORVEL_API size_t get_param_defaults_len(uint32_t model_id) CORVEL_NOEXCEPT;
CORVEL_API void get_param_defaults_ffi(uint32_t model_id, double* out) CORVEL_NOEXCEPT;

/* Operating-point variables: values a model computes during evaluation for
 * its users (a transistor's drain current, gm, threshold voltage...). Index k
 * is the model's k-th one (OSDI id num_params + k). */
CORVEL_API size_t osdi_model_num_opvars(uint32_t model_id) CORVEL_NOEXCEPT;
CORVEL_API size_t get_opvar_name_len(uint32_t model_id, size_t idx) CORVEL_NOEXCEPT;
CORVEL_API void get_opvar_name_ffi(uint32_t model_id, size_t idx, uint8_t* out) CORVEL_NOEXCEPT;
CORVEL_API size_t get_opvar_units_len(uint32_t model_id, size_t idx) CORVEL_NOEXCEPT;
CORVEL_API void get_opvar_units_ffi(uint32_t model_id, size_t idx, uint8_t* out) CORVEL_NOEXCEPT;
CORVEL_API size_t get_opvar_description_len(uint32_t model_id, size_t idx) CORVEL_NOEXCEPT;
CORVEL_API void get_opvar_description_ffi(uint32_t model_id, size_t idx, uint8_t* out) CORVEL_NOEXCEPT;

/* Noise sources: the model's noise sources (OSDI 0.4 libraries built by
 * current compilers have them; older ones have none), index k being the k-th
 * entry of a noise evaluation's last axis. The name as the texts above; the
 * node pairs (two uint32 per source, 0xFFFFFFFF for ground) are the nodes the
 * source's noise current flows between. */
CORVEL_API size_t osdi_model_num_noise_sources(uint32_t model_id) CORVEL_NOEXCEPT;
CORVEL_API size_t get_noise_source_name_len(uint32_t model_id, size_t idx) CORVEL_NOEXCEPT;
CORVEL_API void get_noise_source_name_ffi(uint32_t model_id, size_t idx, uint8_t* out) CORVEL_NOEXCEPT;
CORVEL_API size_t get_noise_source_pairs_len(uint32_t model_id) CORVEL_NOEXCEPT;
CORVEL_API void get_noise_source_pairs_ffi(uint32_t model_id, uint32_t* out) CORVEL_NOEXCEPT;

/* Prints a structural report of the model to standard output. */
CORVEL_API void dump_model_info(uint32_t model_id) CORVEL_NOEXCEPT;

/* ---- Direct batched evaluation ---------------------------------------------
 * Sets every device up from its parameter row (NaN = not given) and evaluates
 * it at its voltage row. A value for an integer parameter must be a whole
 * number from -2147483648 to 2147483647: any other refuses the call (and
 * osdi_setup_batch_ffi), naming the parameter and the device, where the
 * model would see it truncated. Row-major arrays, one row per device:
 *   voltages, currents, charges: num_devices x num_nodes
 *   conductances, capacitances:  num_devices x num_nodes x num_nodes
 *   params: num_devices x num_params;  old_state, new_state: num_devices x num_states
 * num_nodes must equal the model's node count (terminals and internal nodes:
 * ModelMetadata.num_nodes), otherwise nothing is written.
 * old_state and new_state: the previous and next state (see the top). */
CORVEL_API void batched_osdi_eval_ffi(uint32_t model_id, size_t num_devices, size_t num_nodes,
                                      size_t num_params, size_t num_states,
                                      const double* voltages, const double* params,
                                      const double* old_state, double* currents,
                                      double* conductances, double* charges,
                                      double* capacitances, double* new_state) CORVEL_NOEXCEPT;
CORVEL_API void batched_osdi_residual_eval_ffi(uint32_t model_id, size_t num_devices,
                                               size_t num_nodes, size_t num_params,
                                               size_t num_states, const double* voltages,
                                               const double* params, const double* old_state,
                                               double* currents, double* charges,
                                               double* new_state) CORVEL_NOEXCEPT;

/* ---- Compact evaluation ----------------------------------------------------
 * The same devices and the same rows of voltages (and parameters) as the
 * dense entry points, but no dense node-by-node rows. Per row:
 *   currents, charges: num_nodes values, entry j being what the model loaded
 *     into node j's equation (a node collapsed into another, or into ground,
 *     keeps 0: its own row is the equation V(node) - V(representative) = 0);
 *   resist_jacobian: get_resist_jac_pairs_len(model) values, the model's
 *     resistive Jacobian entries in that pair order, not yet placed through the
 *     node mapping (react_jacobian likewise with get_react_jac_pairs_len);
 *   node_mapping (direct evaluation only): num_nodes int32, node k's
 *     representative, num_nodes for ground; handles give it once per batch
 *     through osdi_handle_node_mapping_ffi;
 *   status: the flags the model's eval returned (CORVEL_EVAL_LIM, _FATAL,
 *     _FINISH, _STOP: corvel_constants.h), and CORVEL_EVAL_SETUP_ERROR where the device's
 *     setup reported errors.
 * node_mapping and status may be null. */
CORVEL_API void batched_osdi_eval_compact_ffi(uint32_t model_id, size_t num_devices,
                                              size_t num_nodes, size_t num_params,
                                              size_t num_states, const double* voltages,
                                              const double* params, const double* old_state,
                                              double* currents, double* resist_jacobian,
                                              double* charges, double* react_jacobian,
                                              double* new_state, int32_t* node_mapping,
                                              uint32_t* status) CORVEL_NOEXCEPT;
CORVEL_API void batched_osdi_residual_eval_compact_ffi(uint32_t model_id, size_t num_devices,
                                                       size_t num_nodes, size_t num_params,
                                                       size_t num_states, const double* voltages,
                                                       const double* params,
                                                       const double* old_state, double* currents,
                                                       double* charges, double* new_state,
                                                       int32_t* node_mapping,
                                                       uint32_t* status) CORVEL_NOEXCEPT;


/* ---- Batch handles -----------------------------------------------------------
 * osdi_setup_batch_ffi sets num_devices devices up once from params_addr
 * (num_devices x num_params doubles) and returns a handle id, or 0 on failure.
 * Handle evaluation takes num_devices rows, a multiple of the handle's device
 * count; row r evaluates device r mod count. A call of 0 rows writes nothing
 * and succeeds. A handle of 0 devices (params_addr may then be NULL) is set
 * up like any other: it answers its queries and takes calls of 0 rows only. */
CORVEL_API uint64_t osdi_setup_batch_ffi(uint32_t model_id, size_t num_devices,
                                         size_t num_params, const double* params_addr) CORVEL_NOEXCEPT;
CORVEL_API void osdi_free_handle_ffi(uint64_t handle_id) CORVEL_NOEXCEPT;
CORVEL_API size_t osdi_handle_num_devices(uint64_t handle_id) CORVEL_NOEXCEPT;
CORVEL_API size_t osdi_handle_num_nodes(uint64_t handle_id) CORVEL_NOEXCEPT;
/* The model id the handle's devices belong to; 0 for an unknown handle. */
CORVEL_API uint32_t osdi_handle_model_id(uint64_t handle_id) CORVEL_NOEXCEPT;
/* The errors the model reported while the handle's devices were set up (its
 * init-info lists: a parameter out of its bounds, for example). The devices
 * are set up and evaluated regardless, with whatever the model made of the
 * value. _len gives the number of errors (0 for an unknown handle); _ffi
 * copies them, three uint64 each: device index, OSDI parameter id and error
 * code (1 = parameter out of bounds), in device order. */
CORVEL_API size_t osdi_handle_setup_errors_len(uint64_t handle_id) CORVEL_NOEXCEPT;
CORVEL_API void osdi_handle_setup_errors_ffi(uint64_t handle_id, uint64_t* out) CORVEL_NOEXCEPT;
CORVEL_API void batched_osdi_eval_handle_ffi(uint64_t handle_id, size_t num_devices,
                                             size_t num_nodes, size_t num_states,
                                             const double* voltages, const double* old_state,
                                             double* currents, double* conductances,
                                             double* charges, double* capacitances,
                                             double* new_state) CORVEL_NOEXCEPT;
CORVEL_API void batched_osdi_residual_eval_handle_ffi(uint64_t handle_id, size_t num_devices,
                                                      size_t num_nodes, size_t num_states,
                                                      const double* voltages,
                                                      const double* old_state, double* currents,
                                                      double* charges, double* new_state) CORVEL_NOEXCEPT;
/* Compact handle evaluation (layout above). The node mapping of a handle's
 * devices is fixed at setup: osdi_handle_node_mapping_len gives
 * num_devices x num_nodes and osdi_handle_node_mapping_ffi copies it out,
 * one row of num_nodes int32 per device (nothing into a NULL buffer). */
CORVEL_API void batched_osdi_eval_handle_compact_ffi(uint64_t handle_id, size_t num_devices,
                                                     size_t num_nodes, size_t num_states,
                                                     const double* voltages,
                                                     const double* old_state, double* currents,
                                                     double* resist_jacobian, double* charges,
                                                     double* react_jacobian, double* new_state,
                                                     uint32_t* status) CORVEL_NOEXCEPT;
CORVEL_API void batched_osdi_residual_eval_handle_compact_ffi(uint64_t handle_id,
                                                              size_t num_devices, size_t num_nodes,
                                                              size_t num_states,
                                                              const double* voltages,
                                                              const double* old_state,
                                                              double* currents, double* charges,
                                                              double* new_state,
                                                              uint32_t* status) CORVEL_NOEXCEPT;
CORVEL_API size_t osdi_handle_node_mapping_len(uint64_t handle_id) CORVEL_NOEXCEPT;
CORVEL_API void osdi_handle_node_mapping_ffi(uint64_t handle_id, int32_t* out) CORVEL_NOEXCEPT;

/* ---- Operating-point evaluation -------------------------------------------
 * The full direct and handle evaluations (same arguments and outputs), with
 * the model asked to compute its operating-point variables. opvar_ids lists
 * num_opvar_ids operating-point variable indices (0 .. osdi_model_num_opvars
 * - 1); opvars receives num_devices x num_opvar_ids doubles, each variable's
 * value right after that row's evaluation (NaN where the model gives none).
 * status (may be NULL) receives per row the flags eval returned
 * (CORVEL_EVAL_LIM, _FATAL, _FINISH, _STOP). An id out of range writes
 * no row and one line on standard error. */
CORVEL_API void batched_osdi_opvar_eval_ffi(
    uint32_t model_id, size_t num_devices, size_t num_nodes, size_t num_params, size_t num_states,
    const double* voltages, const double* params, const double* old_state,
    const uint32_t* opvar_ids, size_t num_opvar_ids, double* currents, double* conductances,
    double* charges, double* capacitances, double* new_state, double* opvars,
    uint32_t* status) CORVEL_NOEXCEPT;
CORVEL_API void batched_osdi_opvar_eval_handle_ffi(
    uint64_t handle_id, size_t num_devices, size_t num_nodes, size_t num_states,
    const double* voltages, const double* old_state, const uint32_t* opvar_ids,
    size_t num_opvar_ids, double* currents, double* conductances, double* charges,
    double* capacitances, double* new_state, double* opvars, uint32_t* status) CORVEL_NOEXCEPT;

/* ---- Evaluation with options ------------------------------------------------
 * Every evaluation above, with what a simulator gives a model besides its
 * voltages and parameters. A NULL options pointer, or one whose fields are
 * all zero, evaluates exactly as the entry points above do.
 *
 * limiting: CORVEL_LIMIT_OFF; CORVEL_LIMIT_ON, where a model written with
 *   $limit limits its voltage steps against the limited voltages it kept
 *   in its state (so pass the previous iteration's new_state as old_state),
 *   returns CORVEL_EVAL_LIM in its status where it limited, and gives its
 *   limit right-hand sides; CORVEL_LIMIT_FIRST for the first iteration of a
 *   solve, where the limiters return their starting values.
 * time, num_time: the model's absolute time in seconds ($abstime): none
 *   (time 0), one for every row, or one per row.
 * temperatures, num_temperatures (direct evaluation only: a handle's
 *   devices take theirs at setup): each device's temperature in kelvin,
 *   finite and positive: none (the load temperature), one for every row or
 *   one per row. Devices of one model card share it at any temperature. */
typedef struct CorvelEvalOptions {
    uint32_t limiting;
    const double* time;
    size_t num_time;
    const double* temperatures;
    size_t num_temperatures;
} CorvelEvalOptions;

/* Which outputs a call computes: CORVEL_OUTPUTS_DENSE to CORVEL_OUTPUTS_OPVAR
 * (corvel_constants.h), the output sets of the entry points above. */

/* Where the outputs go, laid out as for the entry points above; a field the
 * output set does not write is ignored (node_mapping also for handles).
 * limit_rhs_resist and limit_rhs_react (optional, num_devices x num_nodes)
 * receive per node what the model's limit right-hand sides add there (zero
 * without limiting): the Jacobian times the difference between the
 * limited voltages the model used and the given ones. The Newton step from
 * the given voltages v solves J dv = -(currents - limit_rhs_resist) (and
 * likewise for the reactive part in a transient). */
typedef struct CorvelEvalOutputs {
    double* currents;
    double* conductances;
    double* charges;
    double* capacitances;
    double* resist_jacobian;
    double* react_jacobian;
    double* new_state;
    int32_t* node_mapping;
    uint32_t* status;
    const uint32_t* opvar_ids;
    size_t num_opvar_ids;
    double* opvars;
    double* limit_rhs_resist;
    double* limit_rhs_react;
} CorvelEvalOutputs;

/* Direct and handle evaluation of output set `output_set` with options.
 * Return 0 when the call went ahead; a refused call (an unknown output set,
 * options out of range, the refusals above) writes nothing, returns nonzero
 * and records its message as the last-error text (and on standard error). */
CORVEL_API int corvel_eval_model(uint32_t model_id, uint32_t output_set, size_t num_devices,
                                 size_t num_nodes, size_t num_params, size_t num_states,
                                 const double* voltages, const double* params,
                                 const double* old_state, const CorvelEvalOutputs* outputs,
                                 const CorvelEvalOptions* options) CORVEL_NOEXCEPT;
CORVEL_API int corvel_eval_handle(uint64_t handle_id, uint32_t output_set, size_t num_devices,
                                  size_t num_nodes, size_t num_states, const double* voltages,
                                  const double* old_state, const CorvelEvalOutputs* outputs,
                                  const CorvelEvalOptions* options) CORVEL_NOEXCEPT;

/* osdi_setup_batch_ffi with a temperature per device (kelvin, finite and
 * positive): num_temperatures 0 (the load temperature), 1 (every device) or
 * num_devices. The model's instance setup takes it, so devices at different
 * temperatures share one model card. */
CORVEL_API uint64_t osdi_setup_batch_at_temperatures_ffi(uint32_t model_id, size_t num_devices,
                                                         size_t num_params,
                                                         const double* params_addr,
                                                         const double* temperatures,
                                                         size_t num_temperatures) CORVEL_NOEXCEPT;

/* ---- Parameter sensitivities -----------------------------------------------
 * The full (or residual-only) direct and handle evaluations, same arguments
 * and outputs, plus the derivatives of each row's currents and charges with
 * respect to num_sens_params chosen parameters (OSDI parameter ids, real
 * parameters only; an id of an integer or string parameter, or no parameter
 * at all, writes nothing and one line on standard error). current_sens and
 * charge_sens receive num_devices x num_sens_params x num_nodes doubles:
 * row r, parameter k, node j is d(currents[r][j]) / d(param k).
 *
 * Each is a central difference: the device is set up again with the
 * parameter stepped to v +- h, h = 6.0554544523933395e-06 * |v| (the cube
 * root of the double epsilon; h = that number itself when v is 0 or when
 * |v| < 3.7e-303, where the relative step would be subnormal), and
 * evaluated at the same voltages and the device's own temperature. v is the
 * row's value, or where the row holds NaN the value the model's setup used,
 * read back through its access function. A step whose setup reports the
 * parameter out of its bounds is replaced by the unstepped device (a
 * one-sided difference); NaN when both are, and when the unstepped device's
 * own setup reports it. Handles keep their parameter rows (and
 * temperatures) for this and set the stepped devices up per call. The id
 * list's size is checked before any id is read. */
CORVEL_API void batched_osdi_sens_eval_ffi(
    uint32_t model_id, size_t num_devices, size_t num_nodes, size_t num_params, size_t num_states,
    const double* voltages, const double* params, const double* old_state,
    const uint32_t* sens_param_ids, size_t num_sens_params, double* currents,
    double* conductances, double* charges, double* capacitances, double* new_state,
    double* current_sens, double* charge_sens) CORVEL_NOEXCEPT;
CORVEL_API void batched_osdi_residual_sens_eval_ffi(
    uint32_t model_id, size_t num_devices, size_t num_nodes, size_t num_params, size_t num_states,
    const double* voltages, const double* params, const double* old_state,
    const uint32_t* sens_param_ids, size_t num_sens_params, double* currents, double* charges,
    double* new_state, double* current_sens, double* charge_sens) CORVEL_NOEXCEPT;
CORVEL_API void batched_osdi_sens_eval_handle_ffi(
    uint64_t handle_id, size_t num_devices, size_t num_nodes, size_t num_states,
    const double* voltages, const double* old_state, const uint32_t* sens_param_ids,
    size_t num_sens_params, double* currents, double* conductances, double* charges,
    double* capacitances, double* new_state, double* current_sens,
    double* charge_sens) CORVEL_NOEXCEPT;
CORVEL_API void batched_osdi_residual_sens_eval_handle_ffi(
    uint64_t handle_id, size_t num_devices, size_t num_nodes, size_t num_states,
    const double* voltages, const double* old_state, const uint32_t* sens_param_ids,
    size_t num_sens_params, double* currents, double* charges, double* new_state,
    double* current_sens, double* charge_sens) CORVEL_NOEXCEPT;
/* ---- Noise evaluation --------------------------------------------------------
 * The power spectral densities of the model's noise sources at the devices'
 * operating points. Each row's device is set up (direct: from its parameter
 * row) and evaluated once at its voltage row, asking for noise (CALC_NOISE,
 * in a noise analysis: ANALYSIS_NOISE); then the model's load_noise gives
 * every source's density at each of the num_frequencies frequencies (hertz).
 * densities receives num_devices x num_frequencies x S doubles, S =
 * osdi_model_num_noise_sources: A^2/Hz for a current source (the model's own
 * units otherwise). Frequencies must be finite and >= 0; a NaN, an infinity
 * or a negative one refuses the call, as does a model with noise sources but
 * no load_noise function. With no sources (or no frequencies) nothing is
 * evaluated or written and the call succeeds. Arguments otherwise as the
 * dense entry points; old_state is read as for them and nothing goes to a state. */
CORVEL_API void batched_osdi_noise_eval_ffi(uint32_t model_id, size_t num_devices,
                                            size_t num_nodes, size_t num_params,
                                            size_t num_states, const double* voltages,
                                            const double* params, const double* old_state,
                                            const double* frequencies, size_t num_frequencies,
                                            double* densities) CORVEL_NOEXCEPT;
CORVEL_API void batched_osdi_noise_eval_handle_ffi(uint64_t handle_id, size_t num_devices,
                                                   size_t num_nodes, size_t num_states,
                                                   const double* voltages,
                                                   const double* old_state,
                                                   const double* frequencies,
                                                   size_t num_frequencies,
                                                   double* densities) CORVEL_NOEXCEPT;

/* ---- Lockstep LU -----------------------------------------------------------
 * Sparse LU of many matrices with one pattern (the Newton matrices of many
 * copies of one circuit), factorised with one pivot order and no pivot
 * search, several matrices at a time in vector operations.
 *
 * corvel_lockstep_plan works out the factors' structure, fill included, for
 * an n x n pattern of nnz entries (rows[e], cols[e]); an entry given twice is
 * summed. Step k eliminates row pivot_rows[k] on column pivot_cols[k]; both
 * must be permutations of 0..n-1, no row or column of the pattern may be
 * empty, and no pivot may be structurally zero.
 * Returns the plan's id, 0 (and a diagnostic line) when refused.
 * corvel_lockstep_num_entries: the factors' entries, 0 for an unknown id.
 *
 * corvel_lockstep_solve factorises each of `count` matrices (values: count x
 * nnz, row-major, in the pattern's entry order) and solves it for its row of
 * rhs (count x n) into its row of solutions (count x n); transposed: A^T x =
 * b. size and nnz must be the plan's. Returns count, or 0 when refused
 * (nothing written). A zero pivot gives infinities or NaNs in that matrix's
 * solution only. A plan freed while solves use it lives until they end. */
CORVEL_API uint64_t corvel_lockstep_plan(size_t size, size_t nnz, const int64_t* rows,
                                         const int64_t* cols, const int64_t* pivot_rows,
                                         const int64_t* pivot_cols) CORVEL_NOEXCEPT;
CORVEL_API void corvel_lockstep_free(uint64_t plan_id) CORVEL_NOEXCEPT;
CORVEL_API size_t corvel_lockstep_num_entries(uint64_t plan_id) CORVEL_NOEXCEPT;
CORVEL_API size_t corvel_lockstep_solve(uint64_t plan_id, size_t count, size_t size, size_t nnz,
                                        const double* values, const double* rhs,
                                        double* solutions, bool transposed) CORVEL_NOEXCEPT;


#ifdef __cplusplus
}
#endif

#endif /* CORVEL_H */
