// The checkpoint hooks of the BERT-family converter (kept beside it: the checkpoint package knows
// no family): the name fix (its provider's name mapping) and
// the per-head split of the self-attention projections (its pre-processing step).
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/strings.h"
#include "draventa/pkg/converter/pytorch/params_provider.h"

namespace draventa::converter::bert {

using pytorch::ParamsProvider;
using pytorch::Values;

// Reads ELECTRA names as BERT names and old layer-norm names as new ones: every "electra." becomes
// "bert.", then every ".gamma" ".weight", then every ".beta" ".bias"; a name that then begins with
// "embeddings.", "encoder." or "pooler." gets "bert." in front.
std::string FixBertParamsName(std::string_view name);

// The masked-words decoder's bias of a checkpoint that keeps it only as "cls.predictions.bias"
// (checkpoints saved before the decoder's bias had a name of its own, which is tied to it in the
// others) is read as "cls.predictions.decoder.bias".
template <typename T>
void FixBertMaskedLMBias(ParamsProvider<T>& params) {
  static const std::string kBias = "cls.predictions.bias";
  static const std::string kDecoderBias = "cls.predictions.decoder.bias";
  if (!params.Contains(kDecoderBias) && params.Contains(kBias)) {
    params.Set(kDecoderBias, params.Pop(kBias));
  }
}

// Replaces the query, key and value weights and biases of each layer
// ("bert.encoder.layer.<i>.attention.self.{query,key,value}.{weight,bias}") by one entry per head
// ("bert.encoder.layer.<i>.<j>.attention.self.query.weight" and so on). With b the length of the
// query bias and d = b / heads, head j takes rows j·d … (j+1)·d − 1 of each weight (rows of b
// values) and the same range of each bias; the parts share the memory of the original lists.
// A missing or too short entry and a head count below 1 are errors.
template <typename T>
common::Status FixBertEncoderSelfAttention(ParamsProvider<T>& params, int num_layers,
                                           int num_heads) {
  if (num_heads < 1) {
    return common::Error(common::Sprintf("bert: %d attention heads; at least 1 needed", num_heads));
  }
  static constexpr const char* kParts[] = {"query", "key", "value"};
  for (int i = 0; i < num_layers; ++i) {
    const std::string self = common::Sprintf("bert.encoder.layer.%d.attention.self", i);
    Values<T> weights[3];
    Values<T> biases[3];
    for (int p = 0; p < 3; ++p) {
      for (bool is_weight : {true, false}) {
        std::string name = self + "." + kParts[p] + (is_weight ? ".weight" : ".bias");
        if (!params.Contains(name)) {
          return common::Error("bert: checkpoint lacks " + common::Quote(name));
        }
        (is_weight ? weights[p] : biases[p]) = params.Pop(name);
      }
    }
    const size_t b = biases[0].size();
    const size_t d = b / static_cast<size_t>(num_heads);
    const size_t heads = static_cast<size_t>(num_heads);
    for (int p = 0; p < 3; ++p) {
      if (weights[p].size() < heads * d * b || biases[p].size() < heads * d) {
        return common::Error(common::Sprintf(
            "bert: %s.%s has %zu weights and %zu biases; %d heads of %zu need %zu and %zu",
            self.c_str(), kParts[p], weights[p].size(), biases[p].size(), num_heads, d,
            heads * d * b, heads * d));
      }
    }
    for (size_t j = 0; j < heads; ++j) {
      const std::string head =
          common::Sprintf("bert.encoder.layer.%d.%zu.attention.self", i, j);
      for (int p = 0; p < 3; ++p) {
        params.Set(head + "." + kParts[p] + ".weight", weights[p].Sub(j * d * b, d * b));
        params.Set(head + "." + kParts[p] + ".bias", biases[p].Sub(j * d, d));
      }
    }
  }
  return common::OkStatus();
}

}  // namespace draventa::converter::bert
