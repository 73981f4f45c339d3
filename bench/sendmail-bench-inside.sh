#!/usr/bin/env bash
# Runs inside the test sandbox (see run-sendmail-bench): the same message
# sent through vantor-sendmail and straight to the sendmail stand-in, with 0,
# 1 and 10 registered handlers, each a trivial cat script.
set -euo pipefail
rounds=${ROUNDS:-9}
block=${BLOCK:-5}
wrapper=/usr/lib/vantor-9.0/sendmail/vantor-sendmail
real=/usr/lib/vantor-9.0/sendmail/sendmail.postfix
db=/var/lib/vantor/mail/handlers/handlers.db
bin=/opt/vnt/handlers/bin
message=$VNT_SANDBOX/message

# The stand-in does what a sendmail must at least do: read the message.
printf '#!/bin/sh\nexec cat >/dev/null\n' >"$real"
chmod 0755 "$real"
chown root:root "$wrapper"
chmod 04755 "$wrapper"
mkdir -p /opt/vnt/handlers/spool "$bin" "${db%/*}"
chown popuser:popuser /opt/vnt/handlers/spool
chmod 0770 /opt/vnt/handlers/spool
# A configured host, as the wrapper meets it in production: a host name that
# resolves to a full name, vnt.conf and the panel's outgoing-mail database.
echo "127.0.1.1 $(hostname).bench.example $(hostname)" >>/etc/hosts
mkdir -p /etc/vnt /var/lib/vantor/mail/outgoing
printf 'HTTPD_VHOSTS_D /var/www/vhosts\n' >/etc/vnt/vnt.conf
sqlite3 /var/lib/vantor/mail/outgoing/data.db "CREATE TABLE subscriptions (id INTEGER);
  CREATE TABLE sysusers (name TEXT, subscription_id INTEGER);
  CREATE TABLE domains (id INTEGER, name TEXT, subscription_id INTEGER);
  CREATE TABLE domain_aliases (name TEXT, domain_id INTEGER);"
printf '#!/bin/sh\nexec cat\n' >"$bin/cat-handler"
chmod 0755 "$bin/cat-handler"
printf 'From: Web Site <site@example.com>\nTo: one@example.net\nSubject: bench\n\n%s\n' \
  "$(head -c 3000 /dev/zero | tr '\0' x)" >"$message"

handlers() { # a copy of handlers.db with $1 cat handlers before sendmail
  local copy=$VNT_SANDBOX/handlers-$1.db
  rm -f "$copy"
  sqlite3 "$copy" "CREATE TABLE handlers (queue INTEGER, type INTEGER, enabled BOOLEAN, priority INTEGER,
    name VARCHAR(255) NOT NULL, address VARCHAR(2048) NOT NULL, executable VARCHAR(2048) NOT NULL,
    context VARCHAR(2048) NOT NULL, protected BOOLEAN NOT NULL default 0,
    CONSTRAINT uniq_entries_constaraint PRIMARY KEY (queue, type, name, address));"
  for i in $(seq 1 "$1"); do
    sqlite3 "$copy" "INSERT INTO handlers (queue, type, enabled, priority, name, address, executable, context)
      VALUES (4, 4, 1, $i, 'cat$i', 'all', '$bin/cat-handler', 'ctx');"
  done
  chmod 0644 "$copy"
}

# Wall time in microseconds of one run of the command, averaged over a
# block of $block runs so that the clock reads cost nothing per run.
block_us() {
  local start end
  start=$(date +%s%N)
  for _ in $(seq 1 "$block"); do "$@" <"$message" >/dev/null 2>&1; done
  end=$(date +%s%N)
  echo $(((end - start) / 1000 / block))
}

median() { printf '%s\n' "$@" | sort -n | sed -n "$(($# / 2 + 1))p"; }

for n in 0 1 10; do handlers "$n"; done
# The series take turns, round by round, so that the machine's drift in
# speed falls on all of them alike.
declare -A samples
for _ in $(seq 1 "$rounds"); do
  samples[direct]+=" $(block_us "$real" -i one@example.net)"
  samples[handler]+=" $(block_us "$bin/cat-handler" ctx site@example.com one@example.net)"
  for n in 0 1 10; do
    cp "$VNT_SANDBOX/handlers-$n.db" "$db"
    samples[$n]+=" $(block_us "$wrapper" one@example.net)"
  done
done
direct=$(median ${samples[direct]})
handler_once=$(median ${samples[handler]})
declare -A through
for n in 0 1 10; do through[$n]=$(median ${samples[$n]}); done

per_handler=$(((through[10] - through[0]) / 10))
printf '%-44s %10s\n' "median of $rounds rounds of $block runs" "us"
printf '%-44s %10d\n' "straight to the sendmail stand-in" "$direct"
printf '%-44s %10d\n' "one fork and exec of the cat handler" "$handler_once"
for n in 0 1 10; do printf '%-44s %10d\n' "through vantor-sendmail, $n handlers" "${through[$n]}"; done
awk -v w="${through[0]}" -v d="$direct" -v p="$per_handler" -v h="$handler_once" 'BEGIN {
  printf "wrapper/direct with 0 handlers: %.2f (target at most 1.5)\n", w / d
  printf "added cost per handler / one fork and exec of it: %.2f (target at most 1.2)\n", p / h
}'
