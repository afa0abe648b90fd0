// Multi-head attention: several heads side by side, their contexts concatenated per position and
// merged by a linear layer.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "mirel/mat/float/float.h"
#include "mirel/mat/rand/rand.h"
#include "mirel/nn/attention/selfattention/selfattention.h"
#include "mirel/nn/linear/linear.h"
#include "mirel/nn/module.h"

namespace mirel::nn::attention::multiheadattention {

// One head cache per head, in head order; an empty list means "no cache".
struct Cache {
  std::vector<selfattention::Cache> heads;
  // The empty pair when the list is empty, else entry i.
  selfattention::Cache At(std::size_t i) const { return heads.empty() ? selfattention::Cache{} : heads[i]; }
};

struct Output {
  // One merged output per query, in order.
  std::vector<mat::TensorPtr> outputs;
  // Every head's probability vectors, one list per head in head order.
  std::vector<std::vector<mat::TensorPtr>> probabilities;
  Cache cache;
};

class Model final : public nn::Model {
 public:
  nn::Module Module;
  std::vector<std::shared_ptr<selfattention::Model>> Heads;
  // size x size.
  std::shared_ptr<linear::Model> OutputMerge;

  Output Forward(const Cache& cache, const std::vector<mat::TensorPtr>& queries,
                 const std::vector<mat::TensorPtr>& xs) const;
  // Self-attention without cache or causal mask over inputs held as the rows of one n x size
  // matrix: row i of the result is the merged output of position i, as Forward would give it with
  // the rows as both queries and inputs. Each projection is one product over all rows.
  mat::TensorPtr ForwardRows(const mat::TensorPtr& xs) const;
  // Fills the W of OutputMerge, then the W of each head's projections, with XavierUniform at gain 1.
  void Init(mat::rand::LockedRand& gen);

  template <class A>
  void Fields(A& a) {
    a("Module", Module);
    a("Heads", Heads);
    a("OutputMerge", OutputMerge);
  }
  // A layer read from a model file has at least one head and an output merge of size x size; the
  // number of heads divides the size, and every head maps inputs of size values to queries, keys
  // and values of size / heads values.
  common::Status Validate() const;
  // The size (of its inputs and outputs).
  int Size() const { return OutputMerge->W->Shape()[0]; }
};

// `heads` heads of size / heads values each (scale 1 / sqrt(size / heads)) and a size x size
// output merge, of element type T.
template <mat::float_::Width T>
std::shared_ptr<Model> New(int size, int heads, bool use_causal_mask, bool is_cross_attention);

}  // namespace mirel::nn::attention::multiheadattention
