// A module with one parameterless kernel, so that launches reach an armed fault or a broken
// context without PTX on disk.
#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "module_registry.h"
#include "simulated_api.h"

inline CUfunction parameterless_kernel(CUmodule* module) {
  qsim::PtxModule ptx;
  ptx.entries.push_back(qsim::PtxEntry{"qsim_test_kernel", {}});
  *module = qsim::adopt_module(std::move(ptx));
  CUfunction f = nullptr;
  EXPECT_EQ(cuModuleGetFunction(&f, *module, "qsim_test_kernel"), 0);
  return f;
}
