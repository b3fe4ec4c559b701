# make build  - set up the machine, build the simulator and install the package
# make check  - build, then run every test suite: CTest, then the R suite, a line per file
# make demo   - build what the demo uses (output in $(BUILD)/demo-build.log), then run it
# make ptx    - regenerate inst/ptx/quillmere.ptx from kernels/, and its launch-limits table
# make bench  - build, then run the benchmarks
# make gpu-model - build, recapture the host's launch plans, then regenerate bench/gpu-model.md
# BUILD=<dir> keeps a second build of the same checkout apart from the first.
BUILD ?= $(CURDIR)/build
CMAKE_BUILD := $(BUILD)/cmake
export QUILLMERE_BUILD_DIR := $(BUILD)

.PHONY: setup build simulator package check demo ptx bench gpu-model clean

setup:
	bash tools/setup.sh

simulator: setup
	cmake -S . -B $(CMAKE_BUILD) -DQUILLMERE_BUILD_DIR=$(BUILD)
	cmake --build $(CMAKE_BUILD) -j2

package: setup
	bash tools/install_package.sh

build: simulator package

# CTest holds a test's output until the test ends, so the R suite (CTest's r_suite, minutes
# long) runs outside it here, reporting each test file as it finishes, under CTest's timeout.
# Either failing fails the check.
check: build
	@status=0; \
	(cd $(CMAKE_BUILD) && ctest --output-on-failure -E '^r_suite$$') || status=1; \
	echo; echo "R suite (tests/testthat), one line per file:"; \
	timeout 1800 Rscript tests/run_r_suite.R || status=1; \
	exit $$status

# Only what the demo uses is built, quietly (see tools/demo.sh).
demo:
	@bash tools/demo.sh

# The module, then its launch-limits table (registers and static shared memory for sm_80),
# which needs ptxas: without it the table is left as it was, and tools/check_ptx.sh says so.
ptx:
	bash tools/build_ptx.sh inst/ptx/quillmere.ptx
	bash tools/ptx_limits.sh inst/ptx/quillmere.ptx inst/ptx/quillmere.sm_80.limits || [ $$? -eq 3 ]

bench: build
	Rscript bench/run_benchmarks.R

# The model step alone (python3 bench/gpu_model.py) reruns ptxas and nvdisasm in seconds; the
# capture runs the package against the simulator and is needed when host code changes.
gpu-model: build
	Rscript bench/capture-gpu-launch-plans.R
	python3 bench/gpu_model.py

clean:
	rm -rf $(BUILD)

# make fuzz      - build, then call every routine with hostile arguments FUZZ_CALLS times
#                  (a new seed each run unless FUZZ_SEED is given; the calls go to fuzz-trace.txt)
# make sanitize  - build with AddressSanitizer and UndefinedBehaviorSanitizer into
#                  build-sanitize/, then run the R suite and the long fuzz under them
FUZZ_CALLS ?= 200000
.PHONY: fuzz sanitize

fuzz: build
	QUILLMERE_FUZZ_CALLS=$(FUZZ_CALLS) QUILLMERE_FUZZ_SEED=$(or $(FUZZ_SEED),$(shell date +%s)) \
	QUILLMERE_FUZZ_TRACE=$(BUILD)/fuzz-trace.txt QUILLMERE_TEST_FILTER=fuzz Rscript tests/run_r_suite.R

sanitize:
	bash tools/sanitize.sh
