/* collapse: a linear multi-node conductance network whose instance parameter
 * "mask" picks which collapsible pairs setup_instance reports as collapsed
 * (bit j of mask collapses pair j).
 *
 * Every Jacobian entry (r, c) is the constant g(r, c) = 1 + NUM_NODES*r + c,
 * and the residual of node r is the sum over the row's entries of
 * g(r, c) * V(c). Each node also holds a charge C(r) * V(r) + r + 1,
 * C(r) = 100 + r, so the diagonal entries are reactive too, and a node merged
 * into ground still carries a charge. With COLLAPSE_MANY_JACOBIAN the network has
 * six nodes and thirty entries (every off-diagonal position), no charges and
 * no collapsible pairs.
 */
#include "osdi_test_abi.h"

#ifdef COLLAPSE_MANY_JACOBIAN
#define NUM_NODES 6
#define NUM_JACOBIAN 30
#define NUM_PAIRS 0
#define NUM_REACTIVE 0
#define MODEL_NAME "many_jacobian"
#else
#define NUM_NODES 4
#define NUM_JACOBIAN 16
#define NUM_PAIRS 5
#define NUM_REACTIVE NUM_NODES
#define MODEL_NAME "collapse"
#endif

typedef struct CollapseModel {
    uint32_t unused;
} CollapseModel;

typedef struct CollapseInstance {
    double residual[NUM_NODES];
    double charge[NUM_NODES];
    double *jacobian_ptr[NUM_JACOBIAN];
    int32_t mask;
    uint32_t node_mapping[NUM_NODES];
    uint32_t given;
    uint8_t collapsed[NUM_PAIRS > 0 ? NUM_PAIRS : 1];
} CollapseInstance;

#define G(r, c) OSDI_JAC(r, c, OSDI_JAC_RESIST)
#define GC(r, c) OSDI_JAC(r, c, OSDI_JAC_RESIST | OSDI_JAC_REACT)

#ifdef COLLAPSE_MANY_JACOBIAN
static const OsdiNode collapse_nodes[NUM_NODES] = {
    OSDI_NODE("t0"), OSDI_NODE("t1"), OSDI_NODE("i2"),
    OSDI_NODE("i3"), OSDI_NODE("i4"), OSDI_NODE("i5"),
};
static const OsdiJacobianEntry collapse_jacobian[NUM_JACOBIAN] = {
    G(0, 1), G(0, 2), G(0, 3), G(0, 4), G(0, 5),
    G(1, 0), G(1, 2), G(1, 3), G(1, 4), G(1, 5),
    G(2, 0), G(2, 1), G(2, 3), G(2, 4), G(2, 5),
    G(3, 0), G(3, 1), G(3, 2), G(3, 4), G(3, 5),
    G(4, 0), G(4, 1), G(4, 2), G(4, 3), G(4, 5),
    G(5, 0), G(5, 1), G(5, 2), G(5, 3), G(5, 4),
};
#define COLLAPSIBLE NULL
#else
static const OsdiNode collapse_nodes[NUM_NODES] = {
    OSDI_NODE("t0"), OSDI_NODE("t1"), OSDI_NODE("i2"), OSDI_NODE("i3"),
};
static const OsdiJacobianEntry collapse_jacobian[NUM_JACOBIAN] = {
    GC(0, 0), G(0, 1), G(0, 2), G(0, 3),
    G(1, 0), GC(1, 1), G(1, 2), G(1, 3),
    G(2, 0), G(2, 1), GC(2, 2), G(2, 3),
    G(3, 0), G(3, 1), G(3, 2), GC(3, 3),
};
/* Pair 4 names node 7, which does not exist: the host must reject that pair. */
static const OsdiNodePair collapse_pairs[NUM_PAIRS] = {
    {3, 2}, {2, 1}, {1, OSDI_NONE}, {3, OSDI_NONE}, {7, 0},
};
#define COLLAPSIBLE collapse_pairs
#endif

static const OsdiParamOpvar collapse_params[1] = {
    OSDI_PARAM("mask", OSDI_PARA_INSTANCE | OSDI_PARA_INT),
};

static double conductance(const OsdiJacobianEntry *entry)
{
    return 1.0 + NUM_NODES * (double)entry->nodes.node_1 + (double)entry->nodes.node_2;
}

/* The charge of node k is capacitance(k) * V(k) + k + 1; the reactive entries
 * are the diagonal ones, in node order. */
OSDI_MAYBE_UNUSED
static double capacitance(uint32_t node)
{
    return 100.0 + (double)node;
}

static void *collapse_access(void *inst, void *model, uint32_t id, uint32_t flags)
{
    (void)model;
    CollapseInstance *in = inst;
    if (id != 0 || in == NULL)
        return NULL;
    return osdi_param_storage(&in->mask, &in->given, 0, flags);
}

static void collapse_setup_instance(void *handle, void *inst, void *model, double temperature,
                                    uint32_t num_terminals, OsdiSimParas *paras,
                                    OsdiInitInfo *info)
{
    (void)handle;
    (void)model;
    (void)temperature;
    (void)num_terminals;
    (void)paras;
    CollapseInstance *in = inst;
    if (!osdi_given_bit(in->given, 0))
        in->mask = 0;
#if NUM_PAIRS > 0
    for (uint32_t j = 0; j < NUM_PAIRS; j++)
        in->collapsed[j] = ((uint32_t)in->mask >> j) & 1u;
#endif
    osdi_report_errors(info, NULL, 0);
}

static uint32_t collapse_eval(void *handle, void *inst, void *model, OsdiSimInfo *info)
{
    (void)handle;
    (void)model;
    CollapseInstance *in = inst;
    const double *v = info->prev_solve;
    for (uint32_t k = 0; k < NUM_NODES; k++)
        in->residual[k] = 0.0;
    for (uint32_t k = 0; k < NUM_JACOBIAN; k++) {
        const OsdiJacobianEntry *e = &collapse_jacobian[k];
        in->residual[e->nodes.node_1] += conductance(e) * v[in->node_mapping[e->nodes.node_2]];
    }
#if NUM_REACTIVE > 0
    for (uint32_t k = 0; k < NUM_REACTIVE; k++)
        in->charge[k] = capacitance(k) * v[in->node_mapping[k]] + (k + 1.0);
#endif
    return 0;
}

static void collapse_load_residual_resist(void *inst, void *model, double *dst)
{
    (void)model;
    const CollapseInstance *in = inst;
    for (uint32_t k = 0; k < NUM_NODES; k++)
        dst[in->node_mapping[k]] += in->residual[k];
}

static void collapse_write_jacobian_resist(void *inst, void *model, double *dst)
{
    (void)inst;
    (void)model;
    for (uint32_t k = 0; k < NUM_JACOBIAN; k++)
        dst[k] = conductance(&collapse_jacobian[k]);
}

static void collapse_load_residual_react(void *inst, void *model, double *dst)
{
    (void)model;
    (void)inst;
    (void)dst;
#if NUM_REACTIVE > 0
    const CollapseInstance *in = inst;
    for (uint32_t k = 0; k < NUM_REACTIVE; k++)
        dst[in->node_mapping[k]] += in->charge[k];
#endif
}

static void collapse_write_jacobian_react(void *inst, void *model, double *dst)
{
    (void)inst;
    (void)model;
    (void)dst;
#if NUM_REACTIVE > 0
    for (uint32_t k = 0; k < NUM_REACTIVE; k++)
        dst[k] = capacitance(k);
#endif
}

static uint32_t collapse_given_instance(void *inst, uint32_t id)
{
    const CollapseInstance *in = inst;
    return id == 0 ? osdi_given_bit(in->given, 0) : 0u;
}

OSDI_EXPORT const OsdiDescriptor OSDI_DESCRIPTORS[1] = {{
    .name = MODEL_NAME,
    .num_nodes = NUM_NODES,
    .num_terminals = 2,
    .nodes = collapse_nodes,
    .num_jacobian_entries = NUM_JACOBIAN,
    .jacobian_entries = collapse_jacobian,
    .num_collapsible = NUM_PAIRS,
    .collapsible = COLLAPSIBLE,
    .collapsed_offset = offsetof(CollapseInstance, collapsed),
    .num_params = 1,
    .num_instance_params = 1,
    .num_opvars = 0,
    .param_opvar = collapse_params,
    .node_mapping_offset = offsetof(CollapseInstance, node_mapping),
    .jacobian_ptr_resist_offset = offsetof(CollapseInstance, jacobian_ptr),
    .num_states = 0,
    .state_idx_off = 0,
    .bound_step_offset = OSDI_NONE,
    .instance_size = sizeof(CollapseInstance),
    .model_size = sizeof(CollapseModel),
    .access = collapse_access,
    .setup_model = osdi_setup_model_nothing,
    .setup_instance = collapse_setup_instance,
    .eval = collapse_eval,
    .load_residual_resist = collapse_load_residual_resist,
    .load_residual_react = collapse_load_residual_react,
    .given_flag_model = osdi_given_nothing,
    .given_flag_instance = collapse_given_instance,
    .num_resistive_jacobian_entries = NUM_JACOBIAN,
    .num_reactive_jacobian_entries = NUM_REACTIVE,
    .write_jacobian_array_resist = collapse_write_jacobian_resist,
    .write_jacobian_array_react = collapse_write_jacobian_react,
}};
OSDI_DEFINE_VERSION_AND_COUNT(1);
OSDI_EXPORT OsdiLogFn osdi_log = NULL;
