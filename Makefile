# Front door. `make run` starts the headless daemon in the foreground; `make check`
# builds and runs the whole suite twice: a normal build (g++) and an
# AddressSanitizer + UndefinedBehaviorSanitizer build (clang, with the fuzzers).
# Both install what is missing first.

BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
# The sanitizer tests run one more at a time than there are cores: two of the longest
# (the guest kernel, the fuzz runs) keep a core busy each, and most others wait on
# sockets and timers.
SAN_TEST_JOBS ?= $(shell echo $$(($(JOBS) + 1)))
ARGS       ?=
# Rebuilds of a fresh clone reuse earlier objects where ccache is installed. The
# tests' precompiled header is new at every build, which ccache accepts only with
# these sloppinesses (its content is still hashed).
LAUNCHER   := $(if $(shell command -v ccache 2>/dev/null),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
export CCACHE_SLOPPINESS = pch_defines,time_macros,include_file_mtime,include_file_ctime
# Ninja where it is installed (a folder configured for another generator keeps it);
# lld links the ~150 test programs in a quarter of the time of ld.bfd.
NINJA      := $(if $(shell command -v ninja 2>/dev/null),-G Ninja)
LLD        := $(if $(shell command -v ld.lld 2>/dev/null),-fuse-ld=lld)
generator   = $(if $(wildcard $(1)/CMakeCache.txt),,$(NINJA))
# The normal build carries Debian's hardening flags (stack protector, FORTIFY_SOURCE,
# RELRO, BIND_NOW; PIE is the compiler's default), because the package test packages
# that build as it is instead of compiling a third time. The source folder is kept out
# of the flags (fixfilepath) so that checkouts in different folders share ccache's
# objects. Where dpkg-buildflags is missing (not Debian) nothing is added.
BUILDFLAGS = DEB_BUILD_MAINT_OPTIONS='hardening=+all reproducible=-fixfilepath,-fixdebugpath' dpkg-buildflags --get
HARDENING  := $(if $(shell command -v dpkg-buildflags 2>/dev/null),\
  "-DCMAKE_C_FLAGS=$(shell $(BUILDFLAGS) CPPFLAGS) $(shell $(BUILDFLAGS) CFLAGS)" \
  "-DCMAKE_CXX_FLAGS=$(shell $(BUILDFLAGS) CPPFLAGS) $(shell $(BUILDFLAGS) CXXFLAGS)" \
  "-DCMAKE_EXE_LINKER_FLAGS=$(shell $(BUILDFLAGS) LDFLAGS) $(LLD)",\
  -DCMAKE_EXE_LINKER_FLAGS=$(LLD))

.PHONY: all deps configure build asan run check check-normal check-asan bench format clean deb

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) $(call generator,$(BUILD)) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBM_WERROR=ON \
	  $(LAUNCHER) $(HARDENING) >/dev/null

build: configure
	@cmake --build $(BUILD) -j$(JOBS)

asan: deps
	@cmake -S . -B $(ASAN_BUILD) $(call generator,$(ASAN_BUILD)) -DCMAKE_BUILD_TYPE=Debug \
	  -DBM_SANITIZE=ON -DBM_WERROR=ON -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DCMAKE_EXE_LINKER_FLAGS=$(LLD) $(LAUNCHER) >/dev/null
	@cmake --build $(ASAN_BUILD) -j$(JOBS)

# Builds only what the daemon needs, so the first start does not wait for the tests.
run: configure
	@cmake --build $(BUILD) -j$(JOBS) --target brindlemarchd
	$(BUILD)/bin/brindlemarchd $(ARGS)

NORMAL_TESTS = ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

SAN_ENV = ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1 \
  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
SAN_TESTS = $(SAN_ENV) ctest --test-dir $(ASAN_BUILD) --output-on-failure -j$(SAN_TEST_JOBS)

check-normal: build
	$(NORMAL_TESTS)

check-asan: asan
	$(SAN_TESTS)

# Both halves. The sanitizer build runs (niced) while the normal tests run, which
# mostly wait on sockets, timers and display servers; its output goes to
# $(ASAN_BUILD)/build.log and is shown when it fails. Each half's wall time is printed at
# the end: the normal half is its build and tests, the sanitizer half runs from the
# start of its build to the end of its tests.
check:
	@t0=$$(date +%s); $(MAKE) --no-print-directory build || exit $$?; \
	t1=$$(date +%s); \
	mkdir -p $(ASAN_BUILD); \
	nice -n 10 $(MAKE) --no-print-directory asan > $(ASAN_BUILD)/build.log 2>&1 & asan_build=$$!; \
	$(NORMAL_TESTS); normal=$$?; \
	t2=$$(date +%s); \
	wait $$asan_build; built=$$?; \
	if [ $$normal -ne 0 ]; then exit $$normal; fi; \
	if [ $$built -ne 0 ]; then cat $(ASAN_BUILD)/build.log; echo "make check: the sanitizer build failed" >&2; exit $$built; fi; \
	echo "make check: sanitizer build done $$(($$(date +%s)-t2))s after the normal tests"; \
	$(SAN_TESTS) || exit $$?; \
	t3=$$(date +%s); \
	echo "make check: normal half $$(((t2-t0)/60))m$$(((t2-t0)%60))s," \
	  "sanitizer half $$(((t3-t1)/60))m$$(((t3-t1)%60))s, both $$(((t3-t0)/60))m$$(((t3-t0)%60))s"

# The soak in full: SOAK_SESSIONS controller sessions against the daemon, in the
# normal build (descriptors and resident memory) and the sanitizer build (no
# report). `make check` runs the same test with 40 sessions.
SOAK_SESSIONS ?= 200

.PHONY: soak soak-normal soak-asan

soak: soak-normal soak-asan

soak-normal: configure
	@cmake --build $(BUILD) -j$(JOBS) --target brindlemarchd soak_serial_test
	BM_SOAK_SESSIONS=$(SOAK_SESSIONS) ctest --test-dir $(BUILD) -R '^Soak\.' --output-on-failure

soak-asan: asan
	$(SAN_ENV) BM_SOAK_SESSIONS=$(SOAK_SESSIONS) ctest --test-dir $(ASAN_BUILD) -R '^Soak\.' --output-on-failure

bench: build
	@for b in $(BUILD)/bin/*_bench; do echo "== $$b"; $$b; done

# The Debian package, built from scratch by dpkg-buildpackage (dh driving CMake) in a
# copy of this tree's files (what git tracks and does not ignore), so no build folder
# or stray file reaches it: brindlemarch_<version>_<arch>.deb and its debug symbols
# land in this folder. `make check` instead packages the normal build (tests/package).
DEB_BUILD ?= build-deb

deb: deps
	@command -v git >/dev/null && git rev-parse --is-inside-work-tree >/dev/null 2>&1 || \
	  { echo "make deb: needs a git checkout (it packages the files git knows)" >&2; exit 1; }
	rm -rf $(DEB_BUILD) && mkdir -p $(DEB_BUILD)/brindlemarch
	git ls-files -z --cached --others --exclude-standard | \
	  tar --null --ignore-failed-read -T - -cf - | tar -xf - -C $(DEB_BUILD)/brindlemarch
	cd $(DEB_BUILD)/brindlemarch && DEB_BUILD_OPTIONS="parallel=$(JOBS) $(DEB_BUILD_OPTIONS)" \
	  BM_CMAKE_ARGS="$(LAUNCHER)" dpkg-buildpackage -b -us -uc
	cp $(DEB_BUILD)/*.deb .
	@cd $(DEB_BUILD) && ls -1 *.deb

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(DEB_BUILD)
