// exp, log and log1p of our own, built from IEEE basic operations (+, -, *, /,
// comparisons, selections and integer operations on the bit patterns) only:
// no fused multiply-add, no call into the C library, no data-dependent branch.
// Every function is one template over the lane type: `double` for the scalar
// form and a vector of doubles (GCC vector extension) for the array forms, so
// scalar code and every vector lane run the same sequence of operations and
// give the same bits on every compiler, processor and instruction set.
//
// Accuracy: faithful (the result is one of the two doubles around the exact
// value, so less than one unit in the last place away from the correctly
// rounded one) for every finite argument of the domain, checked by the C++
// unit tests against long double: exp on the whole line (subnormal results
// included, in units of the smallest subnormal), log on (0, inf), log1p on
// (-1, inf).  Special values follow C99: exp(NaN) = NaN, exp(+inf) = +inf,
// exp(-inf) = +0, overflow to +inf above 709.782712893384, underflow to +0
// below -745.1332191019411; log(+-0) = -inf, log(x < 0) = NaN, log(+inf) =
// +inf; log1p(+-0) = +-0, log1p(-1) = -inf, log1p(x < -1) = NaN,
// log1p(+inf) = +inf; NaN stays NaN.
//
// The reductions and polynomials are the classical ones: for exp,
// x = k ln 2 + r with |r| <= ln 2 / 2 and e^r from a rational form in r
// whose odd part is a degree-10 minimax polynomial; for log and log1p,
// x = 2^k (1 + f) with sqrt(1/2) <= 1 + f < sqrt(2), s = f / (2 + f) and
// ln(1 + f) = 2 atanh(s) from a degree-14 minimax polynomial in s.
// tests/elementary.py is a line-for-line Python port.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

// Vectors are passed only between always-inline functions, so the calling
// convention GCC warns about is never used.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace korvane {
namespace elementary {

// Lane helpers: the same names for a double and for a vector of doubles.
template <class V>
inline constexpr bool kIsScalar = std::is_same_v<V, double>;

// The vector lane type of the array forms (8 doubles; a compiler lowers it to
// the registers its target has).
using Vec8 = double __attribute__((vector_size(64)));
using Vec8Bits = std::uint64_t __attribute__((vector_size(64)));

template <class V>
struct LaneBits;
template <>
struct LaneBits<double> {
  using type = std::uint64_t;
};
template <>
struct LaneBits<Vec8> {
  using type = Vec8Bits;
};
template <class V>
using Bits = typename LaneBits<V>::type;

template <class V>
[[gnu::always_inline]] inline V splat(double c) {
  if constexpr (kIsScalar<V>) {
    return c;
  } else {
    V v = {};
    return v + c;  // 0 + c is c exactly for every c used here (none is -0)
  }
}

template <class V>
[[gnu::always_inline]] inline Bits<V> splat_bits(std::uint64_t c) {
  if constexpr (kIsScalar<V>) {
    return c;
  } else {
    Bits<V> v = {};
    return v + c;
  }
}

template <class V>
[[gnu::always_inline]] inline Bits<V> to_bits(V x) {
  return __builtin_bit_cast(Bits<V>, x);
}

template <class V>
[[gnu::always_inline]] inline V from_bits(Bits<V> b) {
  return __builtin_bit_cast(V, b);
}

// m ? a : b lane by lane; m is a comparison result.
template <class M, class V>
[[gnu::always_inline]] inline V select(M m, V a, V b) {
  return m ? a : b;
}

template <class M, class V>
[[gnu::always_inline]] inline Bits<V> select_bits(M m, Bits<V> a, Bits<V> b) {
  return m ? a : b;
}

// Constants, given by their bit patterns where the exact value matters.
inline constexpr double kLn2Hi = std::bit_cast<double>(0x3fe62e42fee00000ULL);  // 6.93147180369123816490e-01
inline constexpr double kLn2Lo = std::bit_cast<double>(0x3dea39ef35793c76ULL);  // 1.90821492927058770002e-10
inline constexpr double kInvLn2 = std::bit_cast<double>(0x3ff71547652b82feULL);  // 1.44269504088896338700e+00
inline constexpr double kShifter = 0x1.8p52;  // adding it rounds to an integer held in the low bits
inline constexpr double kExpMax = std::bit_cast<double>(0x40862e42fefa39efULL);  // 709.782712893383973096
inline constexpr double kExpMin = std::bit_cast<double>(0xc0874910d52d3051ULL);  // -745.13321910194110842

inline constexpr double kP1 = std::bit_cast<double>(0x3fc555555555553eULL);  // 1.66666666666666019037e-01
inline constexpr double kP2 = std::bit_cast<double>(0xbf66c16c16bebd93ULL);  // -2.77777777770155933842e-03
inline constexpr double kP3 = std::bit_cast<double>(0x3f11566aaf25de2cULL);  // 6.61375632143793436117e-05
inline constexpr double kP4 = std::bit_cast<double>(0xbebbbd41c5d26bf1ULL);  // -1.65339022054652515390e-06
inline constexpr double kP5 = std::bit_cast<double>(0x3e66376972bea4d0ULL);  // 4.13813679705723846039e-08

inline constexpr double kLg1 = std::bit_cast<double>(0x3fe5555555555593ULL);  // 6.666666666666735130e-01
inline constexpr double kLg2 = std::bit_cast<double>(0x3fd999999997fa04ULL);  // 3.999999999940941908e-01
inline constexpr double kLg3 = std::bit_cast<double>(0x3fd2492494229359ULL);  // 2.857142874366239149e-01
inline constexpr double kLg4 = std::bit_cast<double>(0x3fcc71c51d8e78afULL);  // 2.222219843214978396e-01
inline constexpr double kLg5 = std::bit_cast<double>(0x3fc7466496cb03deULL);  // 1.818357216161805012e-01
inline constexpr double kLg6 = std::bit_cast<double>(0x3fc39a09d078c69fULL);  // 1.531383769920937332e-01
inline constexpr double kLg7 = std::bit_cast<double>(0x3fc2f112df3e5244ULL);  // 1.479819860511658591e-01

inline constexpr double kInf = __builtin_inf();
inline constexpr double kNaN = __builtin_nan("");

// exp(x).  k = round(x / ln 2) by the shifter, r = hi - lo with
// hi = x - k ln2_hi (exact) and lo = k ln2_lo; c = r - r^2 P(r^2) and
// e^r = 1 - ((lo - r c / (2 - c)) - hi); the result is scaled by 2^k in two
// exact halves, so that only a subnormal result is rounded (once).
template <class V>
[[gnu::always_inline]] inline V exp_lanes(V x) {
  // Clamp into the range where the reduction stays valid; NaN passes.
  V xc = select(x > kExpMax, splat<V>(kExpMax), x);
  xc = select(xc < kExpMin, splat<V>(kExpMin), xc);
  const V t = xc * kInvLn2 + kShifter;
  const V kd = t - kShifter;
  const V hi = xc - kd * kLn2Hi;
  const V lo = kd * kLn2Lo;
  const V r = hi - lo;
  const V r2 = r * r;
  const V c = r - r2 * (kP1 + r2 * (kP2 + r2 * (kP3 + r2 * (kP4 + r2 * kP5))));
  const V y = 1.0 - ((lo - (r * c) / (2.0 - c)) - hi);
  // k in [-1075, 1024] as a two's-complement integer; k1 = floor(k / 2).
  const Bits<V> k = to_bits(t) - splat_bits<V>(std::bit_cast<std::uint64_t>(kShifter));
  const Bits<V> k1 = ((k + 2048) >> 1) - 1024;
  const Bits<V> k2 = k - k1;
  const V s1 = from_bits<V>((k1 + 1023) << 52);
  const V s2 = from_bits<V>((k2 + 1023) << 52);
  V result = (y * s1) * s2;
  result = select(x > kExpMax, splat<V>(kInf), result);
  result = select(x < kExpMin, splat<V>(0.0), result);
  return result;
}

// The integer k (|k| < 2^51, two's complement in the lanes) as a double.
template <class V>
[[gnu::always_inline]] inline V int_to_double(Bits<V> k) {
  return from_bits<V>(splat_bits<V>(std::bit_cast<std::uint64_t>(kShifter)) + k) - kShifter;
}

// ln(1 + f) - f + f^2 / 2 ... in the form shared by log and log1p:
// s = f / (2 + f), R = z (Lg1 + z (Lg2 + ...)) with z = s^2, and
// k ln 2 + ln(1 + f) = dk ln2_hi - ((hfsq - (s (hfsq + R) + (dk ln2_lo + c))) - f)
// with hfsq = f^2 / 2 and c a correction of the argument.
template <class V>
[[gnu::always_inline]] inline V log_core(V f, V dk, V c) {
  const V hfsq = 0.5 * f * f;
  const V s = f / (2.0 + f);
  const V z = s * s;
  const V R = z * (kLg1 + z * (kLg2 + z * (kLg3 + z * (kLg4 + z * (kLg5 + z * (kLg6 + z * kLg7))))));
  return dk * kLn2Hi - ((hfsq - (s * (hfsq + R) + (dk * kLn2Lo + c))) - f);
}

// Splits a positive normal u into 2^k (1 + f) with sqrt(1/2) <= 1 + f <
// sqrt(2) (the mantissa at or above 0x6a09e in its top 20 bits is halved):
// returns the mantissa m = 1 + f and adds the exponent to k.
template <class V>
[[gnu::always_inline]] inline V split_mantissa(V u, Bits<V>& k) {
  const Bits<V> b = to_bits(u);
  const Bits<V> mant = b & 0x000fffffffffffffULL;
  // Bit 52 of (top mantissa + 0x95f62) is set iff the top 20 bits are >= 0x6a09e.
  const Bits<V> half = ((b & 0x000fffff00000000ULL) + (0x95f62ULL << 32)) & (0x100000ULL << 32);
  k = k + ((b >> 52) - 1023) + (half >> 52);
  return from_bits<V>(mant | (half ^ (0x3ff00000ULL << 32)));
}

// ln x.
template <class V>
[[gnu::always_inline]] inline V log_lanes(V x) {
  // Subnormals (and zero and negatives, replaced below) are scaled by 2^54.
  const auto small = x < 0x1p-1022;
  const V xs = select(small, x * 0x1p54, x);
  Bits<V> k = select_bits<decltype(small), V>(small, splat_bits<V>(static_cast<std::uint64_t>(-54)),
                                               splat_bits<V>(0));
  const V m = split_mantissa(xs, k);
  V result = log_core(m - 1.0, int_to_double<V>(k), splat<V>(0.0));
  result = select(x == kInf, splat<V>(kInf), result);
  result = select(x < 0.0, splat<V>(kNaN), result);
  result = select(x == 0.0, splat<V>(-kInf), result);
  result = select(x != x, x, result);
  return result;
}

// ln(1 + x).  Near zero (-0.2929 <= x < 0.4142) f = x exactly; otherwise
// u = 1 + x is split as for log and c = (1 + x - u) / u corrects the rounding
// of u.
template <class V>
[[gnu::always_inline]] inline V log1p_lanes(V x) {
  const auto near = (x < 0x1.a827ap-2) & (x >= -0x1.2bec4p-2);
  const V u = 1.0 + x;
  Bits<V> k = splat_bits<V>(0);
  const V m = split_mantissa(u, k);
  const auto above_two = u >= 2.0;  // the exponent of u is positive
  const V c = select(above_two, 1.0 - (u - x), x - (u - 1.0)) / u;
  const V f = select(near, x, m - 1.0);
  const V dk = select(near, splat<V>(0.0), int_to_double<V>(k));
  V result = log_core(f, dk, select(near, splat<V>(0.0), c));
  result = select(x == kInf, splat<V>(kInf), result);
  result = select(x < -1.0, splat<V>(kNaN), result);
  result = select(x == -1.0, splat<V>(-kInf), result);
  result = select(x == 0.0, x, result);
  result = select(x != x, x, result);
  return result;
}

}  // namespace elementary

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Scalar forms, used by every kernel in place of std::exp, std::log and
// std::log1p.
inline double exp(double x) { return elementary::exp_lanes(x); }
inline double log(double x) { return elementary::log_lanes(x); }
inline double log1p(double x) { return elementary::log1p_lanes(x); }

// Array forms, vectorised on the widest path the processor has; the same bits
// as the scalar forms element by element.  `out` may be `in`.
//   out[i] = exp(in[i] - shift)
void exp_shifted(const double* in, double shift, double* out, std::size_t n);
void log_many(const double* in, double* out, std::size_t n);
void log1p_many(const double* in, double* out, std::size_t n);

}  // namespace korvane
