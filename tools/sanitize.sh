#!/usr/bin/env bash
# Builds every module with AddressSanitizer and UndefinedBehaviorSanitizer into build/sanitize/
# (the installed modules are left alone) and runs the test suite against that build; the
# arguments are passed to pytest. Needs GCC with libasan; any sanitizer finding fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
out="$PWD/build/sanitize"
# Build in the current environment when it has the build tools, else in pip's isolated one.
isolation=()
if python -c "import scikit_build_core, pybind11" 2>/dev/null; then
  isolation=(--no-build-isolation)
fi
python -m pip install -q --no-deps --upgrade "${isolation[@]}" --target "$out/site" . \
  -Cbuild-dir="$out/cmake" -Ccmake.build-type=RelWithDebInfo \
  -Ccmake.define.CORVANE_SANITIZE=ON -Ccmake.define.CORVANE_TEST_HELPERS=ON
cxx="${CXX:-c++}"
# The interpreter is not instrumented: the ASan runtime must be loaded first, and libstdc++
# with it so that ASan can intercept C++ throws from the modules.
export LD_PRELOAD="$("$cxx" -print-file-name=libasan.so) $("$cxx" -print-file-name=libstdc++.so)"
export PYTHONPATH="$out/site${PYTHONPATH:+:$PYTHONPATH}"
export ASAN_OPTIONS="detect_leaks=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
# --capture=sys: a sanitizer report is written to file descriptor 2 by native code and must
# reach the terminal even when it ends the process.
python -m pytest --capture=sys "$@"
