/* empty_model: no nodes, no parameters, no Jacobian entries, and zero-sized
 * model and instance data. Every function is present and touches nothing, so
 * it is safe with zero-sized (or NULL) blocks. */
#include "osdi_test_abi.h"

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
    .access = osdi_access_nothing,
    .setup_model = osdi_setup_model_nothing,
    .setup_instance = osdi_setup_instance_nothing,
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
