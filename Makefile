# make deps | build | test | demo | bench | sanitize | clean
PY      := /usr/bin/python3
JOBS    ?= $(shell nproc)
DEB_PKGS := python3-dev pybind11-dev python3-numpy python3-pandas python3-sklearn \
            python3-scipy python3-pywt python3-dateutil python3-joblib python3-pytest \
            python3-statsmodels python3-astropy libfftw3-dev cmake g++ make \
            python3-pip python3-hypothesis locales
export PYTHONPATH := $(CURDIR)/build/python
export PYTHONDONTWRITEBYTECODE := 1

.PHONY: deps build test demo bench sanitize clean

deps:
	@missing=$$(for p in $(DEB_PKGS); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi

build: deps
	cmake -S . -B build/cmake -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build/cmake -j $(JOBS) -- --no-print-directory

test: build
	$(PY) -m pytest -q tests

demo: build
	$(PY) examples/forecast_demo.py

bench: build
	@for b in bench/bench_*.py; do echo "== $$b"; $(PY) $$b || exit 1; done

# Every module built with AddressSanitizer and UndefinedBehaviorSanitizer into a
# folder of its own, then the whole test suite run against that tree.  The
# interpreter is not instrumented: the ASan runtime is preloaded, with libstdc++
# (else C++ exceptions abort under its interceptor); leak reports are off (the
# interpreter keeps objects to its end); any UB report stops the run.
SAN_OUT   := $(CURDIR)/build/sanitize
SAN_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
sanitize: deps
	cmake -S . -B $(SAN_OUT)/cmake -DCMAKE_BUILD_TYPE=Release -DQUOREL_OUT=$(SAN_OUT) \
	  -DCMAKE_CXX_FLAGS="$(SAN_FLAGS)" -DCMAKE_MODULE_LINKER_FLAGS="$(SAN_FLAGS)" >/dev/null
	cmake --build $(SAN_OUT)/cmake -j $(JOBS) -- --no-print-directory
	PYTHONPATH=$(SAN_OUT)/python PYTHONMALLOC=malloc \
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libstdc++.so)" \
	ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
	$(PY) -m pytest -q -o pythonpath="'$(SAN_OUT)/python' '$(SAN_OUT)/testmods'" tests

clean:
	rm -rf build
