#!/usr/bin/env bash
# The tools' command lines, without a DC and without the project's build:
#  - tools/test -R on a small GoogleTest project of its own (a copy of
#    tools/test beside stand-ins for tools/setup and tools/format): every
#    spelling of a test's name (GoogleTest's name of a parameterised instance,
#    ctest's, a name generator's, anchored) runs that test, on a fresh build
#    folder and on a built one; a regex no test matches fails with a message.
#  - tools/format: --check is the check, an unknown option gets the usage.
#  - tools/testdc: a port lock that is its own folder's lock is refused at once
#    with a sentence (so is tools/run, before its build), and every spelling
#    of a folder names the same instance (and so the same lock).
#
#   tools_cli_test.sh <repo>
set -uo pipefail
repo=$1
T=$(mktemp -d /tmp/qv-tools-cli.XXXXXX)
trap 'rm -rf "$T"' EXIT
failures=0
# tools/test starts python3 twice a call, 32 times here: the interpreter the
# PATH names is resolved once (a version manager's shim took a second a start,
# three quarters of this test's time).
mkdir "$T/bin"
ln -s "$(python3 -c 'import sys; print(sys.executable)')" "$T/bin/python3"
export PATH=$T/bin:$PATH
fail() {
  echo "tools_cli_test: $*" >&2
  failures=$((failures + 1))
}

# -- tools/test -R ------------------------------------------------------------
mini=$T/mini
mkdir -p "$mini/tools"
cp "$repo/tools/test" "$mini/tools/test"
printf '#!/bin/sh\necho "setup: all packages present"\n' >"$mini/tools/setup"
printf '#!/bin/sh\nexit 0\n' >"$mini/tools/format"
chmod +x "$mini/tools/setup" "$mini/tools/format"
# ctest names Level.Holds's instances by their values (-15, -9), GoogleTest
# by their index (0, 1); Mode.Answers's GoogleTest names end in HTTPS and
# HTTP, their ctest names in "# GetParam() = true" and "= false".
cat >"$mini/mini_test.cpp" <<'EOF'
#include <gtest/gtest.h>

class Level : public ::testing::TestWithParam<int> {};
TEST_P(Level, Holds) { EXPECT_LT(GetParam(), 0); }
INSTANTIATE_TEST_SUITE_P(Wrappers, Level, ::testing::Values(-15, -9));

class Mode : public ::testing::TestWithParam<bool> {};
TEST_P(Mode, Answers) { SUCCEED(); }
INSTANTIATE_TEST_SUITE_P(ClearAndTLS, Mode, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "HTTPS" : "HTTP"; });

TEST(Plain, Runs) { SUCCEED(); }
EOF
cat >"$mini/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.20)
project(mini CXX)
enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)
add_executable(mini_tests mini_test.cpp)
target_link_libraries(mini_tests PRIVATE GTest::gtest_main)
gtest_discover_tests(mini_tests DISCOVERY_MODE PRE_TEST)
file(WRITE "${PROJECT_BINARY_DIR}/test_programs.txt" "mini_tests ${PROJECT_SOURCE_DIR}/mini_test.cpp\n")
EOF

# spelling <regex> <ctest name that must run, or "none"> <build folder> <fresh|built>
spelling() {
  local rx=$1 want=$2 build="$3 $4" rc=0 out
  out=$(cd "$T" && QV_BUILD_DIR=$3 timeout 600 "$mini/tools/test" -R "$rx" 2>&1) || rc=$?
  if [[ $want == none ]]; then
    ((rc != 0)) || fail "-R '$rx' ran nothing and passed ($build)"
    grep -q "^test: no test matches -R " <<<"$out" || fail "-R '$rx' failed without saying so ($build): $out"
    return
  fi
  ((rc == 0)) || fail "-R '$rx' failed ($build, exit $rc): $(tail -n 15 <<<"$out")"
  grep -E '^[0-9]+/[0-9]+ +Test +#[0-9]+: ' <<<"$out" | grep -F ": $want ." | grep -q " Passed " ||
    fail "-R '$rx' did not run $want ($build): $(tail -n 15 <<<"$out")"
  grep -qE '^[1-9][0-9]* passed, 0 failed, 0 skipped$' <<<"$out" ||
    fail "-R '$rx': no passed test in the totals ($build): $(tail -n 3 <<<"$out")"
}
cases=(
  "Wrappers/Level.Holds/1|Wrappers/Level.Holds/-9"
  "Wrappers/Level.Holds/-15|Wrappers/Level.Holds/-15"
  "^Wrappers/Level.Holds/-15$|Wrappers/Level.Holds/-15"
  "Mode.Answers/HTTPS$|ClearAndTLS/Mode.Answers/HTTPS  # GetParam() = true"
  "^ClearAndTLS/Mode.Answers/HTTP$|ClearAndTLS/Mode.Answers/HTTP  # GetParam() = false"
  "^Plain\.Runs$|Plain.Runs"
  "NoSuchSuite.NoSuchTest|none"
  "Wrappers/Level.Nothing/-15|none"
)
# A fresh folder: configured, its test program not built (the first one made
# from nothing, the others by removing the program: a compile each would cost
# a minute more and show nothing more). Then the same folder built.
for c in "${cases[@]}"; do
  rm -f "$T/mini-build/mini_tests"
  spelling "${c%|*}" "${c#*|}" "$T/mini-build" fresh
done
cmake --build "$T/mini-build" >/dev/null || fail "the small project does not build"
for c in "${cases[@]}"; do
  spelling "${c%|*}" "${c#*|}" "$T/mini-build" built
done

# -- tools/format -------------------------------------------------------------
if command -v clang-format-14 >/dev/null; then
  cp "$repo/.clang-format" "$T/"
  printf 'int main() {\n    return 0;\n}\n' >"$T/good.cpp"
  printf 'int main(){return 0;}\n' >"$T/bad.cpp"
  rc=0 && out=$("$repo/tools/format" --check "$T/good.cpp" 2>&1) || rc=$?
  ((rc == 0)) || fail "tools/format --check on a formatted file: exit $rc: $out"
  rc=0 && out=$("$repo/tools/format" --check "$T/bad.cpp" 2>&1) || rc=$?
  ((rc == 1)) && grep -qF "format: $T/bad.cpp differs" <<<"$out" ||
    fail "tools/format --check on an unformatted file: exit $rc: $out"
  for option in --chek -x --fix=all; do
    rc=0 && out=$("$repo/tools/format" "$option" "$T/good.cpp" 2>&1) || rc=$?
    ((rc == 2)) && grep -qF "unknown option '$option'" <<<"$out" && grep -q "^usage: tools/format" <<<"$out" ||
      fail "tools/format $option: exit $rc: $out"
  done
else
  echo "tools_cli_test: clang-format-14 is missing: tools/format not checked"
fi

# -- tools/testdc and tools/run: the port lock and folder spellings ----------
dc=$T/dc
for call in "testdc start" "run --no-build"; do
  tool=${call%% *}
  rc=0
  out=$(cd "$T" && QV_TESTDC_DIR=dc/ QV_TESTDC_PORT_LOCK=$T/./dc.lock timeout 60 "$repo/tools/$tool" \
    "${call#* }" 2>&1) || rc=$?
  ((rc == 1)) && grep -q "QV_TESTDC_PORT_LOCK (.*) is the lock of the .*$dc itself" <<<"$out" ||
    fail "tools/$tool with the folder's lock as the port lock: exit $rc: $out"
  grep -q "line [0-9]*:\|No such file" <<<"$out" && fail "tools/$tool: a raw shell error: $out"
  [[ ! -e $dc ]] || fail "tools/$tool made $dc before refusing"
done
mkdir -p "$T/real/dc" "$T/sub"
ln -s "$T/real" "$T/link"
for spelling in "$T/real/dc/" "$T/real/./dc" "$T//real/dc" "$T/sub/../real/dc" "$T/link/dc" "real/dc" "./link/dc/"; do
  said=$(cd "$T" && QV_TESTDC_DIR=$spelling "$repo/tools/testdc" status 2>&1)
  grep -qx "TESTDC_DIR=$T/real/dc" <<<"$said" || fail "tools/testdc with QV_TESTDC_DIR=$spelling: $said"
done

((failures == 0)) || exit 1
echo "tools_cli_test: ok"
