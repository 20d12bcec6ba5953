"""Line-for-line Python port of the module's own exp, log and log1p
(src/utils/elementary.hpp), so that the test references give the kernels' bits.

Python floats are IEEE doubles and their +, -, *, / are the IEEE operations;
the integer steps on the bit patterns are done modulo 2**64 as in the C++."""

import struct

_MASK = (1 << 64) - 1
INF = float("inf")
NAN = float("nan")


def _bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def _double(b):
    return struct.unpack("<d", struct.pack("<Q", b & _MASK))[0]


LN2_HI = _double(0x3FE62E42FEE00000)
LN2_LO = _double(0x3DEA39EF35793C76)
INV_LN2 = _double(0x3FF71547652B82FE)
SHIFTER = 6755399441055744.0  # 0x1.8p52
SHIFTER_BITS = _bits(SHIFTER)
EXP_MAX = _double(0x40862E42FEFA39EF)
EXP_MIN = _double(0xC0874910D52D3051)

P1 = _double(0x3FC555555555553E)
P2 = _double(0xBF66C16C16BEBD93)
P3 = _double(0x3F11566AAF25DE2C)
P4 = _double(0xBEBBBD41C5D26BF1)
P5 = _double(0x3E66376972BEA4D0)

LG1 = _double(0x3FE5555555555593)
LG2 = _double(0x3FD999999997FA04)
LG3 = _double(0x3FD2492494229359)
LG4 = _double(0x3FCC71C51D8E78AF)
LG5 = _double(0x3FC7466496CB03DE)
LG6 = _double(0x3FC39A09D078C69F)
LG7 = _double(0x3FC2F112DF3E5244)


def exp(x):
    x = float(x)
    xc = EXP_MAX if x > EXP_MAX else x
    xc = EXP_MIN if xc < EXP_MIN else xc
    t = xc * INV_LN2 + SHIFTER
    kd = t - SHIFTER
    hi = xc - kd * LN2_HI
    lo = kd * LN2_LO
    r = hi - lo
    r2 = r * r
    c = r - r2 * (P1 + r2 * (P2 + r2 * (P3 + r2 * (P4 + r2 * P5))))
    y = 1.0 - ((lo - (r * c) / (2.0 - c)) - hi)
    if x != x:
        return x
    k = (_bits(t) - SHIFTER_BITS) & _MASK
    k1 = ((((k + 2048) & _MASK) >> 1) - 1024) & _MASK
    k2 = (k - k1) & _MASK
    s1 = _double((k1 + 1023) << 52)
    s2 = _double((k2 + 1023) << 52)
    result = (y * s1) * s2
    if x > EXP_MAX:
        result = INF
    if x < EXP_MIN:
        result = 0.0
    return result


def _int_to_double(k):
    return _double(SHIFTER_BITS + k) - SHIFTER


def _log_core(f, dk, c):
    hfsq = 0.5 * f * f
    s = f / (2.0 + f)
    z = s * s
    R = z * (LG1 + z * (LG2 + z * (LG3 + z * (LG4 + z * (LG5 + z * (LG6 + z * LG7))))))
    return dk * LN2_HI - ((hfsq - (s * (hfsq + R) + (dk * LN2_LO + c))) - f)


def _split_mantissa(u, k):
    """(1 + f, k + exponent) for a positive normal u."""
    b = _bits(u)
    mant = b & 0x000FFFFFFFFFFFFF
    half = ((b & 0x000FFFFF00000000) + (0x95F62 << 32)) & (0x100000 << 32)
    k = (k + ((b >> 52) - 1023) + (half >> 52)) & _MASK
    return _double(mant | (half ^ (0x3FF00000 << 32))), k


def log(x):
    x = float(x)
    if x != x:
        return x
    if x == 0.0:
        return -INF
    if x < 0.0:
        return NAN
    if x == INF:
        return INF
    small = x < 2.2250738585072014e-308
    xs = x * 18014398509481984.0 if small else x  # 2**54
    k = (-54) & _MASK if small else 0
    m, k = _split_mantissa(xs, k)
    return _log_core(m - 1.0, _int_to_double(k), 0.0)


def log1p(x):
    x = float(x)
    if x != x or x == 0.0:
        return x
    if x == -1.0:
        return -INF
    if x < -1.0:
        return NAN
    if x == INF:
        return INF
    if -0.2928934097290039 <= x < 0.4142136573791504:  # -0x1.2bec4p-2, 0x1.a827ap-2
        return _log_core(x, 0.0, 0.0)
    u = 1.0 + x
    m, k = _split_mantissa(u, 0)
    c = (1.0 - (u - x) if u >= 2.0 else x - (u - 1.0)) / u
    return _log_core(m - 1.0, _int_to_double(k), c)
