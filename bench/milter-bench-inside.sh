#!/usr/bin/env bash
# Runs inside the test sandbox (see run-milter-bench). A private Postfix on
# loopback whose every transport is discard gets blocks of COUNT (default
# 500) messages from smtp-source (SESSIONS parallel sessions, default 10) on
# each of three listeners: no milter, a trivial milter that accepts at DATA,
# and vnt-pc-remote; the last twice, with no handler enabled and with one
# before-queue handler (blocks of HANDLER_COUNT, default 100: a fork and
# exec per message make it far slower). The four series take turns for ROUNDS rounds
# (default 9), each round starting with another series, so that the
# machine's drift in speed falls on all of them alike; each ratio is taken
# within a round, and the medians are printed.
set -euo pipefail
count=${COUNT:-500}
handler_count=${HANDLER_COUNT:-100}
sessions=${SESSIONS:-10}
rounds=${ROUNDS:-9}
base=$VNT_SANDBOX/bench-postfix
daemon=/opt/vnt/admin/sbin/vnt-pc-remote
handlers_db=/var/lib/vantor/mail/handlers/handlers.db

port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 1 500); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.02; done
  echo "nothing listens on port $1" >&2; return 1
}

direct=$(port) trivial=$(port) remote=$(port) trivial_milter=$(port) remote_milter=$(port)

# handlers.db with one before-queue handler, disabled until its series: the
# panel's way of changing the file, which the daemon must notice.
mkdir -p "$(dirname "$handlers_db")" /opt/vnt/handlers/bin
printf '#!/bin/sh\nexec cat\n' >/opt/vnt/handlers/bin/pass
chmod 0755 /opt/vnt/handlers/bin/pass
sqlite3 "$handlers_db" "CREATE TABLE handlers (queue INTEGER, type INTEGER, enabled BOOLEAN, priority INTEGER, \
name VARCHAR(255) NOT NULL, address VARCHAR(2048) NOT NULL, executable VARCHAR(2048) NOT NULL, \
context VARCHAR(2048) NOT NULL, protected BOOLEAN NOT NULL default 0, \
CONSTRAINT uniq_entries_constaraint PRIMARY KEY (queue, type, name, address)); \
INSERT INTO handlers (queue, type, enabled, priority, name, address, executable, context) \
VALUES (1, 4, 0, 0, 'pass', 'all', '/opt/vnt/handlers/bin/pass', 'bench');"
chmod 0644 "$handlers_db"
handler() { sqlite3 "$handlers_db" "UPDATE handlers SET enabled = $1"; }

"$VNT_BUILD_DIR/bench/trivial_milter" "inet:$trivial_milter@127.0.0.1" &
pids=$!
"$daemon" -n -u popuser -p "inet:$remote_milter@127.0.0.1" &
pids="$pids $!"

mkdir -p "$base/conf" "$base/queue" "$base/data"
chown postfix "$base/data"
cat >"$base/conf/main.cf" <<EOC
compatibility_level = 3.6
queue_directory = $base/queue
data_directory = $base/data
command_directory = /usr/sbin
daemon_directory = /usr/lib/postfix/sbin
shlib_directory = /usr/lib/postfix
meta_directory = /etc/postfix
mail_owner = postfix
setgid_group = postdrop
myhostname = mx.bench.test
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mydestination =
mynetworks = 127.0.0.0/8
smtpd_peername_lookup = no
smtpd_recipient_restrictions = permit_mynetworks, reject
default_transport = discard
local_transport = discard
relay_transport = discard
virtual_transport = discard
alias_maps =
alias_database =
milter_default_action = tempfail
EOC
grep -v '^smtp .*inet' /etc/postfix/master.cf >"$base/conf/master.cf"
cat >>"$base/conf/master.cf" <<EOC
127.0.0.1:$direct inet n - n - - smtpd
127.0.0.1:$trivial inet n - n - - smtpd -o smtpd_milters=inet:127.0.0.1:$trivial_milter
127.0.0.1:$remote inet n - n - - smtpd -o smtpd_milters=inet:127.0.0.1:$remote_milter
EOC
/usr/sbin/postfix -c "$base/conf" start 2>/dev/null
trap '/usr/sbin/postfix -c "$base/conf" stop 2>/dev/null || true; kill $pids 2>/dev/null || true' EXIT
for p in $direct $trivial $remote $trivial_milter $remote_milter; do wait_port "$p"; done

# Messages per second of one block of $2 messages through port $1; a
# message that was not accepted fails the run.
rate() {
  local start end
  start=$(date +%s%N)
  /usr/sbin/smtp-source -m "$2" -s "$sessions" -l 1024 -f sender@bench.test -t rcpt@example.org \
    "127.0.0.1:$1" >/dev/null
  end=$(date +%s%N)
  echo $(($2 * 1000000000 * 10 / (end - start)))
}
# One block of series $1 ($2 messages, $3 with the handler): its rate in
# tenths of a message per second.
block() {
  case $1 in
  direct) rate "$direct" "$2" ;;
  trivial) rate "$trivial" "$2" ;;
  remote) rate "$remote" "$2" ;;
  handler) handler 1 && rate "$remote" "$3" && handler 0 ;;
  esac
}

series=(direct trivial remote handler)
for s in "${series[@]}"; do block "$s" 100 20 >/dev/null; done # warm-up: pools, caches, first forks
declare -A samples
for round in $(seq 0 $((rounds - 1))); do
  for i in "${!series[@]}"; do
    s=${series[$(((i + round) % ${#series[@]}))]}
    samples[$s]+=" $(block "$s" "$count" "$handler_count")"
  done
done

python3 - "$count" "$sessions" "$rounds" "${samples[direct]}" "${samples[trivial]}" "${samples[remote]}" \
  "${samples[handler]}" <<'EOP'
import statistics, sys
count, sessions, rounds = sys.argv[1:4]
direct, trivial, remote, handler = ([int(x) / 10 for x in s.split()] for s in sys.argv[4:8])
def median_ratio(a, b):
    ratios = [x / y for x, y in zip(a, b)]
    return statistics.median(ratios), min(ratios), max(ratios)
print(f"blocks of {count} messages, {sessions} parallel sessions, {rounds} rounds; medians (min-max)")
for name, rates in (("no milter", direct), ("trivial milter (accept at DATA)", trivial),
                    ("vnt-pc-remote, no handlers", remote), ("vnt-pc-remote, 1 before-queue handler", handler)):
    print(f"{name + ':':40s} {statistics.median(rates):8.1f} msg/s ({min(rates):.1f}-{max(rates):.1f})")
for name, a, b, note in (("trivial milter / no milter", trivial, direct, ""),
                         ("vnt-pc-remote / trivial milter", remote, trivial, " (target >= 0.9)"),
                         ("vnt-pc-remote / no milter", remote, direct, ""),
                         ("1 handler / vnt-pc-remote alone", handler, remote, "")):
    m, lo, hi = median_ratio(a, b)
    print(f"ratio {name + ':':34s} {m:.3f} ({lo:.3f}-{hi:.3f}){note}")
EOP
