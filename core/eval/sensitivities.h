// Derivatives of a device's currents and charges with respect to chosen real
// parameters, by central differences: each chosen parameter is stepped up
// and down by a step relative to the value the model used, the device is set
// up again with it and evaluated at the same voltages. Shared by direct and
// handle evaluation; the caller sets the nominal device up and evaluates it
// as for a plain call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/parallel.h"
#include "eval/eval_kernel.h"
#include "eval/model_cards.h"
#include "osdi/loaded_osdi.h"

namespace corvel {

// What a sensitivity evaluation asks for: `count` OSDI parameter ids, and per
// evaluated row count x num_nodes derivatives of the row's currents and of
// its charges (row-major: parameter, then node).
struct SensitivityRequest {
    const uint32_t* ids = nullptr;
    size_t count = 0;
    double* currents = nullptr;
    double* charges = nullptr;
};

// The relative step: the cube root of the double epsilon, which balances
// the truncation error of a central difference (~step^2) against rounding
// (~epsilon / step). A parameter whose value is 0 takes it as an absolute
// step, and so does one whose relative step would be below the smallest
// normal double (|value| < 3.7e-303: a subnormal step, or 0).
inline constexpr double SENSITIVITY_STEP = 6.0554544523933395e-06;

// Empty when every id names a real parameter of the model, else the refusal
// text (unknown id, operating-point variable, integer or string parameter).
std::string check_sensitivity_ids(const LoadedOsdi& model, const SensitivityRequest& request);

// The model-card half of one call's differences: for every chosen
// model-kind parameter and every card, the value the card's model used and
// two model blocks set up with it stepped up and down. Instance-kind
// parameters are stepped per device.
class SensitivityPlan {
public:
    // Sizes the plan for a call of `num_cards` model cards: everything the
    // call allocates for its differences, before anything is written. Throws
    // std::bad_alloc.
    void allocate(const LoadedOsdi& model, const SensitivityRequest& request, size_t num_cards);

    // Once the nominal cards are set up: `card_row(c)` is the parameter row
    // card c was set up from and `card_block(c)` its model block.
    template <typename CardRow, typename CardBlock>
    void prepare_cards(size_t num_cards, CardRow card_row, CardBlock card_block,
                       const ParallelPolicy& parallel);

    // What one thread steps devices in: its parameter row, instance block,
    // the stepped model call and its buffers, and the values the nominal
    // device used. Taken once per chunk of devices (a thread-local lookup)
    // with the caller's state row width, and sized for the call then.
    struct StepScratch;
    StepScratch& scratch(size_t state_width) const;

    // Before the nominal device's eval: the values its setup used for the
    // instance-kind parameters (the row's, or read back where it holds NaN),
    // kept in `s` (one per requested id).
    void read_instance_values(StepScratch& s, std::span<const double> row, std::byte* model_data,
                              std::byte* instance_data) const;

    // After the nominal device was evaluated into row `out_row` (its
    // currents and charges given as `currents` and `charges`): sets the
    // device up again per step and writes its derivatives into the request's
    // row `out_row`. `row` is the device's parameter row, `card` its card,
    // `model_data` the card's nominal model block; `s` holds what
    // read_instance_values kept. The stepped devices are evaluated with the
    // nominal one's `inputs` (its time and previous state) and set up at its
    // `temperature` (null: the load temperature). `refused` lists the
    // parameter ids the nominal device's setup reported out of bounds: the
    // model replaced those values, so their derivatives are NaN.
    void differentiate(StepScratch& s, std::span<const double> row, size_t card,
                       std::byte* model_data, std::span<const double> voltages,
                       const double* currents, const double* charges, size_t out_row,
                       const RowInputs& inputs, const double* temperature,
                       std::span<const uint32_t> refused) const;

    bool active() const { return request_.count > 0; }

private:
    void prepare_card(size_t card, std::span<const double> row, std::byte* nominal);
    std::byte* card_block(size_t card, size_t k, int side) const;

    const LoadedOsdi* model_ = nullptr;
    SensitivityRequest request_;
    std::vector<uint8_t> instance_kind_;  // per requested id
    size_t stride_ = 0;
    // Per card and requested model-kind id: the used value, the two stepped
    // values, whether each side's setup reported the parameter out of bounds,
    // and the two stepped model blocks.
    struct CardStep {
        double value, up, down;
        bool up_bad, down_bad;
    };
    std::vector<CardStep> card_steps_;  // card x count
    mutable std::vector<std::byte> card_blocks_;  // card x count x 2 blocks
};

template <typename CardRow, typename CardBlock>
void SensitivityPlan::prepare_cards(size_t num_cards, CardRow card_row, CardBlock card_block,
                                    const ParallelPolicy& parallel) {
    if (card_steps_.empty()) return;
    for_each_index(num_cards, parallel(num_cards),
                   [&](size_t c) { prepare_card(c, card_row(c), card_block(c)); });
}

}  // namespace corvel
