// The PTX module the package ships: it loads against the twins of this simulator, and
// its kernels run from it.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kernel_limits.h"
#include "launch_engine.h"
#include "launch_test_support.h"

using qsim_test::launch;

namespace {

class ShippedPtx : public testing::Test {
 protected:
  void SetUp() override {
    // Compute capability 6: the oldest device the module's sm_60 target runs on.
    ASSERT_EQ(qsim::load_ptx_module(QSIM_SHIPPED_PTX, 6, module_), 0)
        << "every entry of inst/ptx/quillmere.ptx must match a host twin; run make ptx";
  }
  qsim::PtxModule module_;
};

TEST_F(ShippedPtx, FillKernelsSetExactlyTheFirstNElements) {
  const qsim::PtxEntry* fill_f64 = qsim::find_entry(module_, "quillmere_fill_f64");
  const qsim::PtxEntry* fill_i32 = qsim::find_entry(module_, "quillmere_fill_i32");
  ASSERT_NE(fill_f64, nullptr);
  ASSERT_NE(fill_i32, nullptr);

  const unsigned long long n = 100003;  // not a multiple of the block
  const unsigned threads = 256;
  const unsigned blocks = static_cast<unsigned>((n + threads - 1) / threads);
  std::vector<double> doubles(n + 7, -1.0);
  std::vector<int> ints(n + 7, -1);
  double* device_doubles = doubles.data();
  int* device_ints = ints.data();
  const double dvalue = 2.75;
  const int ivalue = -42;
  ASSERT_EQ(launch(*fill_f64, {blocks}, {threads}, 0, {&device_doubles, &dvalue, &n}), 0);
  ASSERT_EQ(launch(*fill_i32, {blocks}, {threads}, 0, {&device_ints, &ivalue, &n}), 0);

  std::vector<double> want_doubles(n + 7, -1.0);
  std::vector<int> want_ints(n + 7, -1);
  for (unsigned long long i = 0; i < n; ++i) {
    want_doubles[i] = dvalue;
    want_ints[i] = ivalue;
  }
  EXPECT_EQ(doubles, want_doubles);
  EXPECT_EQ(ints, want_ints);
}

// The launch-limits table the simulator is built with describes exactly the shipped module:
// a row for every kernel, and loading the module gives every entry its registers and
// ptxas's count of its static shared memory (the declared arrays with their alignment).
TEST_F(ShippedPtx, LaunchLimitsTableDescribesEveryKernel) {
  std::size_t rows = 0;
  const qsim::KernelLimits* table = qsim::kernel_limits_table(&rows);
  std::set<std::string> kernels;
  for (const qsim::PtxEntry& entry : module_.entries) {
    kernels.insert(entry.name);
    const qsim::KernelLimits* limits = qsim::find_kernel_limits(entry.name);
    ASSERT_NE(limits, nullptr) << entry.name << " has no row in inst/ptx/quillmere.sm_80.limits; run make ptx";
    EXPECT_EQ(limits->static_shared_bytes, entry.static_shared_bytes) << entry.name;
    EXPECT_GT(entry.registers, 0u) << entry.name;
    EXPECT_EQ(entry.registers, limits->registers) << entry.name;
  }
  for (std::size_t i = 0; i < rows; ++i) EXPECT_EQ(kernels.count(table[i].name), 1u) << table[i].name;
  EXPECT_EQ(rows, module_.entries.size());
  // The device sort's __launch_bounds__(256, 4) reaches the entry as its .maxntid.
  const qsim::PtxEntry* bounded = qsim::find_entry(module_, "quillmere_order_rank_k64");
  ASSERT_NE(bounded, nullptr);
  EXPECT_EQ(bounded->max_threads, 256u);
}

}  // namespace
