# Comparisons in units in the last place (ulps), for kernels whose results come from a
# transcendental function: libdevice's on a GPU and the C library's in the simulator and in R, or
# for cos, sin and tan of doubles our own (kernels/kernel_math.h) in both builds.

# The documented bound, in ulps, between the device's result (libdevice's, or ours for cos,
# sin and tan of doubles) and the C library's: the sum of their maximum errors (the table in
# kernels/kernel_math.h).
ulp_bound <- c(log1p = 2, pow = 3, powf = 9,
               exp = 2, expm1 = 2, log = 2, log2 = 2, log10 = 3, cos = 2, sin = 2, tan = 2, tanh = 3,
               expf = 3, expm1f = 2, logf = 2, log2f = 2, log1pf = 2, log10f = 4, cosf = 3, sinf = 3,
               tanf = 5, tanhf = 4)

# How many ulps of `expected` separate `got` from it, elementwise, for a significand of
# `bits` bits (53: double, 24: float). Equal values, infinities included, are 0 apart, and so
# are two missing values (whether NA or NaN is checked where it matters); a missing value
# against a number, or infinities of different sign, are Inf apart.
ulps_apart <- function(got, expected, bits = 53) {
  stopifnot(length(got) == length(expected))
  min_exponent <- if (bits == 24) -126 else -1022
  apart <- rep(Inf, length(got))
  both_missing <- is.na(got) & is.na(expected)
  same <- !is.na(got) & !is.na(expected) & got == expected
  apart[both_missing | same] <- 0
  finite <- !both_missing & !same & is.finite(got) & is.finite(expected)
  magnitude <- abs(expected[finite])
  exponent <- floor(log2(pmax(magnitude, 2^min_exponent)))
  # log2 may round up just below a power of two; powers of two themselves are exact.
  exponent <- exponent - (2^exponent > pmax(magnitude, 2^min_exponent))
  ulp <- 2^(exponent - (bits - 1))
  apart[finite] <- abs(got[finite] - expected[finite]) / ulp
  apart
}

# Every element of `got` within `ulps` of `expected`; the failure names the worst one.
expect_within_ulps <- function(got, expected, ulps, bits = 53, label = "value") {
  apart <- ulps_apart(got, expected, bits)
  worst <- which.max(apart)
  testthat::expect(
    length(apart) == 0 || apart[worst] <= ulps,
    sprintf("%s: element %d is %g ulps from the expected %.17g (got %.17g); the bound is %g ulps",
            label, worst, apart[worst], expected[worst], got[worst], ulps))
  invisible(apart)
}
