/* resistor: a two-terminal linear resistor with a device multiplier.
 *
 * The loader fixtures are this same model with one thing changed by a
 * compile-time switch:
 *   RESISTOR_NULL_EVAL             eval slot left NULL
 *   RESISTOR_EXPORT_EVAL_0         eval also exported as the symbol eval_0
 *   RESISTOR_NULL_SETUPS           setup_model and setup_instance slots NULL
 *   RESISTOR_EXPORT_SETUP_0        setups exported as setup_model_0 and setup_instance_0
 *   RESISTOR_NULL_ACCESS           access slot NULL
 *   RESISTOR_NULL_RESIDUAL_RESIST  load_residual_resist slot NULL
 *   RESISTOR_NULL_JACOBIAN_RESIST  write_jacobian_array_resist slot NULL
 *   RESISTOR_NULL_REACT            load_residual_react and write_jacobian_array_react NULL
 *   RESISTOR_NO_LOG_SYMBOL         no osdi_log variable
 *   RESISTOR_NO_DESCRIPTORS        the descriptor stays private: no OSDI_DESCRIPTORS
 *   RESISTOR_SECOND_DESCRIPTOR     a second, different descriptor follows the resistor
 *   RESISTOR_CALL_MISSING          eval calls a function that no library defines
 *   RESISTOR_NAME_BAD_UTF8         parameter 0 is named "r\xff\xfe" (not UTF-8)
 *   RESISTOR_NAME_MISSING          parameter 0 has no name list, parameter 1 an empty one
 *   RESISTOR_NUM_NODES=<n>         the descriptor states n nodes (its node table keeps 2)
 *   RESISTOR_INSTANCE_SIZE=<n>     the descriptor states n bytes of instance data
 */
#include "osdi_test_abi.h"

typedef struct ResistorModel {
    double r;
    /* Must be zero before the first access, because the setup takes any set bit as a value
       supplied by the host. */
    uint32_t given; /* bit k: parameter k was set */
} ResistorModel;

typedef struct ResistorInstance {
    double m;
    double g;       /* m / r, from setup_instance */
    /* Carries the result of resistor_eval to resistor_load_residual_resist. */
    double current; /* from eval */
    /* Exposed to the host by offset only; the Jacobian writer below fills the array it is passed
       and does not use these pointers. */
    double *jacobian_ptr[4];
    uint32_t node_mapping[2];
    /* The multiplier has id 1 and uses bit 1 here, not bit 0: ids are not rebased for the
       instance. */
    uint32_t given;
} ResistorInstance;

/* The values are ids, positions in resistor_params and bit numbers in the given masks at once, so
   all three have to change together. */
enum { R_PARAM_R = 0, R_PARAM_M = 1, R_NUM_PARAMS = 2 };

/* Matches the id and the block that owns it in one test, so an unknown id and a missing block both
   end in NULL. The marker is needed because RESISTOR_NULL_ACCESS removes the only use of this
   static function. */
OSDI_MAYBE_UNUSED
static void *resistor_access(void *inst, void *model, uint32_t id, uint32_t flags)
{
    ResistorModel *mo = model;
    ResistorInstance *in = inst;
    if (id == R_PARAM_R && mo != NULL)
        return osdi_param_storage(&mo->r, &mo->given, id, flags);
    if (id == R_PARAM_M && in != NULL)
        return osdi_param_storage(&in->m, &in->given, id, flags);
    return NULL;
}

/* Supplies 1000 for r unless the host set it. The given bit stays clear, so a repeated setup
   applies the default again. */
OSDI_MAYBE_UNUSED
static void resistor_setup_model(void *handle, void *model, OsdiSimParas *paras,
                                 OsdiInitInfo *info)
{
    (void)handle;
    (void)paras;
    ResistorModel *mo = model;
    if (!osdi_given_bit(mo->given, R_PARAM_R))
        mo->r = 1000.0;
    osdi_report_errors(info, NULL, 0);
}

/* Combines the model's r with the instance's m, so resistor_setup_model has to run first. Later
   changes to either value only take effect when this runs again. */
OSDI_MAYBE_UNUSED
static void resistor_setup_instance(void *handle, void *inst, void *model, double temperature,
                                    uint32_t num_terminals, OsdiSimParas *paras,
                                    OsdiInitInfo *info)
{
    (void)handle;
    (void)temperature;
    (void)num_terminals;
    (void)paras;
    const ResistorModel *mo = model;
    ResistorInstance *in = inst;
    if (!osdi_given_bit(in->given, R_PARAM_M))
        in->m = 1.0;
    /* The defaults give 1 / 1000 = 1e-3; m = 2 with r = 500 gives 4e-3. A zero r is not reported
       as an error: with a positive m, g becomes infinite. */
    in->g = in->m / mo->r;
    osdi_report_errors(info, NULL, 0);
}

#ifdef RESISTOR_CALL_MISSING
/* Declared for the linker's sake only: nothing defines it. */
extern double corvel_test_missing_function(void);
#endif

/* Turns the previous solution into a branch current and keeps it in the instance; the residual is
   only written by the separate load function. */
OSDI_MAYBE_UNUSED
static uint32_t resistor_eval(void *handle, void *inst, void *model, OsdiSimInfo *info)
{
    (void)handle;
    (void)model;
    ResistorInstance *in = inst;
    const double *v = info->prev_solve;
    double vab = v[in->node_mapping[0]] - v[in->node_mapping[1]];
#ifdef RESISTOR_CALL_MISSING
    /* The result is added to the voltage so that the call is really needed. On ELF systems lazy
       binding lets the library load and fails at this call, while immediate binding already fails
       at load time. */
    vab += corvel_test_missing_function();
#endif
    /* With g = 1e-3 and 5 V across the resistor the current is 5e-3, positive when a is above b. */
    in->current = in->g * vab;
    return 0;
}

/* Must follow resistor_eval, whose stored current it uses. Adding instead of assigning keeps what
   other devices have put on the same nodes, and the opposite signs conserve the current. */
OSDI_MAYBE_UNUSED
static void resistor_load_residual_resist(void *inst, void *model, double *dst)
{
    (void)model;
    const ResistorInstance *in = inst;
    dst[in->node_mapping[0]] += in->current;
    dst[in->node_mapping[1]] -= in->current;
}

/* The derivative of a linear branch is the constant g, so the result depends on the instance setup
   but not on the last eval. */
OSDI_MAYBE_UNUSED
static void resistor_write_jacobian_resist(void *inst, void *model, double *dst)
{
    (void)model;
    const ResistorInstance *in = inst;
    osdi_write_branch(dst, in->g);
}

OSDI_MAYBE_UNUSED
static uint32_t resistor_given_model(void *model, uint32_t id)
{
    const ResistorModel *mo = model;
    /* Asking the model about m, or about an unknown id, gives 0 without looking at the mask. */
    return id == R_PARAM_R ? osdi_given_bit(mo->given, id) : 0u;
}

/* The counterpart for the instance block, which answers only for m. */
OSDI_MAYBE_UNUSED
static uint32_t resistor_given_instance(void *inst, uint32_t id)
{
    const ResistorInstance *in = inst;
    return id == R_PARAM_M ? osdi_given_bit(in->given, id) : 0u;
}

static const OsdiNode resistor_nodes[2] = {OSDI_NODE("a"), OSDI_NODE("b")};

/* Every pair of the two nodes is listed as resistive, four entries in all, matching both entry
   counts in the descriptor and the size of jacobian_ptr. */
static const OsdiJacobianEntry resistor_jacobian[4] = {
    OSDI_JAC(0, 0, OSDI_JAC_RESIST),
    OSDI_JAC(0, 1, OSDI_JAC_RESIST),
    OSDI_JAC(1, 0, OSDI_JAC_RESIST),
    OSDI_JAC(1, 1, OSDI_JAC_RESIST),
};

#if defined(RESISTOR_NAME_BAD_UTF8)
/* The bytes 0xff and 0xfe cannot occur anywhere in UTF-8, so decoding the name has to fail. The
   flags and the second record are the usual ones, which leaves the name as the only difference. */
static const OsdiParamOpvar resistor_params[R_NUM_PARAMS] = {
    OSDI_PARAM("r\xff\xfe", OSDI_PARA_MODEL | OSDI_PARA_REAL),
    OSDI_PARAM("m", OSDI_PARA_INSTANCE | OSDI_PARA_REAL),
};
#elif defined(RESISTOR_NAME_MISSING)
/* The two records differ in where the NULL sits: the first has no list at all, while the second
   has a list whose first entry is NULL. Reading a name therefore takes a check of the pointer and
   then of the entry. */
static const OsdiParamOpvar resistor_params[R_NUM_PARAMS] = {
    {NULL, 0, NULL, NULL, OSDI_PARA_MODEL | OSDI_PARA_REAL, 0},
    {((const char *const[]){NULL}), 0, NULL, NULL, OSDI_PARA_INSTANCE | OSDI_PARA_REAL, 0},
};
#else
/* The order follows the R_PARAM ids, r first. */
static const OsdiParamOpvar resistor_params[R_NUM_PARAMS] = {
    OSDI_PARAM("r", OSDI_PARA_MODEL | OSDI_PARA_REAL),
    OSDI_PARAM("m", OSDI_PARA_INSTANCE | OSDI_PARA_REAL),
};
#endif

#ifndef RESISTOR_NUM_NODES
/* Only the stated count changes. The terminal count, resistor_nodes and node_mapping stay at two,
   so with a larger number the descriptor promises more nodes than the model has. */
#define RESISTOR_NUM_NODES 2
#endif
#ifndef RESISTOR_INSTANCE_SIZE
/* The offsets in the descriptor still come from the real structure. With a small enough value
   node_mapping or jacobian_ptr lies outside the stated instance size. */
#define RESISTOR_INSTANCE_SIZE sizeof(ResistorInstance)
#endif

/* Written as a macro so that each of the array definitions at the end can use the same
   initializer. The slot macros it names are defined further down, which works because they are
   expanded only where the initializer is used. */
#define RESISTOR_DESCRIPTOR                                                                \
    {                                                                                      \
        .name = "resistor",                                                                \
        .num_nodes = RESISTOR_NUM_NODES,                                                   \
        .num_terminals = 2,                                                                \
        .nodes = resistor_nodes,                                                           \
        .num_jacobian_entries = 4,                                                         \
        .jacobian_entries = resistor_jacobian,                                             \
        .num_collapsible = 0,                                                              \
        .collapsible = NULL,                                                               \
        .collapsed_offset = 0,                                                             \
        .num_params = R_NUM_PARAMS,                                                        \
        .num_instance_params = 1,                                                          \
        .num_opvars = 0,                                                                   \
        .param_opvar = resistor_params,                                                    \
        .node_mapping_offset = offsetof(ResistorInstance, node_mapping),                   \
        .jacobian_ptr_resist_offset = offsetof(ResistorInstance, jacobian_ptr),            \
        .num_states = 0,                                                                   \
        .state_idx_off = 0,                                                                \
        .bound_step_offset = OSDI_NONE,                                                    \
        .instance_size = RESISTOR_INSTANCE_SIZE,                                           \
        .model_size = sizeof(ResistorModel),                                               \
        .access = RESISTOR_ACCESS_SLOT,                                                    \
        .setup_model = RESISTOR_SETUP_MODEL_SLOT,                                          \
        .setup_instance = RESISTOR_SETUP_INSTANCE_SLOT,                                    \
        .eval = RESISTOR_EVAL_SLOT,                                                        \
        .load_residual_resist = RESISTOR_RESIDUAL_RESIST_SLOT,                             \
        .load_residual_react = RESISTOR_REACT_SLOT,                                        \
        .given_flag_model = resistor_given_model,                                          \
        .given_flag_instance = resistor_given_instance,                                    \
        .num_resistive_jacobian_entries = 4,                                               \
        .num_reactive_jacobian_entries = 0,                                                \
        .write_jacobian_array_resist = RESISTOR_JACOBIAN_RESIST_SLOT,                      \
        .write_jacobian_array_react = RESISTOR_REACT_SLOT,                                 \
    }

#ifdef RESISTOR_NULL_ACCESS
/* Only the slot changes; the parameter table still lists r and m. */
#define RESISTOR_ACCESS_SLOT NULL
#else
#define RESISTOR_ACCESS_SLOT resistor_access
#endif

#ifdef RESISTOR_NULL_SETUPS
/* One switch covers both setups, so there is no variant with just one of them missing. */
#define RESISTOR_SETUP_MODEL_SLOT NULL
#define RESISTOR_SETUP_INSTANCE_SLOT NULL
#else
#define RESISTOR_SETUP_MODEL_SLOT resistor_setup_model
#define RESISTOR_SETUP_INSTANCE_SLOT resistor_setup_instance
#endif

#ifdef RESISTOR_NULL_EVAL
/* The function itself remains, so this can be combined with RESISTOR_EXPORT_EVAL_0, where eval is
   reachable only by its symbol. */
#define RESISTOR_EVAL_SLOT NULL
#else
#define RESISTOR_EVAL_SLOT resistor_eval
#endif

#ifdef RESISTOR_NULL_RESIDUAL_RESIST
/* Eval still computes the current, but nothing in the descriptor adds it to the residual. */
#define RESISTOR_RESIDUAL_RESIST_SLOT NULL
#else
#define RESISTOR_RESIDUAL_RESIST_SLOT resistor_load_residual_resist
#endif

#ifdef RESISTOR_NULL_JACOBIAN_RESIST
/* The descriptor goes on listing four resistive entries, with no function to write them. */
#define RESISTOR_JACOBIAN_RESIST_SLOT NULL
#else
#define RESISTOR_JACOBIAN_RESIST_SLOT resistor_write_jacobian_resist
#endif

#ifdef RESISTOR_NULL_REACT
/* This one macro fills both the reactive residual and the reactive Jacobian slot, so the two are
   always NULL together. */
#define RESISTOR_REACT_SLOT NULL
#else
/* The resistor stores no charge: nothing to add, no reactive entries. */
#define RESISTOR_REACT_SLOT osdi_load_nothing
#endif

#ifdef RESISTOR_SECOND_DESCRIPTOR
/* The second descriptor: a three-terminal constant current source "idc" from
 * x to z, so that a host binding it instead of the first shows at once. */
typedef struct SecondModel {
    double idc;
    uint32_t given;
} SecondModel;

/* Holds its own copy of idc, so the load function needs no model data. There is no given mask, as
   this device has no instance parameters. */
typedef struct SecondInstance {
    double idc;
    uint32_t node_mapping[3];
} SecondInstance;

/* Serves the single model parameter, id 0 and bit 0. An access with only an instance block returns
   NULL. */
static void *second_access(void *inst, void *model, uint32_t id, uint32_t flags)
{
    (void)inst;
    SecondModel *mo = model;
    if (id != 0 || mo == NULL)
        return NULL;
    return osdi_param_storage(&mo->idc, &mo->given, 0, flags);
}

/* Uses 1e-3 when no value was set, and has to run before second_setup_instance copies it. */
static void second_setup_model(void *handle, void *model, OsdiSimParas *paras,
                               OsdiInitInfo *info)
{
    (void)handle;
    (void)paras;
    SecondModel *mo = model;
    if (!osdi_given_bit(mo->given, 0))
        mo->idc = 1e-3;
    osdi_report_errors(info, NULL, 0);
}

static void second_setup_instance(void *handle, void *inst, void *model, double temperature,
                                  uint32_t num_terminals, OsdiSimParas *paras,
                                  OsdiInitInfo *info)
{
    (void)handle;
    (void)temperature;
    (void)num_terminals;
    (void)paras;
    const SecondModel *mo = model;
    SecondInstance *in = inst;
    /* A later change of the model value reaches the device only after this setup is repeated. */
    in->idc = mo->idc;
    osdi_report_errors(info, NULL, 0);
}

/* A constant current does not depend on the voltages, so there is nothing to compute. The slot is
   filled all the same, so a host can call eval on both descriptors alike. */
static uint32_t second_eval(void *handle, void *inst, void *model, OsdiSimInfo *info)
{
    (void)handle;
    (void)inst;
    (void)model;
    (void)info;
    return 0;
}

/* Touches the first and third node only; y receives nothing. With the default, x gets +1e-3 and z
   gets -1e-3, whatever the voltages are. */
static void second_load_residual_resist(void *inst, void *model, double *dst)
{
    (void)model;
    const SecondInstance *in = inst;
    dst[in->node_mapping[0]] += in->idc;
    dst[in->node_mapping[2]] -= in->idc;
}

static uint32_t second_given_model(void *model, uint32_t id)
{
    const SecondModel *mo = model;
    return id == 0 ? osdi_given_bit(mo->given, 0) : 0u;
}

/* The position in this table matches the index in node_mapping, so x is 0 and z is 2, as the load
   function assumes. */
static const OsdiNode second_nodes[3] = {OSDI_NODE("x"), OSDI_NODE("y"), OSDI_NODE("z")};
static const OsdiParamOpvar second_params[1] = {
    OSDI_PARAM("idc", OSDI_PARA_MODEL | OSDI_PARA_REAL),
};

/* Members left out are zero or NULL in C, which gives no Jacobian entries, no instance parameters
   and no states. bound_step_offset is written out because a plain 0 would be the offset of idc. */
#define SECOND_DESCRIPTOR                                                          \
    {                                                                              \
        .name = "second",                                                          \
        .num_nodes = 3,                                                            \
        .num_terminals = 3,                                                        \
        .nodes = second_nodes,                                                     \
        .num_params = 1,                                                           \
        .param_opvar = second_params,                                              \
        .node_mapping_offset = offsetof(SecondInstance, node_mapping),             \
        .bound_step_offset = OSDI_NONE,                                            \
        .instance_size = sizeof(SecondInstance),                                   \
        .model_size = sizeof(SecondModel),                                         \
        .access = second_access,                                                   \
        .setup_model = second_setup_model,                                         \
        .setup_instance = second_setup_instance,                                   \
        .eval = second_eval,                                                       \
        .load_residual_resist = second_load_residual_resist,                       \
        .load_residual_react = osdi_load_nothing,                                  \
        .given_flag_model = second_given_model,                                    \
        .given_flag_instance = osdi_given_nothing,                                 \
        .write_jacobian_array_resist = osdi_load_nothing,                          \
        .write_jacobian_array_react = osdi_load_nothing,                           \
    }

/* The resistor stays at index 0. This branch is tested first, so it also applies if
   RESISTOR_NO_DESCRIPTORS is defined as well. */
OSDI_EXPORT const OsdiDescriptor OSDI_DESCRIPTORS[2] = {RESISTOR_DESCRIPTOR, SECOND_DESCRIPTOR};
/* The count has to equal the length of the array above. */
OSDI_DEFINE_VERSION_AND_COUNT(2);

#elif defined(RESISTOR_NO_DESCRIPTORS)
/* Same contents, but under a private name: the library has no OSDI_DESCRIPTORS. */
const OsdiDescriptor resistor_private_descriptors[1] = {RESISTOR_DESCRIPTOR};
/* The version and a count of 1 are still defined, which leaves the descriptor array as the only
   symbol a host will miss. */
OSDI_DEFINE_VERSION_AND_COUNT(1);

#else
OSDI_EXPORT const OsdiDescriptor OSDI_DESCRIPTORS[1] = {RESISTOR_DESCRIPTOR};
OSDI_DEFINE_VERSION_AND_COUNT(1);
#endif

#ifndef RESISTOR_NO_LOG_SYMBOL
/* The resistor never logs anything, so the variable can start as NULL. */
OSDI_EXPORT OsdiLogFn osdi_log = NULL;
#endif

#ifdef RESISTOR_EXPORT_EVAL_0
/* The separate declaration gives the exported function a prototype before its definition, which
   keeps -Wmissing-prototypes quiet. */
OSDI_EXPORT uint32_t eval_0(void *handle, void *inst, void *model, OsdiSimInfo *info);
OSDI_EXPORT uint32_t eval_0(void *handle, void *inst, void *model, OsdiSimInfo *info)
{
    /* Calls the function directly and not through the descriptor, so it works even when the eval
       slot is NULL. */
    return resistor_eval(handle, inst, model, info);
}
#endif

#ifdef RESISTOR_EXPORT_SETUP_0
/* Declared first for the same reason as eval_0. */
OSDI_EXPORT void setup_model_0(void *handle, void *model, OsdiSimParas *paras,
                               OsdiInitInfo *info);
OSDI_EXPORT void setup_model_0(void *handle, void *model, OsdiSimParas *paras,
                               OsdiInitInfo *info)
{
    /* Does the same work as the setup_model slot and stays usable when RESISTOR_NULL_SETUPS
       empties that slot. */
    resistor_setup_model(handle, model, paras, info);
}

OSDI_EXPORT void setup_instance_0(void *handle, void *inst, void *model, double temperature,
                                  uint32_t num_terminals, OsdiSimParas *paras,
                                  OsdiInitInfo *info);
OSDI_EXPORT void setup_instance_0(void *handle, void *inst, void *model, double temperature,
                                  uint32_t num_terminals, OsdiSimParas *paras,
                                  OsdiInitInfo *info)
{
    /* The order rule of the slot version holds here too: the model has to be set up first, since r
       is read to compute g. */
    resistor_setup_instance(handle, inst, model, temperature, num_terminals, paras, info);
}
#endif
