/* A plain C program using the core through libcorvel.so: the header must
 * compile as C, and a load, a query, an evaluation and the check for a
 * refused call must work from C.
 * Exits non-zero with a message on the first mismatch. */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "corvel.h"

#define CHECK(cond)                                                   \
    do {                                                              \
        if (!(cond)) {                                                \
            fprintf(stderr, "c_caller: %s:%d: %s\n", __FILE__, __LINE__, #cond); \
            return 1;                                                 \
        }                                                             \
    } while (0)

int main(int argc, char** argv) {
    CHECK(argc == 2);
    CHECK(get_last_osdi_error(NULL, 0) == 0);

    const ModelMetadata bad = load_osdi_library(argv[1], 7);
    CHECK(!bad.success && bad.model_id == 0);
    char text[64] = {0};
    CHECK(get_last_osdi_error((uint8_t*)text, sizeof text) == strlen("OSDI: unknown version 7"));
    CHECK(strcmp(text, "OSDI: unknown version 7") == 0);

    /* The resistor: r = 1000 ohm by default, here given as 500 ohm. */
    const ModelMetadata meta = load_osdi_library(argv[1], 4);
    CHECK(meta.success && meta.num_nodes == 2 && osdi_model_num_nodes(meta.model_id) == 2);
    const double params[2] = {500.0, NAN};
    const double voltages[2] = {1.0, 0.0};
    double currents[2], conductances[4], charges[2], capacitances[4];
    batched_osdi_eval_ffi(meta.model_id, 1, 2, 2, 0, voltages, params, NULL, currents,
                          conductances, charges, capacitances, NULL);
    CHECK(currents[0] == 1.0 / 500.0 && currents[1] == -1.0 / 500.0);
    CHECK(conductances[0] == 1.0 / 500.0 && conductances[1] == -1.0 / 500.0);
    CHECK(charges[0] == 0.0 && capacitances[3] == 0.0);

    const uint64_t handle = osdi_setup_batch_ffi(meta.model_id, 1, 2, params);
    CHECK(handle != 0 && osdi_handle_num_devices(handle) == 1 && osdi_handle_num_nodes(handle) == 2);
    double again[2];
    batched_osdi_residual_eval_handle_ffi(handle, 1, 2, 0, voltages, NULL, again, charges, NULL);
    CHECK(again[0] == currents[0] && again[1] == currents[1]);
    osdi_free_handle_ffi(handle);
    CHECK(osdi_handle_num_devices(handle) == 0);

    /* A refused call: the void entry point leaves its message as the
     * last-error text (cleared first, as a call that goes ahead leaves it);
     * the corvel_ entry points also return nonzero. */
    corvel_clear_last_error();
    CHECK(get_last_osdi_error(NULL, 0) == 0);
    batched_osdi_residual_eval_handle_ffi(handle, 1, 2, 0, voltages, NULL, again, charges, NULL);
    CHECK(get_last_osdi_error(NULL, 0) > 0);
    CorvelEvalOutputs outputs = {0};
    outputs.currents = again;
    outputs.charges = charges;
    CHECK(corvel_eval_handle(handle, CORVEL_OUTPUTS_RESIDUAL, 1, 2, 0, voltages, NULL, &outputs,
                             NULL) != 0);
    corvel_clear_last_error();
    CHECK(corvel_eval_model(meta.model_id, CORVEL_OUTPUTS_RESIDUAL, 1, 2, 2, 0, voltages, params,
                            NULL, &outputs, NULL) == 0);
    CHECK(again[0] == currents[0] && get_last_osdi_error(NULL, 0) == 0);
    return 0;
}
