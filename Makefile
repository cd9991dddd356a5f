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

clean:
	rm -rf build
