// The status-returning batch calls behind the void C entry points: every
// refusal comes back with the text the C entry point prints, with nothing
// written, and an accepted call reports what each device's eval returned.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eval/direct_batch.h"
#include "eval_test_support.h"
#include "handles/handle_eval.h"
#include "handles/handle_setup.h"
#include "introspect/model_report.h"

namespace {

using namespace corvel_test;

// Output arrays for `rows` rows of `n` nodes, pre-filled with SENTINEL.
struct Rows {
    // Sized per row: n currents and charges, n * n conductances and capacitances, one new_state
    // value and one status word. Rows(2, 2) thus holds 4 currents and 8 conductances.
    std::vector<double> currents, conductances, charges, capacitances, new_state;
    std::vector<uint32_t> status;
    Rows(size_t rows, size_t n)
        : currents(rows * n, SENTINEL), conductances(rows * n * n, SENTINEL),
          charges(rows * n, SENTINEL), capacitances(rows * n * n, SENTINEL),
          new_state(rows, SENTINEL), status(rows, 0xFFFFFFFF) {}
    // The result borrows pointers into these vectors, so the Rows object must outlive the call
    // that uses it and its vectors must not be resized meanwhile.
    corvel::BatchOutputs outputs() {
        return {currents.data(), conductances.data(), charges.data(), capacitances.data()};
    }
    // Compares exactly, so it depends on SENTINEL being equal to itself; a NaN fill would make
    // every array look written.
    bool untouched() const {
        for (const auto* v : {&currents, &conductances, &charges, &capacitances, &new_state}) {
            for (double x : *v) {
                if (x != SENTINEL) return false;
            }
        }
        for (uint32_t word : status) {
            if (word != 0xFFFFFFFF) return false;
        }
        return true;
    }
};

TEST(StatusCalls, DirectRefusalsCarryTheDiagnosticText) {
    const ModelMetadata gate = load_model("gate");
    // Four voltages cover the widest request below, 2 rows of 2 nodes.
    const std::vector<double> params(2, NaN), voltages(4, 0.5);
    struct Case {
        uint32_t model_id;
        size_t width;
        std::string message;
    };
    // Each case breaks one thing. The first keeps the valid width 1, so only the id can be
    // refused; the second uses a loaded id, so only the width 2 can be.
    for (const Case& c : {Case{0xFFFFFFFF, 1, "batched_osdi_eval: unknown model_id=4294967295"},
                          Case{gate.model_id, 2, "batched_osdi_eval: num_nodes=2 must equal model.num_nodes=1"}}) {
        // Sized by the width the case asks for, so even a call that wrongly went ahead would write
        // inside the arrays, and untouched() would report it.
        Rows rows(2, c.width);
        const corvel::Status status = corvel::run_direct_batch(
            "batched_osdi_eval", c.model_id,
            {2, c.width, 1, 1, voltages.data(), params.data(),
             corvel::dense_outputs(rows.outputs(), rows.new_state.data(), false, nullptr,
                                   rows.status.data())});
        EXPECT_EQ(status.code, corvel::StatusCode::kInvalidArgument);
        EXPECT_EQ(status.message, c.message);
        EXPECT_TRUE(rows.untouched());
    }
}

TEST(StatusCalls, HandleRowCountRefusal) {
    const ModelMetadata gate = load_model("gate");
    const std::vector<double> params(2, NaN), voltages(3, 0.5);
    // The handle is fixed at 2 devices here. The 3 rows asked for below leave a remainder of 1,
    // which makes the row count the reason for refusal.
    const uint64_t handle = osdi_setup_batch_ffi(gate.model_id, 2, 1, params.data());
    Rows rows(3, 1);
    const corvel::Status status = corvel::run_handle_eval(
        "batched_osdi_eval_handle", handle, {3, 1, 1, voltages.data(),
                 corvel::dense_outputs(rows.outputs(), rows.new_state.data(), false, nullptr,
                                       rows.status.data())});
    EXPECT_EQ(status.code, corvel::StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message,
              "batched_osdi_eval_handle: num_devices=3 must be a positive multiple of handle.num_devices=2");
    EXPECT_TRUE(rows.untouched());
    // The checks above are EXPECT, not ASSERT, so a failed one still reaches this line and the
    // handle is freed.
    osdi_free_handle_ffi(handle);
}

// Handle setup and the model report refuse in the status-returning form with
// the text their C entry points print, and print nothing themselves: a host
// that returns the status as its own error gets no stray line.
TEST(StatusCalls, SetupAndReportRefusalsAreReturnedNotPrinted) {
    const ModelMetadata gate = load_model("gate");
    // Relies on no loaded model having the id 1000 above this one.
    const uint32_t unknown = gate.model_id + 1000;
    struct Case {
        const char* name;
        uint32_t model_id;
        size_t devices;
        size_t params;
        corvel::StatusCode code;
        std::string message;
    };
    // For the second case, 2^60 + 1 doubles take 2^63 + 8 bytes per device, and two devices 2^64 +
    // 16, which wraps to just 16 in a 64-bit size. An unchecked product would look like a small,
    // valid request.
    for (const Case& c :
         {Case{"unknown model", unknown, 2, 0, corvel::StatusCode::kInvalidArgument,
               "osdi_setup_batch: unknown model_id=" + std::to_string(unknown)},
          // The rows' size in bytes overflows: refused as an invalid size
          // before any allocation.
          Case{"rows too large", gate.model_id, 2, (size_t{1} << 60) + 1,
               corvel::StatusCode::kInvalidArgument,
               "osdi_setup_batch: cannot allocate 2 devices of model_id=" +
                   std::to_string(gate.model_id)}}) {
        // Starts nonzero so that the check for 0 below proves the refused call cleared it.
        uint64_t handle_id = 12345;
        StderrCapture capture;
        const corvel::Status status =
            corvel::setup_batch_handle(c.model_id, c.devices, c.params, nullptr, handle_id);
        // finish() comes before the other checks because it also puts standard error back.
        EXPECT_EQ(capture.finish(), "") << c.name;
        EXPECT_EQ(status.code, c.code) << c.name;
        EXPECT_EQ(status.message, c.message) << c.name;
        EXPECT_EQ(handle_id, 0u) << c.name;
    }

    // The same call with acceptable arguments succeeds, and the id it yields works with the C
    // handle functions.
    uint64_t handle_id = 0;
    const std::vector<double> params(2, NaN);
    EXPECT_TRUE(corvel::setup_batch_handle(gate.model_id, 2, 1, params.data(), handle_id).ok());
    EXPECT_EQ(osdi_handle_num_devices(handle_id), 2u);
    osdi_free_handle_ffi(handle_id);

    StderrCapture capture;
    const corvel::Status report = corvel::write_model_report(unknown);
    EXPECT_EQ(capture.finish(), "");
    EXPECT_EQ(report.code, corvel::StatusCode::kInvalidArgument);
    EXPECT_EQ(report.message, "dump_model_info: unknown model_id=" + std::to_string(unknown));
}

// The gate model's eval returns its parameter "ret": each device's status is
// that word, on this thread and on the pool, direct and through a handle.
TEST(StatusCalls, PerDeviceStatusIsWhatEvalReturned) {
    const ModelMetadata gate = load_model("gate");
    // More than two full cycles of the 16 status values: d = 17 expects status 1 from parameter
    // 1.0, at a voltage of about 1.7.
    constexpr size_t devices = 40;
    std::vector<double> params(devices), voltages(devices);
    std::vector<uint32_t> expected(devices);
    for (size_t d = 0; d < devices; ++d) {
        expected[d] = static_cast<uint32_t>(d % 16);
        // Devices whose expected status is 0 pass NaN instead of 0.0, so they also cover the
        // parameter's default.
        params[d] = d % 16 == 0 ? NaN : static_cast<double>(d % 16);
        voltages[d] = 0.1 * static_cast<double>(d);
    }
    const uint64_t handle = osdi_setup_batch_ffi(gate.model_id, devices, 1, params.data());
    for (const char* mode : {ALWAYS_SERIAL, ALWAYS_POOL}) {
        const ScopedThreshold threshold(mode);
        // Fresh arrays for each mode, so the second pass cannot succeed on results left by the
        // first.
        Rows direct(devices, 1), by_handle(devices, 1);
        // ok() concerns the call as a whole: it holds although most devices return a nonzero word.
        EXPECT_TRUE(corvel::run_direct_batch("batched_osdi_eval", gate.model_id,
                                             {devices, 1, 1, 0, voltages.data(), params.data(),
                                              corvel::dense_outputs(direct.outputs(), nullptr,
                                                                    false, nullptr,
                                                                    direct.status.data())})
                        .ok());
        // No parameters are passed here, since the handle received them at setup.
        EXPECT_TRUE(corvel::run_handle_eval("batched_osdi_eval_handle", handle, {devices, 1, 0, voltages.data(),
                                                     corvel::dense_outputs(
                                                         by_handle.outputs(), nullptr, true,
                                                         nullptr, by_handle.status.data())})
                        .ok());
        EXPECT_EQ(direct.status, expected) << "threshold " << mode;
        EXPECT_EQ(by_handle.status, expected) << "threshold " << mode;
        // Currents must equal the voltages exactly, which shows that a nonzero status does not
        // suppress a device's outputs and that rows keep their order.
        EXPECT_EQ(direct.currents, voltages);
    }
    osdi_free_handle_ffi(handle);
}

}  // namespace
