#!/usr/bin/env bash
# Runs inside the test sandbox (see run-sendmail-bench): the same message
# handed to Debian's Postfix sendmail straight and through vantor-sendmail,
# for a 3 KB and a 20 MB message with no handler registered, and the 3 KB
# message with 1 and 10 registered handlers, each a trivial cat script.
# Postfix's sendmail really queues every message (postdrop into maildrop);
# the queue is emptied between blocks, outside the timed part.
set -euo pipefail
rounds=${ROUNDS:-9}
block=${BLOCK:-5}
big_block=${BIG_BLOCK:-2}
wrapper=/usr/lib/vantor-9.0/sendmail/vantor-sendmail
real=/usr/lib/vantor-9.0/sendmail/sendmail.postfix
db=/var/lib/vantor/mail/handlers/handlers.db
bin=/opt/vnt/handlers/bin
maildrop=/var/spool/postfix/maildrop
small=$VNT_SANDBOX/message-3k
big=$VNT_SANDBOX/message-20m

postfix post-install create-missing >/dev/null 2>&1
rm -f "$real"
ln -s /usr/sbin/sendmail "$real"
mkdir -p "$bin" "${db%/*}"
# A configured host, as the wrapper meets it in production: a host name that
# resolves to a full name, vnt.conf and the panel's outgoing-mail database.
# First in the file, so that it is the entry the look-up finds.
sed -i "1i 127.0.1.1 $(hostname).bench.example $(hostname)" /etc/hosts
mkdir -p /etc/vnt /var/lib/vantor/mail/outgoing
printf 'HTTPD_VHOSTS_D /var/www/vhosts\n' >/etc/vnt/vnt.conf
sqlite3 /var/lib/vantor/mail/outgoing/data.db "CREATE TABLE subscriptions (id INTEGER);
  CREATE TABLE sysusers (name TEXT, subscription_id INTEGER);
  CREATE TABLE domains (id INTEGER, name TEXT, subscription_id INTEGER);
  CREATE TABLE domain_aliases (name TEXT, domain_id INTEGER);"
printf '#!/bin/sh\nexec cat\n' >"$bin/cat-handler"
chmod 0755 "$bin/cat-handler"
message() { # $1 bytes of body
  printf 'From: Web Site <site@example.com>\nTo: one@example.net\nSubject: bench\n\n'
  head -c "$1" /dev/zero | tr '\0' x | fold -w 76
}
message 3000 >"$small"
message 20000000 >"$big"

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

# Wall time in microseconds of one run of the command on message $2, averaged
# over a block of $1 runs so that the clock reads cost nothing per run.
block_us() {
  local runs=$1 input=$2 start end
  shift 2
  start=$(date +%s%N)
  for _ in $(seq 1 "$runs"); do "$@" <"$input" >/dev/null 2>&1; done
  end=$(date +%s%N)
  find "$maildrop" -type f -delete
  echo $(((end - start) / 1000 / runs))
}

median() { printf '%s\n' "$@" | sort -n | sed -n "$(($# / 2 + 1))p"; }

for n in 0 1 10; do handlers "$n"; done
# Every series must really send: a run that fails early would only look fast.
cp "$VNT_SANDBOX/handlers-1.db" "$db"
for command in "$real" "$wrapper"; do
  "$command" -i one@example.net <"$small" || { echo "$command failed with status $?" >&2; exit 1; }
done
[ "$(find "$maildrop" -type f | wc -l)" = 2 ] || { echo "not every run was queued" >&2; exit 1; }
find "$maildrop" -type f -delete
# The series take turns, round by round, so that the machine's drift in
# speed falls on all of them alike.
declare -A samples
for _ in $(seq 1 "$rounds"); do
  cp "$VNT_SANDBOX/handlers-0.db" "$db"
  samples[direct_small]+=" $(block_us "$block" "$small" "$real" -i one@example.net)"
  samples[wrapper_small]+=" $(block_us "$block" "$small" "$wrapper" -i one@example.net)"
  samples[direct_big]+=" $(block_us "$big_block" "$big" "$real" -i one@example.net)"
  samples[wrapper_big]+=" $(block_us "$big_block" "$big" "$wrapper" -i one@example.net)"
  samples[handler]+=" $(block_us "$block" "$small" "$bin/cat-handler" ctx site@example.com one@example.net)"
  for n in 1 10; do
    cp "$VNT_SANDBOX/handlers-$n.db" "$db"
    samples[wrapper_$n]+=" $(block_us "$block" "$small" "$wrapper" -i one@example.net)"
  done
done
declare -A m
for series in "${!samples[@]}"; do m[$series]=$(median ${samples[$series]}); done

per_handler=$(((m[wrapper_10] - m[wrapper_small]) / 10))
printf '%-52s %10s\n' "median of $rounds rounds (blocks of $block, 20 MB: $big_block)" "us"
printf '%-52s %10d\n' "3 KB straight to Postfix's sendmail" "${m[direct_small]}"
printf '%-52s %10d\n' "3 KB through vantor-sendmail, no handler" "${m[wrapper_small]}"
printf '%-52s %10d\n' "20 MB straight to Postfix's sendmail" "${m[direct_big]}"
printf '%-52s %10d\n' "20 MB through vantor-sendmail, no handler" "${m[wrapper_big]}"
printf '%-52s %10d\n' "one fork and exec of the cat handler" "${m[handler]}"
printf '%-52s %10d\n' "3 KB through vantor-sendmail, 1 handler" "${m[wrapper_1]}"
printf '%-52s %10d\n' "3 KB through vantor-sendmail, 10 handlers" "${m[wrapper_10]}"
awk -v ws="${m[wrapper_small]}" -v ds="${m[direct_small]}" -v wb="${m[wrapper_big]}" -v db="${m[direct_big]}" \
    -v p="$per_handler" -v h="${m[handler]}" 'BEGIN {
  printf "wrapper/Postfix sendmail, 3 KB, no handler: %.2f (target at most 1.25)\n", ws / ds
  printf "wrapper/Postfix sendmail, 20 MB, no handler: %.2f (target at most 1.25)\n", wb / db
  printf "added cost per handler / one fork and exec of it: %.2f (target at most 1.2)\n", p / h
}'
