/* mosfet: a small four-terminal MOSFET for circuit examples.
 *
 *   d --[rd]-- di ==channel== si --[rs]-- s        gate g, bulk b
 *
 * The channel current is a symmetric EKV-like form that is smooth from weak
 * to strong inversion, the gate charge a charge-conserving channel charge
 * split evenly between drain and source plus overlap capacitances. TYPE = +1
 * is an n-channel, -1 a p-channel device (all voltages and results change
 * sign). The pairs (d, di) and (s, si) are reported collapsed when rd <= 0 or
 * rs <= 0; the host then gives both nodes of a pair one slot.
 *
 * Two noise sources, both between di and si, computed when eval is asked for
 * noise (CALC_NOISE), with gm = dI(di->si)/dV(g) at the operating point:
 *   thermal  (8/3) k T |gm|                        (white; the saturation form)
 *   flicker  KF gm^2 / (cox W L f), KF = 1e-25 V^2 F (1/f)
 * Nothing else depends on them: the device's other results are the same
 * with or without noise.
 */
#include <math.h>

#include "osdi_test_abi.h"

#define BOLTZMANN 1.380649e-23
#define ELEMENTARY_CHARGE 1.602176634e-19

enum { NODE_D = 0, NODE_G, NODE_S, NODE_B, NODE_DI, NODE_SI, NUM_NODES };
enum {
    P_TYPE = 0, P_VTO, P_KP, P_N, P_LAMBDA, P_RD, P_RS, P_COX, P_CGSO, P_CGDO, /* model */
    P_W, P_L,                                                               /* instance */
    NUM_PARAMS,
    NUM_MODEL_PARAMS = P_W
};
enum { NUM_JACOBIAN = 18, NUM_RESIST = 14, NUM_REACT = 12 };

/* The channel depends on four voltages, in this order. */
enum { X_G = 0, X_B, X_DI, X_SI, NUM_X };

/* Flicker noise coefficient, V^2 F. */
#define FLICKER_KF 1e-25

/* Tolerances that keep defaults physical. */
#define CLM_SMOOTHING 0.01 /* volts: |vds| is smoothed below this */

typedef struct MosfetModel {
    int32_t type;
    double vto;
    double kp;
    double n;
    double lambda;
    double rd;
    double rs;
    double cox;
    double cgso;
    double cgdo;
    uint32_t given; /* bit k: parameter k was set */
} MosfetModel;

typedef struct MosfetInstance {
    double w;
    double l;
    double vt;    /* thermal voltage at the setup temperature */
    double ispec; /* 2 n kp W/L vt^2 */
    double cch;   /* cox W L n vt: scale of the channel charge */
    double grd;   /* 1/rd, or 0 when collapsed */
    double grs;
    double cgs;   /* overlap capacitances, cgso W and cgdo W */
    double cgd;
    /* from eval, in the device's own polarity (type applied) */
    double ird;              /* current d -> di through rd */
    double irs;              /* current s -> si through rs */
    double ids;              /* channel current di -> si */
    double dids[NUM_X];      /* its derivatives */
    double qg, qd, qs;       /* charges of g, di, si */
    double dqg[NUM_X], dqd[NUM_X], dqs[NUM_X];
    double noise_thermal;    /* from eval with CALC_NOISE: A^2/Hz */
    double noise_flicker;    /* likewise, times the frequency: A^2 */
    double *jacobian_ptr[NUM_JACOBIAN];
    uint32_t node_mapping[NUM_NODES];
    uint32_t given;
    uint8_t collapsed[2];
} MosfetInstance;

static void *mosfet_access(void *inst, void *model, uint32_t id, uint32_t flags)
{
    MosfetModel *mo = model;
    MosfetInstance *in = inst;
    if (id < NUM_MODEL_PARAMS && mo != NULL) {
        void *fields[NUM_MODEL_PARAMS] = {&mo->type, &mo->vto,    &mo->kp, &mo->n,
                                          &mo->lambda, &mo->rd, &mo->rs, &mo->cox,
                                          &mo->cgso, &mo->cgdo};
        return osdi_param_storage(fields[id], &mo->given, id, flags);
    }
    if (id >= NUM_MODEL_PARAMS && id < NUM_PARAMS && in != NULL)
        return osdi_param_storage(id == P_W ? &in->w : &in->l, &in->given, id, flags);
    return NULL;
}

static void mosfet_setup_model(void *handle, void *model, OsdiSimParas *paras, OsdiInitInfo *info)
{
    (void)handle;
    (void)paras;
    MosfetModel *mo = model;
    const struct {
        uint32_t id;
        double *field;
        double fallback;
    } reals[] = {
        {P_VTO, &mo->vto, 0.5},   {P_KP, &mo->kp, 2e-4},  {P_N, &mo->n, 1.3},
        {P_LAMBDA, &mo->lambda, 0.05}, {P_RD, &mo->rd, 0.0}, {P_RS, &mo->rs, 0.0},
        {P_COX, &mo->cox, 8.6e-3}, {P_CGSO, &mo->cgso, 2e-10}, {P_CGDO, &mo->cgdo, 2e-10},
    };
    for (size_t k = 0; k < sizeof reals / sizeof reals[0]; k++)
        if (!osdi_given_bit(mo->given, reals[k].id))
            *reals[k].field = reals[k].fallback;
    OsdiInitError errors[2];
    uint32_t num_errors = 0;
    if (!osdi_given_bit(mo->given, P_TYPE)) {
        mo->type = 1;
    } else if (mo->type != 1 && mo->type != -1) {
        errors[num_errors++] = (OsdiInitError){OSDI_INIT_ERR_OUT_OF_BOUNDS, P_TYPE};
        mo->type = 1;
    }
    if (!(mo->n > 0.0)) {
        errors[num_errors++] = (OsdiInitError){OSDI_INIT_ERR_OUT_OF_BOUNDS, P_N};
        mo->n = 1.3;
    }
    osdi_report_errors(info, errors, num_errors);
}

static void mosfet_setup_instance(void *handle, void *inst, void *model, double temperature,
                                  uint32_t num_terminals, OsdiSimParas *paras, OsdiInitInfo *info)
{
    (void)handle;
    (void)num_terminals;
    (void)paras;
    const MosfetModel *mo = model;
    MosfetInstance *in = inst;
    OsdiInitError errors[2];
    uint32_t num_errors = 0;
    if (!osdi_given_bit(in->given, P_W))
        in->w = 1e-6;
    if (!osdi_given_bit(in->given, P_L))
        in->l = 1e-6;
    if (!(in->w > 0.0)) {
        errors[num_errors++] = (OsdiInitError){OSDI_INIT_ERR_OUT_OF_BOUNDS, P_W};
        in->w = 1e-6;
    }
    if (!(in->l > 0.0)) {
        errors[num_errors++] = (OsdiInitError){OSDI_INIT_ERR_OUT_OF_BOUNDS, P_L};
        in->l = 1e-6;
    }
    in->vt = BOLTZMANN * temperature / ELEMENTARY_CHARGE;
    in->ispec = 2.0 * mo->n * mo->kp * in->w / in->l * in->vt * in->vt;
    in->cch = mo->cox * in->w * in->l * mo->n * in->vt;
    in->collapsed[0] = mo->rd <= 0.0;
    in->collapsed[1] = mo->rs <= 0.0;
    in->grd = in->collapsed[0] ? 0.0 : 1.0 / mo->rd;
    in->grs = in->collapsed[1] ? 0.0 : 1.0 / mo->rs;
    in->cgs = mo->cgso * in->w;
    in->cgd = mo->cgdo * in->w;
    osdi_report_errors(info, errors, num_errors);
}

/* ln(1 + e^u) without overflow, and its derivative, the logistic function. */
static double softplus(double u)
{
    return u > 0.0 ? u + log1p(exp(-u)) : log1p(exp(u));
}

static double logistic(double u)
{
    return u > 0.0 ? 1.0 / (1.0 + exp(-u)) : exp(u) / (1.0 + exp(u));
}

/* Normalised channel end: the current term F = softplus(u)^2, the charge
 * term q = sqrt(1/4 + F) - 1/2, and their derivatives with respect to u. */
typedef struct ChannelEnd {
    double f, df, q, dq;
} ChannelEnd;

static ChannelEnd channel_end(double u)
{
    const double sp = softplus(u);
    ChannelEnd end;
    end.f = sp * sp;
    end.df = 2.0 * sp * logistic(u);
    const double root = sqrt(0.25 + end.f);
    end.q = root - 0.5;
    end.dq = end.df / (2.0 * root);
    return end;
}

static uint32_t mosfet_eval(void *handle, void *inst, void *model, OsdiSimInfo *info)
{
    (void)handle;
    const MosfetModel *mo = model;
    MosfetInstance *in = inst;
    const double *v = info->prev_solve;
    const double type = mo->type;
    const double vd = type * v[in->node_mapping[NODE_D]];
    const double vg = type * v[in->node_mapping[NODE_G]];
    const double vs = type * v[in->node_mapping[NODE_S]];
    const double vb = type * v[in->node_mapping[NODE_B]];
    const double vdi = type * v[in->node_mapping[NODE_DI]];
    const double vsi = type * v[in->node_mapping[NODE_SI]];

    in->ird = in->grd * (vd - vdi);
    in->irs = in->grs * (vs - vsi);

    /* Pinch-off voltage vp = (vgb - vto)/n; forward and reverse arguments
     * u = (vp - v_end_b)/(2 vt). */
    const double two_vt = 2.0 * in->vt;
    const double vp = (vg - vb - mo->vto) / mo->n;
    const ChannelEnd fwd = channel_end((vp - (vsi - vb)) / two_vt);
    const ChannelEnd rev = channel_end((vp - (vdi - vb)) / two_vt);
    /* du/dx for x = g, b, di, si */
    const double du_vp = 1.0 / (mo->n * two_vt);
    const double du_fwd[NUM_X] = {du_vp, 1.0 / two_vt - du_vp, 0.0, -1.0 / two_vt};
    const double du_rev[NUM_X] = {du_vp, 1.0 / two_vt - du_vp, -1.0 / two_vt, 0.0};

    /* Channel-length modulation with a smoothed |vds|. */
    const double vds = vdi - vsi;
    const double root = sqrt(vds * vds + CLM_SMOOTHING * CLM_SMOOTHING);
    const double clm = 1.0 + mo->lambda * (root - CLM_SMOOTHING);
    const double dclm_dvds = mo->lambda * vds / root;
    const double dvds[NUM_X] = {0.0, 0.0, 1.0, -1.0};

    const double fdiff = fwd.f - rev.f;
    in->ids = in->ispec * fdiff * clm;
    /* Channel charge -cch (qf + qr), split evenly; overlaps to di and si. */
    const double qi = -in->cch * (fwd.q + rev.q);
    const double qov_d = in->cgd * (vg - vdi);
    const double qov_s = in->cgs * (vg - vsi);
    in->qd = 0.5 * qi - qov_d;
    in->qs = 0.5 * qi - qov_s;
    in->qg = -qi + qov_d + qov_s;
    const double dqov_d[NUM_X] = {in->cgd, 0.0, -in->cgd, 0.0};
    const double dqov_s[NUM_X] = {in->cgs, 0.0, 0.0, -in->cgs};
    for (int x = 0; x < NUM_X; x++) {
        in->dids[x] = in->ispec * ((fwd.df * du_fwd[x] - rev.df * du_rev[x]) * clm +
                                   fdiff * dclm_dvds * dvds[x]);
        const double dqi = -in->cch * (fwd.dq * du_fwd[x] + rev.dq * du_rev[x]);
        in->dqd[x] = 0.5 * dqi - dqov_d[x];
        in->dqs[x] = 0.5 * dqi - dqov_s[x];
        in->dqg[x] = -dqi + dqov_d[x] + dqov_s[x];
    }
    if (info->flags & OSDI_CALC_NOISE) {
        const double gm = in->dids[X_G];
        in->noise_thermal = 8.0 / 3.0 * ELEMENTARY_CHARGE * in->vt * fabs(gm); /* k T = q vt */
        in->noise_flicker = FLICKER_KF * gm * gm / (mo->cox * in->w * in->l);
    }
    /* Results go back in circuit polarity: residuals times type; derivatives
     * keep their sign (type squared). */
    in->ird *= type;
    in->irs *= type;
    in->ids *= type;
    in->qg *= type;
    in->qd *= type;
    in->qs *= type;
    return 0;
}

static void mosfet_load_noise(void *inst, void *model, double freq, double *dens)
{
    (void)model;
    const MosfetInstance *in = inst;
    dens[0] = in->noise_thermal;
    dens[1] = in->noise_flicker / freq;
}

static void mosfet_load_residual_resist(void *inst, void *model, double *dst)
{
    (void)model;
    const MosfetInstance *in = inst;
    const uint32_t *map = in->node_mapping;
    dst[map[NODE_D]] += in->ird;
    dst[map[NODE_DI]] += -in->ird + in->ids;
    dst[map[NODE_SI]] += -in->irs - in->ids;
    dst[map[NODE_S]] += in->irs;
}

static void mosfet_load_residual_react(void *inst, void *model, double *dst)
{
    (void)model;
    const MosfetInstance *in = inst;
    const uint32_t *map = in->node_mapping;
    dst[map[NODE_G]] += in->qg;
    dst[map[NODE_DI]] += in->qd;
    dst[map[NODE_SI]] += in->qs;
}

static void mosfet_write_jacobian_resist(void *inst, void *model, double *dst)
{
    (void)model;
    const MosfetInstance *in = inst;
    const double *g = in->dids;
    dst[0] = in->grd;              /* (d, d)   */
    dst[1] = -in->grd;             /* (d, di)  */
    dst[2] = -in->grd;             /* (di, d)  */
    dst[3] = in->grd + g[X_DI];    /* (di, di) */
    dst[4] = g[X_G];               /* (di, g)  */
    dst[5] = g[X_SI];              /* (di, si) */
    dst[6] = g[X_B];               /* (di, b)  */
    dst[7] = -g[X_DI];             /* (si, di) */
    dst[8] = -g[X_G];              /* (si, g)  */
    dst[9] = in->grs - g[X_SI];    /* (si, si) */
    dst[10] = -g[X_B];             /* (si, b)  */
    dst[11] = -in->grs;            /* (si, s)  */
    dst[12] = -in->grs;            /* (s, si)  */
    dst[13] = in->grs;             /* (s, s)   */
}

static void mosfet_write_jacobian_react(void *inst, void *model, double *dst)
{
    (void)model;
    const MosfetInstance *in = inst;
    dst[0] = in->dqd[X_DI]; /* (di, di) */
    dst[1] = in->dqd[X_G];  /* (di, g)  */
    dst[2] = in->dqd[X_SI]; /* (di, si) */
    dst[3] = in->dqd[X_B];  /* (di, b)  */
    dst[4] = in->dqs[X_DI]; /* (si, di) */
    dst[5] = in->dqs[X_G];  /* (si, g)  */
    dst[6] = in->dqs[X_SI]; /* (si, si) */
    dst[7] = in->dqs[X_B];  /* (si, b)  */
    dst[8] = in->dqg[X_DI]; /* (g, di)  */
    dst[9] = in->dqg[X_G];  /* (g, g)   */
    dst[10] = in->dqg[X_SI]; /* (g, si) */
    dst[11] = in->dqg[X_B];  /* (g, b)  */
}

static uint32_t mosfet_given_model(void *model, uint32_t id)
{
    const MosfetModel *mo = model;
    return id < NUM_MODEL_PARAMS ? osdi_given_bit(mo->given, id) : 0u;
}

static uint32_t mosfet_given_instance(void *inst, uint32_t id)
{
    const MosfetInstance *in = inst;
    return id >= NUM_MODEL_PARAMS && id < NUM_PARAMS ? osdi_given_bit(in->given, id) : 0u;
}

static const OsdiNode mosfet_nodes[NUM_NODES] = {
    OSDI_NODE("d"), OSDI_NODE("g"), OSDI_NODE("s"), OSDI_NODE("b"), OSDI_NODE("di"), OSDI_NODE("si"),
};

#define RJ OSDI_JAC_RESIST
#define CJ OSDI_JAC_REACT
static const OsdiJacobianEntry mosfet_jacobian[NUM_JACOBIAN] = {
    OSDI_JAC(NODE_D, NODE_D, RJ),        OSDI_JAC(NODE_D, NODE_DI, RJ),
    OSDI_JAC(NODE_DI, NODE_D, RJ),       OSDI_JAC(NODE_DI, NODE_DI, RJ | CJ),
    OSDI_JAC(NODE_DI, NODE_G, RJ | CJ),  OSDI_JAC(NODE_DI, NODE_SI, RJ | CJ),
    OSDI_JAC(NODE_DI, NODE_B, RJ | CJ),  OSDI_JAC(NODE_SI, NODE_DI, RJ | CJ),
    OSDI_JAC(NODE_SI, NODE_G, RJ | CJ),  OSDI_JAC(NODE_SI, NODE_SI, RJ | CJ),
    OSDI_JAC(NODE_SI, NODE_B, RJ | CJ),  OSDI_JAC(NODE_SI, NODE_S, RJ),
    OSDI_JAC(NODE_S, NODE_SI, RJ),       OSDI_JAC(NODE_S, NODE_S, RJ),
    OSDI_JAC(NODE_G, NODE_DI, CJ),       OSDI_JAC(NODE_G, NODE_G, CJ),
    OSDI_JAC(NODE_G, NODE_SI, CJ),       OSDI_JAC(NODE_G, NODE_B, CJ),
};
#undef RJ
#undef CJ

static const OsdiNodePair mosfet_collapsible[2] = {{NODE_D, NODE_DI}, {NODE_S, NODE_SI}};

static const OsdiNoiseSource mosfet_noise[2] = {
    {"thermal", {NODE_DI, NODE_SI}},
    {"flicker", {NODE_DI, NODE_SI}},
};

static const OsdiParamOpvar mosfet_params[NUM_PARAMS] = {
    OSDI_PARAM("type", OSDI_PARA_MODEL | OSDI_PARA_INT),
    OSDI_PARAM("vto", OSDI_PARA_MODEL | OSDI_PARA_REAL),
    OSDI_PARAM("kp", OSDI_PARA_MODEL | OSDI_PARA_REAL),
    OSDI_PARAM("n", OSDI_PARA_MODEL | OSDI_PARA_REAL),
    OSDI_PARAM("lambda", OSDI_PARA_MODEL | OSDI_PARA_REAL),
    OSDI_PARAM("rd", OSDI_PARA_MODEL | OSDI_PARA_REAL),
    OSDI_PARAM("rs", OSDI_PARA_MODEL | OSDI_PARA_REAL),
    OSDI_PARAM("cox", OSDI_PARA_MODEL | OSDI_PARA_REAL),
    OSDI_PARAM("cgso", OSDI_PARA_MODEL | OSDI_PARA_REAL),
    OSDI_PARAM("cgdo", OSDI_PARA_MODEL | OSDI_PARA_REAL),
    OSDI_PARAM("w", OSDI_PARA_INSTANCE | OSDI_PARA_REAL),
    OSDI_PARAM("l", OSDI_PARA_INSTANCE | OSDI_PARA_REAL),
};

OSDI_EXPORT const OsdiDescriptor OSDI_DESCRIPTORS[1] = {{
    .name = "mosfet",
    .num_nodes = NUM_NODES,
    .num_terminals = 4,
    .nodes = mosfet_nodes,
    .num_jacobian_entries = NUM_JACOBIAN,
    .jacobian_entries = mosfet_jacobian,
    .num_collapsible = 2,
    .collapsible = mosfet_collapsible,
    .collapsed_offset = offsetof(MosfetInstance, collapsed),
    .noise_sources = mosfet_noise,
    .num_noise_src = 2,
    .num_params = NUM_PARAMS,
    .num_instance_params = NUM_PARAMS - NUM_MODEL_PARAMS,
    .num_opvars = 0,
    .param_opvar = mosfet_params,
    .node_mapping_offset = offsetof(MosfetInstance, node_mapping),
    .jacobian_ptr_resist_offset = offsetof(MosfetInstance, jacobian_ptr),
    .num_states = 0,
    .state_idx_off = 0,
    .bound_step_offset = OSDI_NONE,
    .instance_size = sizeof(MosfetInstance),
    .model_size = sizeof(MosfetModel),
    .access = mosfet_access,
    .setup_model = mosfet_setup_model,
    .setup_instance = mosfet_setup_instance,
    .eval = mosfet_eval,
    .load_noise = mosfet_load_noise,
    .load_residual_resist = mosfet_load_residual_resist,
    .load_residual_react = mosfet_load_residual_react,
    .given_flag_model = mosfet_given_model,
    .given_flag_instance = mosfet_given_instance,
    .num_resistive_jacobian_entries = NUM_RESIST,
    .num_reactive_jacobian_entries = NUM_REACT,
    .write_jacobian_array_resist = mosfet_write_jacobian_resist,
    .write_jacobian_array_react = mosfet_write_jacobian_react,
}};
OSDI_DEFINE_VERSION_AND_COUNT(1);
OSDI_EXPORT OsdiLogFn osdi_log = NULL;
