# make deps | build | test | demo | bench | clean
PY      := /usr/bin/python3
JOBS    ?= $(shell nproc)
DEB_PKGS := python3-dev pybind11-dev python3-numpy python3-pandas python3-sklearn \
            python3-scipy python3-pywt python3-dateutil python3-joblib python3-pytest \
            python3-statsmodels python3-astropy libfftw3-dev cmake g++ make \
            python3-pip
export PYTHONPATH := $(CURDIR)/build/python
export PYTHONDONTWRITEBYTECODE := 1

.PHONY: deps build test demo bench clean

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

clean:
	rm -rf build
