# Thin wrapper around CMake + Ninja.  `make` builds, `make check` runs every test.
BUILD    ?= build
GENERATOR = -G Ninja
PREFIX   ?= /usr/local
CMAKE_FLAGS ?=

.PHONY: all check example install uninstall deb check-sanitize check-systemd fuzz soak bench chaos \
	clean format check-format version

all: $(BUILD)/build.ninja
	cmake --build $(BUILD)

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)

# ctest's closing list of tests that did not run gives each skip's reason.
check: all
	tests/run-ctest.sh $(BUILD) --output-on-failure -j$$(nproc)

example: all
	sh examples/run.sh $(BUILD)/kivren

install: all
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

uninstall:
	@test -f $(BUILD)/install_manifest.txt || { echo "nothing installed from $(BUILD)"; exit 1; }
	sed 's|^|$(DESTDIR)|' $(BUILD)/install_manifest.txt | xargs -r -d '\n' rm -f --

# The Debian package, from debian/ with debhelper: a copy of the tree (no .git,
# no build trees) is built in build-deb/src, so dpkg-buildpackage leaves
# build-deb/kivren_<version>_<arch>.deb beside it.  debian/changelog must name
# the version that CMakeLists.txt does, the one place it is written
# (`make -s version` prints it for the scripts).
VERSION = $(shell sed -n 's/^project.kivren VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
DEB = build-deb/kivren_$(VERSION)_$(shell dpkg --print-architecture 2>/dev/null).deb

version:
	@echo $(VERSION)

deb:
	@v=$$(dpkg-parsechangelog -S Version) && [ "$$v" = "$(VERSION)" ] || \
	  { echo "debian/changelog has $$v, CMakeLists.txt $(VERSION)"; exit 1; }
	rm -rf build-deb && mkdir -p build-deb/src
	tar -c --exclude=./.git --exclude=./build --exclude='./build-*' . | tar -x -C build-deb/src
	cd build-deb/src && dpkg-buildpackage -us -uc -b -J
	@ls $(DEB)

# Each release's systemd booted as PID 1 of a private namespace over a fresh
# tree, the package installed in it, and the contrib/ unit, logrotate snippet
# and init script run there for real (tests/systemd/); one release after the
# other: the booted systemds share the machine's cgroup hierarchy, and the
# same unit's cgroup made by two of them at once fails.  Skips with a reason
# without root, namespaces or the Debian package source.
SYSTEMD_SUITES ?= bookworm trixie
check-systemd: deb
	@status=0; for s in $(SYSTEMD_SUITES); do \
	  bash tests/systemd/run.sh $(DEB) $$s || status=1; \
	done; exit $$status

clean:
	rm -rf $(BUILD) build-*

FUZZ_SECONDS ?= 60

bench: all
	bench/run.sh $(BUILD)

# The whole tree with ASan, UBSan and LSan, and the whole suite on it.  Reports
# of detached processes go to log files; any file there fails the target.
check-sanitize:
	cmake -S . -B build-sanitize $(GENERATOR) -DKIVREN_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build build-sanitize
	rm -rf build-sanitize/sanitizer-logs && mkdir -p build-sanitize/sanitizer-logs
	ASAN_OPTIONS=detect_leaks=1:log_path=$(CURDIR)/build-sanitize/sanitizer-logs/asan \
	  UBSAN_OPTIONS=print_stacktrace=1:log_path=$(CURDIR)/build-sanitize/sanitizer-logs/ubsan \
	  tests/run-ctest.sh build-sanitize --output-on-failure -j$$(nproc)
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
soak: all
	KIVREN_SOAK_CYCLES=$${KIVREN_SOAK_CYCLES:-60} $(BUILD)/tests/soak_test

# Seeded chaos rounds for CHAOS_SECONDS; a random seed, printed first, unless
# SEED is given.  A failure prints the seed that replays it (ROUND=N replays
# that round alone).
CHAOS_SECONDS ?= 60
chaos: all
	$(BUILD)/tests/chaos/chaos_driver --seed "$(SEED)" --seconds "$(CHAOS_SECONDS)" --round "$(ROUND)"

# The tree's one style (.clang-format): `format` rewrites, `check-format`
# only reports, and fails on any difference.
FORMAT_FILES = git ls-files '*.cc' '*.h'
format:
	$(FORMAT_FILES) | xargs clang-format -i
check-format:
	$(FORMAT_FILES) | xargs clang-format --dry-run -Werror
