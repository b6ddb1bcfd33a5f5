/* flags_probe: a three-node model with Jacobian entries that reports, in its
 * resistive residual, the flags word of the last eval call and the two
 * parameters that have storage. Two parameters (one of each kind) have no
 * storage: access returns NULL for them.
 *
 * Variants select which Jacobian entries exist:
 *   (none)                 (0,0) resistive, (1,1) resistive and reactive
 *   FLAGS_PROBE_RESIST_ONLY (0,0) and (1,1) resistive only
 *   FLAGS_PROBE_REACT_ONLY  (0,0) and (1,1) reactive only
 */
#include "osdi_test_abi.h"

/* All three nodes are terminals, one for each value in the residual. The third has no Jacobian
   entry in any variant. */
#define NUM_NODES 3

#if defined(FLAGS_PROBE_RESIST_ONLY)
/* Each variant has its own name, and its two counts must equal the number of entries carrying the
   matching flag. */
#define MODEL_NAME "flags_probe_resist"
#define ENTRY0_FLAGS OSDI_JAC_RESIST
#define ENTRY1_FLAGS OSDI_JAC_RESIST
#define NUM_RESIST 2
/* With a count of 0 the reactive writer's loop does not run and dst is left untouched. */
#define NUM_REACT 0
#elif defined(FLAGS_PROBE_REACT_ONLY)
#define MODEL_NAME "flags_probe_react"
#define ENTRY0_FLAGS OSDI_JAC_REACT
#define ENTRY1_FLAGS OSDI_JAC_REACT
#define NUM_RESIST 0
#define NUM_REACT 2
#else
#define MODEL_NAME "flags_probe"
#define ENTRY0_FLAGS OSDI_JAC_RESIST
/* Entry 1 is of both kinds, hence two resistive values but only one reactive value. */
#define ENTRY1_FLAGS (OSDI_JAC_RESIST | OSDI_JAC_REACT)
#define NUM_RESIST 2
#define NUM_REACT 1
#endif

/* Ids follow the order of flags_params and mix the two kinds, so no single boundary separates
   model from instance parameters as it would in a grouped list. */
enum { P_NULL_MODEL = 0, P_NULL_INST = 1, P_G = 2, P_M = 3, NUM_PARAMS = 4 };

typedef struct FlagsModel {
    double g;
    /* Only bit 0 is used, for g; the instance has a separate word whose bit 0 stands for m. */
    uint32_t given;
} FlagsModel;

typedef struct FlagsInstance {
    double m;
    /* Held as a double because it goes straight into the residual; a double represents every
       32-bit integer exactly. */
    double flags; /* of the last eval */
    uint32_t node_mapping[NUM_NODES];
    uint32_t given;
} FlagsInstance;

/* Passes bit 0 rather than the id, because g and m are each alone in their given word. The setup
   and given functions test the same bit, so all three must change together. */
static void *flags_access(void *inst, void *model, uint32_t id, uint32_t flags)
{
    FlagsModel *mo = model;
    FlagsInstance *in = inst;
    /* A known id whose block is NULL falls through to the final return, just like the parameters
       without storage. */
    if (id == P_G && mo != NULL)
        return osdi_param_storage(&mo->g, &mo->given, 0, flags);
    if (id == P_M && in != NULL)
        return osdi_param_storage(&in->m, &in->given, 0, flags);
    return NULL; /* P_NULL_MODEL, P_NULL_INST and unknown ids */
}

static void flags_setup_model(void *handle, void *model, OsdiSimParas *paras, OsdiInitInfo *info)
{
    (void)handle;
    (void)paras;
    FlagsModel *mo = model;
    /* The default applies only while the given bit is clear, so a value set before setup survives
       it. */
    if (!osdi_given_bit(mo->given, 0))
        mo->g = 1.0;
    osdi_report_errors(info, NULL, 0);
}

static void flags_setup_instance(void *handle, void *inst, void *model, double temperature,
                                 uint32_t num_terminals, OsdiSimParas *paras, OsdiInitInfo *info)
{
    (void)handle;
    (void)model;
    (void)temperature;
    (void)num_terminals;
    (void)paras;
    FlagsInstance *in = inst;
    if (!osdi_given_bit(in->given, 0))
        in->m = 1.0;
    osdi_report_errors(info, NULL, 0);
}

/* Overwrites the flags of the previous call and reads no node voltages, so the residual does not
   depend on the solution. */
static uint32_t flags_eval(void *handle, void *inst, void *model, OsdiSimInfo *info)
{
    (void)handle;
    (void)model;
    FlagsInstance *in = inst;
    in->flags = (double)info->flags;
    return 0;
}

/* Needs both blocks, since g comes from the model and m from the instance. After an eval with
   flags word 5 and default parameters it adds 5, 1 and 1 to the slots of nodes a, b and c. */
static void flags_load_residual_resist(void *inst, void *model, double *dst)
{
    const FlagsModel *mo = model;
    const FlagsInstance *in = inst;
    dst[in->node_mapping[0]] += in->flags;
    dst[in->node_mapping[1]] += mo->g;
    dst[in->node_mapping[2]] += in->m;
}

/* One value per entry of the kind, in descriptor order: resistive 1, 2;
 * reactive 10, 11. */
static void flags_write_jacobian_resist(void *inst, void *model, double *dst)
{
    (void)inst;
    (void)model;
    /* The values mark positions and are not derivatives of the residual, so a test can tell which
       value ended up in which matrix entry. */
    for (int k = 0; k < NUM_RESIST; k++)
        dst[k] = 1.0 + k;
}

static void flags_write_jacobian_react(void *inst, void *model, double *dst)
{
    (void)inst;
    (void)model;
    /* k counts reactive entries only. In the default variant the single value 10 belongs to (1,1),
       while in the reactive-only variant (0,0) gets 10 and (1,1) gets 11. */
    for (int k = 0; k < NUM_REACT; k++)
        dst[k] = 10.0 + k;
}

/* The parameter without storage and the ids of the other kind report 0, as nothing records whether
   they were set. */
static uint32_t flags_given_model(void *model, uint32_t id)
{
    const FlagsModel *mo = model;
    return id == P_G ? osdi_given_bit(mo->given, 0) : 0u;
}

static uint32_t flags_given_instance(void *inst, uint32_t id)
{
    const FlagsInstance *in = inst;
    return id == P_M ? osdi_given_bit(in->given, 0) : 0u;
}

static const OsdiNode flags_nodes[NUM_NODES] = {
    OSDI_NODE("a"), OSDI_NODE("b"), OSDI_NODE("c"),
};

/* Both entries exist in every variant; only their kinds change, so num_jacobian_entries stays 2. */
static const OsdiJacobianEntry flags_jacobian[2] = {
    OSDI_JAC(0, 0, ENTRY0_FLAGS),
    OSDI_JAC(1, 1, ENTRY1_FLAGS),
};

/* The position is the parameter id, so this order must match the enum. The two without storage are
   still declared like ordinary real parameters. */
static const OsdiParamOpvar flags_params[NUM_PARAMS] = {
    OSDI_PARAM("nullm", OSDI_PARA_MODEL | OSDI_PARA_REAL),
    OSDI_PARAM("nulli", OSDI_PARA_INSTANCE | OSDI_PARA_REAL),
    OSDI_PARAM("g", OSDI_PARA_MODEL | OSDI_PARA_REAL),
    OSDI_PARAM("m", OSDI_PARA_INSTANCE | OSDI_PARA_REAL),
};

/* The parameter counts include those without storage: 4 in all, of which nulli and m are the 2
   instance parameters. */
OSDI_EXPORT const OsdiDescriptor OSDI_DESCRIPTORS[1] = {{
    .name = MODEL_NAME,
    .num_nodes = NUM_NODES,
    .num_terminals = NUM_NODES,
    .nodes = flags_nodes,
    .num_jacobian_entries = 2,
    .jacobian_entries = flags_jacobian,
    .num_collapsible = 0,
    .collapsible = NULL,
    .collapsed_offset = 0,
    .num_params = NUM_PARAMS,
    .num_instance_params = 2,
    .num_opvars = 0,
    .param_opvar = flags_params,
    .node_mapping_offset = offsetof(FlagsInstance, node_mapping),
    .jacobian_ptr_resist_offset = 0,
    .num_states = 0,
    .state_idx_off = 0,
    .bound_step_offset = OSDI_NONE,
    .instance_size = sizeof(FlagsInstance),
    .model_size = sizeof(FlagsModel),
    .access = flags_access,
    .setup_model = flags_setup_model,
    .setup_instance = flags_setup_instance,
    .eval = flags_eval,
    .load_residual_resist = flags_load_residual_resist,
    .load_residual_react = osdi_load_nothing,
    .given_flag_model = flags_given_model,
    .given_flag_instance = flags_given_instance,
    .num_resistive_jacobian_entries = NUM_RESIST,
    .num_reactive_jacobian_entries = NUM_REACT,
    .write_jacobian_array_resist = flags_write_jacobian_resist,
    .write_jacobian_array_react = flags_write_jacobian_react,
}};
OSDI_DEFINE_VERSION_AND_COUNT(1);
OSDI_EXPORT OsdiLogFn osdi_log = NULL;
