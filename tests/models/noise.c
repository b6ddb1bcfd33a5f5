/* noise: a two-terminal conductance with three noise sources of closed-form
 * densities, for checking a host's noise evaluation.
 *
 *   i(a -> b) = (V(a) - V(b)) / r
 *
 * Noise sources, in this order, with i the current at the operating point,
 * T the setup temperature and f the frequency in hertz:
 *   thermal (a, b)    4 k T / r                      (white)
 *   shot    (b, gnd)  2 q |i|                        (white)
 *   flicker (a, b)    kf |i|^af / f^ef               (1/f)
 *
 * eval stores what the densities need only when it is asked for noise
 * (CALC_NOISE) in a noise analysis (ANALYSIS_NOISE); otherwise they stay 0.
 * Model parameters r (1 kOhm), kf (1e-12), af (1) and ef (1). With
 * NOISE_NO_LOAD the descriptor lists the sources but has no load_noise.
 */
#include <math.h>

#include "osdi_test_abi.h"

#define BOLTZMANN 1.380649e-23
#define ELEMENTARY_CHARGE 1.602176634e-19

enum { NODE_A = 0, NODE_B, NUM_NODES };
enum { P_R = 0, P_KF, P_AF, P_EF, NUM_PARAMS };
enum { SRC_THERMAL = 0, SRC_SHOT, SRC_FLICKER, NUM_SOURCES };

typedef struct NoiseModel {
    double r, kf, af, ef;
    uint32_t given;
} NoiseModel;

typedef struct NoiseInstance {
    double temperature;
    double current;
    double white[2]; /* thermal, shot: stored by eval when asked for noise */
    double flicker;  /* kf |i|^af: stored likewise */
    uint32_t node_mapping[NUM_NODES];
} NoiseInstance;

static void *noise_access(void *inst, void *model, uint32_t id, uint32_t flags)
{
    (void)inst;
    NoiseModel *mo = model;
    if (mo == NULL || id >= NUM_PARAMS)
        return NULL;
    double *fields[NUM_PARAMS] = {&mo->r, &mo->kf, &mo->af, &mo->ef};
    return osdi_param_storage(fields[id], &mo->given, id, flags);
}

static void noise_setup_model(void *handle, void *model, OsdiSimParas *paras, OsdiInitInfo *info)
{
    (void)handle;
    (void)paras;
    NoiseModel *mo = model;
    const double fallback[NUM_PARAMS] = {1e3, 1e-12, 1.0, 1.0};
    double *fields[NUM_PARAMS] = {&mo->r, &mo->kf, &mo->af, &mo->ef};
    for (uint32_t k = 0; k < NUM_PARAMS; k++)
        if (!osdi_given_bit(mo->given, k))
            *fields[k] = fallback[k];
    osdi_report_errors(info, NULL, 0);
}

static void noise_setup_instance(void *handle, void *inst, void *model, double temperature,
                                 uint32_t num_terminals, OsdiSimParas *paras, OsdiInitInfo *info)
{
    (void)handle;
    (void)model;
    (void)num_terminals;
    (void)paras;
    NoiseInstance *in = inst;
    in->temperature = temperature;
    osdi_report_errors(info, NULL, 0);
}

static uint32_t noise_eval(void *handle, void *inst, void *model, OsdiSimInfo *info)
{
    (void)handle;
    const NoiseModel *mo = model;
    NoiseInstance *in = inst;
    const double *v = info->prev_solve;
    in->current = (v[in->node_mapping[NODE_A]] - v[in->node_mapping[NODE_B]]) / mo->r;
    const uint32_t asked = OSDI_CALC_NOISE | OSDI_ANALYSIS_NOISE;
    if ((info->flags & asked) == asked) {
        in->white[SRC_THERMAL] = 4.0 * BOLTZMANN * in->temperature / mo->r;
        in->white[SRC_SHOT] = 2.0 * ELEMENTARY_CHARGE * fabs(in->current);
        in->flicker = mo->kf * pow(fabs(in->current), mo->af);
    }
    return 0;
}

#ifndef NOISE_NO_LOAD
static void noise_load_noise(void *inst, void *model, double freq, double *dens)
{
    const NoiseModel *mo = model;
    const NoiseInstance *in = inst;
    dens[SRC_THERMAL] = in->white[SRC_THERMAL];
    dens[SRC_SHOT] = in->white[SRC_SHOT];
    dens[SRC_FLICKER] = in->flicker / pow(freq, mo->ef);
}
#endif

static void noise_load_residual_resist(void *inst, void *model, double *dst)
{
    (void)model;
    const NoiseInstance *in = inst;
    dst[in->node_mapping[NODE_A]] += in->current;
    dst[in->node_mapping[NODE_B]] -= in->current;
}

static void noise_write_jacobian_resist(void *inst, void *model, double *dst)
{
    (void)inst;
    osdi_write_branch(dst, 1.0 / ((const NoiseModel *)model)->r);
}

static const OsdiNode noise_nodes[NUM_NODES] = {OSDI_NODE("a"), OSDI_NODE("b")};

static const OsdiJacobianEntry noise_jacobian[4] = {
    OSDI_JAC(NODE_A, NODE_A, OSDI_JAC_RESIST), OSDI_JAC(NODE_A, NODE_B, OSDI_JAC_RESIST),
    OSDI_JAC(NODE_B, NODE_A, OSDI_JAC_RESIST), OSDI_JAC(NODE_B, NODE_B, OSDI_JAC_RESIST),
};

static const OsdiNoiseSource noise_sources[NUM_SOURCES] = {
    {"thermal", {NODE_A, NODE_B}},
    {"shot", {NODE_B, OSDI_NONE}},
    {"flicker", {NODE_A, NODE_B}},
};

static const OsdiParamOpvar noise_params[NUM_PARAMS] = {
    OSDI_PARAM("r", OSDI_PARA_MODEL | OSDI_PARA_REAL),
    OSDI_PARAM("kf", OSDI_PARA_MODEL | OSDI_PARA_REAL),
    OSDI_PARAM("af", OSDI_PARA_MODEL | OSDI_PARA_REAL),
    OSDI_PARAM("ef", OSDI_PARA_MODEL | OSDI_PARA_REAL),
};

OSDI_EXPORT const OsdiDescriptor OSDI_DESCRIPTORS[1] = {{
    .name = "noise",
    .num_nodes = NUM_NODES,
    .num_terminals = NUM_NODES,
    .nodes = noise_nodes,
    .num_jacobian_entries = 4,
    .jacobian_entries = noise_jacobian,
    .noise_sources = noise_sources,
    .num_noise_src = NUM_SOURCES,
    .num_params = NUM_PARAMS,
    .param_opvar = noise_params,
    .node_mapping_offset = offsetof(NoiseInstance, node_mapping),
    .bound_step_offset = OSDI_NONE,
    .instance_size = sizeof(NoiseInstance),
    .model_size = sizeof(NoiseModel),
    .access = noise_access,
    .setup_model = noise_setup_model,
    .setup_instance = noise_setup_instance,
    .eval = noise_eval,
#ifndef NOISE_NO_LOAD
    .load_noise = noise_load_noise,
#endif
    .load_residual_resist = noise_load_residual_resist,
    .given_flag_model = osdi_given_nothing,
    .given_flag_instance = osdi_given_nothing,
    .num_resistive_jacobian_entries = 4,
    .write_jacobian_array_resist = noise_write_jacobian_resist,
}};
OSDI_DEFINE_VERSION_AND_COUNT(1);
OSDI_EXPORT OsdiLogFn osdi_log = NULL;
