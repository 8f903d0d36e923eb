# Everything a person does with fernwick. `make run` and `make test` do all
# set-up on a fresh Debian 12 machine (scripts/bootstrap installs what is missing).

BUILD      ?= build
JOBS       ?= $(shell nproc)
GENERATOR  := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
CTEST_ARGS ?= --output-on-failure -j $(JOBS) --timeout 600
FUZZ_SECONDS ?= 60
PREFIX     ?= /usr/local
DEB_DIR    ?= $(BUILD)/packages

.PHONY: all bootstrap build run test unit test-asan test-tsan check-threads fuzz bench format lint install deb clean

all: build

bootstrap:
	@./scripts/bootstrap

# configure DIR [extra cmake args]
define configure
	@if [ ! -f $(1)/CMakeCache.txt ]; then cmake -S . -B $(1) $(GENERATOR) $(2); fi
endef

build: bootstrap
	$(call configure,$(BUILD),-DCMAKE_BUILD_TYPE=Release)
	cmake --build $(BUILD) -j $(JOBS)

# The server runs in run/, where it creates fernwick.db, with the browser
# client on WEB_ADDR.
WEB_ADDR ?= 127.0.0.1:8080
run: build
	@mkdir -p run
	@echo "Play in a browser: http://$(WEB_ADDR)/"
	cd run && exec ../$(BUILD)/fernwick-server --web $(WEB_ADDR)

test: build
	cd $(BUILD) && ctest $(CTEST_ARGS)

# The fast loop: only the binaries of the unit tests (in-process, no server
# binary, browser or stress) are built, and only those tests run.
unit: bootstrap
	$(call configure,$(BUILD),-DCMAKE_BUILD_TYPE=Release)
	cmake --build $(BUILD) -j $(JOBS) --target unit_tests
	cd $(BUILD) && ctest $(CTEST_ARGS) -L '^unit$$'

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: bootstrap
	$(call configure,build-asan,-DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERNWICK_SANITIZE=address)
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest $(CTEST_ARGS)

# The concurrency tests under ThreadSanitizer (only their binaries are built).
test-tsan: bootstrap
	$(call configure,build-tsan,-DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERNWICK_SANITIZE=thread)
	cmake --build build-tsan -j $(JOBS) --target concurrency_tests
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest $(CTEST_ARGS) -L concurrency

# Everything built with clang, checking the lock annotations; any breach (or
# any other warning in our code) fails the build.
check-threads:
	@./scripts/bootstrap --clang
	@if [ ! -f build-clang/CMakeCache.txt ]; then CXX=clang++ cmake -S . -B build-clang $(GENERATOR) \
	  -DCMAKE_BUILD_TYPE=Debug -DFERNWICK_THREAD_SAFETY=ON; fi
	cmake --build build-clang -j $(JOBS)

# Each libFuzzer target of fuzz/ for FUZZ_SECONDS, built with clang under
# ASan+UBSan in build-fuzz/ and seeded from fuzz/corpus/; stops at the first
# crash. What the runs find stays in build-fuzz/fuzz/.
fuzz:
	@./scripts/bootstrap --fuzz
	@if [ ! -f build-fuzz/CMakeCache.txt ]; then CXX=clang++ cmake -S . -B build-fuzz $(GENERATOR) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERNWICK_FUZZ=ON; fi
	cmake --build build-fuzz -j $(JOBS) --target fuzzers
	./fuzz/run build-fuzz $(FUZZ_SECONDS)

bench:
	@./scripts/bootstrap --bench
	$(call configure,$(BUILD),-DCMAKE_BUILD_TYPE=Release)
	cmake --build $(BUILD) -j $(JOBS)
	./bench/run $(BUILD)

# The one format (.clang-format) over every tracked .h/.cc. The naming
# convention of .clang-tidy is applied by scripts/style-pass, which renames.
format:
	@./scripts/bootstrap --lint
	git ls-files '*.h' '*.cc' | xargs clang-format-14 -i --style=file

# What CI checks: the format, and the checks of .clang-tidy over every
# translation unit of $(BUILD) (its compile database is made when missing).
lint:
	@./scripts/bootstrap --lint
	$(call configure,$(BUILD),-DCMAKE_BUILD_TYPE=Release)
	JOBS=$(JOBS) ./scripts/check-style $(BUILD)

# The server, client, load tool and fernwick-admin, the web root, docs, man
# pages and the systemd unit, under $(DESTDIR)$(PREFIX).
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# The Debian package (CPack), in $(DEB_DIR): fernwick_<version>_<arch>.deb.
deb: build
	cd $(BUILD) && cpack -G DEB -B "$(abspath $(DEB_DIR))"

clean:
	rm -rf $(BUILD) build-asan build-tsan build-clang build-fuzz
