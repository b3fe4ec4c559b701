#pragma once

// Whole-tensor summaries: one cooperative launch that leaves a SummaryRecord (see
// kernels/summary_reduce.cu), brought back to the host, where R's rules for missing values
// and empty sets are applied.

#include "kernel_params.h"
#include "memory/native_buffer.h"

// op is one of the QM_SUMMARY_* codes.
SummaryRecord summarize_tensor(const NativeBuffer& input, int op);
