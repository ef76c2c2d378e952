#!/usr/bin/env bash
# The format stage on and off per class folder: bench/compare_stage.sh with
# its default stage.
# Usage: bench/compare_format_stage.sh PARENT [OXA-BENCH] [extra oxa-bench options]
exec "$(dirname "$0")/compare_stage.sh" --stage format "$@"
