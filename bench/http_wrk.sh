#!/usr/bin/env bash
# Load of a running qzv-server with wrk, for comparison with http_bench.
#   bench/http_wrk.sh [url] [duration] [connections] [threads]
# Defaults: http://127.0.0.1:7020/healthz, 10s, 16 connections, 2 threads.
# When the station asks for an access token, pass it in QZV_WRK_TOKEN (sent as
# the x-auth-token header, never put into the URL).
set -euo pipefail

URL="${1:-http://127.0.0.1:7020/healthz}"
DURATION="${2:-10s}"
CONNECTIONS="${3:-16}"
THREADS="${4:-2}"

if ! command -v wrk >/dev/null 2>&1; then
  echo "http_wrk: installing wrk" >&2
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  if ! $SUDO apt-get install -y -q --no-install-recommends wrk; then
    $SUDO apt-get update -q
    $SUDO apt-get install -y -q --no-install-recommends wrk
  fi
fi

if ! curl -s -o /dev/null --max-time 2 "$URL"; then
  echo "http_wrk: nothing answers at $URL (start the station with 'make run' first)" >&2
  exit 1
fi

ARGS=(-t "$THREADS" -c "$CONNECTIONS" -d "$DURATION" --latency)
if [ -n "${QZV_WRK_TOKEN:-}" ]; then
  ARGS+=(-H "x-auth-token: $QZV_WRK_TOKEN")
fi
exec wrk "${ARGS[@]}" "$URL"
