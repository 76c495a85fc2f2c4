#!/bin/sh
# Installs the Debian 12 packages the project needs and that are missing;
# does nothing when all are there. Usage: install-deps.sh [build|test|bench|fuzz]
# (each level includes the ones before it; default: test).
set -eu

BUILD_PKGS="g++ cmake ninja-build pkg-config make tzdata ca-certificates
  libsqlite3-dev libssl-dev libgnutls28-dev libfmt-dev libcurl4-openssl-dev libgmime-3.0-dev
  nlohmann-json3-dev libc-ares-dev libcpp-httplib-dev media-types
  libgtest-dev libgmock-dev libbenchmark-dev"
TEST_PKGS="python3 python3-aiosmtpd swaks gnutls-bin openssl sqlite3 iproute2 util-linux passwd"
BENCH_PKGS="postfix valgrind"
FUZZ_PKGS="clang-19 libclang-rt-19-dev"

level=${1:-test}
case "$level" in
  build) pkgs="$BUILD_PKGS" ;;
  test) pkgs="$BUILD_PKGS $TEST_PKGS" ;;
  bench) pkgs="$BUILD_PKGS $TEST_PKGS $BENCH_PKGS" ;;
  fuzz) pkgs="$BUILD_PKGS $TEST_PKGS $FUZZ_PKGS" ;;
  *) echo "unbekannte Stufe: $level (build, test, bench oder fuzz)" >&2; exit 2 ;;
esac

missing=""
for p in $pkgs; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" != 0 ]; then
  echo "Fehlende Pakete:$missing" >&2
  echo "Bitte als root ausführen (apt-get install)." >&2
  exit 1
fi

echo "Installiere:$missing"
export DEBIAN_FRONTEND=noninteractive
# Postfix is only the benchmark's reference: no mail setup, no running daemon.
if echo "$missing" | grep -q postfix; then
  echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
fi
apt-get update -qq
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends $missing
