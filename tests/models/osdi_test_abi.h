/* OSDI 0.4 records as the corvel test model libraries lay them out.
 *
 * Written from the record sizes and field offsets in the project's shared
 * interface notes (x86-64: 8-byte pointers, natural alignment). Every record
 * carries static asserts on its size and field offsets, so a layout mistake
 * fails the build instead of a test.
 */
#ifndef CORVEL_OSDI_TEST_ABI_H
#define CORVEL_OSDI_TEST_ABI_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#define OSDI_EXPORT __attribute__((visibility("default")))
/* For functions that some compile-time variants leave unreferenced. */
#define OSDI_MAYBE_UNUSED __attribute__((unused))

/* "No such offset / no such node" marker used in node records and pairs. */
#define OSDI_NONE UINT32_MAX

/* Parameter flags word: type in the low two bits, kind in the top two. */
#define OSDI_PARA_REAL 0x0u
#define OSDI_PARA_INT 0x1u
#define OSDI_PARA_STR 0x2u
#define OSDI_PARA_TYPE_MASK 0x3u
#define OSDI_PARA_MODEL 0x0u
#define OSDI_PARA_INSTANCE 0x40000000u
#define OSDI_PARA_OPVAR 0x80000000u
#define OSDI_PARA_KIND_MASK 0xC0000000u

/* Jacobian entry flags. */
#define OSDI_JAC_RESIST 0x4u
#define OSDI_JAC_REACT 0x8u

/* eval flags: what to compute, and which analysis is running. */
#define OSDI_CALC_RESIST_RESIDUAL 0x1u
#define OSDI_CALC_REACT_RESIDUAL 0x2u
#define OSDI_CALC_RESIST_JACOBIAN 0x4u
#define OSDI_CALC_REACT_JACOBIAN 0x8u
#define OSDI_ANALYSIS_DC 0x800u
#define OSDI_ANALYSIS_AC 0x1000u
#define OSDI_ANALYSIS_TRAN 0x2000u
#define OSDI_ANALYSIS_STATIC 0x8000u

/* access flags. */
#define OSDI_ACCESS_SET 0x1u
#define OSDI_ACCESS_INSTANCE 0x4u

/* Setup error codes. */
#define OSDI_INIT_ERR_OUT_OF_BOUNDS 1u

typedef struct OsdiSimParas {
    char **names; /* NULL-terminated */
    double *vals;
    char **names_str;
    char **vals_str;
} OsdiSimParas;

typedef struct OsdiSimInfo {
    OsdiSimParas paras;
    double abstime;
    double *prev_solve;
    double *prev_state;
    double *next_state;
    uint32_t flags;
} OsdiSimInfo;

typedef struct OsdiInitError {
    uint32_t code;
    uint32_t param_id;
} OsdiInitError;

typedef struct OsdiInitInfo {
    uint32_t flags;
    uint32_t num_errors;
    OsdiInitError *errors; /* malloc'ed by the model, freed by the host */
} OsdiInitInfo;

typedef struct OsdiNodePair {
    uint32_t node_1;
    uint32_t node_2;
} OsdiNodePair;

typedef struct OsdiJacobianEntry {
    OsdiNodePair nodes; /* (row, column) */
    uint32_t react_ptr_off;
    uint32_t flags;
} OsdiJacobianEntry;

/* A noise source: its name and the nodes its noise current flows between. */
typedef struct OsdiNoiseSource {
    const char *name;
    OsdiNodePair nodes;
} OsdiNoiseSource;

typedef struct OsdiNode {
    const char *name;
    const char *units;
    const char *residual_units;
    uint32_t resist_residual_off;
    uint32_t react_residual_off;
    uint32_t resist_limit_rhs_off;
    uint32_t react_limit_rhs_off;
    bool is_flow;
} OsdiNode;

typedef struct OsdiParamOpvar {
    const char *const *name; /* name, then num_alias aliases */
    uint32_t num_alias;
    const char *description;
    const char *units;
    uint32_t flags;
    uint32_t len; /* 0 for a scalar */
} OsdiParamOpvar;

typedef void *(*OsdiAccessFn)(void *inst, void *model, uint32_t id, uint32_t flags);
typedef void (*OsdiSetupModelFn)(void *handle, void *model, OsdiSimParas *paras,
                                 OsdiInitInfo *info);
typedef void (*OsdiSetupInstanceFn)(void *handle, void *inst, void *model, double temperature,
                                    uint32_t num_terminals, OsdiSimParas *paras,
                                    OsdiInitInfo *info);
typedef uint32_t (*OsdiEvalFn)(void *handle, void *inst, void *model, OsdiSimInfo *info);
typedef void (*OsdiLoadFn)(void *inst, void *model, double *dst);
typedef void (*OsdiLoadNoiseFn)(void *inst, void *model, double freq, double *noise_dens);
typedef uint32_t (*OsdiGivenModelFn)(void *model, uint32_t id);
typedef uint32_t (*OsdiGivenInstanceFn)(void *inst, uint32_t id);
typedef void (*OsdiLogFn)(void *handle, const char *msg, uint32_t level);

typedef struct OsdiDescriptor {
    const char *name;
    uint32_t num_nodes;
    uint32_t num_terminals;
    const OsdiNode *nodes;
    uint32_t num_jacobian_entries;
    const OsdiJacobianEntry *jacobian_entries;
    uint32_t num_collapsible;
    const OsdiNodePair *collapsible;
    uint32_t collapsed_offset;
    const OsdiNoiseSource *noise_sources;
    uint32_t num_noise_src;
    uint32_t num_params; /* model + instance parameters, without opvars */
    uint32_t num_instance_params;
    uint32_t num_opvars;
    const OsdiParamOpvar *param_opvar; /* num_params + num_opvars records */
    uint32_t node_mapping_offset;
    uint32_t jacobian_ptr_resist_offset;
    uint32_t num_states;
    uint32_t state_idx_off;
    uint32_t bound_step_offset;
    uint32_t instance_size;
    uint32_t model_size;
    OsdiAccessFn access;
    OsdiSetupModelFn setup_model;
    OsdiSetupInstanceFn setup_instance;
    OsdiEvalFn eval;
    OsdiLoadNoiseFn load_noise;
    OsdiLoadFn load_residual_resist;
    OsdiLoadFn load_residual_react;
    /* Slots these libraries never fill: limit rhs (resist, react), spice rhs
     * (dc, tran), direct Jacobian loads (resist, react, tran). */
    void *unused_loads[7];
    OsdiGivenModelFn given_flag_model;
    OsdiGivenInstanceFn given_flag_instance;
    uint32_t num_resistive_jacobian_entries;
    uint32_t num_reactive_jacobian_entries;
    OsdiLoadFn write_jacobian_array_resist;
    OsdiLoadFn write_jacobian_array_react;
    /* Inputs, offset Jacobian loads, nature references, noise types and
     * delay information: always zero here. */
    uint32_t num_inputs;
    const void *inputs;
    void *unused_tail[8];
} OsdiDescriptor;

#define OSDI_CHECK_SIZE(type, size) _Static_assert(sizeof(type) == (size), #type " size")
#define OSDI_CHECK_OFF(type, field, off) \
    _Static_assert(offsetof(type, field) == (off), #type "." #field " offset")

OSDI_CHECK_SIZE(OsdiSimParas, 32);
OSDI_CHECK_OFF(OsdiSimParas, names, 0);
OSDI_CHECK_OFF(OsdiSimParas, vals, 8);
OSDI_CHECK_OFF(OsdiSimParas, names_str, 16);
OSDI_CHECK_OFF(OsdiSimParas, vals_str, 24);

OSDI_CHECK_SIZE(OsdiSimInfo, 72);
OSDI_CHECK_OFF(OsdiSimInfo, paras, 0);
OSDI_CHECK_OFF(OsdiSimInfo, abstime, 32);
OSDI_CHECK_OFF(OsdiSimInfo, prev_solve, 40);
OSDI_CHECK_OFF(OsdiSimInfo, prev_state, 48);
OSDI_CHECK_OFF(OsdiSimInfo, next_state, 56);
OSDI_CHECK_OFF(OsdiSimInfo, flags, 64);

OSDI_CHECK_SIZE(OsdiInitInfo, 16);
OSDI_CHECK_OFF(OsdiInitInfo, flags, 0);
OSDI_CHECK_OFF(OsdiInitInfo, num_errors, 4);
OSDI_CHECK_OFF(OsdiInitInfo, errors, 8);

OSDI_CHECK_SIZE(OsdiInitError, 8);
OSDI_CHECK_OFF(OsdiInitError, code, 0);
OSDI_CHECK_OFF(OsdiInitError, param_id, 4);

OSDI_CHECK_SIZE(OsdiNodePair, 8);
OSDI_CHECK_OFF(OsdiNodePair, node_1, 0);
OSDI_CHECK_OFF(OsdiNodePair, node_2, 4);

OSDI_CHECK_SIZE(OsdiJacobianEntry, 16);
OSDI_CHECK_OFF(OsdiJacobianEntry, nodes, 0);
OSDI_CHECK_OFF(OsdiJacobianEntry, react_ptr_off, 8);
OSDI_CHECK_OFF(OsdiJacobianEntry, flags, 12);

OSDI_CHECK_SIZE(OsdiNoiseSource, 16);
OSDI_CHECK_OFF(OsdiNoiseSource, name, 0);
OSDI_CHECK_OFF(OsdiNoiseSource, nodes, 8);

OSDI_CHECK_SIZE(OsdiNode, 48);
OSDI_CHECK_OFF(OsdiNode, name, 0);
OSDI_CHECK_OFF(OsdiNode, units, 8);
OSDI_CHECK_OFF(OsdiNode, residual_units, 16);
OSDI_CHECK_OFF(OsdiNode, resist_residual_off, 24);
OSDI_CHECK_OFF(OsdiNode, react_residual_off, 28);
OSDI_CHECK_OFF(OsdiNode, resist_limit_rhs_off, 32);
OSDI_CHECK_OFF(OsdiNode, react_limit_rhs_off, 36);
OSDI_CHECK_OFF(OsdiNode, is_flow, 40);

OSDI_CHECK_SIZE(OsdiParamOpvar, 40);
OSDI_CHECK_OFF(OsdiParamOpvar, name, 0);
OSDI_CHECK_OFF(OsdiParamOpvar, num_alias, 8);
OSDI_CHECK_OFF(OsdiParamOpvar, description, 16);
OSDI_CHECK_OFF(OsdiParamOpvar, units, 24);
OSDI_CHECK_OFF(OsdiParamOpvar, flags, 32);
OSDI_CHECK_OFF(OsdiParamOpvar, len, 36);

OSDI_CHECK_OFF(OsdiDescriptor, name, 0);
OSDI_CHECK_OFF(OsdiDescriptor, num_nodes, 8);
OSDI_CHECK_OFF(OsdiDescriptor, num_terminals, 12);
OSDI_CHECK_OFF(OsdiDescriptor, nodes, 16);
OSDI_CHECK_OFF(OsdiDescriptor, num_jacobian_entries, 24);
OSDI_CHECK_OFF(OsdiDescriptor, jacobian_entries, 32);
OSDI_CHECK_OFF(OsdiDescriptor, num_collapsible, 40);
OSDI_CHECK_OFF(OsdiDescriptor, collapsible, 48);
OSDI_CHECK_OFF(OsdiDescriptor, collapsed_offset, 56);
OSDI_CHECK_OFF(OsdiDescriptor, noise_sources, 64);
OSDI_CHECK_OFF(OsdiDescriptor, num_noise_src, 72);
OSDI_CHECK_OFF(OsdiDescriptor, num_params, 76);
OSDI_CHECK_OFF(OsdiDescriptor, num_instance_params, 80);
OSDI_CHECK_OFF(OsdiDescriptor, num_opvars, 84);
OSDI_CHECK_OFF(OsdiDescriptor, param_opvar, 88);
OSDI_CHECK_OFF(OsdiDescriptor, node_mapping_offset, 96);
OSDI_CHECK_OFF(OsdiDescriptor, jacobian_ptr_resist_offset, 100);
OSDI_CHECK_OFF(OsdiDescriptor, num_states, 104);
OSDI_CHECK_OFF(OsdiDescriptor, state_idx_off, 108);
OSDI_CHECK_OFF(OsdiDescriptor, bound_step_offset, 112);
OSDI_CHECK_OFF(OsdiDescriptor, instance_size, 116);
OSDI_CHECK_OFF(OsdiDescriptor, model_size, 120);
OSDI_CHECK_OFF(OsdiDescriptor, access, 128);
OSDI_CHECK_OFF(OsdiDescriptor, setup_model, 136);
OSDI_CHECK_OFF(OsdiDescriptor, setup_instance, 144);
OSDI_CHECK_OFF(OsdiDescriptor, eval, 152);
OSDI_CHECK_OFF(OsdiDescriptor, load_noise, 160);
OSDI_CHECK_OFF(OsdiDescriptor, load_residual_resist, 168);
OSDI_CHECK_OFF(OsdiDescriptor, load_residual_react, 176);
OSDI_CHECK_OFF(OsdiDescriptor, unused_loads, 184);
OSDI_CHECK_OFF(OsdiDescriptor, unused_loads[6], 232);
OSDI_CHECK_OFF(OsdiDescriptor, given_flag_model, 240);
OSDI_CHECK_OFF(OsdiDescriptor, given_flag_instance, 248);
OSDI_CHECK_OFF(OsdiDescriptor, num_resistive_jacobian_entries, 256);
OSDI_CHECK_OFF(OsdiDescriptor, num_reactive_jacobian_entries, 260);
OSDI_CHECK_OFF(OsdiDescriptor, write_jacobian_array_resist, 264);
OSDI_CHECK_OFF(OsdiDescriptor, write_jacobian_array_react, 272);
OSDI_CHECK_OFF(OsdiDescriptor, num_inputs, 280);

/* The symbols a model library exports. A library that lays its descriptor
 * array out at another stride (revisions.c) declares its own. */
#ifndef OSDI_OWN_DESCRIPTOR_ARRAY
OSDI_EXPORT extern const OsdiDescriptor OSDI_DESCRIPTORS[];
#endif
OSDI_EXPORT extern const uint32_t OSDI_NUM_DESCRIPTORS;
OSDI_EXPORT extern const uint32_t OSDI_VERSION_MAJOR;
OSDI_EXPORT extern const uint32_t OSDI_VERSION_MINOR;
OSDI_EXPORT extern OsdiLogFn osdi_log;

/* Defines the version pair (0.4) and the descriptor count. */
#define OSDI_DEFINE_VERSION_AND_COUNT(count)             \
    OSDI_EXPORT const uint32_t OSDI_VERSION_MAJOR = 0;   \
    OSDI_EXPORT const uint32_t OSDI_VERSION_MINOR = 4;   \
    OSDI_EXPORT const uint32_t OSDI_NUM_DESCRIPTORS = (count)

/* Operating-point variables are computed only when eval gets this flag. */
#define OSDI_CALC_OP 0x20u
#define OSDI_CALC_NOISE 0x10u
#define OSDI_ANALYSIS_NOISE 0x400u

/* eval's result: limiting was applied. */
#define OSDI_EVAL_RET_FLAG_LIM 0x1u

/* A parameter record with one name and no aliases. */
#define OSDI_PARAM(pname, pflags) \
    { ((const char *const[]){pname, NULL}), 0, NULL, NULL, (pflags), 0 }

/* A voltage node record; the libraries keep no per-node residual storage. */
#define OSDI_NODE(nname) \
    { nname, "V", "A", OSDI_NONE, OSDI_NONE, OSDI_NONE, OSDI_NONE, false }

/* A Jacobian entry (row, column) with no reactive pointer slot. */
#define OSDI_JAC(row, col, jflags) { { (row), (col) }, OSDI_NONE, (jflags) }

/* Hands a freshly allocated error list to the host (which frees it), or
 * clears the report when there is nothing to say. Each setup call rewrites
 * all of *info. Returns false if the allocation failed. */
static inline bool osdi_report_errors(OsdiInitInfo *info, const OsdiInitError *errors,
                                      uint32_t count)
{
    if (info == NULL)
        return true;
    info->flags = 0;
    info->num_errors = 0;
    info->errors = NULL;
    if (count == 0)
        return true;
    OsdiInitError *copy = malloc(sizeof(OsdiInitError) * count);
    if (copy == NULL)
        return false;
    for (uint32_t k = 0; k < count; k++)
        copy[k] = errors[k];
    info->num_errors = count;
    info->errors = copy;
    return true;
}

/* Hands the host a parameter's storage from access(), and records in bit
 * `bit` of *given that the host set it (flags carry OSDI_ACCESS_SET). A NULL
 * storage (no such parameter, or its block was passed as NULL) stays NULL and
 * records nothing; `given` is only touched when storage is non-NULL. */
static inline void *osdi_param_storage(void *storage, uint32_t *given, uint32_t bit,
                                       uint32_t flags)
{
    if (storage != NULL && (flags & OSDI_ACCESS_SET))
        *given |= 1u << bit;
    return storage;
}

/* Bit `bit` of a given-flags word, as the 0 or 1 a given_flag function
 * returns. */
static inline uint32_t osdi_given_bit(uint32_t given, uint32_t bit)
{
    return (given >> bit) & 1u;
}

/* The four conductance entries (a, a), (a, b), (b, a), (b, b) of a
 * two-terminal branch, in that order. */
static inline void osdi_write_branch(double *dst, double g)
{
    dst[0] = g;
    dst[1] = -g;
    dst[2] = -g;
    dst[3] = g;
}

/* The do-nothing pieces many test models plug into their descriptors. */
static OSDI_MAYBE_UNUSED void *osdi_access_nothing(void *inst, void *model, uint32_t id,
                                                   uint32_t flags)
{
    (void)inst;
    (void)model;
    (void)id;
    (void)flags;
    return NULL;
}

static OSDI_MAYBE_UNUSED void osdi_setup_model_nothing(void *handle, void *model,
                                                       OsdiSimParas *paras, OsdiInitInfo *info)
{
    (void)handle;
    (void)model;
    (void)paras;
    osdi_report_errors(info, NULL, 0);
}

static OSDI_MAYBE_UNUSED void osdi_setup_instance_nothing(void *handle, void *inst, void *model,
                                                          double temperature,
                                                          uint32_t num_terminals,
                                                          OsdiSimParas *paras, OsdiInitInfo *info)
{
    (void)handle;
    (void)inst;
    (void)model;
    (void)temperature;
    (void)num_terminals;
    (void)paras;
    osdi_report_errors(info, NULL, 0);
}

static OSDI_MAYBE_UNUSED void osdi_load_nothing(void *inst, void *model, double *dst)
{
    (void)inst;
    (void)model;
    (void)dst;
}

static OSDI_MAYBE_UNUSED uint32_t osdi_given_nothing(void *data, uint32_t id)
{
    (void)data;
    (void)id;
    return 0;
}

#endif /* CORVEL_OSDI_TEST_ABI_H */
