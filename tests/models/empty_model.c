/* empty_model: no nodes, no parameters, no Jacobian entries, and zero-sized
 * model and instance data. Every function is present and touches nothing, so
 * it is safe with zero-sized (or NULL) blocks. */
#include "osdi_test_abi.h"

static void *empty_access(void *inst, void *model, uint32_t id, uint32_t flags)
{
    (void)inst;
    (void)model;
    (void)id;
    (void)flags;
    return NULL;
}

static void empty_setup_model(void *handle, void *model, OsdiSimParas *paras,
                              OsdiInitInfo *info)
{
    (void)handle;
    (void)model;
    (void)paras;
    osdi_report_errors(info, NULL, 0);
}

static void empty_setup_instance(void *handle, void *inst, void *model, double temperature,
                                 uint32_t num_terminals, OsdiSimParas *paras,
                                 OsdiInitInfo *info)
{
    (void)handle;
    (void)inst;
    (void)model;
    (void)temperature;
    (void)num_terminals;
    (void)paras;
    osdi_report_errors(info, NULL, 0);
}

static uint32_t empty_eval(void *handle, void *inst, void *model, OsdiSimInfo *info)
{
    (void)handle;
    (void)inst;
    (void)model;
    (void)info;
    return 0;
}

static void empty_load(void *inst, void *model, double *dst)
{
    (void)inst;
    (void)model;
    (void)dst;
}

static uint32_t empty_given_model(void *model, uint32_t id)
{
    (void)model;
    (void)id;
    return 0;
}

static uint32_t empty_given_instance(void *inst, uint32_t id)
{
    (void)inst;
    (void)id;
    return 0;
}

OSDI_EXPORT const OsdiDescriptor OSDI_DESCRIPTORS[1] = {{
    .name = "empty_model",
    .bound_step_offset = 0,
    .access = empty_access,
    .setup_model = empty_setup_model,
    .setup_instance = empty_setup_instance,
    .eval = empty_eval,
    .load_residual_resist = empty_load,
    .load_residual_react = empty_load,
    .given_flag_model = empty_given_model,
    .given_flag_instance = empty_given_instance,
    .write_jacobian_array_resist = empty_load,
    .write_jacobian_array_react = empty_load,
}};
OSDI_DEFINE_VERSION_AND_COUNT(1);
OSDI_EXPORT OsdiLogFn osdi_log = NULL;
