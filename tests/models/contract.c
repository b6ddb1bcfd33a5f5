/* contract: a model that shows, one value per node, what the host handed
 * it besides its voltages, and that limits its input voltage through the
 * host's limit functions (its library's OSDI_LIM_TABLE).
 *
 * Residuals (resistive):
 *   node v     the limited value of V(v): V(v) itself without ENABLE_LIM,
 *              else limit function `fn` (0 pnjlim, 1 fetlim, 2 limvds,
 *              3 limitlog) of (init = INIT_LIM, V(v), prev_state[0], a1, a2)
 *   node chk   1 where that limit function set its check flag, else 0
 *   node time  the absolute time eval was given
 *   node temp  r0 * (1 + tc * (T - 300)): a resistance that depends on the
 *              temperature T the instance was set up at
 * States: [0] the limited value (what the next iteration's vold is), [1]
 * prev_state[1] + 1, a count of the iterations the state was carried over.
 * Jacobian: (v, v) resistive g and reactive g/2; the limit right-hand sides
 * add g * (limited - V(v)) (reactive: g/2 times it) at node v.
 * eval returns LIM when the check flag was set.
 *
 * Compile-time variants:
 *   CONTRACT_UNKNOWN_LIMIT   the table asks for a function corvel lacks
 *   CONTRACT_WRONG_ARGS      the table asks for pnjlim with 3 extra arguments
 */
#include <stdbool.h>

#include "osdi_test_abi.h"

enum { NODE_V = 0, NODE_CHK, NODE_TIME, NODE_TEMP, NUM_NODES };
enum { P_FN = 0, P_A1, P_A2, P_R0, P_TC, P_G, NUM_PARAMS };
enum { NUM_STATES = 2 };

#define OSDI_CALC_RESIST_LIM_RHS 0x40u
#define OSDI_CALC_REACT_LIM_RHS 0x80u
#define OSDI_ENABLE_LIM 0x100u
#define OSDI_INIT_LIM 0x200u

typedef struct OsdiLimFunction {
    const char *name;
    uint32_t num_args;
    void *func;
} OsdiLimFunction;
OSDI_CHECK_SIZE(OsdiLimFunction, 24);
OSDI_CHECK_OFF(OsdiLimFunction, num_args, 8);
OSDI_CHECK_OFF(OsdiLimFunction, func, 16);

typedef double (*Lim0)(bool, bool *, double, double);
typedef double (*Lim1)(bool, bool *, double, double, double);
typedef double (*Lim2)(bool, bool *, double, double, double, double);

#if defined(CONTRACT_UNKNOWN_LIMIT)
OSDI_EXPORT OsdiLimFunction OSDI_LIM_TABLE[2] = {{"pnjlim", 2, NULL}, {"bjtlim", 1, NULL}};
OSDI_EXPORT const uint32_t OSDI_LIM_TABLE_LEN = 2;
#elif defined(CONTRACT_WRONG_ARGS)
OSDI_EXPORT OsdiLimFunction OSDI_LIM_TABLE[1] = {{"pnjlim", 3, NULL}};
OSDI_EXPORT const uint32_t OSDI_LIM_TABLE_LEN = 1;
#else
OSDI_EXPORT OsdiLimFunction OSDI_LIM_TABLE[4] = {
    {"pnjlim", 2, NULL}, {"fetlim", 1, NULL}, {"limvds", 0, NULL}, {"limitlog", 1, NULL}};
OSDI_EXPORT const uint32_t OSDI_LIM_TABLE_LEN = 4;
#endif

typedef struct ContractModel {
    double a1, a2, r0, tc;
    int32_t fn;
    uint32_t given;
} ContractModel;

typedef struct ContractInstance {
    double g;
    double temperature;
    /* from eval */
    double given_v, limited, check, time;
    uint32_t node_mapping[NUM_NODES];
    uint32_t given;
} ContractInstance;

static void *contract_access(void *inst, void *model, uint32_t id, uint32_t flags)
{
    ContractModel *mo = model;
    ContractInstance *in = inst;
    if (id == P_FN && mo != NULL)
        return osdi_param_storage(&mo->fn, &mo->given, id, flags);
    if (id < P_G && mo != NULL) {
        double *fields[] = {NULL, &mo->a1, &mo->a2, &mo->r0, &mo->tc};
        return osdi_param_storage(fields[id], &mo->given, id, flags);
    }
    if (id == P_G && in != NULL)
        return osdi_param_storage(&in->g, &in->given, id, flags);
    return NULL;
}

static void contract_setup_model(void *handle, void *model, OsdiSimParas *paras, OsdiInitInfo *info)
{
    (void)handle;
    (void)paras;
    ContractModel *mo = model;
    if (!osdi_given_bit(mo->given, P_FN))
        mo->fn = 0;
    if (!osdi_given_bit(mo->given, P_A1))
        mo->a1 = 0.025;
    if (!osdi_given_bit(mo->given, P_A2))
        mo->a2 = 0.6;
    if (!osdi_given_bit(mo->given, P_R0))
        mo->r0 = 1000.0;
    if (!osdi_given_bit(mo->given, P_TC))
        mo->tc = 0.004;
    osdi_report_errors(info, NULL, 0);
}

static void contract_setup_instance(void *handle, void *inst, void *model, double temperature,
                                    uint32_t num_terminals, OsdiSimParas *paras, OsdiInitInfo *info)
{
    (void)handle;
    (void)model;
    (void)num_terminals;
    (void)paras;
    ContractInstance *in = inst;
    if (!osdi_given_bit(in->given, P_G))
        in->g = 1.0;
    in->temperature = temperature;
    osdi_report_errors(info, NULL, 0);
}

static uint32_t contract_eval(void *handle, void *inst, void *model, OsdiSimInfo *info)
{
    (void)handle;
    const ContractModel *mo = model;
    ContractInstance *in = inst;
    const double v = info->prev_solve[in->node_mapping[NODE_V]];
    const double vold = info->prev_state[0];
    const bool init = (info->flags & OSDI_INIT_LIM) != 0;
    bool check = false;
    double limited = v;
    if (info->flags & OSDI_ENABLE_LIM) {
        switch (mo->fn) {
        case 0:
            limited = ((Lim2)OSDI_LIM_TABLE[0].func)(init, &check, v, vold, mo->a1, mo->a2);
            break;
#if !defined(CONTRACT_UNKNOWN_LIMIT) && !defined(CONTRACT_WRONG_ARGS)
        case 1:
            limited = ((Lim1)OSDI_LIM_TABLE[1].func)(init, &check, v, vold, mo->a1);
            break;
        case 2:
            limited = ((Lim0)OSDI_LIM_TABLE[2].func)(init, &check, v, vold);
            break;
        case 3:
            limited = ((Lim1)OSDI_LIM_TABLE[3].func)(init, &check, v, vold, mo->a1);
            break;
#endif
        default:
            break;
        }
    }
    in->given_v = v;
    in->limited = limited;
    in->check = check ? 1.0 : 0.0;
    in->time = info->abstime;
    info->next_state[0] = limited;
    info->next_state[1] = info->prev_state[1] + 1.0;
    return check ? OSDI_EVAL_RET_FLAG_LIM : 0u;
}

static void contract_load_residual_resist(void *inst, void *model, double *dst)
{
    const ContractModel *mo = model;
    const ContractInstance *in = inst;
    dst[in->node_mapping[NODE_V]] += in->limited;
    dst[in->node_mapping[NODE_CHK]] += in->check;
    dst[in->node_mapping[NODE_TIME]] += in->time;
    dst[in->node_mapping[NODE_TEMP]] += mo->r0 * (1.0 + mo->tc * (in->temperature - 300.0));
}

static void contract_load_residual_react(void *inst, void *model, double *dst)
{
    (void)model;
    const ContractInstance *in = inst;
    dst[in->node_mapping[NODE_V]] += 0.5 * in->g * in->limited;
}

static void contract_load_limit_rhs_resist(void *inst, void *model, double *dst)
{
    (void)model;
    const ContractInstance *in = inst;
    dst[in->node_mapping[NODE_V]] += in->g * (in->limited - in->given_v);
}

static void contract_load_limit_rhs_react(void *inst, void *model, double *dst)
{
    (void)model;
    const ContractInstance *in = inst;
    dst[in->node_mapping[NODE_V]] += 0.5 * in->g * (in->limited - in->given_v);
}

static void contract_write_jacobian_resist(void *inst, void *model, double *dst)
{
    (void)model;
    dst[0] = ((const ContractInstance *)inst)->g;
}

static void contract_write_jacobian_react(void *inst, void *model, double *dst)
{
    (void)model;
    dst[0] = 0.5 * ((const ContractInstance *)inst)->g;
}

static uint32_t contract_given_model(void *model, uint32_t id)
{
    return id < P_G ? osdi_given_bit(((const ContractModel *)model)->given, id) : 0u;
}

static uint32_t contract_given_instance(void *inst, uint32_t id)
{
    return id == P_G ? osdi_given_bit(((const ContractInstance *)inst)->given, id) : 0u;
}

static const OsdiNode contract_nodes[NUM_NODES] = {
    OSDI_NODE("v"),
    OSDI_NODE("chk"),
    OSDI_NODE("time"),
    OSDI_NODE("temp"),
};

static const OsdiJacobianEntry contract_jacobian[1] = {
    OSDI_JAC(NODE_V, NODE_V, OSDI_JAC_RESIST | OSDI_JAC_REACT),
};

static const OsdiParamOpvar contract_params[NUM_PARAMS] = {
    OSDI_PARAM("fn", OSDI_PARA_MODEL | OSDI_PARA_INT),
    OSDI_PARAM("a1", OSDI_PARA_MODEL | OSDI_PARA_REAL),
    OSDI_PARAM("a2", OSDI_PARA_MODEL | OSDI_PARA_REAL),
    OSDI_PARAM("r0", OSDI_PARA_MODEL | OSDI_PARA_REAL),
    OSDI_PARAM("tc", OSDI_PARA_MODEL | OSDI_PARA_REAL),
    OSDI_PARAM("g", OSDI_PARA_INSTANCE | OSDI_PARA_REAL),
};

OSDI_EXPORT const OsdiDescriptor OSDI_DESCRIPTORS[1] = {{
    .name = "contract",
    .num_nodes = NUM_NODES,
    .num_terminals = NUM_NODES,
    .nodes = contract_nodes,
    .num_jacobian_entries = 1,
    .jacobian_entries = contract_jacobian,
    .num_collapsible = 0,
    .collapsible = NULL,
    .collapsed_offset = 0,
    .num_params = NUM_PARAMS,
    .num_instance_params = 1,
    .num_opvars = 0,
    .param_opvar = contract_params,
    .node_mapping_offset = offsetof(ContractInstance, node_mapping),
    .jacobian_ptr_resist_offset = 0,
    .num_states = NUM_STATES,
    .state_idx_off = 0,
    .bound_step_offset = OSDI_NONE,
    .instance_size = sizeof(ContractInstance),
    .model_size = sizeof(ContractModel),
    .access = contract_access,
    .setup_model = contract_setup_model,
    .setup_instance = contract_setup_instance,
    .eval = contract_eval,
    .load_residual_resist = contract_load_residual_resist,
    .load_residual_react = contract_load_residual_react,
    .unused_loads = {(void *)contract_load_limit_rhs_resist, (void *)contract_load_limit_rhs_react},
    .given_flag_model = contract_given_model,
    .given_flag_instance = contract_given_instance,
    .num_resistive_jacobian_entries = 1,
    .num_reactive_jacobian_entries = 1,
    .write_jacobian_array_resist = contract_write_jacobian_resist,
    .write_jacobian_array_react = contract_write_jacobian_react,
}};
OSDI_DEFINE_VERSION_AND_COUNT(1);
OSDI_EXPORT OsdiLogFn osdi_log = NULL;
