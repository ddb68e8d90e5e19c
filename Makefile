# The two entry points: `make run` and `make test`. Everything else lives in CMake and scripts/.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: run test build configure deps clean fuzz compare-reading

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	scripts/run-tessary $(BUILD_DIR)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --repeat until-pass:2

# Page by page, the reading of this build beside that of an earlier commit's build, each against
# pdftotext's, on the largest PDFs of Debian's TeX documentation. The earlier commit is checked out and its
# quenda-tree built once, in the build cache, unless OLD_BUILD names a build that has it.
OLD_COMMIT ?= 80a7175
OLD_TREE ?= $(or $(XDG_CACHE_HOME),$(HOME)/.cache)/tessary-build/reading-$(OLD_COMMIT)
OLD_BUILD ?= $(OLD_TREE)/build
compare-reading: configure
	scripts/install-deps scripts/compare-reading-packages.txt
	cmake --build $(BUILD_DIR) -j $(JOBS) --target quenda-tree
	@set -e; if [ ! -x "$(OLD_BUILD)/libs/quenda/quenda-tree" ]; then \
	  [ -d "$(OLD_TREE)" ] || git worktree add --detach "$(OLD_TREE)" $(OLD_COMMIT); \
	  cmake -S "$(OLD_TREE)" -B "$(OLD_BUILD)" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo; \
	  cmake --build "$(OLD_BUILD)" -j $(JOBS) --target quenda-tree; \
	fi
	scripts/compare-reading $(BUILD_DIR) $(OLD_BUILD) --out $(BUILD_DIR)/compare-reading

# libFuzzer targets under ASan and UBSan, each run FUZZ_SECONDS on its seeds (new inputs kept in
# build-fuzz/corpus/, findings in build-fuzz/findings/).
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= $(JOBS)

fuzz: deps
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARY_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz-all
	scripts/run-fuzz $(FUZZ_DIR) $(FUZZ_SECONDS) $(FUZZ_JOBS)

clean:
	rm -rf $(BUILD_DIR) $(FUZZ_DIR)
