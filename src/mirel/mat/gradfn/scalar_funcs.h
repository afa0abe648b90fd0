// The scalar functions behind the element-wise activation operators and a few gradient rules.
// All arithmetic is in 64-bit floats. The parameterised functions take their parameters in the
// order of the operator's fields (SELU: alpha, scale; SoftPlus: beta, threshold; Threshold:
// threshold, k); in their tested rows a not-a-number input, for which no comparison holds, gives 0.
#pragma once

namespace mirel::mat::gradfn::scalar {

double Tan(double v);
double TanDeriv(double v);
double Tanh(double v);
double TanhDeriv(double v);
double GELU(double v);
double GELUDeriv(double v);
double HardSigmoid(double v);
double HardSigmoidDeriv(double v);
double HardTanh(double v);
double HardTanhDeriv(double v);
double ReLU(double v);
double ReLUDeriv(double v);
double Mish(double v);
double MishDeriv(double v);
double Softsign(double v);
double SoftsignDeriv(double v);

double SwishDeriv(double v);

double CELU(double v, double alpha);
double CELUDeriv(double v, double alpha);
double ELU(double v, double alpha);
double ELUDeriv(double v, double alpha);
double LeakyReLU(double v, double alpha);
double LeakyReLUDeriv(double v, double alpha);
double SELU(double v, double alpha, double scale);
double SELUDeriv(double v, double alpha, double scale);
double SoftPlus(double v, double beta, double threshold);
double SoftPlusDeriv(double v, double beta, double threshold);
double SoftShrink(double v, double lambda);
double SoftShrinkDeriv(double v, double lambda);
double Threshold(double v, double threshold, double k);
double ThresholdDeriv(double v, double threshold, double k);
double SwishB(double v, double beta);
double SwishBDeriv(double v, double beta);
// The derivative of SwishB with respect to beta.
double SwishBBetaDeriv(double v, double beta);

// The derivative of the natural logarithm, with 1e8 at 0; stops the program on a negative or
// not-a-number value.
double SafeLogDeriv(double v);

}  // namespace mirel::mat::gradfn::scalar
