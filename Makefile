# Tarnwell: `make run` serves a demo library at http://localhost:8080,
# `make test` builds everything and runs every test.
BUILD     ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
ADDR      ?= :8080
JOBS      ?= $(shell nproc)
FUZZ_SECONDS ?= 60
# ON makes compiler warnings errors (CI sets it).
WERROR    ?= OFF

DEB_PACKAGES := cmake ninja-build g++ libboost-dev libboost-context-dev libicu-dev libgtest-dev libgmock-dev \
                libbenchmark-dev xorriso genisoimage curl clang libclang-rt-dev libjemalloc-dev liburing-dev
# The browser test (tests/browser) drives Debian's Chromium; Node.js and npm come with the machine.
# It opens the .zip files the page makes with unzip and bsdtar (libarchive-tools).
DEB_PACKAGES += chromium unzip libarchive-tools
# make lint: formatting and static analysis.
DEB_PACKAGES += clang-format clang-tidy
# make install: strip. make deb: dpkg-buildpackage and debhelper (the build
# dependencies in debian/control are all in this list). make check-package:
# lintian, systemd-analyze, man, readelf. The nginx front's test: nginx,
# htpasswd.
DEB_PACKAGES += binutils dpkg-dev debhelper lintian systemd groff-base man-db nginx apache2-utils

.PHONY: all deps build run test asan lint bench bench-compare bench-memory fuzz fuzz-ci demo clean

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
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_WERROR=$(WERROR)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	bash scripts/make-demo.sh $(BUILD)/demo

run: demo
	$(BUILD)/tarnwell -dir $(BUILD)/demo -addr $(ADDR)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTW_SANITIZE=ON -DTW_BENCH=OFF \
	  -DTW_WERROR=$(WERROR)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS)

# The tree as clang-format leaves it, and the checks of .clang-tidy at zero
# findings on every source file (the build's compile commands say how each
# is compiled).
lint: build
	git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror
	git ls-files 'src/*.cpp' | xargs -P $(JOBS) -n 4 clang-tidy -p $(BUILD) --quiet

bench: build
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b; done

# Side by side with nginx over every load scenario, and the server's memory
# under and after load (both need nginx and wrk: apt-get install nginx wrk).
bench-compare: build
	python3 bench/compare.py $(BUILD)/tarnwell

bench-memory: build
	python3 bench/memory.py $(BUILD)/tarnwell

fuzz: deps
	CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTW_FUZZ=ON -DTW_TESTS=ON -DTW_BENCH=OFF -DTW_WERROR=$(WERROR)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets

# Each fuzz target for FUZZ_SECONDS on a scratch copy of its seeds
# (tests/fuzz/corpus/iso/ for iso_fuzz, and so on; the template target also
# starts from the shipped pages), so the tree is never written to; a crash
# leaves its input in $(FUZZ_BUILD)/artifacts/.
fuzz-ci: fuzz
	@mkdir -p $(FUZZ_BUILD)/artifacts
	@for f in $(FUZZ_BUILD)/fuzz/*_fuzz; do \
	  n=$$(basename $$f); seeds=tests/fuzz/corpus/$${n%_fuzz}; work=$$(mktemp -d); \
	  if [ -d $$seeds ]; then cp -r $$seeds/. $$work/; fi; \
	  if [ $$n = tmpl_fuzz ]; then cp templates/*.html $$work/; fi; \
	  echo "== $$n: $(FUZZ_SECONDS)s from $$(ls $$work | wc -l) seeds"; \
	  $$f -max_total_time=$(FUZZ_SECONDS) -timeout=25 -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ_BUILD)/artifacts/$$n- $$work; rc=$$?; \
	  rm -rf $$work; [ $$rc = 0 ] || exit $$rc; \
	done

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)

# ---- install, Debian package, deployment checks ---------------------------
# (packaging/, debian/, deploy/, tests/deploy/; kept in this one block)
PREFIX     ?= /usr/local
DESTDIR    ?=
PKG_BUILD  ?= $(BUILD)/package

.PHONY: install uninstall deb check-package

# Installs what make build made, the binary stripped (the optimised build
# without its debugging information); it builds nothing itself, so that
# "sudo make install" leaves no files owned by root in $(BUILD).
install:
	PREFIX='$(PREFIX)' DESTDIR='$(DESTDIR)' bash packaging/install.sh install $(BUILD)/tarnwell

uninstall:
	PREFIX='$(PREFIX)' DESTDIR='$(DESTDIR)' bash packaging/install.sh uninstall

# The Debian package from debian/ (dpkg-buildpackage -us -uc -b in a copy of
# the tree under $(PKG_BUILD)); the .deb and its -dbgsym package land in
# $(BUILD).
deb: deps
	bash packaging/deb.sh $(PKG_BUILD) $(BUILD)

# Man page, lintian, the package's contents and maintainer scripts,
# systemd-analyze on the units, the package's binary run from its unpacked
# tree, make install/uninstall round trips.
check-package: build deb
	bash tests/deploy/check-package.sh $(BUILD)

test: check-package
