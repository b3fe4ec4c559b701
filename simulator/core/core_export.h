// The simulator builds everything with hidden visibility; these mark what crosses a
// library boundary: QSIM_CORE_API for the core's internal interface used by the layers,
// QSIM_EXPORT for the C entry points the exported files offer to the product and to R.
#pragma once

#define QSIM_CORE_API __attribute__((visibility("default")))
#define QSIM_EXPORT extern "C" __attribute__((visibility("default")))
