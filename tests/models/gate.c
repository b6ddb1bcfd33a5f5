/* gate: a one-node model whose eval can be held open by the test, and whose
 * eval returns a flags word chosen per device.
 *
 * While the exported variable gate_closed is non-zero, every eval call counts
 * itself in gate_entered and then waits until gate_closed is zero again: a
 * test holds evaluations inside the model this way and shows that loads,
 * setups and frees on other threads do not wait for them. eval returns the
 * instance integer parameter "ret" (default 0), so tests see the per-device
 * status words. Residual: dst[map[a]] += V(a); Jacobian (a, a) = 1.
 */
#include <sched.h>
#include <stdatomic.h>

#include "osdi_test_abi.h"

OSDI_EXPORT atomic_int gate_closed;
OSDI_EXPORT atomic_uint gate_entered;

typedef struct GateModel {
    uint32_t unused;
} GateModel;

typedef struct GateInstance {
    double voltage;
    int32_t ret;
    uint32_t given;
    uint32_t node_mapping[1];
} GateInstance;

static void *gate_access(void *inst, void *model, uint32_t id, uint32_t flags)
{
    (void)model;
    GateInstance *in = inst;
    if (id != 0 || in == NULL)
        return NULL;
    if (flags & OSDI_ACCESS_SET)
        in->given = 1;
    return &in->ret;
}

static void gate_setup_instance(void *handle, void *inst, void *model, double temperature,
                                uint32_t num_terminals, OsdiSimParas *paras, OsdiInitInfo *info)
{
    (void)handle;
    (void)model;
    (void)temperature;
    (void)num_terminals;
    (void)paras;
    GateInstance *in = inst;
    if (!in->given)
        in->ret = 0;
    osdi_report_errors(info, NULL, 0);
}

static uint32_t gate_eval(void *handle, void *inst, void *model, OsdiSimInfo *info)
{
    (void)handle;
    (void)model;
    GateInstance *in = inst;
    if (atomic_load(&gate_closed)) {
        atomic_fetch_add(&gate_entered, 1u);
        while (atomic_load(&gate_closed))
            sched_yield();
    }
    in->voltage = info->prev_solve[in->node_mapping[0]];
    return (uint32_t)in->ret;
}

static void gate_load_residual(void *inst, void *model, double *dst)
{
    (void)model;
    const GateInstance *in = inst;
    dst[in->node_mapping[0]] += in->voltage;
}

static void gate_write_jacobian(void *inst, void *model, double *dst)
{
    (void)inst;
    (void)model;
    dst[0] = 1.0;
}

static uint32_t gate_given_instance(void *inst, uint32_t id)
{
    const GateInstance *in = inst;
    return id == 0 ? in->given : 0;
}

static const OsdiNode gate_nodes[1] = {OSDI_NODE("a")};
static const OsdiJacobianEntry gate_jacobian[1] = {OSDI_JAC(0, 0, OSDI_JAC_RESIST)};
static const OsdiParamOpvar gate_params[1] = {
    OSDI_PARAM("ret", OSDI_PARA_INSTANCE | OSDI_PARA_INT),
};

OSDI_EXPORT const OsdiDescriptor OSDI_DESCRIPTORS[1] = {{
    .name = "gate",
    .num_nodes = 1,
    .num_terminals = 1,
    .nodes = gate_nodes,
    .num_jacobian_entries = 1,
    .jacobian_entries = gate_jacobian,
    .num_params = 1,
    .num_instance_params = 1,
    .param_opvar = gate_params,
    .node_mapping_offset = offsetof(GateInstance, node_mapping),
    .bound_step_offset = OSDI_NONE,
    .instance_size = sizeof(GateInstance),
    .model_size = sizeof(GateModel),
    .access = gate_access,
    .setup_model = osdi_setup_model_nothing,
    .setup_instance = gate_setup_instance,
    .eval = gate_eval,
    .load_residual_resist = gate_load_residual,
    .load_residual_react = osdi_load_nothing,
    .given_flag_model = osdi_given_nothing,
    .given_flag_instance = gate_given_instance,
    .num_resistive_jacobian_entries = 1,
    .num_reactive_jacobian_entries = 0,
    .write_jacobian_array_resist = gate_write_jacobian,
    .write_jacobian_array_react = osdi_load_nothing,
}};
OSDI_DEFINE_VERSION_AND_COUNT(1);
OSDI_EXPORT OsdiLogFn osdi_log = NULL;
