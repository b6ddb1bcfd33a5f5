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

OSDI_EXPORT const OsdiDescriptor OSDI_DESCRIPTORS[1] = {{
    .name = "empty_model",
    .bound_step_offset = 0,
    .access = empty_access,
    .setup_model = osdi_setup_model_nothing,
    .setup_instance = empty_setup_instance,
    .eval = empty_eval,
    .load_residual_resist = osdi_load_nothing,
    .load_residual_react = osdi_load_nothing,
    .given_flag_model = osdi_given_nothing,
    .given_flag_instance = osdi_given_nothing,
    .write_jacobian_array_resist = osdi_load_nothing,
    .write_jacobian_array_react = osdi_load_nothing,
}};
OSDI_DEFINE_VERSION_AND_COUNT(1);
OSDI_EXPORT OsdiLogFn osdi_log = NULL;
