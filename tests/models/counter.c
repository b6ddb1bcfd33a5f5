/* counter: a two-terminal model that keeps count in its instance data of how
 * often it was set up and evaluated on that block since the block was
 * zero-filled, and reports both counts as its currents. A host that
 * evaluates a prepared device in place, or reuses a block without a fresh
 * zero-fill and setup, sees the counts grow from call to call.
 *
 * Resistive residual: node a gets the eval count, node b the setup_instance
 * count. No parameters, no charges, no Jacobian entries.
 *
 * With COUNTER_WRITES_MODEL, eval also counts in the model block, which a
 * host shares between the devices of one card: a model breaking the rule
 * that eval only reads model data. The count is atomic so that devices
 * evaluated on several threads at once do not race on it.
 */
#include "osdi_test_abi.h"

typedef struct CounterModel {
    uint32_t evals; /* written only with COUNTER_WRITES_MODEL */
} CounterModel;

typedef struct CounterInstance {
    uint32_t evals;
    uint32_t setups;
    uint32_t node_mapping[2];
} CounterInstance;

static void counter_setup_instance(void *handle, void *inst, void *model, double temperature,
                                   uint32_t num_terminals, OsdiSimParas *paras,
                                   OsdiInitInfo *info)
{
    (void)handle;
    (void)model;
    (void)temperature;
    (void)num_terminals;
    (void)paras;
    CounterInstance *in = inst;
    in->setups += 1;
    osdi_report_errors(info, NULL, 0);
}

static uint32_t counter_eval(void *handle, void *inst, void *model, OsdiSimInfo *info)
{
    (void)handle;
    (void)info;
    CounterInstance *in = inst;
    in->evals += 1;
#ifdef COUNTER_WRITES_MODEL
    __atomic_fetch_add(&((CounterModel *)model)->evals, 1u, __ATOMIC_RELAXED);
#else
    (void)model;
#endif
    return 0;
}

static void counter_load_residual_resist(void *inst, void *model, double *dst)
{
    (void)model;
    const CounterInstance *in = inst;
    dst[in->node_mapping[0]] += (double)in->evals;
    dst[in->node_mapping[1]] += (double)in->setups;
}

static const OsdiNode counter_nodes[2] = {OSDI_NODE("a"), OSDI_NODE("b")};

OSDI_EXPORT const OsdiDescriptor OSDI_DESCRIPTORS[1] = {{
    .name = "counter",
    .num_nodes = 2,
    .num_terminals = 2,
    .nodes = counter_nodes,
    .num_params = 0,
    .node_mapping_offset = offsetof(CounterInstance, node_mapping),
    .bound_step_offset = OSDI_NONE,
    .instance_size = sizeof(CounterInstance),
    .model_size = sizeof(CounterModel),
    .access = osdi_access_nothing,
    .setup_model = osdi_setup_model_nothing,
    .setup_instance = counter_setup_instance,
    .eval = counter_eval,
    .load_residual_resist = counter_load_residual_resist,
    .load_residual_react = osdi_load_nothing,
    .given_flag_model = osdi_given_nothing,
    .given_flag_instance = osdi_given_nothing,
    .write_jacobian_array_resist = osdi_load_nothing,
    .write_jacobian_array_react = osdi_load_nothing,
}};
OSDI_DEFINE_VERSION_AND_COUNT(1);
OSDI_EXPORT OsdiLogFn osdi_log = NULL;
