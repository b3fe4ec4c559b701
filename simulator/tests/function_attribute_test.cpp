// cuFuncGetAttribute / cuFuncSetAttribute and the launch limits behind them, through the
// driver: a kernel's registers come from the launch-limits table the simulator is built with,
// its __launch_bounds__ from the PTX, and dynamic shared memory past 48 KiB needs the opt-in
// attribute, up to an sm_80 block's 163 KiB. A refused launch is not logged as launched.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "simulated_device.h"

namespace {

using FunctionAttributes = SimulatedDevice;

constexpr int kMaxThreadsPerBlock = 0;
constexpr int kSharedSizeBytes = 1;
constexpr int kNumRegs = 4;
constexpr int kMaxDynamicSharedSizeBytes = 8;

// The fill kernel as the shipped PTX declares it, given launch bounds of 128 threads and
// 4 KiB of static shared memory; the simulator runs its host twin.
const char kBoundedFillModule[] = R"(.version 6.3
.target sm_60
.address_size 64

.visible .entry quillmere_fill_f64(
	.param .u64 quillmere_fill_f64_param_0,
	.param .f64 quillmere_fill_f64_param_1,
	.param .u64 quillmere_fill_f64_param_2
)
.maxntid 128, 1, 1
{
	.shared .align 8 .b8 quillmere_fill_f64_tile[4096];
	ret;
}
)";

// The registers the launch-limits table gives a kernel, read from the table itself.
int table_registers(const std::string& kernel) {
  std::ifstream table(QSIM_LIMITS_TABLE);
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string name;
    int registers = 0;
    if (fields >> name >> registers && name == kernel) return registers;
  }
  return -1;
}

struct Launch {
  unsigned threads;
  unsigned dynamic_bytes;
  int expected;
  std::string line;  // a fragment of the refusal, empty when it runs
};

TEST_F(FunctionAttributes, LimitsFollowTheTablePtxAndOptIn) {
  const std::string path = "/tmp/qsim_api_bounded_fill_" + std::to_string(getpid()) + ".ptx";
  FILE* f = std::fopen(path.c_str(), "w");
  std::fputs(kBoundedFillModule, f);
  std::fclose(f);
  CUmodule module = nullptr;
  ASSERT_EQ(cuModuleLoad(&module, path.c_str()), 0);
  std::remove(path.c_str());
  CUfunction fill = nullptr;
  ASSERT_EQ(cuModuleGetFunction(&fill, module, "quillmere_fill_f64"), 0);

  int value = -1;
  const int registers = table_registers("quillmere_fill_f64");
  ASSERT_GT(registers, 0);
  EXPECT_EQ(cuFuncGetAttribute(&value, kNumRegs, fill), 0);
  EXPECT_EQ(value, registers);
  EXPECT_EQ(cuFuncGetAttribute(&value, kMaxThreadsPerBlock, fill), 0);
  EXPECT_EQ(value, 128);
  EXPECT_EQ(cuFuncGetAttribute(&value, kSharedSizeBytes, fill), 0);
  EXPECT_EQ(value, 4096);
  EXPECT_EQ(cuFuncGetAttribute(&value, kMaxDynamicSharedSizeBytes, fill), 0);
  EXPECT_EQ(value, 49152 - 4096);
  EXPECT_EQ(cuDeviceGetAttribute(&value, 97, 0), 0);  // shared memory per block, opted in
  EXPECT_EQ(value, 166912);
  EXPECT_EQ(cuDeviceGetAttribute(&value, 12, 0), 0);  // registers per block
  EXPECT_EQ(value, 65536);

  DeviceArray<double> out(std::vector<double>(128, 0.0));
  CUdeviceptr target = out.address();
  double fill_value = 1.5;
  unsigned long long n = 128;
  void* params[] = {&target, &fill_value, &n};
  const auto run = [&](const Launch& l) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(cuLaunchKernel(fill, 1, 1, 1, l.threads, 1, 1, l.dynamic_bytes, nullptr, params, nullptr), l.expected)
        << l.threads << " threads, " << l.dynamic_bytes << " dynamic bytes";
    const std::string errors = testing::internal::GetCapturedStderr();
    if (l.line.empty()) {
      EXPECT_EQ(errors, "");
    } else {
      EXPECT_EQ(errors.find('\n'), errors.size() - 1) << "one line\n" << errors;
      EXPECT_NE(errors.find("qsim: launch of 'quillmere_fill_f64' refused: " + l.line), std::string::npos) << errors;
    }
  };
  char kernel[] = "quillmere_fill_f64";
  char* name = kernel;
  int launched = 0;

  for (const Launch& l : {Launch{128, 45056, 0, ""},
                          Launch{256, 0, 701, "threads: block (256,1,1) has 256 threads, more than the 128 of "
                                              "the kernel's __launch_bounds__"},
                          Launch{128, 45057, 1, "shared memory: 49153 bytes a block (45057 dynamic, 4096 static)"}}) {
    run(l);
  }
  qsim_launches(&name, &launched);
  EXPECT_EQ(launched, 1);  // the refused launches never ran

  // Opting in: up to 163 KiB with the static memory, and no more than the kernel asked for.
  testing::internal::CaptureStderr();
  EXPECT_EQ(cuFuncSetAttribute(fill, kMaxDynamicSharedSizeBytes, 166912 - 4096 + 1), 1);
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("cuFuncSetAttribute: kernel 'quillmere_fill_f64' cannot opt in to 162817 bytes"),
            std::string::npos)
      << errors;
  EXPECT_EQ(cuFuncSetAttribute(fill, kMaxDynamicSharedSizeBytes, -1), 1);
  EXPECT_EQ(cuFuncSetAttribute(fill, kNumRegs, 32), 1);  // not a settable attribute
  EXPECT_EQ(cuFuncSetAttribute(nullptr, kMaxDynamicSharedSizeBytes, 1024), 400);
  EXPECT_EQ(cuFuncSetAttribute(fill, kMaxDynamicSharedSizeBytes, 100000), 0);
  EXPECT_EQ(cuFuncGetAttribute(&value, kMaxDynamicSharedSizeBytes, fill), 0);
  EXPECT_EQ(value, 100000);
  for (const Launch& l : {Launch{128, 100000, 0, ""},
                          Launch{128, 100001, 1, "shared memory: 104097 bytes a block (100001 dynamic, 4096 "
                                                 "static), more dynamic shared memory than the 100000 bytes the "
                                                 "kernel opted in to"}}) {
    run(l);
  }
  qsim_launches(&name, &launched);
  EXPECT_EQ(launched, 2);
  ASSERT_EQ(cuCtxSynchronize(), 0);
  EXPECT_EQ(out.download(), std::vector<double>(128, 1.5));
  EXPECT_EQ(cuModuleUnload(module), 0);
}

}  // namespace
