// The XLA handlers driven with hand-built call frames, as XLA would call them,
// through a minimal FFI API table of our own. Every frame starts from one that
// evaluates (checked as a control) and breaks one thing: operand ranks, extents,
// dtypes, empty ids, operand and result counts. Each broken frame must come
// back as an error with a message, never as a crash or a silent success.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"
#include "xla_handlers.h"

namespace {

// ---- A minimal XLA_FFI_Api: errors only, all the handlers touch -----------

struct XLA_FFI_Error_Impl {
    XLA_FFI_Error_Code code;
    std::string message;
};

XLA_FFI_Error* stub_error_create(XLA_FFI_Error_Create_Args* args) {
    auto* error = new XLA_FFI_Error_Impl{args->errc, args->message ? args->message : ""};
    return reinterpret_cast<XLA_FFI_Error*>(error);
}

void stub_error_get_message(XLA_FFI_Error_GetMessage_Args* args) {
    args->message = reinterpret_cast<XLA_FFI_Error_Impl*>(args->error)->message.c_str();
}

void stub_error_destroy(XLA_FFI_Error_Destroy_Args* args) {
    delete reinterpret_cast<XLA_FFI_Error_Impl*>(args->error);
}

XLA_FFI_Api make_stub_api() {
    XLA_FFI_Api api{};
    api.struct_size = XLA_FFI_Api_STRUCT_SIZE;
    api.api_version.struct_size = XLA_FFI_Api_Version_STRUCT_SIZE;
    api.api_version.major_version = XLA_FFI_API_MAJOR;
    api.api_version.minor_version = XLA_FFI_API_MINOR;
    api.XLA_FFI_Error_Create = stub_error_create;
    api.XLA_FFI_Error_GetMessage = stub_error_get_message;
    api.XLA_FFI_Error_Destroy = stub_error_destroy;
    return api;
}

const XLA_FFI_Api kStubApi = make_stub_api();

// The handler's answer: empty on success, else the error's message (never empty).
struct Outcome {
    bool failed = false;
    std::string message;
};

Outcome take(XLA_FFI_Error* error) {
    if (error == nullptr) return {};
    XLA_FFI_Error_GetMessage_Args get{};
    get.struct_size = XLA_FFI_Error_GetMessage_Args_STRUCT_SIZE;
    get.error = error;
    stub_error_get_message(&get);
    Outcome outcome{true, get.message ? get.message : ""};
    XLA_FFI_Error_Destroy_Args destroy{};
    destroy.struct_size = XLA_FFI_Error_Destroy_Args_STRUCT_SIZE;
    destroy.error = error;
    stub_error_destroy(&destroy);
    return outcome;
}

// ---- Call frames ----------------------------------------------------------

// One buffer of a frame: dtype and extents; storage is sized from them.
struct Spec {
    XLA_FFI_DataType dtype;
    std::vector<int64_t> dims;
};

size_t element_count(const std::vector<int64_t>& dims) {
    size_t n = 1;
    for (int64_t d : dims) n *= d > 0 ? static_cast<size_t>(d) : 0;
    return n;
}

// Owns the buffers and the XLA_FFI_* records pointing into them.
class Frame {
public:
    Frame(const std::vector<Spec>& args, const std::vector<Spec>& rets, uint64_t id)
        : arg_specs_(args), ret_specs_(rets) {
        fill(arg_specs_, arg_storage_, arg_buffers_, arg_ptrs_);
        fill(ret_specs_, ret_storage_, ret_buffers_, ret_ptrs_);
        // The leading id operand: a model id (U32) or handle id (U64).
        if (!arg_storage_.empty() && !arg_storage_[0].empty()) {
            if (arg_specs_[0].dtype == XLA_FFI_DataType_U64) {
                *reinterpret_cast<uint64_t*>(arg_storage_[0].data()) = id;
            } else {
                *reinterpret_cast<uint32_t*>(arg_storage_[0].data()) = static_cast<uint32_t>(id);
            }
        }
        arg_types_.assign(args.size(), XLA_FFI_ArgType_BUFFER);
        ret_types_.assign(rets.size(), XLA_FFI_RetType_BUFFER);

        frame_.struct_size = XLA_FFI_CallFrame_STRUCT_SIZE;
        frame_.api = &kStubApi;
        frame_.stage = XLA_FFI_ExecutionStage_EXECUTE;
        frame_.args.struct_size = XLA_FFI_Args_STRUCT_SIZE;
        frame_.args.size = static_cast<int64_t>(args.size());
        frame_.args.types = arg_types_.data();
        frame_.args.args = arg_ptrs_.data();
        frame_.rets.struct_size = XLA_FFI_Rets_STRUCT_SIZE;
        frame_.rets.size = static_cast<int64_t>(rets.size());
        frame_.rets.types = ret_types_.data();
        frame_.rets.rets = ret_ptrs_.data();
        frame_.attrs.struct_size = XLA_FFI_Attrs_STRUCT_SIZE;
    }
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    // Second operand's data as U32 (the opvar ids).
    uint32_t* u32_arg(size_t i) { return reinterpret_cast<uint32_t*>(arg_storage_[i].data()); }
    XLA_FFI_CallFrame* get() { return &frame_; }

private:
    // Eight bytes per element covers every dtype used here; padded so that a
    // zero-element buffer still has a valid address.
    static void fill(std::vector<Spec>& specs, std::vector<std::vector<uint64_t>>& storage,
                     std::vector<XLA_FFI_Buffer>& buffers, std::vector<void*>& ptrs) {
        storage.resize(specs.size());
        buffers.resize(specs.size());
        ptrs.resize(specs.size());
        for (size_t i = 0; i < specs.size(); ++i) {
            const size_t n = element_count(specs[i].dims);
            storage[i].assign(n, 0);
            for (uint64_t& word : storage[i]) {
                const double zero_volts = 0.0;
                std::memcpy(&word, &zero_volts, sizeof word);
            }
            XLA_FFI_Buffer& b = buffers[i];
            b.struct_size = XLA_FFI_Buffer_STRUCT_SIZE;
            b.extension_start = nullptr;
            b.dtype = specs[i].dtype;
            b.data = storage[i].data();
            b.rank = static_cast<int64_t>(specs[i].dims.size());
            b.dims = specs[i].dims.data();
            ptrs[i] = &b;
        }
    }

    std::vector<Spec> arg_specs_, ret_specs_;
    std::vector<std::vector<uint64_t>> arg_storage_, ret_storage_;
    std::vector<XLA_FFI_Buffer> arg_buffers_, ret_buffers_;
    std::vector<void*> arg_ptrs_, ret_ptrs_;
    std::vector<XLA_FFI_ArgType> arg_types_;
    std::vector<XLA_FFI_RetType> ret_types_;
    XLA_FFI_CallFrame frame_{};
};

// ---- The handlers and their well-formed frames ----------------------------

using Handler = XLA_FFI_Error* (*)(XLA_FFI_CallFrame*);

enum class Kind { kDirect, kHandle };
enum class Outputs { kDense, kResidual, kCompact, kResidualCompact, kOpvar };

struct HandlerCase {
    const char* name;
    Handler handler;
    Kind kind;
    Outputs outputs;
};

const HandlerCase kHandlers[] = {
    {"OsdiEvalCpu", OsdiEvalCpu, Kind::kDirect, Outputs::kDense},
    {"OsdiResidualEvalCpu", OsdiResidualEvalCpu, Kind::kDirect, Outputs::kResidual},
    {"OsdiEvalHandleCpu", OsdiEvalHandleCpu, Kind::kHandle, Outputs::kDense},
    {"OsdiResidualEvalHandleCpu", OsdiResidualEvalHandleCpu, Kind::kHandle, Outputs::kResidual},
    {"OsdiEvalCompactCpu", OsdiEvalCompactCpu, Kind::kDirect, Outputs::kCompact},
    {"OsdiResidualEvalCompactCpu", OsdiResidualEvalCompactCpu, Kind::kDirect,
     Outputs::kResidualCompact},
    {"OsdiEvalHandleCompactCpu", OsdiEvalHandleCompactCpu, Kind::kHandle, Outputs::kCompact},
    {"OsdiResidualEvalHandleCompactCpu", OsdiResidualEvalHandleCompactCpu, Kind::kHandle,
     Outputs::kResidualCompact},
    {"OsdiOpvarEvalCpu", OsdiOpvarEvalCpu, Kind::kDirect, Outputs::kOpvar},
    {"OsdiOpvarEvalHandleCpu", OsdiOpvarEvalHandleCpu, Kind::kHandle, Outputs::kOpvar},
};

constexpr int64_t kDevices = 2;
constexpr XLA_FFI_DataType F64 = XLA_FFI_DataType_F64;
constexpr XLA_FFI_DataType U32 = XLA_FFI_DataType_U32;
constexpr XLA_FFI_DataType U64 = XLA_FFI_DataType_U64;
constexpr XLA_FFI_DataType S32 = XLA_FFI_DataType_S32;

// A well-formed call of one handler on the probe model (it has an opvar).
struct Call {
    std::vector<Spec> args;
    std::vector<Spec> rets;
    uint64_t id = 0;
    size_t first_array = 1;  // index of the voltages operand
};

class CallFrames : public ::testing::Test {
protected:
    void SetUp() override {
        meta_ = corvel_test::load_model("probe");
        ASSERT_TRUE(meta_.success) << corvel_test::last_error();
        ASSERT_GE(osdi_model_num_opvars(meta_.model_id), 1u);
        std::vector<double> params(kDevices * meta_.num_params, std::nan(""));
        handle_ = osdi_setup_batch_ffi(meta_.model_id, kDevices, meta_.num_params, params.data());
        ASSERT_NE(handle_, 0u) << corvel_test::last_error();
    }
    void TearDown() override {
        if (handle_ != 0) osdi_free_handle_ffi(handle_);
    }

    Call well_formed(const HandlerCase& h) const {
        const int64_t D = kDevices;
        const auto N = static_cast<int64_t>(meta_.num_nodes);
        const auto P = static_cast<int64_t>(meta_.num_params);
        const auto S = static_cast<int64_t>(meta_.num_states);
        const auto Jr = static_cast<int64_t>(get_resist_jac_pairs_len(meta_.model_id) / 2);
        const auto Jc = static_cast<int64_t>(get_react_jac_pairs_len(meta_.model_id) / 2);
        Call c;
        const bool direct = h.kind == Kind::kDirect;
        c.id = direct ? meta_.model_id : handle_;
        c.args.push_back({direct ? U32 : U64, {1}});
        if (h.outputs == Outputs::kOpvar) {
            c.args.push_back({U32, {1}});
            c.first_array = 2;
        }
        c.args.push_back({F64, {D, N}});
        if (direct) c.args.push_back({F64, {D, P}});
        c.args.push_back({F64, {D, S}});
        const Spec rows{F64, {D, N}}, jac{F64, {D, N, N}}, state{F64, {D, S}};
        switch (h.outputs) {
            case Outputs::kDense:
                c.rets = {rows, jac, rows, jac, state};
                break;
            case Outputs::kResidual:
                c.rets = {rows, rows, state};
                break;
            case Outputs::kCompact:
                c.rets = {rows, {F64, {D, Jr}}, rows, {F64, {D, Jc}}, state};
                if (direct) c.rets.push_back({S32, {D, N}});
                c.rets.push_back({U32, {D}});
                break;
            case Outputs::kResidualCompact:
                c.rets = {rows, rows, state};
                if (direct) c.rets.push_back({S32, {D, N}});
                c.rets.push_back({U32, {D}});
                break;
            case Outputs::kOpvar:
                c.rets = {rows, jac, rows, jac, state, {F64, {D, 1}}, {U32, {D}}};
                break;
        }
        return c;
    }

    static Outcome run(const HandlerCase& h, const Call& c) {
        Frame frame(c.args, c.rets, c.id);
        if (c.first_array == 2 && c.args.size() > 1 && element_count(c.args[1].dims) > 0) *frame.u32_arg(1) = 0;
        return take(h.handler(frame.get()));
    }

    ModelMetadata meta_{};
    uint64_t handle_ = 0;
};

// The same elements laid out with rank `rank` (extents padded or merged).
std::vector<int64_t> reshaped(const std::vector<int64_t>& dims, size_t rank) {
    const auto n = static_cast<int64_t>(element_count(dims));
    switch (rank) {
        case 0:
            return {};
        case 1:
            return {n};
        case 2:
            return {n, 1};
        default:
            return {n, 1, 1};
    }
}

// A refusal with a message, reported with the handler and the fault on failure.
void expect_refused(const char* handler, const Outcome& o, const std::string& what) {
    EXPECT_TRUE(o.failed) << handler << ": " << what << " was accepted";
    if (o.failed) {
        EXPECT_FALSE(o.message.empty()) << handler << ": " << what;
    }
}
#define EXPECT_REFUSED(outcome, what) expect_refused(h.name, (outcome), (what))

TEST_F(CallFrames, WellFormedFramesEvaluate) {
    for (const HandlerCase& h : kHandlers) {
        const Outcome o = run(h, well_formed(h));
        EXPECT_FALSE(o.failed) << h.name << ": " << o.message;
    }
}

// Every combination of ranks 0-3 over the array operands; only all-matrices
// evaluates. Where a rank fits (the element count is kept), only the shape is wrong.
TEST_F(CallFrames, EveryOperandRankCombination) {
    for (const HandlerCase& h : kHandlers) {
        const Call base = well_formed(h);
        const size_t arrays = base.args.size() - base.first_array;
        size_t combos = 1;
        for (size_t i = 0; i < arrays; ++i) combos *= 4;
        for (size_t combo = 0; combo < combos; ++combo) {
            Call c = base;
            bool all_matrices = true;
            std::string what = "operand ranks";
            size_t code = combo;
            for (size_t i = 0; i < arrays; ++i, code /= 4) {
                const size_t rank = code % 4;
                what += " " + std::to_string(rank);
                if (rank == 2) continue;
                all_matrices = false;
                Spec& s = c.args[base.first_array + i];
                s.dims = reshaped(s.dims, rank);
            }
            const Outcome o = run(h, c);
            if (all_matrices) {
                EXPECT_FALSE(o.failed) << h.name << ": " << o.message;
            } else {
                EXPECT_REFUSED(o, what);
            }
        }
    }
}

TEST_F(CallFrames, ResultOfAnotherRank) {
    for (const HandlerCase& h : kHandlers) {
        const Call base = well_formed(h);
        for (size_t r = 0; r < base.rets.size(); ++r) {
            for (size_t rank = 0; rank < 4; ++rank) {
                if (rank == base.rets[r].dims.size()) continue;
                Call c = base;
                c.rets[r].dims = reshaped(c.rets[r].dims, rank);
                EXPECT_REFUSED(run(h, c), "result " + std::to_string(r) + " of rank " +
                                              std::to_string(rank));
            }
        }
    }
}

// One extent one larger or one smaller, operand by operand, result by result.
TEST_F(CallFrames, MismatchedExtents) {
    for (const HandlerCase& h : kHandlers) {
        const Call base = well_formed(h);
        for (size_t a = base.first_array; a < base.args.size(); ++a) {
            for (size_t d = 0; d < base.args[a].dims.size(); ++d) {
                for (int64_t delta : {-1, 1}) {
                    Call c = base;
                    c.args[a].dims[d] += delta;
                    if (c.args[a].dims[d] < 0) continue;
                    // Fewer voltage rows is a smaller batch: shrink every operand with it.
                    if (a == base.first_array && d == 0) continue;
                    // A parameter row may be narrower or wider than the model's count.
                    if (h.kind == Kind::kDirect && a == base.first_array + 1 && d == 1) continue;
                    EXPECT_REFUSED(run(h, c), "operand " + std::to_string(a) + " extent " +
                                                  std::to_string(d) + " off by " +
                                                  std::to_string(delta));
                }
            }
        }
        for (size_t r = 0; r < base.rets.size(); ++r) {
            for (size_t d = 0; d < base.rets[r].dims.size(); ++d) {
                for (int64_t delta : {-1, 1}) {
                    Call c = base;
                    c.rets[r].dims[d] += delta;
                    if (c.rets[r].dims[d] < 0) continue;
                    EXPECT_REFUSED(run(h, c), "result " + std::to_string(r) + " extent " +
                                                  std::to_string(d) + " off by " +
                                                  std::to_string(delta));
                }
            }
        }
        // A batch of more voltage rows than the other operands have.
        Call c = base;
        c.args[base.first_array].dims[0] += 1;
        EXPECT_REFUSED(run(h, c), "an extra voltage row");
        // Negative extents, as no XLA shape has them.
        c = base;
        c.args[base.first_array].dims[0] = -1;
        EXPECT_REFUSED(run(h, c), "a negative voltage row count");
    }
}

TEST_F(CallFrames, WrongDtypes) {
    const XLA_FFI_DataType dtypes[] = {XLA_FFI_DataType_F32, F64, U32, U64, S32,
                                       XLA_FFI_DataType_S64};
    for (const HandlerCase& h : kHandlers) {
        const Call base = well_formed(h);
        for (size_t a = 0; a < base.args.size(); ++a) {
            for (XLA_FFI_DataType dtype : dtypes) {
                if (dtype == base.args[a].dtype) continue;
                Call c = base;
                c.args[a].dtype = dtype;
                EXPECT_REFUSED(run(h, c), "operand " + std::to_string(a) + " of dtype " +
                                              std::to_string(dtype));
            }
        }
        for (size_t r = 0; r < base.rets.size(); ++r) {
            for (XLA_FFI_DataType dtype : dtypes) {
                if (dtype == base.rets[r].dtype) continue;
                Call c = base;
                c.rets[r].dtype = dtype;
                EXPECT_REFUSED(run(h, c), "result " + std::to_string(r) + " of dtype " +
                                              std::to_string(dtype));
            }
        }
    }
}

TEST_F(CallFrames, EmptyOrUnknownIds) {
    for (const HandlerCase& h : kHandlers) {
        const Call base = well_formed(h);
        Call c = base;
        c.args[0].dims = {0};
        EXPECT_REFUSED(run(h, c), "an empty id buffer");
        c = base;
        c.id = base.id + 1000;
        EXPECT_REFUSED(run(h, c), "an unknown id");
        c = base;
        c.id = 0;
        EXPECT_REFUSED(run(h, c), "id 0");
    }
}

TEST_F(CallFrames, OpvarIdOutOfRange) {
    for (const HandlerCase& h : kHandlers) {
        if (h.outputs != Outputs::kOpvar) continue;
        Call c = well_formed(h);
        Frame frame(c.args, c.rets, c.id);
        *frame.u32_arg(1) = static_cast<uint32_t>(osdi_model_num_opvars(meta_.model_id));
        EXPECT_REFUSED(take(h.handler(frame.get())), "an opvar id past the last");
    }
}

TEST_F(CallFrames, WrongOperandAndResultCounts) {
    for (const HandlerCase& h : kHandlers) {
        const Call base = well_formed(h);
        Call c = base;
        c.args.pop_back();
        EXPECT_REFUSED(run(h, c), "one operand too few");
        c = base;
        c.args.push_back(base.args.back());
        EXPECT_REFUSED(run(h, c), "one operand too many");
        c = base;
        c.rets.pop_back();
        EXPECT_REFUSED(run(h, c), "one result too few");
        c = base;
        c.rets.push_back(base.rets.back());
        EXPECT_REFUSED(run(h, c), "one result too many");
        c = base;
        c.args.clear();
        c.rets.clear();
        EXPECT_REFUSED(run(h, c), "no operands and no results");
    }
}

TEST_F(CallFrames, WrongStageOrFrameSize) {
    for (const HandlerCase& h : kHandlers) {
        const Call c = well_formed(h);
        {
            Frame frame(c.args, c.rets, c.id);
            frame.get()->stage = XLA_FFI_ExecutionStage_PREPARE;
            EXPECT_REFUSED(take(h.handler(frame.get())), "the prepare stage");
        }
        {
            Frame frame(c.args, c.rets, c.id);
            frame.get()->struct_size -= 1;
            EXPECT_REFUSED(take(h.handler(frame.get())), "a short call frame");
        }
    }
}

}  // namespace
