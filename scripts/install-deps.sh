#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12, as root. Postfix
# and MariaDB are installed as tool boxes only: their services are kept from
# starting, and the tests start private instances of their own.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git util-linux systemd
  libsqlite3-dev sqlite3 libssl-dev libidn-dev libicu-dev libmariadb-dev libmilter-dev
  libboost-dev libboost-program-options-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  postfix
  mariadb-server miltertest swaks
  clang libclang-rt-14-dev
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

export DEBIAN_FRONTEND=noninteractive
echo "postfix postfix/main_mailer_type select Local only" | debconf-set-selections
echo "postfix postfix/mailname string sandbox.invalid" | debconf-set-selections

# A policy-rc.d that forbids starting services keeps the package scripts
# from starting Postfix; one already there is left alone.
policy=/usr/sbin/policy-rc.d
own_policy=
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod 0755 "$policy"
  own_policy=1
fi
trap '[ -n "$own_policy" ] && rm -f "$policy"' EXIT

apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
