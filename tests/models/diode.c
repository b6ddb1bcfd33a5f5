/* diode: a junction diode with an optional series resistance and a linear
 * junction capacitance.
 *
 *   a --[rs]-- ai --|>|-- c
 *
 * The pair (a, ai) is reported collapsed when rs <= 0: the host then gives
 * both nodes one slot, and the series resistance drops out.
 */
#include <math.h>

#include "osdi_test_abi.h"

/* At 300 K these two give a thermal voltage of 1.380649e-23 * 300 / 1.602176634e-19, about 0.02585
   V. */
#define BOLTZMANN 1.380649e-23
#define ELEMENTARY_CHARGE 1.602176634e-19

/* The terminals come first and the internal node last, matching num_terminals = 2 in the
   descriptor. The values index node_mapping and diode_nodes. */
enum { NODE_A = 0, NODE_C = 1, NODE_AI = 2, NUM_NODES = 3 };
/* Each value is at once the parameter id, its position in diode_params and its bit in a given
   word. Model parameters must stay below P_AREA, because the access and given functions split the
   two kinds there. */
enum { P_IS = 0, P_N, P_RS, P_CJ0, P_AREA, NUM_PARAMS };
/* All 7 entries are resistive and 4 of them are also reactive. These counts must agree with the
   flags in diode_jacobian and with the number of values the two Jacobian writers store. */
enum { NUM_JACOBIAN = 7, NUM_RESIST = 7, NUM_REACT = 4 };

typedef struct DiodeModel {
    double is;
    double n;
    double rs;
    double cj0;
    uint32_t given; /* bit k: parameter k was set */
} DiodeModel;

/* Setup fills area to cap and eval fills ir to q; the load and Jacobian functions only read them,
   so they report the last evaluation. */
typedef struct DiodeInstance {
    double area;
    double vt;  /* thermal voltage at the setup temperature */
    double grs; /* 1/rs, or 0 when collapsed */
    double cap; /* area*cj0 */
    /* from eval */
    double ir;
    double id;
    double gd;
    double q;
    double *jacobian_ptr[NUM_JACOBIAN];
    /* Slot of each node in the solution and residual vectors. NODE_A and NODE_AI hold the same
       slot when the host has collapsed the pair. */
    uint32_t node_mapping[NUM_NODES];
    uint32_t given;
    uint8_t collapsed[1];
} DiodeInstance;

static void *diode_access(void *inst, void *model, uint32_t id, uint32_t flags)
{
    DiodeModel *mo = model;
    DiodeInstance *in = inst;
    if (id < P_AREA && mo != NULL) {
        /* Indexed by id, so the order must follow P_IS, P_N, P_RS, P_CJ0; the test against P_AREA
           keeps the index in range. */
        double *fields[] = {&mo->is, &mo->n, &mo->rs, &mo->cj0};
        return osdi_param_storage(fields[id], &mo->given, id, flags);
    }
    if (id == P_AREA && in != NULL)
        return osdi_param_storage(&in->area, &in->given, id, flags);
    return NULL;
}

static void diode_setup_model(void *handle, void *model, OsdiSimParas *paras, OsdiInitInfo *info)
{
    (void)handle;
    (void)paras;
    DiodeModel *mo = model;
    uint32_t num_errors = 0;
    /* A missing value gets the default silently. A negative value that was set, say -1, is
       replaced by the same default but also counted as an error. */
    if (!osdi_given_bit(mo->given, P_IS) || mo->is < 0.0) {
        if (osdi_given_bit(mo->given, P_IS))
            num_errors = 1;
        mo->is = 1e-14;
    }
    if (!osdi_given_bit(mo->given, P_N))
        mo->n = 1.0;
    if (!osdi_given_bit(mo->given, P_RS))
        mo->rs = 0.0;
    if (!osdi_given_bit(mo->given, P_CJ0))
        mo->cj0 = 1e-12;
    const OsdiInitError bad_is = {OSDI_INIT_ERR_OUT_OF_BOUNDS, P_IS};
    osdi_report_errors(info, &bad_is, num_errors);
}

/* Reads rs and cj0, so diode_setup_model must have filled in their defaults first. */
static void diode_setup_instance(void *handle, void *inst, void *model, double temperature,
                                 uint32_t num_terminals, OsdiSimParas *paras, OsdiInitInfo *info)
{
    (void)handle;
    (void)num_terminals;
    (void)paras;
    const DiodeModel *mo = model;
    DiodeInstance *in = inst;
    if (!osdi_given_bit(in->given, P_AREA))
        in->area = 1.0;
    in->vt = BOLTZMANN * temperature / ELEMENTARY_CHARGE;
    /* Decided before grs so that rs = 0 never reaches the division: rs = 0 gives collapsed 1 and
       grs 0, while rs = 10 gives collapsed 0 and grs 0.1. */
    in->collapsed[0] = mo->rs <= 0.0;
    in->grs = in->collapsed[0] ? 0.0 : 1.0 / mo->rs;
    in->cap = in->area * mo->cj0;
    osdi_report_errors(info, NULL, 0);
}

/* Computes currents, charge and conductance in one pass and leaves them in the instance, so it
   must run before the load and Jacobian functions. */
static uint32_t diode_eval(void *handle, void *inst, void *model, OsdiSimInfo *info)
{
    (void)handle;
    const DiodeModel *mo = model;
    DiodeInstance *in = inst;
    const double *v = info->prev_solve;
    double va = v[in->node_mapping[NODE_A]];
    double vc = v[in->node_mapping[NODE_C]];
    double vai = v[in->node_mapping[NODE_AI]];
    double vd = vai - vc;
    double nvt = mo->n * in->vt;
    /* Shared by the current and its derivative. With the defaults at 300 K, vd = 0.6 gives e of
       about 1.2e10, so id is about 0.12 mA and gd about 4.6 mS; vd = 0 gives e = 1 and no current. */
    double e = exp(vd / nvt);
    in->id = in->area * mo->is * (e - 1.0);
    in->gd = in->area * mo->is * e / nvt;
    in->ir = in->grs * (va - vai);
    in->q = in->cap * vd;
    return 0;
}

/* Currents count as positive when they leave a node into the device, so the three contributions
   sum to zero. Adding rather than assigning matters because other devices, or a collapsed a and
   ai, can share a slot. */
static void diode_load_residual_resist(void *inst, void *model, double *dst)
{
    (void)model;
    const DiodeInstance *in = inst;
    dst[in->node_mapping[NODE_A]] += in->ir;
    dst[in->node_mapping[NODE_AI]] += -in->ir + in->id;
    dst[in->node_mapping[NODE_C]] += -in->id;
}

/* Loads charges, not currents; whatever is added at ai is taken away at c. */
static void diode_load_residual_react(void *inst, void *model, double *dst)
{
    (void)model;
    const DiodeInstance *in = inst;
    dst[in->node_mapping[NODE_AI]] += in->q;
    dst[in->node_mapping[NODE_C]] -= in->q;
}

/* Values are stored densely, in the order of the resistive entries in diode_jacobian; a change to
   either order needs the same change in the other. Each row sums to zero, since only voltage
   differences matter. */
static void diode_write_jacobian_resist(void *inst, void *model, double *dst)
{
    (void)model;
    const DiodeInstance *in = inst;
    dst[0] = in->grs;          /* (a, a)   */
    dst[1] = -in->grs;         /* (a, ai)  */
    dst[2] = -in->grs;         /* (ai, a)  */
    dst[3] = in->grs + in->gd; /* (ai, ai) */
    dst[4] = -in->gd;          /* (ai, c)  */
    dst[5] = -in->gd;          /* (c, ai)  */
    dst[6] = in->gd;           /* (c, c)   */
}

/* The index counts reactive entries only, so dst[0] here belongs to the fourth entry of
   diode_jacobian, (ai, ai). */
static void diode_write_jacobian_react(void *inst, void *model, double *dst)
{
    (void)model;
    const DiodeInstance *in = inst;
    dst[0] = in->cap;  /* (ai, ai) */
    dst[1] = -in->cap; /* (ai, c)  */
    dst[2] = -in->cap; /* (c, ai)  */
    dst[3] = in->cap;  /* (c, c)   */
}

static uint32_t diode_given_model(void *model, uint32_t id)
{
    const DiodeModel *mo = model;
    return id < P_AREA ? osdi_given_bit(mo->given, id) : 0u;
}

/* Area uses bit P_AREA of the instance's own word, the same bit that diode_access passes on, not
   bit 0. */
static uint32_t diode_given_instance(void *inst, uint32_t id)
{
    const DiodeInstance *in = inst;
    return id == P_AREA ? osdi_given_bit(in->given, id) : 0u;
}

static const OsdiNode diode_nodes[NUM_NODES] = {
    OSDI_NODE("a"),
    OSDI_NODE("c"),
    OSDI_NODE("ai"),
};

/* Both writers depend on this order: the resistive one fills all seven entries, the reactive one
   the last four. */
static const OsdiJacobianEntry diode_jacobian[NUM_JACOBIAN] = {
    OSDI_JAC(NODE_A, NODE_A, OSDI_JAC_RESIST),
    OSDI_JAC(NODE_A, NODE_AI, OSDI_JAC_RESIST),
    OSDI_JAC(NODE_AI, NODE_A, OSDI_JAC_RESIST),
    OSDI_JAC(NODE_AI, NODE_AI, OSDI_JAC_RESIST | OSDI_JAC_REACT),
    OSDI_JAC(NODE_AI, NODE_C, OSDI_JAC_RESIST | OSDI_JAC_REACT),
    OSDI_JAC(NODE_C, NODE_AI, OSDI_JAC_RESIST | OSDI_JAC_REACT),
    OSDI_JAC(NODE_C, NODE_C, OSDI_JAC_RESIST | OSDI_JAC_REACT),
};

/* Pair 0 here is the one that collapsed[0] answers for. */
static const OsdiNodePair diode_collapsible[1] = {{NODE_A, NODE_AI}};

static const OsdiParamOpvar diode_params[NUM_PARAMS] = {
    OSDI_PARAM("is", OSDI_PARA_MODEL | OSDI_PARA_REAL),
    OSDI_PARAM("n", OSDI_PARA_MODEL | OSDI_PARA_REAL),
    OSDI_PARAM("rs", OSDI_PARA_MODEL | OSDI_PARA_REAL),
    OSDI_PARAM("cj0", OSDI_PARA_MODEL | OSDI_PARA_REAL),
    OSDI_PARAM("area", OSDI_PARA_INSTANCE | OSDI_PARA_REAL),
};

/* The offsets tell the host where node_mapping, collapsed and jacobian_ptr lie inside the instance
   block, so those fields can move only together with offsetof. */
OSDI_EXPORT const OsdiDescriptor OSDI_DESCRIPTORS[1] = {{
    .name = "diode",
    .num_nodes = NUM_NODES,
    .num_terminals = 2,
    .nodes = diode_nodes,
    .num_jacobian_entries = NUM_JACOBIAN,
    .jacobian_entries = diode_jacobian,
    .num_collapsible = 1,
    .collapsible = diode_collapsible,
    .collapsed_offset = offsetof(DiodeInstance, collapsed),
    .num_params = NUM_PARAMS,
    .num_instance_params = 1,
    .num_opvars = 0,
    .param_opvar = diode_params,
    .node_mapping_offset = offsetof(DiodeInstance, node_mapping),
    .jacobian_ptr_resist_offset = offsetof(DiodeInstance, jacobian_ptr),
    .num_states = 0,
    .state_idx_off = 0,
    .bound_step_offset = OSDI_NONE,
    .instance_size = sizeof(DiodeInstance),
    .model_size = sizeof(DiodeModel),
    .access = diode_access,
    .setup_model = diode_setup_model,
    .setup_instance = diode_setup_instance,
    .eval = diode_eval,
    .load_residual_resist = diode_load_residual_resist,
    .load_residual_react = diode_load_residual_react,
    .given_flag_model = diode_given_model,
    .given_flag_instance = diode_given_instance,
    .num_resistive_jacobian_entries = NUM_RESIST,
    .num_reactive_jacobian_entries = NUM_REACT,
    .write_jacobian_array_resist = diode_write_jacobian_resist,
    .write_jacobian_array_react = diode_write_jacobian_react,
}};
OSDI_DEFINE_VERSION_AND_COUNT(1);
OSDI_EXPORT OsdiLogFn osdi_log = NULL;
