/* osdi_04_view: an OSDI 0.3 library seen through a 0.4 descriptor, for the
 * benchmark suite: the same model code, bound by corvel's array-writer path
 * instead of its pointer path, so the two can be timed side by side.
 *
 * At load it opens the library named by CORVEL_BENCH_VIEW_TARGET and
 * presents its first descriptor as a 312-byte 0.4 one: the first 240 bytes
 * as they are (the two versions agree on them), the counts of resistive and
 * reactive entries, and two array writers. A 0.3 library has no other way of
 * handing out Jacobian values than adding through pointers in its instance
 * data, so each writer points the pointers of the flagged entries at the
 * caller's array (the others at a scratch value), zeroes the array and calls
 * the library's pointer load: the least a 0.4 view of this library can do
 * per device. Not a test model: nothing checks it but the benchmark, which
 * compares its results with the pointer path's, bit for bit.
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define OSDI_OWN_DESCRIPTOR_ARRAY
#include "osdi_test_abi.h"

enum { VIEW_SIZE = 312, V03_SIZE = 240, LOAD_RESIST = 4, LOAD_REACT = 5 };
#define NO_VALUE UINT32_MAX

typedef void (*LoadResistFn)(void *inst, void *model);
typedef void (*LoadReactFn)(void *inst, void *model, double alpha);

static const OsdiDescriptor *target;
static LoadResistFn target_resist;
static LoadReactFn target_react;
static uint32_t *resist_value; /* per entry: its index among resistive entries, or NO_VALUE */
static uint32_t *react_value;
static uint32_t num_resist, num_react;

OSDI_EXPORT _Alignas(8) unsigned char OSDI_DESCRIPTORS[VIEW_SIZE];
OSDI_EXPORT const uint32_t OSDI_VERSION_MAJOR = 0;
OSDI_EXPORT const uint32_t OSDI_VERSION_MINOR = 4;
OSDI_EXPORT const uint32_t OSDI_NUM_DESCRIPTORS = 1;
OSDI_EXPORT const uint32_t OSDI_DESCRIPTOR_SIZE = VIEW_SIZE;
OSDI_EXPORT OsdiLogFn osdi_log = NULL;

static void forward_log(void *handle, const char *msg, uint32_t level)
{
    if (osdi_log != NULL)
        osdi_log(handle, msg, level);
}

static void store_pointer(void *inst, uint32_t offset, double *target_value)
{
    memcpy((char *)inst + offset, &target_value, sizeof target_value);
}

static void view_write_resist(void *inst, void *model, double *dst)
{
    double scratch = 0.0;
    for (uint32_t e = 0; e < target->num_jacobian_entries; e++) {
        double *to = resist_value[e] == NO_VALUE ? &scratch : dst + resist_value[e];
        store_pointer(inst, target->jacobian_ptr_resist_offset + e * (uint32_t)sizeof(double *), to);
    }
    memset(dst, 0, num_resist * sizeof(double));
    target_resist(inst, model);
}

static void view_write_react(void *inst, void *model, double *dst)
{
    double scratch = 0.0;
    for (uint32_t e = 0; e < target->num_jacobian_entries; e++) {
        uint32_t offset = target->jacobian_entries[e].react_ptr_off;
        if (offset != OSDI_NONE)
            store_pointer(inst, offset, react_value[e] == NO_VALUE ? &scratch : dst + react_value[e]);
    }
    memset(dst, 0, num_react * sizeof(double));
    target_react(inst, model, 1.0);
}

__attribute__((constructor)) static void open_target(void)
{
    const char *path = getenv("CORVEL_BENCH_VIEW_TARGET");
    void *library = path != NULL ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : NULL;
    if (library == NULL) {
        fprintf(stderr, "osdi_04_view: cannot open CORVEL_BENCH_VIEW_TARGET (%s)\n",
                path != NULL ? dlerror() : "not set");
        return;
    }
    target = dlsym(library, "OSDI_DESCRIPTORS");
    OsdiLogFn *target_log = dlsym(library, "osdi_log");
    if (target == NULL)
        return;
    if (target_log != NULL)
        *target_log = forward_log;
    OsdiDescriptor view;
    memset(&view, 0, sizeof view);
    memcpy(&view, target, V03_SIZE);
    target_resist = (LoadResistFn)view.unused_loads[LOAD_RESIST];
    target_react = (LoadReactFn)view.unused_loads[LOAD_REACT];
    uint32_t count = target->num_jacobian_entries;
    resist_value = calloc(count + 1, sizeof *resist_value);
    react_value = calloc(count + 1, sizeof *react_value);
    for (uint32_t e = 0; e < count; e++) {
        uint32_t flags = target->jacobian_entries[e].flags;
        resist_value[e] = (flags & OSDI_JAC_RESIST) ? num_resist++ : NO_VALUE;
        react_value[e] = (flags & OSDI_JAC_REACT) ? num_react++ : NO_VALUE;
    }
    view.num_resistive_jacobian_entries = num_resist;
    view.num_reactive_jacobian_entries = num_react;
    view.write_jacobian_array_resist = view_write_resist;
    view.write_jacobian_array_react = target_react != NULL ? view_write_react : NULL;
    memcpy(OSDI_DESCRIPTORS, &view, VIEW_SIZE);
}
