/* rendezvous: a one-node model that tells whether its evaluations overlap in
 * time, so that a test can see whether a batch ran on several threads
 * without relying on timing alone.
 *
 * Every eval counts itself in a process-wide counter of started evals, then
 * waits up to "wait" seconds (instance real, default 0) for any other eval to
 * start. Its resistive residual is 1 if one did, else 0. Devices evaluated one
 * after another on one thread never see another start while they wait;
 * devices spread over the threads of a pool do.
 */
#define _POSIX_C_SOURCE 200809L
#include <stdatomic.h>
#include <time.h>

#include "osdi_test_abi.h"

typedef struct RendezvousModel {
    uint32_t unused;
} RendezvousModel;

typedef struct RendezvousInstance {
    double wait;
    double met;
    uint32_t node_mapping[1];
    uint32_t given;
} RendezvousInstance;

static atomic_uint_fast64_t evals_started;

static void *rendezvous_access(void *inst, void *model, uint32_t id, uint32_t flags)
{
    (void)model;
    RendezvousInstance *in = inst;
    if (id != 0 || in == NULL)
        return NULL;
    if (flags & OSDI_ACCESS_SET)
        in->given = 1;
    return &in->wait;
}

static void rendezvous_setup_instance(void *handle, void *inst, void *model, double temperature,
                                      uint32_t num_terminals, OsdiSimParas *paras,
                                      OsdiInitInfo *info)
{
    (void)handle;
    (void)model;
    (void)temperature;
    (void)num_terminals;
    (void)paras;
    RendezvousInstance *in = inst;
    if (!in->given)
        in->wait = 0.0;
    osdi_report_errors(info, NULL, 0);
}

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

static uint32_t rendezvous_eval(void *handle, void *inst, void *model, OsdiSimInfo *info)
{
    (void)handle;
    (void)model;
    (void)info;
    RendezvousInstance *in = inst;
    uint_fast64_t mine = atomic_fetch_add(&evals_started, 1) + 1;
    in->met = 0.0;
    double until = now() + in->wait;
    const struct timespec pause = {0, 100000};
    while (in->met == 0.0) {
        if (atomic_load(&evals_started) != mine)
            in->met = 1.0;
        else if (now() >= until)
            break;
        else
            nanosleep(&pause, NULL);
    }
    return 0;
}

static void rendezvous_load_residual_resist(void *inst, void *model, double *dst)
{
    (void)model;
    const RendezvousInstance *in = inst;
    dst[in->node_mapping[0]] += in->met;
}

static uint32_t rendezvous_given_instance(void *inst, uint32_t id)
{
    const RendezvousInstance *in = inst;
    return id == 0 ? in->given : 0u;
}

static const OsdiNode rendezvous_nodes[1] = {OSDI_NODE("a")};

static const OsdiParamOpvar rendezvous_params[1] = {
    OSDI_PARAM("wait", OSDI_PARA_INSTANCE | OSDI_PARA_REAL),
};

OSDI_EXPORT const OsdiDescriptor OSDI_DESCRIPTORS[1] = {{
    .name = "rendezvous",
    .num_nodes = 1,
    .num_terminals = 1,
    .nodes = rendezvous_nodes,
    .num_params = 1,
    .num_instance_params = 1,
    .param_opvar = rendezvous_params,
    .node_mapping_offset = offsetof(RendezvousInstance, node_mapping),
    .bound_step_offset = OSDI_NONE,
    .instance_size = sizeof(RendezvousInstance),
    .model_size = sizeof(RendezvousModel),
    .access = rendezvous_access,
    .setup_model = osdi_setup_model_nothing,
    .setup_instance = rendezvous_setup_instance,
    .eval = rendezvous_eval,
    .load_residual_resist = rendezvous_load_residual_resist,
    .load_residual_react = osdi_load_nothing,
    .given_flag_model = osdi_given_nothing,
    .given_flag_instance = rendezvous_given_instance,
    .write_jacobian_array_resist = osdi_load_nothing,
    .write_jacobian_array_react = osdi_load_nothing,
}};
OSDI_DEFINE_VERSION_AND_COUNT(1);
OSDI_EXPORT OsdiLogFn osdi_log = NULL;
