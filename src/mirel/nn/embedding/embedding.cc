/*
 * Holds an embedding table as one Dim x 1 parameter per row and hands out Embedding tensors that
 * view single rows. Each Embedding keeps a shared pointer to its table and its row index. Its
 * AccGrad and ZeroGrad add or remove that index in the table's embed_grad_idx_ under mu_, so the
 * table's ZeroGrad, CountEmbedWithGrad and TraverseParams touch only rows that received gradients.
 * Model and Shared are registered with nn::Register when the program starts.
 */
#include "mirel/nn/embedding/embedding.h"

#include "common/fatal.h"
#include "common/strings.h"
#include "mirel/mat/dense.h"

namespace mirel::nn::embedding {

namespace {
// The lambda runs once during static initialization; the bool exists only to make it run.
const bool kRegistered = [] {
  nn::Register<Model>("embedding.Model");
  nn::Register<Shared>("embedding.Shared");
  return true;
}();
}  // namespace

const common::Error& ErrInvalidIndex() {
  static const common::Error err("nn: invalid index");
  return err;
}

// Checks the index through CheckInput on a one-element span, so a bad index fails the same way as
// in Encode. shared_from_this requires the Model to be owned by a shared_ptr, as New arranges.
common::Result<std::shared_ptr<embedding::Embedding>> Model::Embedding(int i) {
  if (!CheckInput(std::span<const int>(&i, 1))) return ErrInvalidIndex();
  return std::make_shared<embedding::Embedding>(Weights[static_cast<std::size_t>(i)], shared_from_this(), i);
}

// An id passes only when 0 <= id < Size, it indexes Weights, and that row is non-null. With Size 5
// but only 3 rows, id 3 is rejected.
bool Model::CheckInput(std::span<const int> ids) const {
  // A table read from a damaged file may hold fewer rows than it claims.
  const auto rows = static_cast<std::size_t>(Size);
  for (int id : ids) {
    if (id < 0 || static_cast<std::size_t>(id) >= rows || static_cast<std::size_t>(id) >= Weights.size() ||
        Weights[static_cast<std::size_t>(id)] == nullptr) {
      return false;
    }
  }
  return true;
}

// All ids are checked before any row is built, so a failure returns nothing partial. Each row
// holds the table, so the table outlives the caller's handle while rows remain.
common::Result<std::vector<mat::TensorPtr>> Model::Encode(std::span<const int> ids) {
  if (!CheckInput(ids)) return ErrInvalidIndex();
  std::vector<mat::TensorPtr> rows;
  rows.reserve(ids.size());
  auto self = shared_from_this();
  for (int id : ids) {
    rows.push_back(std::make_shared<embedding::Embedding>(Weights[static_cast<std::size_t>(id)], self, id));
  }
  return rows;
}

// A failure goes to common::LogFatal with the error's message.
std::vector<mat::TensorPtr> Model::MustEncode(std::span<const int> ids) {
  auto rows = Encode(ids);
  if (!rows.ok()) common::LogFatal(rows.error().message());
  return std::move(rows).value();
}

// Requires non-negative Size and Dim, exactly Size rows, each present and Dim x 1, and all rows of
// one bit size; the first row sets the size that later rows must match.
common::Status Model::Validate() const {
  if (Size < 0 || Dim < 0) {
    return common::Error(common::Sprintf("embedding: a table of %d rows of %d values", Size, Dim));
  }
  if (Weights.size() != static_cast<std::size_t>(Size)) {
    return common::Error(
        common::Sprintf("embedding: %zu rows in a table of %d", Weights.size(), Size));
  }
  int bits = 0;
  for (std::size_t i = 0; i < Weights.size(); ++i) {
    const ParamPtr& row = Weights[i];
    if (row == nullptr) return common::Error(common::Sprintf("embedding: row %zu is missing", i));
    const auto shape = row->Shape();
    if (shape[0] != Dim || shape[1] != 1) {
      return common::Error(common::Sprintf("embedding: row %zu is %dx%d in a table of %dx1 rows", i,
                                           shape[0], shape[1], Dim));
    }
    const int row_bits = row->Data().BitSize();
    if (bits != 0 && row_bits != bits) {
      return common::Error(common::Sprintf(
          "embedding: row %zu holds %d-bit values, row 0 %d-bit ones", i, row_bits, bits));
    }
    bits = row_bits;
  }
  return common::OkStatus();
}

int Model::CountEmbedWithGrad() {
  std::lock_guard lock(mu_);
  return static_cast<int>(embed_grad_idx_.size());
}

// Clears only the rows recorded as having gradients, then forgets them all.
void Model::ZeroGrad() {
  std::lock_guard lock(mu_);
  for (int i : embed_grad_idx_) Weights[static_cast<std::size_t>(i)]->ZeroGrad();
  embed_grad_idx_.clear();
}

// Visits only the rows recorded as having gradients, not the whole table.
void Model::TraverseParams(const std::function<void(const ParamPtr&)>& fn) {
  for (int i : embed_grad_idx_) fn(Weights[static_cast<std::size_t>(i)]);
}

// Records the row under the table's lock before adding the gradient, so the table's ZeroGrad later
// reaches it.
void Embedding::AccGrad(const mat::Tensor& gradient) {
  std::lock_guard lock(table_->mu_);
  table_->embed_grad_idx_.insert(idx_);
  Param->AccGrad(gradient);
}

void Embedding::ZeroGrad() {
  std::lock_guard lock(table_->mu_);
  table_->embed_grad_idx_.erase(idx_);
  Param->ZeroGrad();
}

// Shared carries no data of its own, so only empty input is accepted.
common::Status Shared::UnmarshalBinary(std::span<const std::uint8_t> data) {
  if (!data.empty()) {
    return common::Error(common::Sprintf("Shared.UnmarshalBinary: empty data expected, actual data len %zu",
                                         data.size()));
  }
  return common::OkStatus();
}

// Builds size rows, each a dim x 1 dense matrix of element type T wrapped as a parameter; it is
// instantiated for float and double only.
template <mat::float_::Width T>
std::shared_ptr<Model> New(int size, int dim) {
  auto m = std::make_shared<Model>();
  m->Size = size;
  m->Dim = dim;
  m->Weights.reserve(static_cast<std::size_t>(size));
  for (int i = 0; i < size; ++i) m->Weights.push_back(NewParam(mat::NewDense<T>(mat::WithShape(dim, 1))));
  return m;
}

template std::shared_ptr<Model> New<float>(int, int);
template std::shared_ptr<Model> New<double>(int, int);

}  // namespace mirel::nn::embedding
