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

# Each build's output (CMake's and ninja's) goes to build/logs/build-PRESET.log; a failed build
# shows its failures (or the log's end) and stops.
BUILD_TARGETS := $(addprefix build-,native native-asan win32 win64)
$(BUILD_TARGETS): build-%: deps
	@mkdir -p build/logs
	@log=build/logs/build-$*.log; \
	if cmake --preset $* >$$log 2>&1 && cmake --build --preset $* >>$$log 2>&1; then \
	  echo "built $* ($$log)"; \
	else \
	  if grep -q '^FAILED: ' $$log; then sed -n '/^FAILED: /,$$p' $$log; else tail -n 40 $$log; fi; \
	  echo "make: the build of $* failed ($$log)" >&2; exit 1; \
	fi

build: $(addprefix build-,$(PRESETS_BUILD))

# The release files are checked too (tools/test-dist.sh), after the tests of the builds. The last
# line sums up every suite: native-asan, win32, win64 and dist, each passed, failed, skipped.
test: deps $(addprefix build-,$(PRESETS_TEST)) dist
	@summary=build/logs/test-summary; rm -f $$summary; status=0; \
	SUMMARY_FILE=$$summary tools/run-tests.sh $(PRESETS_TEST) || status=1; \
	SUMMARY_FILE=$$summary tools/test-dist.sh || status=1; \
	suites=$$(sed 's/: / /' $$summary | paste -sd ';' - | sed 's/;/; /g'); \
	if [ $$status = 0 ]; then echo "make test: all passed: $$suites"; \
	else echo "make test: FAILED: $$suites"; fi; exit $$status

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
