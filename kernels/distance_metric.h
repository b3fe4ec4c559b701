// The metric codes the distance kernel receives. Shared by the host library (src/) and the
// kernel source so both sides agree on the numbers.
#pragma once

#define QM_METRIC_EUCLIDEAN 0
#define QM_METRIC_COSINE 1
