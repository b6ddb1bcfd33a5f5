/* probe: a ten-terminal model whose resistive residual reports what the host
 * passed it (flags, temperature, simulator parameters, parameter values) and
 * any misuse it noticed, one value per node. Its residual does not depend on
 * the node voltages and it has no Jacobian entries at all.
 *
 * Misuse is tracked as a bitmask in model data (access to model parameters,
 * setup_model) and instance data (access to instance parameters and the
 * opvar, setup_instance, eval); node 8 reports the union.
 */
#include <string.h>

#include "osdi_test_abi.h"

/* Each node carries one reported value, so this is also the length of the report array in
   probe_load_residual_resist. */
#define NUM_NODES 10
#define NUM_STATES 2

/* Each value serves as the id passed to probe_access, the index into probe_params and, for
   parameters with storage, the bit in given. Reordering one means reordering the table too. */
enum {
    P_RVAL = 0,    /* model real */
    P_IVAL = 1,    /* model integer */
    P_SVAL = 2,    /* model string: must not be touched */
    P_OPV = 3,     /* opvar: must not be accessed */
    P_INST_R = 4,  /* instance real */
    P_INST_I = 5,  /* instance integer */
    P_NULLACC = 6, /* model real without storage: access returns NULL */
    NUM_RECORDS = 7,
};

/* The flags are combined by OR and reported as one number: a string access together with a
   non-NULL handle reads 1 + 32 = 33. */
enum {
    SAW_STRING_ACCESS = 1u << 0,
    SAW_OPVAR_ACCESS = 1u << 1,
    SAW_BAD_ACCESS_FLAGS = 1u << 2,
    SAW_BAD_TERMINAL_COUNT = 1u << 3,
    SAW_PREVIOUS_STATE = 1u << 4,
    SAW_HANDLE = 1u << 5,
    SAW_STRING_SIM_PARAMS = 1u << 6,
    SAW_DEFAULT_LOG = 1u << 7,
};

typedef struct ProbeModel {
    double rval;
    const char *sval;
    int32_t ival;
    uint32_t given; /* bit k: parameter k was set */
    /* Findings are only ever added, never cleared, so they build up over repeated setups. The
       block must start zeroed. */
    uint32_t anomalies;
} ProbeModel;

typedef struct ProbeInstance {
    double inst_r;
    double opv;
    /* what setup_instance and eval were given */
    double temperature;
    /* Kept as a double, like the other recorded values, because it goes out through the residual. */
    double eval_flags;
    double gmin;
    double num_sim_params;
    int32_t inst_i;
    /* Reached by the host through state_idx_off; the functions here do not read it. */
    uint32_t state_idx[NUM_STATES];
    uint32_t node_mapping[NUM_NODES];
    /* Uses the full parameter id as bit number, so only bits 4 and 5 matter here. */
    uint32_t given;
    uint32_t anomalies;
} ProbeInstance;

/* The library's own log function, which the host is expected to replace. */
static void probe_default_log(void *handle, const char *msg, uint32_t level)
{
    (void)handle;
    (void)msg;
    (void)level;
}

/* Starting with a real function instead of NULL lets probe_setup_model tell by comparing pointers
   whether the host has installed its own. */
OSDI_EXPORT OsdiLogFn osdi_log = probe_default_log;

static void note_flags(uint32_t *anomalies, uint32_t flags, uint32_t expected)
{
    /* The comparison is exact: a missing flag and an extra one are both recorded, and so is an
       access that does not set a value. The pointer is NULL when the host passed neither block,
       and the finding is then dropped. */
    if (anomalies != NULL && flags != expected)
        *anomalies |= SAW_BAD_ACCESS_FLAGS;
}

static void note_string_paras(uint32_t *anomalies, const OsdiSimParas *paras)
{
    /* Either string array alone is enough to record the finding; a NULL paras records nothing. */
    if (paras != NULL && (paras->names_str != NULL || paras->vals_str != NULL))
        *anomalies |= SAW_STRING_SIM_PARAMS;
}

/* Checks the flags before looking for storage, so a wrong call is recorded even when the block
   that owns the parameter is missing and the result is NULL. */
static void *probe_access(void *inst, void *model, uint32_t id, uint32_t flags)
{
    ProbeModel *mo = model;
    ProbeInstance *in = inst;
    /* Record model-side findings in the model, instance-side ones in the
     * instance, falling back to whichever block the host passed. */
    uint32_t *model_anomalies = mo ? &mo->anomalies : in ? &in->anomalies : NULL;
    uint32_t *inst_anomalies = in ? &in->anomalies : model_anomalies;
    const uint32_t model_set = OSDI_ACCESS_SET;
    const uint32_t inst_set = OSDI_ACCESS_SET | OSDI_ACCESS_INSTANCE;

    switch (id) {
    case P_RVAL:
    case P_IVAL:
    case P_SVAL:
        note_flags(model_anomalies, flags, model_set);
        /* The string access is noted, but the caller still gets the address of sval if there is a
           model block. */
        if (id == P_SVAL && model_anomalies != NULL)
            *model_anomalies |= SAW_STRING_ACCESS;
        if (mo == NULL)
            return NULL;
        return osdi_param_storage(id == P_RVAL   ? (void *)&mo->rval
                                  : id == P_IVAL ? (void *)&mo->ival
                                                 : (void *)&mo->sval,
                                  &mo->given, id, flags);
    case P_OPV:
        /* Any access counts here, whatever its flags. The address is returned directly, without
           touching given. */
        if (inst_anomalies != NULL)
            *inst_anomalies |= SAW_OPVAR_ACCESS;
        return in ? &in->opv : NULL;
    case P_INST_R:
    case P_INST_I:
        note_flags(inst_anomalies, flags, inst_set);
        if (in == NULL)
            return NULL;
        return osdi_param_storage(id == P_INST_R ? (void *)&in->inst_r : (void *)&in->inst_i,
                                  &in->given, id, flags);
    /* The flags are still checked, but no storage exists. No given bit can be set for this id, and
       probe_given_model reports 0 for it. */
    case P_NULLACC:
        note_flags(model_anomalies, flags, model_set);
        return NULL;
    /* Unknown ids return NULL without leaving a finding. */
    default:
        return NULL;
    }
}

/* Records misuse first, then fills in defaults for parameters that were not given, tries the log
   function and finally reports a range error for rval. */
static void probe_setup_model(void *handle, void *model, OsdiSimParas *paras, OsdiInitInfo *info)
{
    ProbeModel *mo = model;
    if (handle != NULL)
        mo->anomalies |= SAW_HANDLE;
    note_string_paras(&mo->anomalies, paras);
    if (!osdi_given_bit(mo->given, P_RVAL))
        mo->rval = 7.0;
    if (!osdi_given_bit(mo->given, P_IVAL))
        mo->ival = 3;
    if (!osdi_given_bit(mo->given, P_SVAL))
        mo->sval = "probe"; /* never read back */

    /* Reading the variable once makes the NULL test, the call and the comparison refer to the same
       function. A host that replaces the log must do so before this setup, or the finding is
       recorded. */
    OsdiLogFn log = osdi_log;
    if (log != NULL) {
        log(NULL, "probe setup", 0);
        if (log == probe_default_log)
            mo->anomalies |= SAW_DEFAULT_LOG;
    }

    /* Both entries name the same parameter, so one value out of range is reported with a count of
       2. */
    const OsdiInitError rval_errors[2] = {
        {OSDI_INIT_ERR_OUT_OF_BOUNDS, P_RVAL},
        {OSDI_INIT_ERR_OUT_OF_BOUNDS, P_RVAL},
    };
    /* Only a value the host set is tested. The bound is strict: 1e6 itself passes and 2e6 is
       reported. */
    bool rval_too_big = osdi_given_bit(mo->given, P_RVAL) && mo->rval > 1e6;
    osdi_report_errors(info, rval_errors, rval_too_big ? 2 : 0);
}

static void probe_setup_instance(void *handle, void *inst, void *model, double temperature,
                                 uint32_t num_terminals, OsdiSimParas *paras, OsdiInitInfo *info)
{
    (void)model;
    ProbeInstance *in = inst;
    if (handle != NULL)
        in->anomalies |= SAW_HANDLE;
    /* All ten nodes are terminals, so any other count is recorded as misuse. */
    if (num_terminals != NUM_NODES)
        in->anomalies |= SAW_BAD_TERMINAL_COUNT;
    note_string_paras(&in->anomalies, paras);
    in->temperature = temperature;
    if (!osdi_given_bit(in->given, P_INST_R))
        in->inst_r = 2.0;
    if (!osdi_given_bit(in->given, P_INST_I))
        in->inst_i = -1;
    in->opv = 0.0;

    const OsdiInitError inst_r_error = {OSDI_INIT_ERR_OUT_OF_BOUNDS, P_INST_R};
    /* The default 2.0 passes without a check of the given bit. Zero is accepted too; only values
       below it are reported, and the negative value stays in inst_r. */
    osdi_report_errors(info, &inst_r_error, in->inst_r < 0.0 ? 1 : 0);
}

/* Stores what the host passed in the instance, where probe_load_residual_resist later picks it up. */
static uint32_t probe_eval(void *handle, void *inst, void *model, OsdiSimInfo *info)
{
    (void)model;
    ProbeInstance *in = inst;
    if (handle != NULL)
        in->anomalies |= SAW_HANDLE;
    note_string_paras(&in->anomalies, &info->paras);
    in->eval_flags = (double)info->flags;

    uint32_t count = 0;
    /* -1 remains if there is no "gmin" entry or no value array. */
    double gmin = -1.0;
    if (info->paras.names != NULL) {
        /* The name list ends at a NULL entry, and count doubles as the index into vals. Names
           "gmin", "x", NULL with values 1e-12 and 5 give count 2 and gmin 1e-12. If the name
           occurs twice, the last value wins. */
        for (; info->paras.names[count] != NULL; count++) {
            if (info->paras.vals != NULL && strcmp(info->paras.names[count], "gmin") == 0)
                gmin = info->paras.vals[count];
        }
    }
    in->gmin = gmin;
    in->num_sim_params = (double)count;

    /* Both state arrays must hold at least two values when they are not NULL. */
    if (info->prev_state != NULL && (info->prev_state[0] != 0.0 || info->prev_state[1] != 0.0))
        in->anomalies |= SAW_PREVIOUS_STATE;
    if (info->next_state != NULL) {
        /* These nonzero marks make carried-over state visible: if the host hands them back as
           prev_state, the next eval records SAW_PREVIOUS_STATE. */
        info->next_state[0] = 42.0;
        info->next_state[1] = 43.0;
    }
    return 0;
}

/* Needs both setups and an eval to have run, since it only passes on stored values. */
static void probe_load_residual_resist(void *inst, void *model, double *dst)
{
    const ProbeModel *mo = model;
    const ProbeInstance *in = inst;
    /* The position in this array is the node number. The two anomaly masks are joined at load
       time, so findings made after the last eval are included. */
    const double report[NUM_NODES] = {
        in->eval_flags,
        in->temperature,
        in->gmin,
        in->num_sim_params,
        mo->rval,
        (double)mo->ival,
        in->inst_r,
        (double)in->inst_i,
        (double)(mo->anomalies | in->anomalies),
        (double)osdi_given_bit(mo->given, P_RVAL),
    };
    for (uint32_t k = 0; k < NUM_NODES; k++)
        dst[in->node_mapping[k]] += report[k];
}

static uint32_t probe_given_model(void *model, uint32_t id)
{
    const ProbeModel *mo = model;
    /* P_NULLACC is a model parameter in the table but is left out, as it has no storage to set. */
    bool model_param = id == P_RVAL || id == P_IVAL || id == P_SVAL;
    return model_param ? osdi_given_bit(mo->given, id) : 0u;
}

static uint32_t probe_given_instance(void *inst, uint32_t id)
{
    const ProbeInstance *in = inst;
    return (id == P_INST_R || id == P_INST_I) ? osdi_given_bit(in->given, id) : 0u;
}

static const OsdiNode probe_nodes[NUM_NODES] = {
    OSDI_NODE("n0"), OSDI_NODE("n1"), OSDI_NODE("n2"), OSDI_NODE("n3"), OSDI_NODE("n4"),
    OSDI_NODE("n5"), OSDI_NODE("n6"), OSDI_NODE("n7"), OSDI_NODE("n8"), OSDI_NODE("n9"),
};

/* The opvar sits among the parameters on purpose: hosts must go by the kind
 * bits, not by position. */
static const OsdiParamOpvar probe_params[NUM_RECORDS] = {
    OSDI_PARAM("rval", OSDI_PARA_MODEL | OSDI_PARA_REAL),
    OSDI_PARAM("ival", OSDI_PARA_MODEL | OSDI_PARA_INT),
    OSDI_PARAM("sval", OSDI_PARA_MODEL | OSDI_PARA_STR),
    OSDI_PARAM("opv", OSDI_PARA_OPVAR | OSDI_PARA_REAL),
    OSDI_PARAM("inst_r", OSDI_PARA_INSTANCE | OSDI_PARA_REAL),
    OSDI_PARAM("inst_i", OSDI_PARA_INSTANCE | OSDI_PARA_INT),
    OSDI_PARAM("nullacc", OSDI_PARA_MODEL | OSDI_PARA_REAL),
};

/* num_params is 6 because the opvar is not counted, yet ids run up to 6 since the opvar occupies
   id 3. Walking the whole table therefore takes num_params + num_opvars steps. */
OSDI_EXPORT const OsdiDescriptor OSDI_DESCRIPTORS[1] = {{
    .name = "probe",
    .num_nodes = NUM_NODES,
    .num_terminals = NUM_NODES,
    .nodes = probe_nodes,
    .num_jacobian_entries = 0,
    .jacobian_entries = NULL,
    .num_collapsible = 0,
    .collapsible = NULL,
    .collapsed_offset = 0,
    .num_params = NUM_RECORDS - 1,
    .num_instance_params = 2,
    .num_opvars = 1,
    .param_opvar = probe_params,
    .node_mapping_offset = offsetof(ProbeInstance, node_mapping),
    .jacobian_ptr_resist_offset = 0,
    .num_states = NUM_STATES,
    .state_idx_off = offsetof(ProbeInstance, state_idx),
    .bound_step_offset = OSDI_NONE,
    .instance_size = sizeof(ProbeInstance),
    .model_size = sizeof(ProbeModel),
    .access = probe_access,
    .setup_model = probe_setup_model,
    .setup_instance = probe_setup_instance,
    .eval = probe_eval,
    .load_residual_resist = probe_load_residual_resist,
    .load_residual_react = osdi_load_nothing,
    .given_flag_model = probe_given_model,
    .given_flag_instance = probe_given_instance,
    .num_resistive_jacobian_entries = 0,
    .num_reactive_jacobian_entries = 0,
    .write_jacobian_array_resist = osdi_load_nothing,
    .write_jacobian_array_react = osdi_load_nothing,
}};
OSDI_DEFINE_VERSION_AND_COUNT(1);
