# The two set-up commands are `make run` and `make test`; both install what is
# missing first. Build trees: build/ (normal), build-asan/ (sanitizers),
# build-tsan/ (ThreadSanitizer), build-fuzz/ (clang + libFuzzer).
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 60
# make tsan: shuffled rounds of each test program, and programs left out.
TSAN_ROUNDS ?= 3
TSAN_SKIP ?=
# `make install` puts Cuewell under PREFIX (DESTDIR stages it elsewhere).
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all deps build test run screenshots operator-session sanitize tsan bench bench-latency fuzz soak clean install uninstall

all: build

deps:
	@bash scripts/install-deps

build/build.ninja: | deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: deps build/build.ninja
	cmake --build build -j $(JOBS)

test: build
	ctest --test-dir build --output-on-failure -j $(JOBS)

run: build
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "make run: no display (DISPLAY and WAYLAND_DISPLAY are unset); to try the player headless, run: xvfb-run make run"; \
	  exit 1; fi
	build/bin/cuewell

# Under Xvfb: the README's picture of the player window, the window under each
# skin and every dialog (into build/screenshots), and their contact sheet
# docs/screenshots.png.
screenshots: build
	rm -rf build/screenshots && mkdir -p build/screenshots
	xvfb-run -a -s "-screen 0 1280x1024x24" env QT_QPA_PLATFORM=xcb CUEWELL_SCREENSHOT_DIR=$(CURDIR)/build/screenshots \
	  build/bin/test_app --gtest_filter='Screenshot.*:DialogScreenshots.*'
	cp build/screenshots/player-window.png docs/player-window.png
	cp build/screenshots/operator-on-air-last-seconds.png docs/operator-view.png
	scripts/contact-sheet build/screenshots docs/screenshots.png

# The real program under Xvfb with openbox, driven by xdotool like an
# operator: every codec twice, every slot of two banks, a playing cart's file
# deleted, a close during the info window, three restarts; what went on air
# (the file: output) is compared with an independent decode of every cart.
# Pictures and the log in build/operator-session.
operator-session: build
	scripts/operator-session build/operator-session

sanitize: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCUEWELL_SANITIZE=ON -DCUEWELL_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS)

tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCUEWELL_TSAN=ON -DCUEWELL_BUILD_BENCH=OFF -DCUEWELL_BUILD_APP=OFF $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS)
	@# Each test program whole, TSAN_ROUNDS times in a shuffled order: a test
	@# that leans on another's leftovers or on timing luck shows here.
	@# TSAN_SKIP names programs left out (CI leaves out test_tools, whose
	@# child players run instrumented and slow).
	@set -e; for t in build-tsan/bin/test_*; do \
	  case " $(TSAN_SKIP) " in *" $$(basename $$t) "*) echo "== $$t (left out)"; continue;; esac; echo "== $$t"; \
	  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp $$t --gtest_repeat=$(TSAN_ROUNDS) --gtest_shuffle --gtest_brief=1; done

bench: build
	build/bin/cuewell_bench

# Key press -> first sound of the real player window (under Xvfb, through
# ALSA into a dummy JACK server at a 256-frame period), CPU and wake-ups idle
# and playing; Linux Show Player and Mixxx beside it when it can drive them.
bench-latency: build
	build/bin/cuewell_latency

# The audio path under load for SOAK_SECONDS (10 minutes): 16 sources on a
# real-time null device while two processes load both cores.
SOAK_SECONDS ?= 600
soak: build
	CUEWELL_SOAK_SECONDS=$(SOAK_SECONDS) build/bin/test_output --gtest_filter='Soak.*'

fuzz: deps
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCUEWELL_BUILD_FUZZ=ON -DCUEWELL_BUILD_BENCH=OFF -DCUEWELL_BUILD_APP=OFF $(CMAKE_FLAGS)
	cmake --build build-fuzz -j $(JOBS)
	@# fuzz/corpus/NAME holds a target's seeds; fuzz/NAME.options its own
	@# libFuzzer flags (a tighter memory limit, for example).
	@set -e; for f in build-fuzz/bin/fuzz_*; do n=$$(basename $$f); \
	  echo "== $$f ($(FUZZ_SECONDS) s)"; mkdir -p build-fuzz/corpus/$$n; \
	  opts="-rss_limit_mb=2048"; [ -f fuzz/$$n.options ] && opts=$$(cat fuzz/$$n.options); \
	  seeds=; [ -d fuzz/corpus/$$n ] && seeds=fuzz/corpus/$$n; \
	  $$f -max_total_time=$(FUZZ_SECONDS) $$opts build-fuzz/corpus/$$n $$seeds; done

# The prefix is compiled in (the plug-in and skin folders searched), so the
# build tree is configured for it before it is built and installed.
install: deps build/build.ninja
	cmake -S . -B build -DCMAKE_INSTALL_PREFIX="$(PREFIX)" -DCUEWELL_PLUGIN_DIR="$(PREFIX)/lib/cuewell" >/dev/null
	@# Only what is installed is built (the programs, the plug-ins, the skins),
	@# not the tests and benchmarks.
	cmake --build build -j $(JOBS) --target cuewell_installed
	DESTDIR="$(DESTDIR)" cmake --install build

# Removes what the last `make install` from this build tree installed (its
# list is build/install_manifest.txt); give the same DESTDIR as to install.
uninstall:
	@if [ ! -f build/install_manifest.txt ]; then \
	  echo "uninstall: nothing was installed from this build tree (build/install_manifest.txt is missing)"; exit 1; fi
	@while IFS= read -r f || [ -n "$$f" ]; do \
	  if [ -e "$(DESTDIR)$$f" ] || [ -L "$(DESTDIR)$$f" ]; then rm -f -- "$(DESTDIR)$$f" && echo "removed $(DESTDIR)$$f"; fi; \
	done < build/install_manifest.txt
	@for d in "$(DESTDIR)$(PREFIX)/share/cuewell/skins" "$(DESTDIR)$(PREFIX)/share/cuewell" "$(DESTDIR)$(PREFIX)/lib/cuewell"; do \
	  if [ -d "$$d" ]; then rmdir --ignore-fail-on-non-empty "$$d"; fi; \
	done

clean:
	rm -rf build build-asan build-tsan build-fuzz
