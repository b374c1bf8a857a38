# Thin wrapper around CMake + Ninja.  `make` builds the program alone (what
# `make example` and `make install` need); `make check` builds the tests too
# and runs every one.
BUILD    ?= build
GENERATOR = -G Ninja
PREFIX   ?= /usr/local
CMAKE_FLAGS ?=

.PHONY: all everything check example install uninstall deb check-sanitize check-systemd fuzz soak \
	bench chaos clean format check-format version check-jobs

all: $(BUILD)/build.ninja
	cmake --build $(BUILD) --target kivren

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)

# The program, the suite, its helpers, the chaos driver and the benchmarks.
# The configuration runs again, so that a GoogleTest installed since the last
# run is found.
everything: $(BUILD)/build.ninja
	cmake $(BUILD) >/dev/null
	@test -f $(BUILD)/tests/CTestTestfile.cmake || \
	  { echo "the suite needs GoogleTest: .ci/install-deps check installs it (libgtest-dev)"; exit 1; }
	cmake --build $(BUILD)

# Most tests wait on the program rather than compute: on a machine of fewer
# than four cores, twice as many run at once as it has cores.  The suite's
# deadlines do not depend on it (it passes with every core busy).
CHECK_JOBS ?= $(shell n=$$(nproc); [ $$n -ge 4 ] && echo $$n || echo $$((2 * n)))

check-jobs:
	@echo $(CHECK_JOBS)

# ctest's closing list of tests that did not run gives each skip's reason.
check: everything
	tests/run-ctest.sh $(BUILD) --output-on-failure -j$(CHECK_JOBS)

example: all
	sh examples/run.sh $(BUILD)/kivren

install: all
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

# The files of the manifest, then the directories of kivren's own that held
# them (share/doc/kivren/...), deepest first, once empty.
uninstall:
	@test -f $(BUILD)/install_manifest.txt || { echo "nothing installed from $(BUILD)"; exit 1; }
	sed 's|^|$(DESTDIR)|' $(BUILD)/install_manifest.txt | xargs -r -d '\n' rm -f --
	sed -n 's|^\(.*/kivren\)/.*|$(DESTDIR)\1|p' $(BUILD)/install_manifest.txt | sort -u | \
	  while read -r d; do find "$$d" -depth -type d -empty -delete 2>/dev/null; done; true

# The Debian package, from debian/ with debhelper: a copy of the tree (no .git,
# no build trees) is built in DEB_DIR/src, so dpkg-buildpackage leaves
# DEB_DIR/kivren_<version>_<arch>.deb beside it; DEB_ARCH other than the
# machine's cross-builds (.ci/cross.sh).  The package is for the Debian
# release it is built on (and later ones): it depends on that release's C
# library.  debian/changelog must name the version that CMakeLists.txt does,
# the one place it is written (`make -s version` prints it for the scripts).
# `.ci/install-deps deb` installs what the build needs.
VERSION = $(shell sed -n 's/^project.kivren VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
NATIVE_ARCH := $(shell dpkg --print-architecture 2>/dev/null)
DEB_DIR ?= build-deb
DEB_ARCH ?= $(NATIVE_ARCH)
DEB = $(DEB_DIR)/kivren_$(VERSION)_$(DEB_ARCH).deb

version:
	@echo $(VERSION)

deb:
	@for t in dpkg-parsechangelog dpkg-buildpackage dh cmake ninja; do command -v $$t >/dev/null || \
	  { echo "make deb: $$t not found: .ci/install-deps deb installs what the package build needs"; exit 1; }; \
	done
	@v=$$(dpkg-parsechangelog -S Version) && [ "$$v" = "$(VERSION)" ] || \
	  { echo "debian/changelog has $$v, CMakeLists.txt $(VERSION)"; exit 1; }
	rm -rf $(DEB_DIR) && mkdir -p $(DEB_DIR)/src
	tar -c --exclude=./.git --exclude=./build --exclude='./build-*' . | tar -x -C $(DEB_DIR)/src
	cd $(DEB_DIR)/src && dpkg-buildpackage $(if $(filter-out $(NATIVE_ARCH),$(DEB_ARCH)),-a $(DEB_ARCH)) -us -uc -b -J
	@ls $(DEB)

# Each release's systemd booted as PID 1 of a private namespace over a fresh
# tree, that release's own package installed in it, and the contrib/ unit,
# logrotate snippet and init script run there for real (tests/systemd/); one
# release after the other: the booted systemds share the machine's cgroup
# hierarchy, and the same unit's cgroup made by two of them at once fails.
# The package of a release is the one .ci/debian-checks.sh built in a tree
# of that release (build-release/SUITE/), made again when a file of the tree
# is newer.  Skips with a reason without root, namespaces or the Debian
# package source.
SYSTEMD_SUITES ?= bookworm trixie
check-systemd:
	@status=0; for s in $(SYSTEMD_SUITES); do \
	  deb=build-release/$$s/kivren_$(VERSION)_$(NATIVE_ARCH).deb; \
	  if [ ! -f $$deb ] || [ -n "$$(find . \( -path ./.git -o -path './build*' \) -prune -o \
	      -type f -newer $$deb -print -quit)" ]; then \
	    bash .ci/debian-checks.sh $$s || { status=1; continue; }; \
	  fi; \
	  bash tests/systemd/run.sh $$deb $$s || status=1; \
	done; exit $$status

clean:
	rm -rf $(BUILD) build-*

FUZZ_SECONDS ?= 60

bench: everything
	bench/run.sh $(BUILD)

# The whole tree with ASan, UBSan and LSan, and the whole suite on it.  Reports
# of detached processes go to log files; any file there fails the target.
check-sanitize:
	cmake -S . -B build-sanitize $(GENERATOR) -DKIVREN_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build build-sanitize
	rm -rf build-sanitize/sanitizer-logs && mkdir -p build-sanitize/sanitizer-logs
	ASAN_OPTIONS=detect_leaks=1:log_path=$(CURDIR)/build-sanitize/sanitizer-logs/asan \
	  UBSAN_OPTIONS=print_stacktrace=1:log_path=$(CURDIR)/build-sanitize/sanitizer-logs/ubsan \
	  tests/run-ctest.sh build-sanitize --output-on-failure -j$(CHECK_JOBS)
	@if [ -n "$$(ls -A build-sanitize/sanitizer-logs)" ]; then \
	  cat build-sanitize/sanitizer-logs/*; echo "sanitizer reports above"; exit 1; fi

# libFuzzer targets, FUZZ_SECONDS each; new inputs collect in build-fuzz/corpus,
# findings in build-fuzz/crash-*.
fuzz:
	CXX=clang++ cmake -S . -B build-fuzz $(GENERATOR) -DKIVREN_FUZZ=ON $(CMAKE_FLAGS)
	cmake --build build-fuzz --target fuzz_cmdline fuzz_relay
	for t in cmdline relay; do \
	  mkdir -p build-fuzz/corpus/$$t && \
	  build-fuzz/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -max_len=16384 \
	    -print_final_stats=1 -artifact_prefix=build-fuzz/ \
	    build-fuzz/corpus/$$t tests/fuzz/corpus/$$t || exit 1; \
	done

# Restart cycles of the supervisor, about a second each.
soak: everything
	KIVREN_SOAK_CYCLES=$${KIVREN_SOAK_CYCLES:-60} $(BUILD)/tests/soak_test

# Seeded chaos rounds for CHAOS_SECONDS; a random seed, printed first, unless
# SEED is given.  A failure prints the seed that replays it (ROUND=N replays
# that round alone).
CHAOS_SECONDS ?= 60
chaos: everything
	$(BUILD)/tests/chaos/chaos_driver --seed "$(SEED)" --seconds "$(CHAOS_SECONDS)" --round "$(ROUND)"

# The tree's one style (.clang-format): `format` rewrites, `check-format`
# only reports, and fails on any difference.
FORMAT_FILES = git ls-files '*.cc' '*.h'
format:
	$(FORMAT_FILES) | xargs clang-format -i
check-format:
	$(FORMAT_FILES) | xargs clang-format --dry-run -Werror
