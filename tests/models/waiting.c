/* gate and rendezvous: one-node models whose eval waits, so that tests see
 * what runs while an evaluation is in progress. Built once per variant:
 *
 *   WAITING_GATE        "gate": eval can be held open by the test, and
 *                       returns a flags word chosen per device. While the
 *                       exported variable gate_closed is non-zero, every
 *                       eval call counts itself in gate_entered and then
 *                       waits until gate_closed is zero again: a test holds
 *                       evaluations inside the model this way and shows that
 *                       loads, setups and frees on other threads do not wait
 *                       for them. eval returns the instance integer
 *                       parameter "ret" (default 0), so tests see the
 *                       per-device status words. Residual:
 *                       dst[map[a]] += V(a); Jacobian (a, a) = 1.
 *
 *   WAITING_RENDEZVOUS  "rendezvous": tells whether its evaluations overlap
 *                       in time, so that a test can see whether a batch ran
 *                       on several threads without relying on timing alone.
 *                       Every eval counts itself in a process-wide counter
 *                       of started evals, then waits up to "wait" seconds
 *                       (instance real, default 0) for any other eval to
 *                       start. Its resistive residual is 1 if one did, else
 *                       0; it never reads the voltages. Devices evaluated
 *                       one after another on one thread never see another
 *                       start while they wait; devices spread over the
 *                       threads of a pool do.
 *
 * Both keep their one instance parameter, its given flag and the value they
 * add at node a in the same instance layout.
 */
#define _POSIX_C_SOURCE 200809L
#include <sched.h>
#include <stdatomic.h>
#include <time.h>

#include "osdi_test_abi.h"

#if defined(WAITING_GATE) == defined(WAITING_RENDEZVOUS)
#error "build waiting.c with exactly one of WAITING_GATE and WAITING_RENDEZVOUS"
#endif

#ifdef WAITING_GATE
#define MODEL_NAME "gate"
typedef int32_t WaitingParam; /* "ret": what eval returns */
#define PARAM_RECORD OSDI_PARAM("ret", OSDI_PARA_INSTANCE | OSDI_PARA_INT)
#else
#define MODEL_NAME "rendezvous"
typedef double WaitingParam; /* "wait": seconds to wait for another eval */
#define PARAM_RECORD OSDI_PARAM("wait", OSDI_PARA_INSTANCE | OSDI_PARA_REAL)
#endif

typedef struct WaitingModel {
    uint32_t unused;
} WaitingModel;

typedef struct WaitingInstance {
    WaitingParam param;
    double reported; /* added at node a: V(a) (gate), 1 if another eval started (rendezvous) */
    uint32_t node_mapping[1];
    uint32_t given;
} WaitingInstance;

static void *waiting_access(void *inst, void *model, uint32_t id, uint32_t flags)
{
    (void)model;
    WaitingInstance *in = inst;
    if (id != 0 || in == NULL)
        return NULL;
    return osdi_param_storage(&in->param, &in->given, 0, flags);
}

static void waiting_setup_instance(void *handle, void *inst, void *model, double temperature,
                                   uint32_t num_terminals, OsdiSimParas *paras,
                                   OsdiInitInfo *info)
{
    (void)handle;
    (void)model;
    (void)temperature;
    (void)num_terminals;
    (void)paras;
    WaitingInstance *in = inst;
    if (!in->given)
        in->param = 0;
    osdi_report_errors(info, NULL, 0);
}

#ifdef WAITING_GATE

OSDI_EXPORT atomic_int gate_closed;
OSDI_EXPORT atomic_uint gate_entered;

static uint32_t waiting_eval(void *handle, void *inst, void *model, OsdiSimInfo *info)
{
    (void)handle;
    (void)model;
    WaitingInstance *in = inst;
    if (atomic_load(&gate_closed)) {
        atomic_fetch_add(&gate_entered, 1u);
        while (atomic_load(&gate_closed))
            sched_yield();
    }
    in->reported = info->prev_solve[in->node_mapping[0]];
    return (uint32_t)in->param;
}

static void gate_write_jacobian(void *inst, void *model, double *dst)
{
    (void)inst;
    (void)model;
    dst[0] = 1.0;
}

static const OsdiJacobianEntry gate_jacobian[1] = {OSDI_JAC(0, 0, OSDI_JAC_RESIST)};
#define NUM_JACOBIAN 1
#define JACOBIAN gate_jacobian
#define WRITE_JACOBIAN_RESIST gate_write_jacobian

#else /* WAITING_RENDEZVOUS */

static atomic_uint_fast64_t evals_started;

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

static uint32_t waiting_eval(void *handle, void *inst, void *model, OsdiSimInfo *info)
{
    (void)handle;
    (void)model;
    (void)info;
    WaitingInstance *in = inst;
    uint_fast64_t mine = atomic_fetch_add(&evals_started, 1) + 1;
    in->reported = 0.0;
    double until = now() + in->param;
    const struct timespec pause = {0, 100000};
    while (in->reported == 0.0) {
        if (atomic_load(&evals_started) != mine)
            in->reported = 1.0;
        else if (now() >= until)
            break;
        else
            nanosleep(&pause, NULL);
    }
    return 0;
}

#define NUM_JACOBIAN 0
#define JACOBIAN NULL
#define WRITE_JACOBIAN_RESIST osdi_load_nothing

#endif

static void waiting_load_residual_resist(void *inst, void *model, double *dst)
{
    (void)model;
    const WaitingInstance *in = inst;
    dst[in->node_mapping[0]] += in->reported;
}

static uint32_t waiting_given_instance(void *inst, uint32_t id)
{
    const WaitingInstance *in = inst;
    return id == 0 ? in->given : 0u;
}

static const OsdiNode waiting_nodes[1] = {OSDI_NODE("a")};
static const OsdiParamOpvar waiting_params[1] = {PARAM_RECORD};

OSDI_EXPORT const OsdiDescriptor OSDI_DESCRIPTORS[1] = {{
    .name = MODEL_NAME,
    .num_nodes = 1,
    .num_terminals = 1,
    .nodes = waiting_nodes,
    .num_jacobian_entries = NUM_JACOBIAN,
    .jacobian_entries = JACOBIAN,
    .num_params = 1,
    .num_instance_params = 1,
    .param_opvar = waiting_params,
    .node_mapping_offset = offsetof(WaitingInstance, node_mapping),
    .bound_step_offset = OSDI_NONE,
    .instance_size = sizeof(WaitingInstance),
    .model_size = sizeof(WaitingModel),
    .access = waiting_access,
    .setup_model = osdi_setup_model_nothing,
    .setup_instance = waiting_setup_instance,
    .eval = waiting_eval,
    .load_residual_resist = waiting_load_residual_resist,
    .load_residual_react = osdi_load_nothing,
    .given_flag_model = osdi_given_nothing,
    .given_flag_instance = waiting_given_instance,
    .num_resistive_jacobian_entries = NUM_JACOBIAN,
    .num_reactive_jacobian_entries = 0,
    .write_jacobian_array_resist = WRITE_JACOBIAN_RESIST,
    .write_jacobian_array_react = osdi_load_nothing,
}};
OSDI_DEFINE_VERSION_AND_COUNT(1);
OSDI_EXPORT OsdiLogFn osdi_log = NULL;
