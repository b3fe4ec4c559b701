// The files under the real libraries' names and their variants: each opens as a library
// of its own, lacks exactly its symbol, and drives the one simulated device.
#include <dlfcn.h>

#include <string>

#include "simulated_device.h"

namespace {

using ExportedFiles = SimulatedDevice;

std::string in_output_dir(const char* file) { return std::string(QSIM_OUTPUT_DIR) + "/" + file; }

TEST_F(ExportedFiles, VariantsLackOnlyTheirSymbolAndShareTheDevice) {
  struct Variant {
    const char* file;
    const char* absent;   // null: the full library
    const char* present;  // a symbol every build keeps
  } variants[] = {
      {"libcuda.so.1", nullptr, "cuDeviceGetAttribute"},
      {"libcuda-no-attribute.so", "cuDeviceGetAttribute", "cuModuleUnload"},
      {"libcuda-no-unload.so", "cuModuleUnload", "cuDeviceGetAttribute"},
      {"libcublas.so.12", nullptr, "cublasGemmEx"},
      {"libcublas-no-gemmex.so", "cublasGemmEx", "cublasDgemm_v2"},
      {"libcusolver.so.11", nullptr, "cusolverDnDgesvd"},
      {"libcusolver-no-gesvd.so", "cusolverDnDgesvd", "cusolverDnDgesvd_bufferSize"},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.file);
    void* lib = dlopen(in_output_dir(v.file).c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    if (v.absent) {
      EXPECT_EQ(dlsym(lib, v.absent), nullptr);
    }
    EXPECT_NE(dlsym(lib, v.present), nullptr);
    dlclose(lib);
  }

  // Memory taken through a variant driver is seen by the control API of the standard one
  // and can be freed through it.
  void* variant = dlopen(in_output_dir("libcuda-no-attribute.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(variant, nullptr) << dlerror();
  auto alloc = reinterpret_cast<decltype(&cuMemAlloc_v2)>(dlsym(variant, "cuMemAlloc_v2"));
  auto fail_alloc = reinterpret_cast<decltype(&qsim_fail_alloc)>(dlsym(variant, "qsim_fail_alloc"));
  ASSERT_TRUE(alloc && fail_alloc);
  CUdeviceptr p = 0;
  ASSERT_EQ(alloc(&p, 1000), 0) << "cuInit and the context made through libcuda.so.1 hold";
  double bytes;
  int count;
  qsim_live(&bytes, &count);
  EXPECT_EQ(bytes, 1000);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(cuMemFree_v2(p), 0);
  int after = 0, status = 2;
  fail_alloc(&after, &status);
  EXPECT_EQ(cuMemAlloc_v2(&p, 8), 2) << "faults armed through a variant reach every file";
  dlclose(variant);
}

}  // namespace
