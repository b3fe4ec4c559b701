# make build  - set up the machine, build the simulator and install the package
# make check  - build, then run every test suite through CTest
# make demo   - build, then run the demo against the simulator
# make ptx    - regenerate inst/ptx/quillmere.ptx from kernels/
# make bench  - build, then run the benchmarks
# BUILD=<dir> keeps a second build of the same checkout apart from the first.
BUILD ?= $(CURDIR)/build
CMAKE_BUILD := $(BUILD)/cmake
export QUILLMERE_BUILD_DIR := $(BUILD)

.PHONY: setup build simulator package check demo ptx bench clean

setup:
	bash tools/setup.sh

simulator: setup
	cmake -S . -B $(CMAKE_BUILD) -DQUILLMERE_BUILD_DIR=$(BUILD)
	cmake --build $(CMAKE_BUILD) -j2

package: setup
	bash tools/install_package.sh

build: simulator package

check: build
	cd $(CMAKE_BUILD) && ctest --output-on-failure

demo: build
	Rscript demo/run_demo.R

ptx:
	bash tools/build_ptx.sh inst/ptx/quillmere.ptx

bench: build
	Rscript bench/run_benchmarks.R

clean:
	rm -rf $(BUILD)
