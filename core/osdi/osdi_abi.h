// The OSDI 0.4 records the core builds and passes to a model library, and the
// signatures of the library functions it calls. Descriptor fields are not
// declared as a struct: they are read at the offsets of an OsdiLayout.
#pragma once

#include <cstddef>
#include <cstdint>

#include "corvel_constants.h"

namespace corvel {

// Node index that stands for ground in a collapsible pair.
inline constexpr uint32_t OSDI_GROUND = 0xFFFFFFFFu;

// Parameter flags word: the C interface hands it out as the model gives it,
// so its bits are named there (CORVEL_PARAM_*).
inline constexpr uint32_t PARA_TYPE_MASK = CORVEL_PARAM_TYPE_MASK;
inline constexpr uint32_t PARA_TYPE_INT = CORVEL_PARAM_TYPE_INT;
inline constexpr uint32_t PARA_TYPE_STR = CORVEL_PARAM_TYPE_STR;
inline constexpr uint32_t PARA_KIND_MASK = CORVEL_PARAM_KIND_MASK;
inline constexpr uint32_t PARA_KIND_INST = CORVEL_PARAM_KIND_INST;
inline constexpr uint32_t PARA_KIND_OPVAR = CORVEL_PARAM_KIND_OPVAR;

// "No such offset" in a Jacobian entry's react_ptr_off.
inline constexpr uint32_t OSDI_NO_OFFSET = 0xFFFFFFFFu;

// Jacobian entry flags.
inline constexpr uint32_t JACOBIAN_ENTRY_RESIST = 0x4u;
inline constexpr uint32_t JACOBIAN_ENTRY_REACT = 0x8u;

// Access flags (read is 0).
inline constexpr uint32_t ACCESS_FLAG_READ = 0x0u;
inline constexpr uint32_t ACCESS_FLAG_SET = 0x1u;
inline constexpr uint32_t ACCESS_FLAG_INSTANCE = 0x4u;

// Asks eval to compute the operating-point variables.
inline constexpr uint32_t CALC_OP = 0x20u;
// Asks eval to store what load_noise needs; a model may also test for a
// noise analysis (ANALYSIS_NOISE) before it does.
inline constexpr uint32_t CALC_NOISE = 0x10u;
inline constexpr uint32_t ANALYSIS_NOISE = 0x400u;

// Voltage limiting: the limit right-hand sides to compute, limiting itself,
// and the first iteration of a solve (the limiters return starting values).
inline constexpr uint32_t CALC_RESIST_LIM_RHS = 0x40u;
inline constexpr uint32_t CALC_REACT_LIM_RHS = 0x80u;
inline constexpr uint32_t ENABLE_LIM = 0x100u;
inline constexpr uint32_t INIT_LIM = 0x200u;

// Analysis bits of the evaluation flags word.
inline constexpr uint32_t ANALYSIS_DC = 0x800u;
inline constexpr uint32_t ANALYSIS_AC = 0x1000u;
inline constexpr uint32_t ANALYSIS_TRAN = 0x2000u;
inline constexpr uint32_t ANALYSIS_STATIC = 0x8000u;

struct OsdiSimParas {
    char** names;
    double* vals;
    char** names_str;
    char** vals_str;
};

struct OsdiSimInfo {
    OsdiSimParas paras;
    double abstime;
    double* prev_solve;
    double* prev_state;
    double* next_state;
    uint32_t flags;
};

struct OsdiInitError {
    uint32_t code;
    uint32_t parameter_id;
};

struct OsdiInitInfo {
    uint32_t flags;
    uint32_t num_errors;
    OsdiInitError* errors;
};

static_assert(sizeof(OsdiSimParas) == 32);
static_assert(sizeof(OsdiSimInfo) == 72);
static_assert(offsetof(OsdiSimInfo, abstime) == 32);
static_assert(offsetof(OsdiSimInfo, next_state) == 56);
static_assert(sizeof(OsdiInitInfo) == 16);
static_assert(offsetof(OsdiInitInfo, errors) == 8);
static_assert(sizeof(OsdiInitError) == 8);

using OsdiAccessFn = void* (*)(void* inst, void* model, uint32_t id, uint32_t flags);
using OsdiSetupModelFn = void (*)(void* handle, void* model, OsdiSimParas* sim_params,
                                  OsdiInitInfo* init_info);
using OsdiSetupInstanceFn = void (*)(void* handle, void* inst, void* model, double temperature,
                                     uint32_t num_terminals, OsdiSimParas* sim_params,
                                     OsdiInitInfo* init_info);
using OsdiEvalFn = uint32_t (*)(void* handle, void* inst, void* model, OsdiSimInfo* info);
using OsdiLoadFn = void (*)(void* inst, void* model, double* dst);
using OsdiLoadJacobianResistFn = void (*)(void* inst, void* model);
using OsdiLoadJacobianReactFn = void (*)(void* inst, void* model, double alpha);
using OsdiLoadNoiseFn = void (*)(void* inst, void* model, double freq, double* noise_dens);
using OsdiGivenFlagFn = uint32_t (*)(void* data, uint32_t id);
using OsdiLogFn = void (*)(void* handle, const char* msg, uint32_t level);

}  // namespace corvel
