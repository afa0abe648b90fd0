/*
 * Maps activation kinds to autograd functions for the activation layer. A kind is an index into
 * kNames. ParseActivation turns a name, as listed or in lower case, into a kind. ActivationFunc
 * returns either a shared parameterless function or a closure over the layer's parameter tensors,
 * and Model's Forward and ForwardRows apply it. Validate reports a bad kind or bad parameters as
 * an error, while Forward ends the program on an unsupported kind or too few parameters. Model is
 * registered with nn::Register during static initialisation.
 */
#include "mirel/nn/activation/activation.h"

#include <array>
#include <functional>
#include <unordered_map>

#include "common/fatal.h"
#include "common/strings.h"
#include "mirel/ag/ag.h"

namespace mirel::nn::activation {

namespace {

using mat::TensorPtr;
using Fn = std::function<TensorPtr(const TensorPtr&)>;

// The comma expression makes nn::Register run when this bool is initialised.
const bool kRegistered = (nn::Register<Model>("activation.Model"), true);

// A name's position is its kind: NameToKind casts the index to Activation, and Name indexes back,
// so reordering this list changes every parsed kind.
constexpr std::array<std::string_view, 24> kNames = {
    "Identity",   "Tan",        "Tanh",     "Sigmoid",  "HardSigmoid", "HardTanh",  "Softsign", "ReLU",
    "CELU",       "GELU",       "ELU",      "PositiveELU", "SwishB",   "Swish",     "SiLU",     "Mish",
    "LeakyReLU",  "SELU",       "SoftPlus", "SoftShrink", "Threshold", "Softmax",   "LogSoftmax", "SparseMax",
};

// Lowers ASCII A–Z only; every other character is left unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Every name as listed and in lower case.
const std::unordered_map<std::string, Activation>& NameToKind() {
  // Mixed spellings such as "Relu" match neither entry; only "ReLU" and "relu" are found.
  static const std::unordered_map<std::string, Activation> table = [] {
    std::unordered_map<std::string, Activation> m;
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      m.emplace(std::string(kNames[i]), static_cast<Activation>(i));
      m.emplace(Lower(kNames[i]), static_cast<Activation>(i));
    }
    return m;
  }();
  return table;
}

// The functions of the kinds without parameters.
const std::unordered_map<int, Fn>& Unparameterised() {
  // Holds 16 of the 24 kinds. The other 8 (CELU, ELU, SwishB, LeakyReLU, SELU, SoftPlus,
  // SoftShrink, Threshold) are exactly those that ParamCount counts. Identity returns the input
  // handle itself.
  static const std::unordered_map<int, Fn> table{
      {Identity, [](const TensorPtr& x) { return x; }},
      {Tan, [](const TensorPtr& x) { return ag::Tan(x); }},
      {Tanh, [](const TensorPtr& x) { return ag::Tanh(x); }},
      {Sigmoid, [](const TensorPtr& x) { return ag::Sigmoid(x); }},
      {HardSigmoid, [](const TensorPtr& x) { return ag::HardSigmoid(x); }},
      {HardTanh, [](const TensorPtr& x) { return ag::HardTanh(x); }},
      {Softsign, [](const TensorPtr& x) { return ag::Softsign(x); }},
      {ReLU, [](const TensorPtr& x) { return ag::ReLU(x); }},
      {GELU, [](const TensorPtr& x) { return ag::GELU(x); }},
      {PositiveELU, [](const TensorPtr& x) { return ag::PositiveELU(x); }},
      {Swish, [](const TensorPtr& x) { return ag::Swish(x); }},
      {SiLU, [](const TensorPtr& x) { return ag::SiLU(x); }},
      {Mish, [](const TensorPtr& x) { return ag::Mish(x); }},
      {Softmax, [](const TensorPtr& x) { return ag::Softmax(x); }},
      {LogSoftmax, [](const TensorPtr& x) { return ag::LogSoftmax(x); }},
      {SparseMax, [](const TensorPtr& x) { return ag::SparseMax(x); }},
  };
  return table;
}

// The number of parameters of a parameterised kind, or -1.
int ParamCount(int kind) {
  switch (kind) {
    case CELU:
    case ELU:
    case SwishB:
    case LeakyReLU:
    case SoftShrink: return 1;
    case SELU:
    case SoftPlus:
    case Threshold: return 2;
    default: return -1;
  }
}

Fn Parameterised(int kind, const std::vector<ParamPtr>& params) {
  const int need = ParamCount(kind);
  // Called only with ParamCount(kind) > 0, so need is 1 or 2. Too few parameters end the program,
  // and extra ones are ignored.
  if (static_cast<int>(params.size()) < need) {
    common::LogFatal(common::Sprintf("activation: %s needs %d parameters, has %zu",
                                     std::string(Name(kind)).c_str(), need, params.size()));
  }
  const TensorPtr p0 = params[0];
  // The second parameter is captured only by the two-parameter kinds.
  const TensorPtr p1 = need > 1 ? TensorPtr(params[1]) : nullptr;
  switch (kind) {
    case CELU: return [p0](const TensorPtr& x) { return ag::CELU(x, p0); };
    case ELU: return [p0](const TensorPtr& x) { return ag::ELU(x, p0); };
    case SwishB: return [p0](const TensorPtr& x) { return ag::SwishB(x, p0); };
    case LeakyReLU: return [p0](const TensorPtr& x) { return ag::LeakyReLU(x, p0); };
    case SoftShrink: return [p0](const TensorPtr& x) { return ag::SoftShrink(x, p0); };
    case SELU: return [p0, p1](const TensorPtr& x) { return ag::SELU(x, p0, p1); };
    case SoftPlus: return [p0, p1](const TensorPtr& x) { return ag::SoftPlus(x, p0, p1); };
    // Threshold is the only kind that can reach this default.
    default: return [p0, p1](const TensorPtr& x) { return ag::Threshold(x, p0, p1); };
  }
}

}  // namespace

std::string_view Name(int kind) {
  // Out-of-range kinds give an empty name, so messages built from it show nothing there.
  if (kind < 0 || kind >= static_cast<int>(kNames.size())) return "";
  return kNames[static_cast<std::size_t>(kind)];
}

common::Result<Activation> ParseActivation(std::string_view name) {
  const auto& table = NameToKind();
  // The lookup is an exact match against the listed and lower-case forms.
  auto it = table.find(std::string(name));
  if (it == table.end()) {
    return common::Error("activation: unknown activation function " + std::string(name));
  }
  return it->second;
}

Activation MustParseActivation(std::string_view name) {
  auto kind = ParseActivation(name);
  if (!kind.ok()) common::Panic(kind.error().message());
  return *kind;
}

namespace {

// The function of a kind; a kind without one ends the program.
[[noreturn]] void Unsupported(int kind) {
  common::LogFatal(common::Sprintf("activation: %s not supported", std::string(Name(kind)).c_str()));
}

// Tries the parameterless table first, then the parameterised kinds. Any other kind ends the
// program, which is why no return follows.
Fn ActivationFunc(int kind, const std::vector<ParamPtr>& params) {
  const auto& plain = Unparameterised();
  if (auto it = plain.find(kind); it != plain.end()) return it->second;
  if (ParamCount(kind) > 0) return Parameterised(kind, params);
  Unsupported(kind);
}

}  // namespace

common::Status Model::Validate() const {
  const int need = ParamCount(Activation);
  // Also catches integers outside 0..23, since those appear in neither table nor ParamCount.
  if (need < 0 && !Unparameterised().contains(Activation)) {
    return common::Error(common::Sprintf("activation: unknown kind %d", Activation));
  }
  const std::string name(Name(Activation));
  // For example, SELU needs 2 parameters, so a layer holding one gets "takes 2 parameters; the
  // layer has 1".
  if (need > 0 && Params.size() < static_cast<std::size_t>(need)) {
    return common::Error(common::Sprintf("activation: %s takes %d parameter%s; the layer has %zu",
                                         name.c_str(), need, need == 1 ? "" : "s", Params.size()));
  }
  // Only the first need parameters are checked; each must be non-null and hold exactly one value.
  for (int i = 0; i < need; ++i) {
    const ParamPtr& p = Params[static_cast<std::size_t>(i)];
    if (p == nullptr) {
      return common::Error(
          common::Sprintf("activation: parameter %d of %s is missing", i, name.c_str()));
    }
    if (p->Size() != 1) {
      return common::Error(common::Sprintf("activation: parameter %d of %s holds %d values", i,
                                           name.c_str(), p->Size()));
    }
  }
  return common::OkStatus();
}

std::vector<mat::TensorPtr> Model::Forward(const std::vector<mat::TensorPtr>& xs) const {
  // The function is built once per call and applied to each input in turn; ys keeps the order of
  // xs.
  const Fn fn = ActivationFunc(Activation, Params);
  std::vector<mat::TensorPtr> ys;
  ys.reserve(xs.size());
  for (const auto& x : xs) ys.push_back(fn(x));
  return ys;
}

mat::TensorPtr Model::ForwardRows(const mat::TensorPtr& x) const {
  const Fn fn = ActivationFunc(Activation, Params);
  // Softmax works row by row through RowSoftmax. LogSoftmax and SparseMax run on each row view and
  // are then stacked, and every other kind applies to the whole matrix at once.
  if (Activation == Softmax) return ag::RowSoftmax(x);
  if (Activation != LogSoftmax && Activation != SparseMax) return fn(x);
  const int rows = x->Value()->Shape()[0];
  std::vector<mat::TensorPtr> ys;
  ys.reserve(static_cast<std::size_t>(rows));
  for (int i = 0; i < rows; ++i) ys.push_back(fn(ag::RowView(x, i)));
  return ag::Stack(ys);
}

// Performs no checks; call Validate to learn whether Forward will accept the kind and its
// parameters.
std::shared_ptr<Model> New(int kind, std::vector<ParamPtr> params) {
  auto m = std::make_shared<Model>();
  m->Activation = kind;
  m->Params = std::move(params);
  return m;
}

}  // namespace mirel::nn::activation
