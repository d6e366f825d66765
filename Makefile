# The project's commands; each does its own set-up first (tools/install-deps.sh).
#   make build   plug-ins, host and tools for Linux (native), Windows i686 (win32) and x86_64 (win64)
#   make test    builds, then runs the tests of native-asan, win32 and win64 (the Windows ones under Wine)
#   make run     the main job: the demo host loads every plug-in, natively and under Wine
#   make bench   benchmarks of the native build, as ratios against the bare operation
#   make fuzz    each fuzz target for FUZZ_SECONDS seconds (clang, libFuzzer)
#   make dist    release archives in build/dist: both Windows zips, the Debian package, SHA256SUMS
#   make screenshots  docs/configure.png and docs/about.png, the Spindle dialogs under Xvfb and Wine

PRESETS_BUILD := native win32 win64
PRESETS_TEST := native-asan win32 win64
FUZZ_SECONDS ?= 60

.PHONY: all deps build test run bench fuzz dist screenshots clean $(addprefix build-,native native-asan win32 win64)

all: build

deps:
	@tools/install-deps.sh

BUILD_TARGETS := $(addprefix build-,native native-asan win32 win64)
$(BUILD_TARGETS): build-%: deps
	@cmake --preset $* >/dev/null
	@cmake --build --preset $*

build: $(addprefix build-,$(PRESETS_BUILD))

# The release files are checked too (tools/test-dist.sh), after the tests of the builds.
test: deps $(addprefix build-,$(PRESETS_TEST)) dist
	@status=0; tools/run-tests.sh $(PRESETS_TEST) || status=1; tools/test-dist.sh || status=1; exit $$status

run: build
	@tools/demo.sh

bench: build-native
	@tools/run-bench.sh

fuzz: deps
	@tools/run-fuzz.sh $(FUZZ_SECONDS)

dist: build
	@tools/make-dist.sh

screenshots: build-win32
	@tools/screenshots.sh

clean:
	rm -rf build/native build/native-asan build/win32 build/win64 build/fuzz build/wineprefix build/dist build/dist-stage build/screenshots
