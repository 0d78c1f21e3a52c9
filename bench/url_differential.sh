#!/bin/sh
# Runs our URL parser and node's new URL() over bench/url_corpus.txt and 100,000 generated URLs and prints every
# difference in href (and in failure), with those that node's older readings of the Standard explain counted
# apart; see bench/url_differential.mjs. Exits 1 when a difference is left over.
# Usage: bench/url_differential.sh [path/to/url_hrefs] [--count N] [--seed S] [--show N]
#        (default: build/default/url_hrefs; node from PATH or /usr/bin)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
tool="$here/../build/default/url_hrefs"
case "${1:-}" in
  ""|--*) ;;
  *) tool=$1; shift ;;
esac
node=$(command -v node || echo /usr/bin/node)
exec "$node" "$here/url_differential.mjs" "$tool" "$@"
