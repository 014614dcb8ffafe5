#!/usr/bin/env bash
# The layer check on a small tree made here: the program's code outside base/ that reads JSON text
# with nlohmann's own entry points (however the call is spread over lines), through the _json literal
# or through an alias of the JSON types is named with the file; the same reads through base/json.hpp,
# and any reads in base/, tests or tools, pass. DEPS lists that make a cycle of folders fail with the
# cycle named, however long it is.
#   check_layers_test.sh <scripts/check-layers> <scratch folder>
set -euo pipefail
script=$1
work=$2
rm -rf "$work"
mkdir -p "$work/scripts" "$work/src/streaming" "$work/base" "$work/native" "$work/tests"
cp "$script" "$work/scripts/check-layers"
cd "$work"
git init -q .
echo 'quorvel_library(streaming DEPS base)' > src/CMakeLists.txt
printf '#pragma once\nusing Value = nlohmann::json;\ninline Value own(const char* t) { return Value::parse(t); }\n' > base/json.hpp
printf '#include "base/json.hpp"\nauto t = nlohmann::json::parse("[1]");\n' > tests/fake.cpp

failed=0
expect() {  # what, expected status, expected lines (a grep pattern each)...
  local what=$1 status=$2
  shift 2
  local out rc=0
  out=$(bash scripts/check-layers 2>&1) || rc=$?
  if [ "$rc" -ne "$status" ]; then
    echo "FAIL $what: status $rc, expected $status"; echo "$out"; failed=1; return
  fi
  for line in "$@"; do
    if ! grep -qE -- "$line" <<<"$out"; then echo "FAIL $what: no line matching $line"; echo "$out"; failed=1; fi
  done
}

reader() {  # file, body
  printf '#include "base/json.hpp"\nnamespace quorvel::streaming {\n%s\n}\n' "$2" > "$1"
}

reader src/streaming/frames.cpp 'auto a(std::string_view t) { return json::parse(t); }
auto b(std::string_view t) { return json::try_parse(t); }
auto c(std::string_view t) { return json::parse_last_key_wins(t); }'
expect "reads through base/" 0 "JSON text is read through base/ only"

cases=(
  'auto m = json::Value::parse(frame);|own parser'
  'auto m = nlohmann::json::parse(frame, nullptr, false);|own parser'
  'auto m = nlohmann::ordered_json::parse(frame);|own parser'
  'bool ok = json::Value::accept(frame);|own parser'
  'auto m = json::Value\n    ::parse(\n      frame);|own parser'
  'void f(Reader& r) { json::Ordered::sax_parse(frame, &r); }|own parser'
  'auto m = json::Value::from_cbor(bytes);|own parser'
  'auto m = nlohmann::basic_json<std::map, std::vector>::parse(frame);|own parser'
  'auto m = "{\"a\":1}"_json;|_json literal'
  'using Json = nlohmann::json;|alias'
  'using Tree = json::Value;|alias'
  'using namespace nlohmann;|alias'
)
for c in "${cases[@]}"; do
  body=${c%|*}
  why=${c##*|}
  reader src/streaming/frames.cpp "$(printf '%b' "$body")"
  expect "$body" 1 "^src/streaming/frames.cpp: .*$why"
done

# The same file elsewhere in the program is caught too.
reader native/frames.cpp 'auto m = json::Value::parse(frame);'
reader src/streaming/frames.cpp 'auto a(std::string_view t) { return json::parse(t); }'
expect "native reader" 1 "^native/frames.cpp: .*own parser"

# Folders that reach themselves through their DEPS lists, directly or through others.
rm native/frames.cpp
deps_cases=(
  'quorvel_library(streaming DEPS base gateway)\nquorvel_library(gateway DEPS base net streaming)|streaming -> gateway -> streaming|gateway -> streaming -> gateway'
  'quorvel_library(app DEPS base session)\nquorvel_library(session DEPS gateway\n                runtime)\nquorvel_library(gateway DEPS runtime app)|app -> session -> gateway -> app|session -> gateway -> app -> session|gateway -> app -> session -> gateway'
)
for c in "${deps_cases[@]}"; do
  printf '%b\n' "${c%%|*}" > src/CMakeLists.txt
  cycle=${c#*|}
  expect "cycle ${cycle%%|*}" 1 "cycle: (${cycle})\$"
done
printf 'quorvel_library(streaming DEPS base gateway)\nquorvel_library(gateway DEPS base streaming_parts)\n' > src/CMakeLists.txt
expect "a chain without a cycle" 0 "without a cycle"

exit $failed
