# The build of the application that scripts/run starts, sourced by it and by
# scripts/test (which builds it too, with warnings as errors, so that what
# CI checks is what a newcomer's first scripts/run compiles): optimised, only
# the executable ysportal and what it needs (no tests, no benchmarks), each
# target's sources compiled in batches (YS_UNITY: from a fresh clone on two
# cores about 8 minutes against 11 file by file; a change then recompiles the
# batch of up to 16 files it is in).
# shellcheck shell=bash
ys_run_build_options=(
  -DCMAKE_BUILD_TYPE=Release
  -DYS_BUILD_TESTS=OFF
  -DYS_BUILD_BENCH=OFF
  -DYS_UNITY=ON
)

# Succeeds when the build folder $1 is configured with every one of
# ys_run_build_options (a folder made before one of them changed is not).
ys_run_build_configured() {
  local cache=$1/CMakeCache.txt option name value
  [ -f "$1/build.ninja" ] && [ -f "$cache" ] || return 1
  for option in "${ys_run_build_options[@]}"; do
    option=${option#-D}
    name=${option%%=*}
    value=${option#*=}
    grep -qxE "$name(:[A-Z]+)?=$value" "$cache" || return 1
  done
}
