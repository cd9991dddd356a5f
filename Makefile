PRESET ?= default
JOBS   ?= $(shell nproc)

.PHONY: test build configure bootstrap asan bench clean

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

bench:
	$(MAKE) build PRESET=release
	build/release/bench/bench_channel
	build/release/bench/bench_ring
	build/release/bench/bench_scheduler
	build/release/bench/bench_period

clean:
	rm -rf build
