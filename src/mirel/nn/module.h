// The marker of model records and the contracts of models.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mirel/mat/matrix.h"
#include "mirel/nn/codec/codec.h"

namespace mirel::nn {

// The empty record that every model record holds as its first stored field, "Module". Sharing
// this field is what lets a stored model record read into any other model record type.
struct Module {
  template <class A>
  void Fields(A&) {}
};

// Any model record. Concrete model records derive from it (or from StandardModel), hold a
// `Module Module;` member, list it first in their Fields, and are registered with nn::Register.
class Model {
 public:
  virtual ~Model() = 0;
};
inline Model::~Model() = default;

// A model with one list-to-list forward operation, and its row form.
class StandardModel : public Model {
 public:
  virtual std::vector<mat::TensorPtr> Forward(const std::vector<mat::TensorPtr>& xs) const = 0;
  // The same for n inputs held as the rows of one matrix: row i of the result is output i. This
  // form gives Forward the rows as column vectors and stacks its outputs again; the layers that
  // compute over the whole matrix at once (linear, activation, layer normalization) override it.
  virtual mat::TensorPtr ForwardRows(const mat::TensorPtr& x) const;
  // The width of the output rows for input rows of `in` values, for the checks that records make
  // when read from a model file: an error ("takes <n> values, and <in> reach it") when the layer
  // cannot take such rows. The layers of known width (linear, activation, layer normalization)
  // override it; for any other this is the error "is a <type>, not a linear, activation or
  // layer-norm layer".
  virtual common::Result<int> RowWidth(int in) const;
};

// RowWidth of a layer that takes rows of `takes` values and gives rows of `gives`, for rows of
// `in` values.
common::Result<int> RowWidthOf(int takes, int gives, int in);

// An ordered list of layers. Stored in the model file as the plain list of its elements.
template <class T>
class ModuleList {
 public:
  ModuleList() = default;
  ModuleList(std::vector<std::shared_ptr<T>> items) : items_(std::move(items)) {}  // NOLINT

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const std::shared_ptr<T>& operator[](std::size_t i) const { return items_[i]; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  void push_back(std::shared_ptr<T> m) { items_.push_back(std::move(m)); }
  std::vector<std::shared_ptr<T>>& items() { return items_; }
  const std::vector<std::shared_ptr<T>>& items() const { return items_; }

  // Gives the inputs to the first element's Forward, that result to the second's, and so on;
  // an empty list returns its input unchanged.
  std::vector<mat::TensorPtr> Forward(std::vector<mat::TensorPtr> xs) const {
    for (const auto& m : items_) xs = m->Forward(xs);
    return xs;
  }
  // The width of the rows that the list gives for rows of `in` values, through each element's
  // RowWidth; an error names the first element that is missing or cannot take the rows that reach
  // it ("layer <i> takes <n> values, and <in> reach it"). The elements must have passed their own
  // checks, as every layer read from a model file has.
  common::Result<int> RowWidth(int in) const {
    int width = in;
    for (std::size_t i = 0; i < items_.size(); ++i) {
      const std::string layer = "layer " + std::to_string(i);
      if (items_[i] == nullptr) return common::Error(layer + " is missing");
      common::Result<int> out = items_[i]->RowWidth(width);
      if (!out.ok()) return common::Error(layer + " " + out.error().message());
      width = *out;
    }
    return width;
  }

  // The same through each element's ForwardRows, the inputs being the rows of x.
  mat::TensorPtr ForwardRows(mat::TensorPtr x) const {
    for (const auto& m : items_) x = m->ForwardRows(x);
    return x;
  }

 private:
  std::vector<std::shared_ptr<T>> items_;
};

// Registers a record type of the model file for fields of the engine's abstract types (Tensor,
// Matrix, Model, StandardModel) that it derives from, and of any `Extra` bases (for example a
// block contract of a model family). Call once at start-up; see codec/codec.h.
template <class T, class... Extra>
void Register(const std::string& name) {
  codec::Register<T, mat::Tensor, mat::Matrix, Model, StandardModel, Extra...>(name);
}

}  // namespace mirel::nn

namespace mirel::nn::codec {

template <class T>
struct Adapter<nn::ModuleList<T>> {
  static common::Status Encode(Encoder& e, const nn::ModuleList<T>& l) { return EncodeValue(e, l.items()); }
  static common::Status Decode(Decoder& d, const Value& v, nn::ModuleList<T>& l) {
    return DecodeValue(d, v, l.items());
  }
  static std::size_t Estimate(const nn::ModuleList<T>& l) { return EstimateValue(l.items()); }
  static common::Status Validate(const nn::ModuleList<T>& l) { return ValidateValue(l.items()); }
};

}  // namespace mirel::nn::codec
