/* smooth: a two-terminal device whose currents and charges are smooth
 * closed-form functions of its real parameters, so that tests can check
 * derivatives with respect to parameters against exact values.
 *
 *   V = V(p) - V(n)
 *   I = (w / 1e-6) * k^2 * V^3 + exp(vt0 * V) - 1      (into p, out of n)
 *   Q = c * sqrt(w / 1e-6) * V                (on p, minus on n)
 *
 * k: model, real, default 2, bounds 0 < k <= 10 (out of bounds: reported,
 *    and the default used); vt0: model, real, default 0.5; c: model, real,
 *    default 1e-12; w: instance, real, default 1e-6, bounds w > 0; lvl:
 *    model, integer; tag: model, string. Neither lvl nor tag changes
 *    anything.
 *
 * SMOOTH_STATE: one state s, the previous one read in the current, so that a
 * derivative shows which state the stepped devices were given:
 *   I += k * (w / 1e-6) * s,   next state = V.
 * SMOOTH_K_MIN=x: k's lower bound is x (inclusive), one a relative step of k
 * can cross.
 */
#include <math.h>

#include "osdi_test_abi.h"

enum { NODE_P = 0, NODE_N = 1, NUM_NODES = 2 };
enum { P_K = 0, P_VT0, P_C, P_LVL, P_TAG, P_W, NUM_PARAMS };
enum { NUM_JACOBIAN = 4 };

#ifdef SMOOTH_STATE
enum { NUM_STATES = 1 };
#else
enum { NUM_STATES = 0 };
#endif

static int k_in_bounds(double k)
{
#ifdef SMOOTH_K_MIN
    return k >= SMOOTH_K_MIN && k <= 10.0;
#else
    return k > 0.0 && k <= 10.0;
#endif
}

typedef struct SmoothModel {
    double k;
    double vt0;
    double c;
    int32_t lvl;
    const char *tag;
    uint32_t given;
} SmoothModel;

typedef struct SmoothInstance {
    double w;
    double i, g, q, cap;
    double *jacobian_ptr[NUM_JACOBIAN];
    uint32_t node_mapping[NUM_NODES];
    uint32_t given;
} SmoothInstance;

static void *smooth_access(void *inst, void *model, uint32_t id, uint32_t flags)
{
    SmoothModel *mo = model;
    SmoothInstance *in = inst;
    if (id == P_W)
        return in != NULL ? osdi_param_storage(&in->w, &in->given, id, flags) : NULL;
    if (mo == NULL)
        return NULL;
    void *fields[] = {&mo->k, &mo->vt0, &mo->c, &mo->lvl, (void *)&mo->tag};
    return id < P_W ? osdi_param_storage(fields[id], &mo->given, id, flags) : NULL;
}

static void smooth_setup_model(void *handle, void *model, OsdiSimParas *paras, OsdiInitInfo *info)
{
    (void)handle;
    (void)paras;
    SmoothModel *mo = model;
    uint32_t num_errors = 0;
    if (!osdi_given_bit(mo->given, P_K) || !k_in_bounds(mo->k)) {
        if (osdi_given_bit(mo->given, P_K))
            num_errors = 1;
        mo->k = 2.0;
    }
    if (!osdi_given_bit(mo->given, P_VT0))
        mo->vt0 = 0.5;
    if (!osdi_given_bit(mo->given, P_C))
        mo->c = 1e-12;
    const OsdiInitError bad_k = {OSDI_INIT_ERR_OUT_OF_BOUNDS, P_K};
    osdi_report_errors(info, &bad_k, num_errors);
}

static void smooth_setup_instance(void *handle, void *inst, void *model, double temperature,
                                  uint32_t num_terminals, OsdiSimParas *paras, OsdiInitInfo *info)
{
    (void)handle;
    (void)model;
    (void)temperature;
    (void)num_terminals;
    (void)paras;
    SmoothInstance *in = inst;
    uint32_t num_errors = 0;
    if (!osdi_given_bit(in->given, P_W) || !(in->w > 0.0)) {
        if (osdi_given_bit(in->given, P_W))
            num_errors = 1;
        in->w = 1e-6;
    }
    const OsdiInitError bad_w = {OSDI_INIT_ERR_OUT_OF_BOUNDS, P_W};
    osdi_report_errors(info, &bad_w, num_errors);
}

static uint32_t smooth_eval(void *handle, void *inst, void *model, OsdiSimInfo *info)
{
    (void)handle;
    const SmoothModel *mo = model;
    SmoothInstance *in = inst;
    const double *v = info->prev_solve;
    double vd = v[in->node_mapping[NODE_P]] - v[in->node_mapping[NODE_N]];
    double e = exp(mo->vt0 * vd);
    double wn = in->w / 1e-6;
    in->i = wn * mo->k * mo->k * vd * vd * vd + e - 1.0;
#ifdef SMOOTH_STATE
    in->i += mo->k * wn * info->prev_state[0];
    info->next_state[0] = vd;
#endif
    in->g = 3.0 * wn * mo->k * mo->k * vd * vd + mo->vt0 * e;
    in->cap = mo->c * sqrt(in->w / 1e-6);
    in->q = in->cap * vd;
    return 0;
}

static void smooth_load_residual_resist(void *inst, void *model, double *dst)
{
    (void)model;
    const SmoothInstance *in = inst;
    dst[in->node_mapping[NODE_P]] += in->i;
    dst[in->node_mapping[NODE_N]] -= in->i;
}

static void smooth_load_residual_react(void *inst, void *model, double *dst)
{
    (void)model;
    const SmoothInstance *in = inst;
    dst[in->node_mapping[NODE_P]] += in->q;
    dst[in->node_mapping[NODE_N]] -= in->q;
}

static void smooth_write_jacobian_resist(void *inst, void *model, double *dst)
{
    (void)model;
    const SmoothInstance *in = inst;
    osdi_write_branch(dst, in->g);
}

static void smooth_write_jacobian_react(void *inst, void *model, double *dst)
{
    (void)model;
    const SmoothInstance *in = inst;
    osdi_write_branch(dst, in->cap);
}

static uint32_t smooth_given_model(void *model, uint32_t id)
{
    const SmoothModel *mo = model;
    return id < P_W ? osdi_given_bit(mo->given, id) : 0u;
}

static uint32_t smooth_given_instance(void *inst, uint32_t id)
{
    const SmoothInstance *in = inst;
    return id == P_W ? osdi_given_bit(in->given, id) : 0u;
}

static const OsdiNode smooth_nodes[NUM_NODES] = {OSDI_NODE("p"), OSDI_NODE("n")};

static const OsdiJacobianEntry smooth_jacobian[NUM_JACOBIAN] = {
    OSDI_JAC(NODE_P, NODE_P, OSDI_JAC_RESIST | OSDI_JAC_REACT),
    OSDI_JAC(NODE_P, NODE_N, OSDI_JAC_RESIST | OSDI_JAC_REACT),
    OSDI_JAC(NODE_N, NODE_P, OSDI_JAC_RESIST | OSDI_JAC_REACT),
    OSDI_JAC(NODE_N, NODE_N, OSDI_JAC_RESIST | OSDI_JAC_REACT),
};

static const OsdiParamOpvar smooth_params[NUM_PARAMS] = {
    OSDI_PARAM("k", OSDI_PARA_MODEL | OSDI_PARA_REAL),
    OSDI_PARAM("vt0", OSDI_PARA_MODEL | OSDI_PARA_REAL),
    OSDI_PARAM("c", OSDI_PARA_MODEL | OSDI_PARA_REAL),
    OSDI_PARAM("lvl", OSDI_PARA_MODEL | OSDI_PARA_INT),
    OSDI_PARAM("tag", OSDI_PARA_MODEL | OSDI_PARA_STR),
    OSDI_PARAM("w", OSDI_PARA_INSTANCE | OSDI_PARA_REAL),
};

OSDI_EXPORT const OsdiDescriptor OSDI_DESCRIPTORS[1] = {{
    .name = "smooth",
    .num_nodes = NUM_NODES,
    .num_terminals = 2,
    .nodes = smooth_nodes,
    .num_jacobian_entries = NUM_JACOBIAN,
    .jacobian_entries = smooth_jacobian,
    .num_collapsible = 0,
    .collapsible = NULL,
    .collapsed_offset = OSDI_NONE,
    .num_params = NUM_PARAMS,
    .num_instance_params = 1,
    .num_opvars = 0,
    .param_opvar = smooth_params,
    .node_mapping_offset = offsetof(SmoothInstance, node_mapping),
    .jacobian_ptr_resist_offset = offsetof(SmoothInstance, jacobian_ptr),
    .num_states = NUM_STATES,
    .state_idx_off = 0,
    .bound_step_offset = OSDI_NONE,
    .instance_size = sizeof(SmoothInstance),
    .model_size = sizeof(SmoothModel),
    .access = smooth_access,
    .setup_model = smooth_setup_model,
    .setup_instance = smooth_setup_instance,
    .eval = smooth_eval,
    .load_residual_resist = smooth_load_residual_resist,
    .load_residual_react = smooth_load_residual_react,
    .given_flag_model = smooth_given_model,
    .given_flag_instance = smooth_given_instance,
    .num_resistive_jacobian_entries = NUM_JACOBIAN,
    .num_reactive_jacobian_entries = NUM_JACOBIAN,
    .write_jacobian_array_resist = smooth_write_jacobian_resist,
    .write_jacobian_array_react = smooth_write_jacobian_react,
}};
OSDI_DEFINE_VERSION_AND_COUNT(1);
OSDI_EXPORT OsdiLogFn osdi_log = NULL;
