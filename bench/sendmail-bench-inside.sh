#!/usr/bin/env bash
# Runs inside the test sandbox (see run-sendmail-bench): the same message
# sent through vantor-sendmail and straight to the sendmail stand-in, with 0,
# 1 and 10 registered handlers, each a trivial cat script.
set -euo pipefail
runs=${RUNS:-40}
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
printf '#!/bin/sh\nexec cat\n' >"$bin/cat-handler"
chmod 0755 "$bin/cat-handler"
printf 'From: Web Site <site@example.com>\nTo: one@example.net\nSubject: bench\n\n%s\n' \
  "$(head -c 3000 /dev/zero | tr '\0' x)" >"$message"

handlers() { # registers $1 cat handlers before sendmail
  rm -f "$db"
  sqlite3 "$db" "CREATE TABLE handlers (queue INTEGER, type INTEGER, enabled BOOLEAN, priority INTEGER,
    name VARCHAR(255) NOT NULL, address VARCHAR(2048) NOT NULL, executable VARCHAR(2048) NOT NULL,
    context VARCHAR(2048) NOT NULL, protected BOOLEAN NOT NULL default 0,
    CONSTRAINT uniq_entries_constaraint PRIMARY KEY (queue, type, name, address));"
  for i in $(seq 1 "$1"); do
    sqlite3 "$db" "INSERT INTO handlers (queue, type, enabled, priority, name, address, executable, context)
      VALUES (4, 4, 1, $i, 'cat$i', 'all', '$bin/cat-handler', 'ctx');"
  done
  chmod 0644 "$db"
}

# Median wall time in microseconds of $runs runs of the command.
median_us() {
  local samples=() start end
  for _ in $(seq 1 "$runs"); do
    start=$(date +%s%N)
    "$@" <"$message" >/dev/null 2>&1
    end=$(date +%s%N)
    samples+=($(((end - start) / 1000)))
  done
  printf '%s\n' "${samples[@]}" | sort -n | sed -n "$((runs / 2 + 1))p"
}

direct=$(median_us "$real" -i one@example.net)
handler_once=$(median_us "$bin/cat-handler" ctx site@example.com one@example.net)
declare -A through
for n in 0 1 10; do
  handlers "$n"
  through[$n]=$(median_us "$wrapper" one@example.net)
done

per_handler=$(((through[10] - through[0]) / 10))
printf '%-44s %10s\n' "median of $runs runs" "us"
printf '%-44s %10d\n' "straight to the sendmail stand-in" "$direct"
printf '%-44s %10d\n' "one fork and exec of the cat handler" "$handler_once"
for n in 0 1 10; do printf '%-44s %10d\n' "through vantor-sendmail, $n handlers" "${through[$n]}"; done
awk -v w="${through[0]}" -v d="$direct" -v p="$per_handler" -v h="$handler_once" 'BEGIN {
  printf "wrapper/direct with 0 handlers: %.2f (target at most 1.5)\n", w / d
  printf "added cost per handler / one fork and exec of it: %.2f (target at most 1.2)\n", p / h
}'
