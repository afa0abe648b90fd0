// One attention head: projections of queries, keys and values, scaled dot-product attention, and
// the key/value cache for step-by-step decoding.
#pragma once

#include <memory>
#include <vector>

#include "mirel/mat/float/float.h"
#include "mirel/mat/rand/rand.h"
#include "mirel/nn/linear/linear.h"
#include "mirel/nn/module.h"
#include "mirel/nn/param.h"

namespace mirel::nn::attention::selfattention {

struct Config {
  int InputSize = 0;
  int QuerySize = 0;
  int KeySize = 0;
  int ValueSize = 0;
  double ScaleFactor = 0;
  bool UseCausalMask = false;
  bool IsCrossAttention = false;

  template <class A>
  void Fields(A& a) {
    a("InputSize", InputSize);
    a("QuerySize", QuerySize);
    a("KeySize", KeySize);
    a("ValueSize", ValueSize);
    a("ScaleFactor", ScaleFactor);
    a("UseCausalMask", UseCausalMask);
    a("IsCrossAttention", IsCrossAttention);
  }
};

// The keys and the values seen so far, one row per position; both empty means "no cache".
struct Cache {
  mat::TensorPtr Keys;
  mat::TensorPtr Values;
  bool HasValues() const { return Keys != nullptr && Values != nullptr; }
};

struct Output {
  std::vector<mat::TensorPtr> contexts;
  std::vector<mat::TensorPtr> probabilities;
  Cache cache;
};

class Model final : public nn::Model {
 public:
  nn::Module Module;
  selfattention::Config Config;
  std::shared_ptr<linear::Model> Query;
  std::shared_ptr<linear::Model> Key;
  std::shared_ptr<linear::Model> Value;
  // Config.ScaleFactor as a 1 x 1 constant of the model's element width.
  BufferPtr ScaleFactor;

  // Projects the queries; takes keys and values from a cross-attention cache, or projects xs and
  // appends them below the cached rows (or stacks them when there is no cache); attends. The new
  // cache holds the keys and values used.
  Output Forward(const Cache& cache, const std::vector<mat::TensorPtr>& queries,
                 const std::vector<mat::TensorPtr>& xs) const;
  // Fills the W of Query, Key and Value with XavierUniform at gain 1; biases stay as they are.
  void Init(mat::rand::LockedRand& gen);

  template <class A>
  void Fields(A& a) {
    a("Module", Module);
    a("Config", Config);
    a("Query", Query);
    a("Key", Key);
    a("Value", Value);
    a("ScaleFactor", ScaleFactor);
  }
  // A head read from a model file holds its three projections and a one-value ScaleFactor; its
  // queries and keys have one width, and its keys and values read inputs of one width.
  common::Status Validate() const;
};

template <mat::float_::Width T>
std::shared_ptr<Model> New(const Config& config);

}  // namespace mirel::nn::attention::selfattention
