/* many_params / twenty_params / case_twins / param_texts: a two-terminal
 * conductance with a long parameter list of every kind, for parameter
 * listings and for checking that every parameter value reaches the device
 * under its own id.
 *
 * Parameter k (default k + 1) contributes (k + 1) * value_k to the weighted
 * sum S; the conductance between a and b is g = 1e-3 * S.
 *
 * PARAMS_TWENTY selects the twenty-parameter table (no opvars); otherwise the
 * table has twenty-five parameters followed by three opvars. With it,
 * PARAMS_CASE_TWINS names parameters 0 and 1 "is" and "IS", two names that
 * differ only in case, and the model "case_twins"; PARAMS_TEXTS gives some
 * parameters units, descriptions and aliases (one of them another
 * parameter's name), parameters 3 and 4 the defaults +inf and -inf, and
 * names the model "param_texts".
 */
#include <math.h>

#include "osdi_test_abi.h"

#ifdef PARAMS_TWENTY
/* The twenty-parameter layout puts model reals at ids 0 to 11, model integers at 12 and 13,
   instance reals at 14 to 17 and instance integers at 18 and 19. */
#define NUM_MODEL_REAL 12
#define NUM_MODEL_INT 2
#define NUM_INST_REAL 4
#define NUM_INST_INT 2
#define NUM_OPVARS 0
#if defined(PARAMS_TEXTS)
/* NAME_0 and NAME_1 stay undefined here because the table for this variant spells out its own
   names. */
#define MODEL_NAME "param_texts"
#elif defined(PARAMS_CASE_TWINS)
#define MODEL_NAME "case_twins"
#define NAME_0 "is"
#define NAME_1 "IS"
#else
#define MODEL_NAME "twenty_params"
#define NAME_0 "mr0"
#define NAME_1 "mr1"
#endif
#else
/* With these counts the model reals are ids 0 to 14, the model integers 15 to 17, the instance
   reals 18 to 22, the instance integers 23 and 24, and the opvars 25 to 27. */
#define NUM_MODEL_REAL 15
#define NUM_MODEL_INT 3
#define NUM_INST_REAL 5
#define NUM_INST_INT 2
#define NUM_OPVARS 3
#define MODEL_NAME "many_params"
#endif

/* Ids are laid out in this order: model real, model int, instance real,
 * instance int, opvars. */
#define MODEL_INT_START NUM_MODEL_REAL
/* Each start is the previous start plus the previous count, so changing one count moves every
   later id. The params_table entries have to follow the same order, since a record's position is
   its id. */
#define INST_REAL_START (MODEL_INT_START + NUM_MODEL_INT)
#define INST_INT_START (INST_REAL_START + NUM_INST_REAL)
#define NUM_PARAMS (INST_INT_START + NUM_INST_INT)

/* Real values are indexed by the id itself, integers by id - MODEL_INT_START. Nothing here clears
   given, so the block has to start zeroed for the defaults to be applied. */
typedef struct ParamsModel {
    double real[NUM_MODEL_REAL];
    int32_t integer[NUM_MODEL_INT];
    uint32_t given; /* bit k: model parameter k was set */
} ParamsModel;

typedef struct ParamsInstance {
    double real[NUM_INST_REAL];
    double opvar[3]; /* g, current, voltage; exposed only when NUM_OPVARS is 3 */
    /* Set by params_setup_instance and read by params_eval and the Jacobian writer. They use this
       field rather than opvar[0], whose address params_access can hand out. */
    double g;
    /* Only the offset is used here, through the descriptor; no function in this model reads the
       pointers. */
    double *jacobian_ptr[4];
    int32_t integer[NUM_INST_INT];
    /* Indices of a and b in the solution and residual vectors. The host finds the field through
       node_mapping_offset and must fill it before params_eval runs. */
    uint32_t node_mapping[2];
    uint32_t given; /* bit k - INST_REAL_START: instance parameter k was set */
} ParamsInstance;

/* A shift by 32 or more would not fit the uint32_t masks. The larger table uses 25 ids, so a
   layout may grow to 32 before given needs a wider type. */
_Static_assert(NUM_PARAMS <= 32, "given flags are one bit per parameter");

#define MR(name) OSDI_PARAM(name, OSDI_PARA_MODEL | OSDI_PARA_REAL)
#define MI(name) OSDI_PARAM(name, OSDI_PARA_MODEL | OSDI_PARA_INT)
#define IR(name) OSDI_PARAM(name, OSDI_PARA_INSTANCE | OSDI_PARA_REAL)
#define II(name) OSDI_PARAM(name, OSDI_PARA_INSTANCE | OSDI_PARA_INT)
#define OP(name) OSDI_PARAM(name, OSDI_PARA_OPVAR | OSDI_PARA_REAL)

/* A parameter record with aliases, a description and units. */
#define TEXTS(flags, description, units, ...) \
    { ((const char *const[]){__VA_ARGS__, NULL}), \
      (uint32_t)(sizeof((const char *const[]){__VA_ARGS__}) / sizeof(const char *) - 1), \
      (description), (units), (flags), 0 }

#if defined(PARAMS_TEXTS)
/* The table supplies exactly twenty records, so PARAMS_TEXTS has to be combined with
   PARAMS_TWENTY. TEXTS counts aliases as names minus one: "rs", "rser", "n" gives 2, and that "n"
   is also the main name of parameter 2. */
static const OsdiParamOpvar params_table[NUM_PARAMS + NUM_OPVARS] = {
    TEXTS(OSDI_PARA_MODEL | OSDI_PARA_REAL, "saturation current", "A", "is"),
    TEXTS(OSDI_PARA_MODEL | OSDI_PARA_REAL, "series resistance", "Ohm", "rs", "rser", "n"),
    TEXTS(OSDI_PARA_MODEL | OSDI_PARA_REAL, "emission coefficient", NULL, "n"),
    TEXTS(OSDI_PARA_MODEL | OSDI_PARA_REAL, "upper voltage limit", "V", "vmax"),
    TEXTS(OSDI_PARA_MODEL | OSDI_PARA_REAL, "lower voltage limit", "V", "vmin"),
    MR("mr5"), MR("mr6"), MR("mr7"), MR("mr8"), MR("mr9"), MR("mr10"), MR("mr11"),
    TEXTS(OSDI_PARA_MODEL | OSDI_PARA_INT, "model level", NULL, "level", "lvl"),
    MI("mi1"),
    TEXTS(OSDI_PARA_INSTANCE | OSDI_PARA_REAL, NULL, "m", "w", "width"),
    IR("ir1"), IR("ir2"), IR("ir3"),
    II("ii0"), II("ii1"),
};
#elif defined(PARAMS_TWENTY)
static const OsdiParamOpvar params_table[NUM_PARAMS + NUM_OPVARS] = {
    MR(NAME_0), MR(NAME_1), MR("mr2"), MR("mr3"), MR("mr4"),  MR("mr5"),
    MR("mr6"), MR("mr7"), MR("mr8"), MR("mr9"), MR("mr10"), MR("mr11"),
    MI("mi0"), MI("mi1"),
    IR("ir0"), IR("ir1"), IR("ir2"), IR("ir3"),
    II("ii0"), II("ii1"),
};
#else
static const OsdiParamOpvar params_table[NUM_PARAMS + NUM_OPVARS] = {
    MR("mr0"),  MR("mr1"),  MR("mr2"),  MR("mr3"),  MR("mr4"),
    MR("mr5"),  MR("mr6"),  MR("mr7"),  MR("mr8"),  MR("mr9"),
    MR("mr10"), MR("mr11"), MR("mr12"), MR("mr13"), MR("mr14"),
    MI("mi0"),  MI("mi1"),  MI("mi2"),
    IR("ir0"),  IR("ir1"),  IR("ir2"),  IR("ir3"),  IR("ir4"),
    II("ii0"),  II("ii1"),
    OP("g"),    OP("i"),    OP("v"),
};
#endif

/* The default of model real parameter id. */
static double model_real_default(uint32_t id)
{
#ifdef PARAMS_TEXTS
    /* If both infinite defaults are left in place, params_setup_instance adds +inf and -inf and g
       becomes NaN. A finite g needs finite values for parameters 3 and 4. */
    if (id == 3)
        return INFINITY;
    if (id == 4)
        return -INFINITY;
#endif
    return id + 1.0;
}

static bool is_model_param(uint32_t id)
{
    /* One comparison is enough because all model ids come before the instance ids. Opvar ids and
       ids out of range give false, so callers that need an instance parameter still have to check
       the upper bound. */
    return id < INST_REAL_START;
}

/* Sorts the id into opvar, model or instance storage and returns the address of the value, or NULL
   when the id is unknown or the block it needs was not passed. */
static void *params_access(void *inst, void *model, uint32_t id, uint32_t flags)
{
    ParamsModel *mo = model;
    ParamsInstance *in = inst;
    if (id >= NUM_PARAMS) {
#if NUM_OPVARS > 0
        /* The subtraction cannot wrap, since id is at least NUM_PARAMS here. In the larger table
           id 26 gives k = 1, the current. Opvars ignore flags and have no given bit. */
        uint32_t k = id - NUM_PARAMS;
        if (k < NUM_OPVARS && in != NULL)
            return &in->opvar[k];
#endif
        return NULL;
    }
    if (is_model_param(id)) {
        if (mo == NULL)
            return NULL;
        /* In the larger table id 16 is past the 15 reals and selects integer[1]. */
        void *storage = id < MODEL_INT_START ? (void *)&mo->real[id]
                                             : (void *)&mo->integer[id - MODEL_INT_START];
        return osdi_param_storage(storage, &mo->given, id, flags);
    }
    if (in == NULL)
        return NULL;
    void *storage = id < INST_INT_START ? (void *)&in->real[id - INST_REAL_START]
                                        : (void *)&in->integer[id - INST_INT_START];
    /* The bit is counted from the first instance parameter, as in params_setup_instance and
       params_given_instance; the three must agree. In the larger table id 23 uses integer[0] and
       bit 5. */
    return osdi_param_storage(storage, &in->given, id - INST_REAL_START, flags);
}

/* Fills in defaults only where no value was given and leaves the given bits alone, so a repeated
   setup keeps the host's values and writes the same defaults again. */
static void params_setup_model(void *handle, void *model, OsdiSimParas *paras,
                               OsdiInitInfo *info)
{
    (void)handle;
    (void)paras;
    ParamsModel *mo = model;
    for (uint32_t id = 0; id < INST_REAL_START; id++) {
        if (osdi_given_bit(mo->given, id))
            continue;
        if (id < MODEL_INT_START)
            mo->real[id] = model_real_default(id);
        else
            mo->integer[id - MODEL_INT_START] = (int32_t)id + 1;
    }
    osdi_report_errors(info, NULL, 0);
}

/* Has to run after params_setup_model, because the sum reads the model values. Since g is cached
   here, a later change to a model or instance parameter has no effect until this runs again. */
static void params_setup_instance(void *handle, void *inst, void *model, double temperature,
                                  uint32_t num_terminals, OsdiSimParas *paras,
                                  OsdiInitInfo *info)
{
    (void)handle;
    (void)temperature;
    (void)num_terminals;
    (void)paras;
    const ParamsModel *mo = model;
    ParamsInstance *in = inst;
    for (uint32_t id = INST_REAL_START; id < NUM_PARAMS; id++) {
        if (osdi_given_bit(in->given, id - INST_REAL_START))
            continue;
        if (id < INST_INT_START)
            in->real[id - INST_REAL_START] = id + 1.0;
        else
            in->integer[id - INST_INT_START] = (int32_t)id + 1;
    }
    double sum = 0.0;
    for (uint32_t id = 0; id < NUM_PARAMS; id++) {
        /* The tests go up through the id ranges, so each branch relies on the earlier ones having
           failed. Every index is rebased just as in params_access. */
        double value = id < MODEL_INT_START  ? mo->real[id]
                     : id < INST_REAL_START  ? (double)mo->integer[id - MODEL_INT_START]
                     : id < INST_INT_START   ? in->real[id - INST_REAL_START]
                                             : (double)in->integer[id - INST_INT_START];
        /* With all 25 defaults the sum is 1 + 4 + 9 + ... + 625 = 5525, so g is 5.525. Changing
           parameter 2 from 3 to 10 adds 3 * 7 = 21 to the sum and 0.021 to g. */
        sum += (id + 1.0) * value;
    }
    in->g = 1e-3 * sum;
    in->opvar[0] = in->g;
    /* Current and voltage are cleared so that they do not keep results from before this setup. */
    in->opvar[1] = 0.0;
    in->opvar[2] = 0.0;
    osdi_report_errors(info, NULL, 0);
}

/* Computes the branch current from the previous solution and leaves it in the instance. With g =
   5.525 and 0.2 V across the branch, opvar[1] becomes 1.105. */
static uint32_t params_eval(void *handle, void *inst, void *model, OsdiSimInfo *info)
{
    (void)handle;
    (void)model;
    ParamsInstance *in = inst;
    const double *v = info->prev_solve;
    double vab = v[in->node_mapping[0]] - v[in->node_mapping[1]];
    in->opvar[1] = in->g * vab;
    in->opvar[2] = vab;
    return 0;
}

/* Uses the current stored by the last params_eval, so eval has to come first. The values are
   accumulated because other devices may share the nodes, and the two contributions cancel in
   total. */
static void params_load_residual_resist(void *inst, void *model, double *dst)
{
    (void)model;
    const ParamsInstance *in = inst;
    dst[in->node_mapping[0]] += in->opvar[1];
    dst[in->node_mapping[1]] -= in->opvar[1];
}

/* The current is linear in the voltage, so the derivative is g itself. This needs
   params_setup_instance but no preceding eval. */
static void params_write_jacobian_resist(void *inst, void *model, double *dst)
{
    (void)model;
    const ParamsInstance *in = inst;
    osdi_write_branch(dst, in->g);
}

static uint32_t params_given_model(void *model, uint32_t id)
{
    const ParamsModel *mo = model;
    return is_model_param(id) ? osdi_given_bit(mo->given, id) : 0u;
}

static uint32_t params_given_instance(void *inst, uint32_t id)
{
    const ParamsInstance *in = inst;
    /* Both bounds are checked before the subtraction, which would wrap for a model id. */
    bool instance_param = id >= INST_REAL_START && id < NUM_PARAMS;
    return instance_param ? osdi_given_bit(in->given, id - INST_REAL_START) : 0u;
}

static const OsdiNode params_nodes[2] = {OSDI_NODE("a"), OSDI_NODE("b")};

/* The four entries must stay in step with the entry counts in the descriptor and the size of
   jacobian_ptr. */
static const OsdiJacobianEntry params_jacobian[4] = {
    OSDI_JAC(0, 0, OSDI_JAC_RESIST),
    OSDI_JAC(0, 1, OSDI_JAC_RESIST),
    OSDI_JAC(1, 0, OSDI_JAC_RESIST),
    OSDI_JAC(1, 1, OSDI_JAC_RESIST),
};

/* num_params leaves out the opvars although they share the table, so the table holds num_params +
   num_opvars records: 25 + 3 in the larger layout. The instance count, 7 there, is part of
   num_params. */
OSDI_EXPORT const OsdiDescriptor OSDI_DESCRIPTORS[1] = {{
    .name = MODEL_NAME,
    .num_nodes = 2,
    .num_terminals = 2,
    .nodes = params_nodes,
    .num_jacobian_entries = 4,
    .jacobian_entries = params_jacobian,
    .num_collapsible = 0,
    .collapsible = NULL,
    .collapsed_offset = 0,
    .num_params = NUM_PARAMS,
    .num_instance_params = NUM_INST_REAL + NUM_INST_INT,
    .num_opvars = NUM_OPVARS,
    .param_opvar = params_table,
    .node_mapping_offset = offsetof(ParamsInstance, node_mapping),
    .jacobian_ptr_resist_offset = offsetof(ParamsInstance, jacobian_ptr),
    .num_states = 0,
    .state_idx_off = 0,
    .bound_step_offset = OSDI_NONE,
    .instance_size = sizeof(ParamsInstance),
    .model_size = sizeof(ParamsModel),
    .access = params_access,
    .setup_model = params_setup_model,
    .setup_instance = params_setup_instance,
    .eval = params_eval,
    .load_residual_resist = params_load_residual_resist,
    .load_residual_react = osdi_load_nothing,
    .given_flag_model = params_given_model,
    .given_flag_instance = params_given_instance,
    .num_resistive_jacobian_entries = 4,
    .num_reactive_jacobian_entries = 0,
    .write_jacobian_array_resist = params_write_jacobian_resist,
    .write_jacobian_array_react = osdi_load_nothing,
}};
OSDI_DEFINE_VERSION_AND_COUNT(1);
OSDI_EXPORT OsdiLogFn osdi_log = NULL;
