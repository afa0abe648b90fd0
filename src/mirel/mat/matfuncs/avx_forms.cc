// The list forms of the AVX kernels (baseline code: only unwraps the lists and calls the AVX
// files).
#include "mirel/mat/matfuncs/avx_entry.h"
#include "mirel/mat/matfuncs/matfuncs.h"

namespace mirel::mat::matfuncs {

// The element count is x1's size; x2 and y go to the kernel as bare pointers and must each hold at
// least that many elements, since the kernel sees no other length.
void AddAVX32(std::span<const float> x1, std::span<const float> x2, std::span<float> y) {
  avx::Add32(x1.data(), x2.data(), y.data(), x1.size());
}
void AddAVX64(std::span<const double> x1, std::span<const double> x2, std::span<double> y) {
  avx::Add64(x1.data(), x2.data(), y.data(), x1.size());
}
void SubAVX32(std::span<const float> x1, std::span<const float> x2, std::span<float> y) {
  avx::Sub32(x1.data(), x2.data(), y.data(), x1.size());
}
void SubAVX64(std::span<const double> x1, std::span<const double> x2, std::span<double> y) {
  avx::Sub64(x1.data(), x2.data(), y.data(), x1.size());
}
void DivAVX32(std::span<const float> x1, std::span<const float> x2, std::span<float> y) {
  avx::Div32(x1.data(), x2.data(), y.data(), x1.size());
}
void DivAVX64(std::span<const double> x1, std::span<const double> x2, std::span<double> y) {
  avx::Div64(x1.data(), x2.data(), y.data(), x1.size());
}
// The kernel's sum is returned as it stands; an empty list reaches the kernel as n = 0.
float SumAVX32(std::span<const float> x) { return avx::Sum32(x.data(), x.size()); }
double SumAVX64(std::span<const double> x) { return avx::Sum64(x.data(), x.size()); }
// The count is x's size; y must hold at least that many elements.
void AddConstAVX32(float c, std::span<const float> x, std::span<float> y) {
  avx::AddConst32(c, x.data(), y.data(), x.size());
}
void AddConstAVX64(double c, std::span<const double> x, std::span<double> y) {
  avx::AddConst64(c, x.data(), y.data(), x.size());
}
void MulConstAVX32(float c, std::span<const float> x, std::span<float> y) {
  avx::MulConst32(c, x.data(), y.data(), x.size());
}
void MulConstAVX64(double c, std::span<const double> x, std::span<double> y) {
  avx::MulConst64(c, x.data(), y.data(), x.size());
}
// The length is x1's size, so extra elements at the end of a longer x2 are ignored.
float DotProdAVX32(std::span<const float> x1, std::span<const float> x2) {
  return avx::DotProd32(x1.data(), x2.data(), x1.size());
}
double DotProdAVX64(std::span<const double> x1, std::span<const double> x2) {
  return avx::DotProd64(x1.data(), x2.data(), x1.size());
}

}  // namespace mirel::mat::matfuncs
