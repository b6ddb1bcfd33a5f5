/* corvel: the named values of the C interface (corvel.h includes this file).
 *
 * Plain C constants and nothing else, so that every layer of the core, the
 * bindings and C callers all take them from here; the Python module exports
 * each under its name without the CORVEL_ prefix (corvel.EVAL_LIM, ...).
 */
#ifndef CORVEL_CONSTANTS_H
#define CORVEL_CONSTANTS_H

/* ---- Limiting modes (CorvelEvalOptions.limiting) ----------------------------
 * Off; on, where a model written with $limit limits its voltage steps
 * against the limited voltages it kept in its state; first, for the first
 * iteration of a solve, where the limiters return their starting values. */
#define CORVEL_LIMIT_OFF 0u
#define CORVEL_LIMIT_ON 1u
#define CORVEL_LIMIT_FIRST 2u

/* ---- Status bits ---------------------------------------------------------------
 * Bits of a per-device status word, where an evaluation entry point offers
 * one: the flags the model's eval returned for that device. */
#define CORVEL_EVAL_LIM 0x1u    /* the model limited a voltage step */
#define CORVEL_EVAL_FATAL 0x2u  /* the model met a condition it cannot evaluate */
#define CORVEL_EVAL_FINISH 0x4u /* the model asked to end the analysis */
#define CORVEL_EVAL_STOP 0x8u   /* the model asked to stop the analysis */
/* Direct evaluation only: the model reported errors while setting this
 * device up (a parameter out of bounds, say) and went on with values of its
 * own; the batch handle setup reports the same errors by name. */
#define CORVEL_EVAL_SETUP_ERROR 0x10u

/* ---- Parameter flags -------------------------------------------------------------
 * A parameter's flags word (get_param_flags_ffi): its type in the low bits,
 * its kind in the top two. */
#define CORVEL_PARAM_TYPE_MASK 0x3u
#define CORVEL_PARAM_TYPE_REAL 0x0u
#define CORVEL_PARAM_TYPE_INT 0x1u
#define CORVEL_PARAM_TYPE_STR 0x2u
#define CORVEL_PARAM_KIND_MASK 0xC0000000u
#define CORVEL_PARAM_KIND_MODEL 0x0u        /* a model (card) parameter */
#define CORVEL_PARAM_KIND_INST 0x40000000u  /* an instance parameter */
#define CORVEL_PARAM_KIND_OPVAR 0x80000000u /* an operating-point variable */

/* ---- Output sets ------------------------------------------------------------------
 * What an evaluation computes and writes. corvel_eval_model and
 * corvel_eval_handle take the first five; sensitivities and noise have
 * entry points of their own. The XLA targets of the Python module are one
 * per output set and id kind.
 *
 * The sets are listed once, here, in number order: X(NAME, name) gives
 * CORVEL_OUTPUTS_NAME its number by its place in the list, and the core,
 * the Python module (corvel.output_sets()) and the targets take the sets'
 * numbers and names from it. */
#define CORVEL_OUTPUT_SETS(X)                                                  \
    X(DENSE, dense)                       /* batched_osdi_eval */              \
    X(RESIDUAL, residual)                 /* batched_osdi_residual_eval */     \
    X(COMPACT, compact)                   /* batched_osdi_eval_compact */      \
    X(RESIDUAL_COMPACT, residual_compact) /* batched_osdi_residual_eval_compact */ \
    X(OPVAR, opvar)                       /* batched_osdi_opvar_eval */        \
    X(SENS, sens)                         /* batched_osdi_sens_eval */         \
    X(RESIDUAL_SENS, residual_sens)       /* batched_osdi_residual_sens_eval */ \
    X(NOISE, noise)                       /* batched_osdi_noise_eval */

#define CORVEL_OUTPUTS_ENUMERATOR_(NAME, name) CORVEL_OUTPUTS_##NAME,
enum { CORVEL_OUTPUT_SETS(CORVEL_OUTPUTS_ENUMERATOR_) };
#undef CORVEL_OUTPUTS_ENUMERATOR_

#endif /* CORVEL_CONSTANTS_H */
