PRESET ?= default
JOBS   ?= $(shell nproc)

.PHONY: test build configure bootstrap asan soak bench demo clean

test: build
	ctest --preset $(PRESET)

build: configure
	cmake --build --preset $(PRESET) -j $(JOBS)

configure: bootstrap
	cmake --preset $(PRESET)

bootstrap:
	scripts/bootstrap

asan:
	$(MAKE) test PRESET=asan

# The long drift soaks (label "soak"), optimised; the default and asan suites
# skip them.
soak:
	$(MAKE) build PRESET=release
	ctest --preset release -L soak

# The rig's demo in real time: a tone through the wave render pin and back
# through the device's analog loopback into the capture pin.
DEMO_DIR = build/demo
demo: build
	mkdir -p $(DEMO_DIR)
	build/$(PRESET)/tools/vdasim/vdasim demo --state-dir $(DEMO_DIR) --out $(DEMO_DIR)/demo.wav --json $(DEMO_DIR)/report.json
	@echo "demo: recording $(DEMO_DIR)/demo.wav, report $(DEMO_DIR)/report.json"

bench:
	$(MAKE) build PRESET=release
	build/release/bench/bench_channel
	build/release/bench/bench_ring
	build/release/bench/bench_scheduler
	build/release/bench/bench_period
	build/release/bench/bench_midi

# Every libFuzzer target in fuzz/ for FUZZ_SECONDS, starting from its seed
# corpus in fuzz/corpus/<name>; what it finds new goes to build/fuzz/corpus,
# a failing input to build/fuzz/<name>-crash-*.
FUZZ_SECONDS ?= 60
FUZZERS = hive_file property wave_format stored_mixer descriptor iso_completion
# These keep one machine across inputs, whose bookkeeping stays allocated
# between them: libFuzzer's leak check after an input would take it for a
# leak. The kernel verifier checks the driver's pool instead.
FUZZ_ON_MACHINE = property wave_format stored_mixer descriptor iso_completion
fuzz: bootstrap
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	@for f in $(FUZZERS); do \
	  options=""; \
	  case " $(FUZZ_ON_MACHINE) " in *" $$f "*) options=-detect_leaks=0;; esac; \
	  mkdir -p build/fuzz/corpus/$$f && \
	  echo "fuzz: $$f for $(FUZZ_SECONDS) s" && \
	  build/fuzz/fuzz/fuzz_$$f -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 $$options \
	    -artifact_prefix=build/fuzz/$$f- build/fuzz/corpus/$$f fuzz/corpus/$$f \
	    2>build/fuzz/$$f.log || \
	    { tail -n 40 build/fuzz/$$f.log; exit 1; }; \
	  grep -E "stat::number_of_executed_units" build/fuzz/$$f.log; \
	done

clean:
	rm -rf build
