/* limiting_diode: a two-terminal junction diode, i = is * (exp(vd / vt) - 1)
 * from a to c, that limits its junction voltage with pnjlim through the
 * host's limit table, as a model written with $limit does.
 *
 * With ENABLE_LIM the diode evaluates at pnjlim(vd, prev_state[0]) (at the
 * starting value vcrit under INIT_LIM), keeps that voltage as its next
 * state and returns LIM when it limited; the limit right-hand sides are
 * gd * (limited - vd) at a and its negative at c. Without ENABLE_LIM it
 * evaluates at vd itself.
 */
#include <math.h>
#include <stdbool.h>

#include "osdi_test_abi.h"

enum { NODE_A = 0, NODE_C = 1, NUM_NODES = 2 };
enum { P_IS = 0, P_VT, NUM_PARAMS };

#define OSDI_ENABLE_LIM 0x100u
#define OSDI_INIT_LIM 0x200u

typedef struct OsdiLimFunction {
    const char *name;
    uint32_t num_args;
    double (*func)(bool init, bool *check, double vnew, double vold, double vt, double vcrit);
} OsdiLimFunction;
OSDI_CHECK_SIZE(OsdiLimFunction, 24);

OSDI_EXPORT OsdiLimFunction OSDI_LIM_TABLE[1] = {{"pnjlim", 2, NULL}};
OSDI_EXPORT const uint32_t OSDI_LIM_TABLE_LEN = 1;

typedef struct LimDiodeModel {
    double is;
    double vt;
    uint32_t given;
} LimDiodeModel;

typedef struct LimDiodeInstance {
    double vd;      /* the given junction voltage */
    double limited; /* the one evaluated at */
    double id;
    double gd;
    uint32_t node_mapping[NUM_NODES];
} LimDiodeInstance;

static void *lim_diode_access(void *inst, void *model, uint32_t id, uint32_t flags)
{
    (void)inst;
    LimDiodeModel *mo = model;
    if (mo == NULL || id >= NUM_PARAMS)
        return NULL;
    double *fields[] = {&mo->is, &mo->vt};
    return osdi_param_storage(fields[id], &mo->given, id, flags);
}

static void lim_diode_setup_model(void *handle, void *model, OsdiSimParas *paras, OsdiInitInfo *info)
{
    (void)handle;
    (void)paras;
    LimDiodeModel *mo = model;
    if (!osdi_given_bit(mo->given, P_IS))
        mo->is = 1e-14;
    if (!osdi_given_bit(mo->given, P_VT))
        mo->vt = 0.025852;
    osdi_report_errors(info, NULL, 0);
}

static uint32_t lim_diode_eval(void *handle, void *inst, void *model, OsdiSimInfo *info)
{
    (void)handle;
    const LimDiodeModel *mo = model;
    LimDiodeInstance *in = inst;
    const double *v = info->prev_solve;
    in->vd = v[in->node_mapping[NODE_A]] - v[in->node_mapping[NODE_C]];
    double vd = in->vd;
    bool check = false;
    if (info->flags & OSDI_ENABLE_LIM) {
        /* The SPICE critical voltage: where the current's curvature makes a
         * Newton step overshoot. */
        const double vcrit = mo->vt * log(mo->vt / (1.4142135623730951 * mo->is));
        vd = OSDI_LIM_TABLE[0].func((info->flags & OSDI_INIT_LIM) != 0, &check, vd,
                                    info->prev_state[0], mo->vt, vcrit);
    }
    info->next_state[0] = vd;
    in->limited = vd;
    const double e = exp(vd / mo->vt);
    in->id = mo->is * (e - 1.0);
    in->gd = mo->is * e / mo->vt;
    return check ? OSDI_EVAL_RET_FLAG_LIM : 0u;
}

static void lim_diode_load_residual_resist(void *inst, void *model, double *dst)
{
    (void)model;
    const LimDiodeInstance *in = inst;
    dst[in->node_mapping[NODE_A]] += in->id;
    dst[in->node_mapping[NODE_C]] -= in->id;
}

static void lim_diode_load_limit_rhs_resist(void *inst, void *model, double *dst)
{
    (void)model;
    const LimDiodeInstance *in = inst;
    const double rhs = in->gd * (in->limited - in->vd);
    dst[in->node_mapping[NODE_A]] += rhs;
    dst[in->node_mapping[NODE_C]] -= rhs;
}

static void lim_diode_write_jacobian_resist(void *inst, void *model, double *dst)
{
    (void)model;
    osdi_write_branch(dst, ((const LimDiodeInstance *)inst)->gd);
}

static uint32_t lim_diode_given_model(void *model, uint32_t id)
{
    return id < NUM_PARAMS ? osdi_given_bit(((const LimDiodeModel *)model)->given, id) : 0u;
}

static const OsdiNode lim_diode_nodes[NUM_NODES] = {OSDI_NODE("a"), OSDI_NODE("c")};

static const OsdiJacobianEntry lim_diode_jacobian[4] = {
    OSDI_JAC(NODE_A, NODE_A, OSDI_JAC_RESIST),
    OSDI_JAC(NODE_A, NODE_C, OSDI_JAC_RESIST),
    OSDI_JAC(NODE_C, NODE_A, OSDI_JAC_RESIST),
    OSDI_JAC(NODE_C, NODE_C, OSDI_JAC_RESIST),
};

static const OsdiParamOpvar lim_diode_params[NUM_PARAMS] = {
    OSDI_PARAM("is", OSDI_PARA_MODEL | OSDI_PARA_REAL),
    OSDI_PARAM("vt", OSDI_PARA_MODEL | OSDI_PARA_REAL),
};

OSDI_EXPORT const OsdiDescriptor OSDI_DESCRIPTORS[1] = {{
    .name = "limiting_diode",
    .num_nodes = NUM_NODES,
    .num_terminals = NUM_NODES,
    .nodes = lim_diode_nodes,
    .num_jacobian_entries = 4,
    .jacobian_entries = lim_diode_jacobian,
    .num_params = NUM_PARAMS,
    .num_instance_params = 0,
    .param_opvar = lim_diode_params,
    .node_mapping_offset = offsetof(LimDiodeInstance, node_mapping),
    .num_states = 1,
    .bound_step_offset = OSDI_NONE,
    .instance_size = sizeof(LimDiodeInstance),
    .model_size = sizeof(LimDiodeModel),
    .access = lim_diode_access,
    .setup_model = lim_diode_setup_model,
    .setup_instance = osdi_setup_instance_nothing,
    .eval = lim_diode_eval,
    .load_residual_resist = lim_diode_load_residual_resist,
    .load_residual_react = osdi_load_nothing,
    .unused_loads = {(void *)lim_diode_load_limit_rhs_resist, NULL},
    .given_flag_model = lim_diode_given_model,
    .given_flag_instance = osdi_given_nothing,
    .num_resistive_jacobian_entries = 4,
    .num_reactive_jacobian_entries = 0,
    .write_jacobian_array_resist = lim_diode_write_jacobian_resist,
    .write_jacobian_array_react = NULL,
}};
OSDI_DEFINE_VERSION_AND_COUNT(1);
OSDI_EXPORT OsdiLogFn osdi_log = NULL;
