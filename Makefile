# Thin wrapper around CMake + Ninja.  `make` builds, `make check` runs every test.
BUILD    ?= build
GENERATOR = -G Ninja
PREFIX   ?= /usr/local
CMAKE_FLAGS ?=

.PHONY: all check example install uninstall deb check-sanitize fuzz soak bench clean

all: $(BUILD)/build.ninja
	cmake --build $(BUILD)

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)

check: all
	cd $(BUILD) && ctest --output-on-failure -j$$(nproc)

example: all
	sh examples/run.sh $(BUILD)/kivren

install: all
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

uninstall:
	@test -f $(BUILD)/install_manifest.txt || { echo "nothing installed from $(BUILD)"; exit 1; }
	sed 's|^|$(DESTDIR)|' $(BUILD)/install_manifest.txt | xargs -r -d '\n' rm -f --

# The Debian package: a Release tree without tests, packed by CPack into
# build-deb/kivren_<version>_<arch>.deb.
deb:
	cmake -S . -B build-deb $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DKIVREN_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build-deb
	cd build-deb && cpack -G DEB

clean:
	rm -rf $(BUILD) build-*
