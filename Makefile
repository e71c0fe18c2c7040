# Tarnwell: `make run` serves a demo library at http://localhost:8080,
# `make test` builds everything and runs every test.
BUILD     ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
ADDR      ?= :8080
JOBS      ?= $(shell nproc)

DEB_PACKAGES := cmake ninja-build g++ libboost-dev libicu-dev libgtest-dev libgmock-dev \
                libbenchmark-dev xorriso genisoimage curl clang libclang-rt-dev
# The browser test (tests/browser) drives Debian's Chromium; Node.js and npm come with the machine.
DEB_PACKAGES += chromium

.PHONY: all deps build run test asan bench fuzz demo clean

all: build

deps:
	@missing=$$(for p in $(DEB_PACKAGES); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; done); \
	if [ -z "$$missing" ]; then exit 0; fi; \
	if [ "$$(id -u)" = 0 ]; then \
	  echo "installing: $$missing"; \
	  DEBIAN_FRONTEND=noninteractive apt-get install -y -q $$missing || \
	  { apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q $$missing; }; \
	else \
	  echo "missing packages; run as root:"; \
	  echo "  apt-get install -y $$missing"; exit 1; \
	fi

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	bash scripts/make-demo.sh $(BUILD)/demo

run: demo
	$(BUILD)/tarnwell -dir $(BUILD)/demo -addr $(ADDR)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTW_SANITIZE=ON -DTW_BENCH=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS)

bench: build
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b; done

fuzz: deps
	CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTW_FUZZ=ON -DTW_TESTS=ON -DTW_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
