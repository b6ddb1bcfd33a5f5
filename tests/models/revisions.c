/* revisions: one source built as every OSDI descriptor revision the host
 * tells apart, with two models in one library.
 *
 *   REVISION_MINOR        3 or 4: the exported OSDI_VERSION_MINOR (default 4)
 *   REVISION_MAJOR        the exported OSDI_VERSION_MAJOR (default 0)
 *   REVISION_SIZE         bytes of each descriptor in OSDI_DESCRIPTORS, the
 *                         array's stride (default 352)
 *   REVISION_EXPORT_SIZE  also export OSDI_DESCRIPTOR_SIZE = REVISION_SIZE
 *
 * The descriptors are written in full (OsdiDescriptor) and a constructor
 * copies the first REVISION_SIZE bytes of each into the exported array, so a
 * 240-byte build really has no given-flag functions or array writers and a
 * 256-byte one no array writers. Both models implement both ways of handing
 * out Jacobian values (array writers and the pointer loads at 216/224), so
 * every build must give the same results.
 *
 * Model 0, "varactor": terminals a, b, c.
 *   i  = m (v/r + k v^3)        from a to b, v = V(a) - V(b)
 *   qab = m q2 v^2              between a and b
 *   qbc = m c (V(b) - V(c))     between b and c
 * eval returns the limiting flag (0x1) when |v| > 10. Operating-point
 * variables i, g (= di/dv) and q (= qbc) are written only when eval gets
 * the flag 0x20, otherwise they read NaN.
 *
 * Model 1, "conductance": terminals p, n; i = g (V(p) - V(n)).
 */
#include <math.h>
#include <string.h>

#define OSDI_OWN_DESCRIPTOR_ARRAY
#include "osdi_test_abi.h"

#ifndef REVISION_MAJOR
#define REVISION_MAJOR 0
#endif
#ifndef REVISION_MINOR
#define REVISION_MINOR 4
#endif
#ifndef REVISION_SIZE
#define REVISION_SIZE 352
#endif

_Static_assert(REVISION_SIZE <= sizeof(OsdiDescriptor), "a revision is a prefix of the full record");
_Static_assert(REVISION_SIZE % 8 == 0, "descriptors stay pointer aligned");

/* ---- varactor ----------------------------------------------------------- */

enum { VA_A = 0, VA_B = 1, VA_C = 2, VA_NODES = 3 };
enum { VA_R = 0, VA_K, VA_C2, VA_Q2, VA_M, VA_PARAMS };
enum { VA_OP_I = 0, VA_OP_G, VA_OP_Q, VA_OPVARS };
enum { VA_ENTRIES = 7, VA_RESIST = 4, VA_REACT = 7 };

typedef struct VaractorModel {
    double r, k, c, q2;
    uint32_t given;
} VaractorModel;

typedef struct VaractorInstance {
    double m;
    uint32_t given;
    double g, cab, cbc;       /* small-signal values from eval */
    double i, qab, qbc;       /* residual contributions from eval */
    double op[VA_OPVARS];     /* operating-point variables */
    double *jac_resist[VA_ENTRIES];
    double *jac_react[VA_ENTRIES];
    uint32_t node_mapping[VA_NODES];
} VaractorInstance;

static void *varactor_access(void *inst, void *model, uint32_t id, uint32_t flags)
{
    VaractorModel *mo = model;
    VaractorInstance *in = inst;
    if (id < VA_M) {
        if (mo == NULL)
            return NULL;
        double *fields[] = {&mo->r, &mo->k, &mo->c, &mo->q2};
        return osdi_param_storage(fields[id], &mo->given, id, flags);
    }
    if (in == NULL)
        return NULL;
    if (id == VA_M)
        return osdi_param_storage(&in->m, &in->given, id, flags);
    if (id < VA_PARAMS + VA_OPVARS && (flags & OSDI_ACCESS_INSTANCE) && !(flags & OSDI_ACCESS_SET))
        return &in->op[id - VA_PARAMS];
    return NULL;
}

static void varactor_setup_model(void *handle, void *model, OsdiSimParas *paras, OsdiInitInfo *info)
{
    (void)handle;
    (void)paras;
    VaractorModel *mo = model;
    if (!osdi_given_bit(mo->given, VA_R))
        mo->r = 1000.0;
    if (!osdi_given_bit(mo->given, VA_K))
        mo->k = 1e-3;
    if (!osdi_given_bit(mo->given, VA_C2))
        mo->c = 1e-12;
    if (!osdi_given_bit(mo->given, VA_Q2))
        mo->q2 = 1e-13;
    osdi_report_errors(info, NULL, 0);
}

static void varactor_setup_instance(void *handle, void *inst, void *model, double temperature,
                                    uint32_t num_terminals, OsdiSimParas *paras, OsdiInitInfo *info)
{
    (void)handle;
    (void)model;
    (void)temperature;
    (void)num_terminals;
    (void)paras;
    VaractorInstance *in = inst;
    if (!osdi_given_bit(in->given, VA_M))
        in->m = 1.0;
    osdi_report_errors(info, NULL, 0);
}

static uint32_t varactor_eval(void *handle, void *inst, void *model, OsdiSimInfo *info)
{
    (void)handle;
    const VaractorModel *mo = model;
    VaractorInstance *in = inst;
    const double *x = info->prev_solve;
    double v = x[in->node_mapping[VA_A]] - x[in->node_mapping[VA_B]];
    double vbc = x[in->node_mapping[VA_B]] - x[in->node_mapping[VA_C]];
    in->i = in->m * (v / mo->r + mo->k * v * v * v);
    in->g = in->m * (1.0 / mo->r + 3.0 * mo->k * v * v);
    in->qab = in->m * mo->q2 * v * v;
    in->cab = 2.0 * in->m * mo->q2 * v;
    in->cbc = in->m * mo->c;
    in->qbc = in->cbc * vbc;
    for (int k = 0; k < VA_OPVARS; k++)
        in->op[k] = NAN;
    if (info->flags & OSDI_CALC_OP) {
        in->op[VA_OP_I] = in->i;
        in->op[VA_OP_G] = in->g;
        in->op[VA_OP_Q] = in->qbc;
    }
    return fabs(v) > 10.0 ? OSDI_EVAL_RET_FLAG_LIM : 0u;
}

static void varactor_residual_resist(void *inst, void *model, double *dst)
{
    (void)model;
    const VaractorInstance *in = inst;
    dst[in->node_mapping[VA_A]] += in->i;
    dst[in->node_mapping[VA_B]] -= in->i;
}

static void varactor_residual_react(void *inst, void *model, double *dst)
{
    (void)model;
    const VaractorInstance *in = inst;
    dst[in->node_mapping[VA_A]] += in->qab;
    dst[in->node_mapping[VA_B]] += in->qbc - in->qab;
    dst[in->node_mapping[VA_C]] -= in->qbc;
}

static void varactor_resist_values(const VaractorInstance *in, double *out)
{
    osdi_write_branch(out, in->g);
}

static void varactor_react_values(const VaractorInstance *in, double *out)
{
    out[0] = in->cab;
    out[1] = -in->cab;
    out[2] = -in->cab;
    out[3] = in->cab + in->cbc;
    out[4] = -in->cbc;
    out[5] = -in->cbc;
    out[6] = in->cbc;
}

static void varactor_write_resist(void *inst, void *model, double *dst)
{
    (void)model;
    varactor_resist_values(inst, dst);
}

static void varactor_write_react(void *inst, void *model, double *dst)
{
    (void)model;
    varactor_react_values(inst, dst);
}

static void varactor_load_jacobian_resist(void *inst, void *model)
{
    (void)model;
    VaractorInstance *in = inst;
    double values[VA_RESIST];
    varactor_resist_values(in, values);
    for (int e = 0; e < VA_RESIST; e++)
        *in->jac_resist[e] += values[e];
}

static void varactor_load_jacobian_react(void *inst, void *model, double alpha)
{
    (void)model;
    VaractorInstance *in = inst;
    double values[VA_REACT];
    varactor_react_values(in, values);
    for (int e = 0; e < VA_REACT; e++)
        *in->jac_react[e] += alpha * values[e];
}

static uint32_t varactor_given_model(void *model, uint32_t id)
{
    const VaractorModel *mo = model;
    return id < VA_M ? osdi_given_bit(mo->given, id) : 0u;
}

static uint32_t varactor_given_instance(void *inst, uint32_t id)
{
    const VaractorInstance *in = inst;
    return id == VA_M ? osdi_given_bit(in->given, id) : 0u;
}

#define VA_REACT_PTR(e) (uint32_t)(offsetof(VaractorInstance, jac_react) + (e) * sizeof(double *))

static const OsdiNode varactor_nodes[VA_NODES] = {OSDI_NODE("a"), OSDI_NODE("b"), OSDI_NODE("c")};

static const OsdiJacobianEntry varactor_jacobian[VA_ENTRIES] = {
    {{VA_A, VA_A}, VA_REACT_PTR(0), OSDI_JAC_RESIST | OSDI_JAC_REACT},
    {{VA_A, VA_B}, VA_REACT_PTR(1), OSDI_JAC_RESIST | OSDI_JAC_REACT},
    {{VA_B, VA_A}, VA_REACT_PTR(2), OSDI_JAC_RESIST | OSDI_JAC_REACT},
    {{VA_B, VA_B}, VA_REACT_PTR(3), OSDI_JAC_RESIST | OSDI_JAC_REACT},
    {{VA_B, VA_C}, VA_REACT_PTR(4), OSDI_JAC_REACT},
    {{VA_C, VA_B}, VA_REACT_PTR(5), OSDI_JAC_REACT},
    {{VA_C, VA_C}, VA_REACT_PTR(6), OSDI_JAC_REACT},
};

static const OsdiParamOpvar varactor_params[VA_PARAMS + VA_OPVARS] = {
    {(const char *const[]){"r", "res", "resistance", NULL}, 2, "linear resistance", "Ohm",
     OSDI_PARA_MODEL | OSDI_PARA_REAL, 0},
    {(const char *const[]){"k", NULL}, 0, "cubic conductance", "A/V^3",
     OSDI_PARA_MODEL | OSDI_PARA_REAL, 0},
    {(const char *const[]){"c", "cap", NULL}, 1, "capacitance from b to c", "F",
     OSDI_PARA_MODEL | OSDI_PARA_REAL, 0},
    {(const char *const[]){"q2", NULL}, 0, NULL, "C/V^2", OSDI_PARA_MODEL | OSDI_PARA_REAL, 0},
    {(const char *const[]){"m", NULL}, 0, "multiplier", NULL,
     OSDI_PARA_INSTANCE | OSDI_PARA_REAL, 0},
    {(const char *const[]){"i", NULL}, 0, "current from a to b", "A",
     OSDI_PARA_OPVAR | OSDI_PARA_REAL, 0},
    {(const char *const[]){"g", NULL}, 0, "small-signal conductance", "S",
     OSDI_PARA_OPVAR | OSDI_PARA_REAL, 0},
    {(const char *const[]){"q", "qbc", NULL}, 1, "charge from b to c", "C",
     OSDI_PARA_OPVAR | OSDI_PARA_REAL, 0},
};

/* ---- conductance -------------------------------------------------------- */

enum { CO_P = 0, CO_N = 1, CO_NODES = 2, CO_ENTRIES = 4 };

typedef struct ConductanceModel {
    double g;
    uint32_t given;
} ConductanceModel;

typedef struct ConductanceInstance {
    double i, g;
    double *jac_resist[CO_ENTRIES];
    uint32_t node_mapping[CO_NODES];
} ConductanceInstance;

static void *conductance_access(void *inst, void *model, uint32_t id, uint32_t flags)
{
    (void)inst;
    ConductanceModel *mo = model;
    if (id != 0 || mo == NULL)
        return NULL;
    return osdi_param_storage(&mo->g, &mo->given, 0, flags);
}

static void conductance_setup_model(void *handle, void *model, OsdiSimParas *paras,
                                    OsdiInitInfo *info)
{
    (void)handle;
    (void)paras;
    ConductanceModel *mo = model;
    if (!mo->given)
        mo->g = 1e-3;
    osdi_report_errors(info, NULL, 0);
}

static uint32_t conductance_eval(void *handle, void *inst, void *model, OsdiSimInfo *info)
{
    (void)handle;
    const ConductanceModel *mo = model;
    ConductanceInstance *in = inst;
    const double *x = info->prev_solve;
    in->g = mo->g;
    in->i = mo->g * (x[in->node_mapping[CO_P]] - x[in->node_mapping[CO_N]]);
    return 0;
}

static void conductance_residual_resist(void *inst, void *model, double *dst)
{
    (void)model;
    const ConductanceInstance *in = inst;
    dst[in->node_mapping[CO_P]] += in->i;
    dst[in->node_mapping[CO_N]] -= in->i;
}

static void conductance_write_resist(void *inst, void *model, double *dst)
{
    (void)model;
    const ConductanceInstance *in = inst;
    osdi_write_branch(dst, in->g);
}

static void conductance_load_jacobian_resist(void *inst, void *model)
{
    ConductanceInstance *in = inst;
    double values[CO_ENTRIES];
    conductance_write_resist(inst, model, values);
    for (int e = 0; e < CO_ENTRIES; e++)
        *in->jac_resist[e] += values[e];
}

static uint32_t conductance_given(void *model, uint32_t id)
{
    const ConductanceModel *mo = model;
    return id == 0 ? mo->given : 0u;
}

static const OsdiNode conductance_nodes[CO_NODES] = {OSDI_NODE("p"), OSDI_NODE("n")};

static const OsdiJacobianEntry conductance_jacobian[CO_ENTRIES] = {
    OSDI_JAC(CO_P, CO_P, OSDI_JAC_RESIST),
    OSDI_JAC(CO_P, CO_N, OSDI_JAC_RESIST),
    OSDI_JAC(CO_N, CO_P, OSDI_JAC_RESIST),
    OSDI_JAC(CO_N, CO_N, OSDI_JAC_RESIST),
};

static const OsdiParamOpvar conductance_params[1] = {
    {(const char *const[]){"g", "gds", NULL}, 1, "conductance", "S",
     OSDI_PARA_MODEL | OSDI_PARA_REAL, 0},
};

/* ---- descriptors -------------------------------------------------------- */

static const OsdiDescriptor full_descriptors[2] = {
    {
        .name = "varactor",
        .num_nodes = VA_NODES,
        .num_terminals = VA_NODES,
        .nodes = varactor_nodes,
        .num_jacobian_entries = VA_ENTRIES,
        .jacobian_entries = varactor_jacobian,
        .num_params = VA_PARAMS,
        .num_instance_params = 1,
        .num_opvars = VA_OPVARS,
        .param_opvar = varactor_params,
        .node_mapping_offset = offsetof(VaractorInstance, node_mapping),
        .jacobian_ptr_resist_offset = offsetof(VaractorInstance, jac_resist),
        .bound_step_offset = OSDI_NONE,
        .instance_size = sizeof(VaractorInstance),
        .model_size = sizeof(VaractorModel),
        .access = varactor_access,
        .setup_model = varactor_setup_model,
        .setup_instance = varactor_setup_instance,
        .eval = varactor_eval,
        .load_residual_resist = varactor_residual_resist,
        .load_residual_react = varactor_residual_react,
        .unused_loads = {NULL, NULL, NULL, NULL, (void *)varactor_load_jacobian_resist,
                         (void *)varactor_load_jacobian_react, NULL},
        .given_flag_model = varactor_given_model,
        .given_flag_instance = varactor_given_instance,
        .num_resistive_jacobian_entries = VA_RESIST,
        .num_reactive_jacobian_entries = VA_REACT,
        .write_jacobian_array_resist = varactor_write_resist,
        .write_jacobian_array_react = varactor_write_react,
    },
    {
        .name = "conductance",
        .num_nodes = CO_NODES,
        .num_terminals = CO_NODES,
        .nodes = conductance_nodes,
        .num_jacobian_entries = CO_ENTRIES,
        .jacobian_entries = conductance_jacobian,
        .num_params = 1,
        .param_opvar = conductance_params,
        .node_mapping_offset = offsetof(ConductanceInstance, node_mapping),
        .jacobian_ptr_resist_offset = offsetof(ConductanceInstance, jac_resist),
        .bound_step_offset = OSDI_NONE,
        .instance_size = sizeof(ConductanceInstance),
        .model_size = sizeof(ConductanceModel),
        .access = conductance_access,
        .setup_model = conductance_setup_model,
        .setup_instance = osdi_setup_instance_nothing,
        .eval = conductance_eval,
        .load_residual_resist = conductance_residual_resist,
        .unused_loads = {NULL, NULL, NULL, NULL, (void *)conductance_load_jacobian_resist, NULL,
                         NULL},
        .given_flag_model = conductance_given,
        .given_flag_instance = conductance_given,
        .num_resistive_jacobian_entries = CO_ENTRIES,
        .num_reactive_jacobian_entries = 0,
        .write_jacobian_array_resist = conductance_write_resist,
    },
};

OSDI_EXPORT _Alignas(8) unsigned char OSDI_DESCRIPTORS[2 * REVISION_SIZE];

__attribute__((constructor)) static void lay_out_descriptors(void)
{
    for (int d = 0; d < 2; d++)
        memcpy(OSDI_DESCRIPTORS + d * REVISION_SIZE, &full_descriptors[d], REVISION_SIZE);
}

OSDI_EXPORT const uint32_t OSDI_VERSION_MAJOR = REVISION_MAJOR;
OSDI_EXPORT const uint32_t OSDI_VERSION_MINOR = REVISION_MINOR;
OSDI_EXPORT const uint32_t OSDI_NUM_DESCRIPTORS = 2;
#ifdef REVISION_EXPORT_SIZE
OSDI_EXPORT const uint32_t OSDI_DESCRIPTOR_SIZE = REVISION_SIZE;
#endif
OSDI_EXPORT OsdiLogFn osdi_log = NULL;
