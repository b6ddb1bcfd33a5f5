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
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"
#include "eval_targets.h"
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
    uint64_t* u64_arg(size_t i) { return arg_storage_[i].data(); }
    double* f64_arg(size_t i) { return reinterpret_cast<double*>(arg_storage_[i].data()); }
    const double* f64_ret(size_t i) const { return reinterpret_cast<const double*>(ret_storage_[i].data()); }

    // Gives the frame one scalar attribute, as a caller passing an option would.
    void add_scalar_attribute(const char* name, int64_t value) {
        attr_value_ = value;
        attr_name_ = {name, std::strlen(name)};
        attr_name_ptr_ = &attr_name_;
        attr_scalar_ = {XLA_FFI_DataType_S64, &attr_value_};
        attr_ptr_ = &attr_scalar_;
        attr_type_ = XLA_FFI_AttrType_SCALAR;
        frame_.attrs.size = 1;
        frame_.attrs.types = &attr_type_;
        frame_.attrs.names = &attr_name_ptr_;
        frame_.attrs.attrs = &attr_ptr_;
    }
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
    int64_t attr_value_ = 0;
    XLA_FFI_ByteSpan attr_name_{};
    XLA_FFI_ByteSpan* attr_name_ptr_ = nullptr;
    XLA_FFI_Scalar attr_scalar_{};
    void* attr_ptr_ = nullptr;
    XLA_FFI_AttrType attr_type_{};
    XLA_FFI_CallFrame frame_{};
};

// ---- The handlers and their well-formed frames ----------------------------

// Every handler of the table of evaluation targets, so that a new target is
// driven through every malformed frame below without being listed here.
using corvel::targets::IdKind;
using corvel::targets::OutputSet;
using HandlerCase = corvel::targets::EvalTarget;

std::span<const HandlerCase> handlers() { return corvel::targets::eval_targets(); }

constexpr int64_t kDevices = 2;
constexpr XLA_FFI_DataType F64 = XLA_FFI_DataType_F64;
constexpr XLA_FFI_DataType U32 = XLA_FFI_DataType_U32;
constexpr XLA_FFI_DataType U64 = XLA_FFI_DataType_U64;
constexpr XLA_FFI_DataType S32 = XLA_FFI_DataType_S32;

// A well-formed call of one handler.
struct Call {
    std::vector<Spec> args;
    std::vector<Spec> rets;
    uint64_t id = 0;
    size_t first_array = 1;  // index of the voltages operand
};

// The extents of a well-formed call: the model's counts and the call's own.
// The call's are all different from each other and from the probe's, so that
// an extent taken for another cannot fit.
struct Dims {
    int64_t rows, nodes, params, states, resist_pairs, react_pairs, opvars, sens_params, frequencies,
        noise_sources;
};

// The operands and results of each output set as core/corvel.h lays them out
// for its entry points, written here on their own: the frames are not built
// from the table of evaluation targets that the handlers check them against,
// so that an extent the table gets wrong makes a well-formed frame fail.
Call expected_call(IdKind ids, OutputSet outputs, const Dims& d) {
    const bool model = ids == IdKind::kModel;
    const bool sens = outputs == OutputSet::sens || outputs == OutputSet::residual_sens;
    const bool compact = outputs == OutputSet::compact || outputs == OutputSet::residual_compact;
    const bool dense = outputs == OutputSet::dense || outputs == OutputSet::opvar ||
                       outputs == OutputSet::sens;
    Call c;
    c.args.push_back({model ? U32 : U64, {1}});
    if (outputs == OutputSet::opvar) c.args.push_back({U32, {d.opvars}});
    if (sens) c.args.push_back({U32, {d.sens_params}});
    if (outputs == OutputSet::noise) c.args.push_back({F64, {d.frequencies}});
    c.first_array = c.args.size();
    c.args.push_back({F64, {d.rows, d.nodes}});
    if (model) c.args.push_back({F64, {d.rows, d.params}});
    c.args.push_back({F64, {d.rows, d.states}});
    if (outputs == OutputSet::noise) {
        c.rets.push_back({F64, {d.rows, d.frequencies, d.noise_sources}});
        return c;
    }
    c.rets.push_back({F64, {d.rows, d.nodes}});  // currents
    if (dense) c.rets.push_back({F64, {d.rows, d.nodes, d.nodes}});
    if (outputs == OutputSet::compact) c.rets.push_back({F64, {d.rows, d.resist_pairs}});
    c.rets.push_back({F64, {d.rows, d.nodes}});  // charges
    if (dense) c.rets.push_back({F64, {d.rows, d.nodes, d.nodes}});
    if (outputs == OutputSet::compact) c.rets.push_back({F64, {d.rows, d.react_pairs}});
    c.rets.push_back({F64, {d.rows, d.states}});  // new_state
    if (compact && model) c.rets.push_back({S32, {d.rows, d.nodes}});
    if (outputs == OutputSet::opvar) c.rets.push_back({F64, {d.rows, d.opvars}});
    if (compact || outputs == OutputSet::opvar) c.rets.push_back({U32, {d.rows}});
    if (sens) {
        c.rets.push_back({F64, {d.rows, d.sens_params, d.nodes}});
        c.rets.push_back({F64, {d.rows, d.sens_params, d.nodes}});
    }
    return c;
}

// Calls of every handler on one model: the probe by default (it has an
// opvar, at id 0; its parameter 0 is real).
class CallFrames : public ::testing::Test {
protected:
    void SetUp() override {
        meta_ = corvel_test::load_model(library_);
        ASSERT_TRUE(meta_.success) << corvel_test::last_error();
        std::vector<double> params(kDevices * meta_.num_params, std::nan(""));
        handle_ = osdi_setup_batch_ffi(meta_.model_id, kDevices, meta_.num_params, params.data());
        ASSERT_NE(handle_, 0u) << corvel_test::last_error();
    }
    void TearDown() override {
        if (handle_ != 0) osdi_free_handle_ffi(handle_);
    }

    Dims dims() const {
        const uint32_t id = meta_.model_id;
        return {rows_, static_cast<int64_t>(meta_.num_nodes), static_cast<int64_t>(meta_.num_params),
                static_cast<int64_t>(meta_.num_states),
                static_cast<int64_t>(get_resist_jac_pairs_len(id)),
                static_cast<int64_t>(get_react_jac_pairs_len(id)), 3, 5, 7,
                static_cast<int64_t>(osdi_model_num_noise_sources(id))};
    }

    Call well_formed(const HandlerCase& h) const {
        Call c = expected_call(h.ids, h.outputs, dims());
        c.id = h.ids == IdKind::kModel ? meta_.model_id : handle_;
        return c;
    }

    // Runs the call with every opvar or parameter id it lists set to
    // `listed_id_`.
    Outcome run(const HandlerCase& h, const Call& c) const {
        Frame frame(c.args, c.rets, c.id);
        if (c.first_array == 2 && c.args.size() > 1 && c.args[1].dtype == U32) {
            const size_t count = element_count(c.args[1].dims);
            for (size_t i = 0; i < count; ++i) frame.u32_arg(1)[i] = listed_id_;
        }
        return take(h.handler(frame.get()));
    }

    // The checks that run on the probe and on the mosfet alike.
    void well_formed_frames_evaluate() const;
    void mismatched_extents() const;

    // A target the model cannot serve: operating-point variables of a model
    // that has none.
    bool skipped(const HandlerCase& h) const {
        return h.outputs == OutputSet::opvar && osdi_model_num_opvars(meta_.model_id) == 0;
    }

    const char* library_ = "probe";
    uint32_t listed_id_ = 0;
    ModelMetadata meta_{};
    uint64_t handle_ = 0;
    int64_t rows_ = 2 * kDevices;  // the well-formed call's row count: each device twice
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
#define EXPECT_REFUSED(outcome, what) expect_refused(h.symbol, (outcome), (what))

void CallFrames::well_formed_frames_evaluate() const {
    for (const HandlerCase& h : handlers()) {
        if (skipped(h)) continue;
        const Outcome o = run(h, well_formed(h));
        EXPECT_FALSE(o.failed) << h.symbol << ": " << o.message;
    }
}

TEST_F(CallFrames, WellFormedFramesEvaluate) { well_formed_frames_evaluate(); }

// Every combination of ranks 0-3 over the array operands; only all-matrices
// evaluates. Where a rank fits (the element count is kept), only the shape is wrong.
TEST_F(CallFrames, EveryOperandRankCombination) {
    for (const HandlerCase& h : handlers()) {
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
                EXPECT_FALSE(o.failed) << h.symbol << ": " << o.message;
            } else {
                EXPECT_REFUSED(o, what);
            }
        }
    }
}

TEST_F(CallFrames, ResultOfAnotherRank) {
    for (const HandlerCase& h : handlers()) {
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
void CallFrames::mismatched_extents() const {
    for (const HandlerCase& h : handlers()) {
        if (skipped(h)) continue;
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
                    if (h.ids == IdKind::kModel && a == base.first_array + 1 && d == 1) continue;
                    // old_state is never read, and no result of a noise call
                    // takes its width from it: any width will do.
                    if (h.outputs == OutputSet::noise && a + 1 == base.args.size() && d == 1) continue;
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

TEST_F(CallFrames, MismatchedExtents) { mismatched_extents(); }

// The mosfet has what the probe has none of: Jacobian entries of both kinds
// (14 resistive, 12 reactive) and two noise sources. It has no operating-point
// variables, so the operating-point targets are left to the probe.
class MosfetCallFrames : public CallFrames {
protected:
    MosfetCallFrames() {
        library_ = "mosfet";
        listed_id_ = 1;  // vto, a real parameter (type, id 0, is an integer)
    }
};

TEST_F(MosfetCallFrames, WellFormedFramesEvaluate) {
    ASSERT_EQ(dims().resist_pairs, 14);
    ASSERT_EQ(dims().react_pairs, 12);
    ASSERT_EQ(dims().noise_sources, 2);
    well_formed_frames_evaluate();
}

TEST_F(MosfetCallFrames, MismatchedExtents) { mismatched_extents(); }

TEST_F(CallFrames, WrongDtypes) {
    const XLA_FFI_DataType dtypes[] = {XLA_FFI_DataType_F32, F64, U32, U64, S32,
                                       XLA_FFI_DataType_S64};
    for (const HandlerCase& h : handlers()) {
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
    for (const HandlerCase& h : handlers()) {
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

// A handle of no devices takes a call of no rows, as the core does; any
// other row count is refused.
TEST_F(CallFrames, HandleOfNoDevicesTakesNoRows) {
    const uint64_t empty = osdi_setup_batch_ffi(meta_.model_id, 0, meta_.num_params, nullptr);
    ASSERT_NE(empty, 0u);
    for (const HandlerCase& h : handlers()) {
        if (h.ids != IdKind::kHandle) continue;
        for (const int64_t rows : {int64_t{0}, int64_t{kDevices}}) {
            rows_ = rows;
            Call c = well_formed(h);
            c.id = empty;
            const Outcome o = run(h, c);
            if (rows == 0) {
                EXPECT_FALSE(o.failed) << h.symbol << ": " << o.message;
            } else {
                EXPECT_REFUSED(o, std::to_string(rows) + " rows of a handle of no devices");
            }
        }
    }
    osdi_free_handle_ffi(empty);
}

TEST_F(CallFrames, OpvarIdOutOfRange) {
    for (const HandlerCase& h : handlers()) {
        if (h.outputs != OutputSet::opvar) continue;
        Call c = well_formed(h);
        Frame frame(c.args, c.rets, c.id);
        *frame.u32_arg(1) = static_cast<uint32_t>(osdi_model_num_opvars(meta_.model_id));
        EXPECT_REFUSED(take(h.handler(frame.get())), "an opvar id past the last");
    }
}

TEST_F(CallFrames, WrongOperandAndResultCounts) {
    for (const HandlerCase& h : handlers()) {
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
    for (const HandlerCase& h : handlers()) {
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

// No evaluation option exists yet: an attribute is refused, not ignored.
TEST_F(CallFrames, UnknownAttributeIsRefused) {
    for (const HandlerCase& h : handlers()) {
        const Call c = well_formed(h);
        Frame frame(c.args, c.rets, c.id);
        if (c.first_array == 2) *frame.u32_arg(1) = 0;
        frame.add_scalar_attribute("tolerance", 1);
        const Outcome o = take(h.handler(frame.get()));
        EXPECT_REFUSED(o, "an unknown attribute");
        EXPECT_NE(o.message.find("'tolerance'"), std::string::npos) << o.message;
    }
}

// A known option out of its range is refused by name too; one whose value is
// in range changes the slots, so the well-formed call of no options no
// longer fits (limiting adds two results).
TEST_F(CallFrames, OptionValuesOutOfRangeAreRefused) {
    for (const HandlerCase& h : handlers()) {
        const std::pair<int64_t, const char*> cases[] = {{5, "'limiting' must be"},
                                                         {1, "Wrong number of results"}};
        // Targets without limiting refuse the attribute by name.
        const bool takes = corvel::targets::takes_option(h.ids, h.outputs, corvel::targets::Option::kLimiting);
        for (const auto& [value, expected] : cases) {
            const Call c = well_formed(h);
            Frame frame(c.args, c.rets, c.id);
            if (c.first_array == 2) *frame.u32_arg(1) = 0;
            frame.add_scalar_attribute("limiting", value);
            const Outcome o = take(h.handler(frame.get()));
            EXPECT_REFUSED(o, "a limiting option");
            const std::string wanted = takes ? expected : "takes no attribute named 'limiting'";
            EXPECT_NE(o.message.find(wanted), std::string::npos) << o.message;
        }
    }
}

// Several handle ids in one call: each handle evaluates its own block of
// rows. Two resistor batches of different resistance tell the blocks apart.
class SeveralHandles : public ::testing::Test {
protected:
    void SetUp() override {
        meta_ = corvel_test::load_model("resistor");
        ASSERT_TRUE(meta_.success) << corvel_test::last_error();
        for (double r : {1.0, 4.0}) {
            std::vector<double> params(kDevices * meta_.num_params, std::nan(""));
            for (int64_t d = 0; d < kDevices; ++d) params[d * meta_.num_params] = r;
            handles_.push_back(osdi_setup_batch_ffi(meta_.model_id, kDevices, meta_.num_params,
                                                    params.data()));
            ASSERT_NE(handles_.back(), 0u);
        }
    }
    void TearDown() override {
        for (uint64_t h : handles_) osdi_free_handle_ffi(h);
    }

    // Currents of a residual call with these ids over `rows` rows of 1 V
    // across the resistor, or the refusal.
    Outcome residual(const std::vector<uint64_t>& ids, int64_t rows, std::vector<double>& currents) {
        const auto n = static_cast<int64_t>(meta_.num_nodes);
        const std::vector<Spec> args = {{U64, {static_cast<int64_t>(ids.size())}}, {F64, {rows, n}},
                                        {F64, {rows, 0}}};
        const std::vector<Spec> rets = {{F64, {rows, n}}, {F64, {rows, n}}, {F64, {rows, 0}}};
        Frame frame(args, rets, 0);
        for (size_t i = 0; i < ids.size(); ++i) frame.u64_arg(0)[i] = ids[i];
        for (int64_t r = 0; r < rows; ++r) frame.f64_arg(1)[r * n] = 1.0;
        const Outcome o = take(OsdiResidualEvalHandleCpu(frame.get()));
        currents.assign(frame.f64_ret(0), frame.f64_ret(0) + rows * n);
        return o;
    }

    ModelMetadata meta_{};
    std::vector<uint64_t> handles_;
};

TEST_F(SeveralHandles, EachHandleEvaluatesItsOwnRows) {
    std::vector<double> together, first, second;
    ASSERT_FALSE(residual(handles_, 2 * kDevices, together).failed);
    ASSERT_FALSE(residual({handles_[0]}, kDevices, first).failed);
    ASSERT_FALSE(residual({handles_[1]}, kDevices, second).failed);
    ASSERT_NE(first, second);
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(together, first);
}

TEST_F(SeveralHandles, RowsOtherThanTheirDevicesAreRefused) {
    std::vector<double> currents;
    // The one-handle rule (row r is device r mod count) does not extend to
    // several handles: their rows are exactly their devices.
    for (int64_t rows : {int64_t{kDevices}, 3 * kDevices, 4 * kDevices, int64_t{0}}) {
        const Outcome o = residual(handles_, rows, currents);
        EXPECT_TRUE(o.failed) << rows << " rows";
        EXPECT_NE(o.message.find("one after the other"), std::string::npos) << o.message;
    }
    osdi_free_handle_ffi(handles_[1]);
    EXPECT_TRUE(residual(handles_, 2 * kDevices, currents).failed) << "a freed handle among several";
    handles_.pop_back();
}

TEST_F(SeveralHandles, HandlesOfAnotherModelAreRefused) {
    const ModelMetadata other = corvel_test::load_model("resistor_no_react");
    ASSERT_TRUE(other.success);
    std::vector<double> params(kDevices * other.num_params, std::nan(""));
    const uint64_t foreign = osdi_setup_batch_ffi(other.model_id, kDevices, other.num_params,
                                                  params.data());
    ASSERT_NE(foreign, 0u);
    std::vector<double> currents;
    const Outcome o = residual({handles_[0], foreign}, 2 * kDevices, currents);
    osdi_free_handle_ffi(foreign);
    EXPECT_TRUE(o.failed);
    EXPECT_NE(o.message.find("one model"), std::string::npos) << o.message;
}

}  // namespace
