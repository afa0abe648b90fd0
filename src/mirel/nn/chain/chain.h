// The widths that a list of layers passes on, for the checks that model records holding such lists
// make when they are read from a model file.
#pragma once

#include "common/error.h"
#include "mirel/nn/module.h"

namespace mirel::nn::chain {

// The width of the outputs of `layers` for inputs of `in` values: a linear layer takes as many
// values as its W has columns and gives as many as it has rows, a layer normalization takes and
// gives its size, an activation gives what it takes. The layers must have passed their own checks
// (as every layer read from a model file has). An error names the first layer that is missing, of
// another type, or cannot take the values that reach it.
common::Result<int> Width(const ModuleList<StandardModel>& layers, int in);

}  // namespace mirel::nn::chain
