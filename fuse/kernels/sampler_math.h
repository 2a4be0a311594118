// The random samplers' own elementary functions. A recipe and its seed must give the same bottle on every
// system, and the C libraries' log, exp and cos differ in their last bits from one system to another; these
// are built only from operations IEEE 754 rounds exactly the same way everywhere (+, -, *, /, floor and
// scaling by powers of two) in double precision, so every system computes the very same bits.
#pragma once

namespace cuvara {

// The natural logarithm: -infinity for 0, NaN below 0 and for NaN, +infinity for +infinity.
double sampler_log(double x);
// e to the power x: 0 far below, +infinity far above.
double sampler_exp(double x);
// cos(2 pi t) for t in turns: exact quarter turns give exactly 1, 0 or -1.
double sampler_cos_turns(double t);

}  // namespace cuvara
