#!/usr/bin/env bash
# The rate limiter's cost per call at 10^5 and 10^6 distinct clients, this checkout's limiter against
# an older revision's (by default the last one that swept its whole table when full). Builds both
# with the bench driver next to this script; needs g++ and nothing else. Prints figures, judges none.
#   service/bench/rate_limiter.sh [OLD_REVISION] [SECONDS_PER_RUN]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
swept=$(git log -1 --format=%H -S forgetFull -- service/src/rate_limiter.cpp)
old=${1:-$swept^}
seconds=${2:-20}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

build() {  # name, source root whose http/ holds rate_limiter.{hpp,cpp} (and address.{hpp,cpp}, where it has them)
    g++ -std=c++20 -O2 -DNDEBUG -I"$2" -I"$2/http" "$2/http/rate_limiter.cpp" $(ls "$2/http/address.cpp" 2>/dev/null) \
        service/bench/rate_limiter_bench.cpp \
        -pthread -o "$work/$1"
}
mkdir -p "$work/old-source/http"
for file in rate_limiter.hpp rate_limiter.cpp; do
    git show "$old:service/src/$file" > "$work/old-source/http/$file"
done
build old "$work/old-source"
build new service/src

for limiter in old new; do
    echo "$limiter ($([ "$limiter" = old ] && git rev-parse --short "$old" || echo this checkout)):"
    for clients in 100000 1000000; do
        "$work/$limiter" "$clients" "$seconds"
    done
done
