#!/usr/bin/env bash
# Runs inside the test sandbox (see run-milter-bench). A private Postfix on
# loopback whose every transport is discard gets COUNT (default 2000)
# messages from smtp-source (SESSIONS parallel sessions, default 10) on each
# of three listeners: no milter, a trivial milter that accepts at DATA, and
# vnt-pc-remote with no handler registered; then once more through
# vnt-pc-remote with one before-queue handler. Prints the rates and ratios.
set -euo pipefail
count=${COUNT:-2000}
sessions=${SESSIONS:-10}
base=$VNT_SANDBOX/bench-postfix
daemon=/opt/vnt/admin/sbin/vnt-pc-remote
handlers_db=/var/lib/vantor/mail/handlers/handlers.db

port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 1 500); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.02; done
  echo "nothing listens on port $1" >&2; return 1
}

direct=$(port) trivial=$(port) remote=$(port) trivial_milter=$(port) remote_milter=$(port)

# handlers.db with the table and no handler.
mkdir -p "$(dirname "$handlers_db")" /opt/vnt/handlers/bin
sqlite3 "$handlers_db" "CREATE TABLE handlers (queue INTEGER, type INTEGER, enabled BOOLEAN, priority INTEGER, \
name VARCHAR(255) NOT NULL, address VARCHAR(2048) NOT NULL, executable VARCHAR(2048) NOT NULL, \
context VARCHAR(2048) NOT NULL, protected BOOLEAN NOT NULL default 0, \
CONSTRAINT uniq_entries_constaraint PRIMARY KEY (queue, type, name, address));"
chmod 0644 "$handlers_db"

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

# Messages per second through one listener; a message that was not accepted
# fails the run.
rate() {
  local start end
  start=$(date +%s.%N)
  /usr/sbin/smtp-source -c -m "$count" -s "$sessions" -l 1024 -f sender@bench.test -t rcpt@example.org \
    "127.0.0.1:$1" >/dev/null
  end=$(date +%s.%N)
  python3 -c "print('%.1f' % ($count / ($end - $start)))"
}

echo "messages: $count, parallel sessions: $sessions"
r_direct=$(rate "$direct")
echo "no milter:                       $r_direct msg/s"
r_trivial=$(rate "$trivial")
echo "trivial milter (accept at DATA): $r_trivial msg/s"
r_remote=$(rate "$remote")
echo "vnt-pc-remote, no handlers:      $r_remote msg/s"

printf '#!/bin/sh\nexec cat\n' >/opt/vnt/handlers/bin/pass
chmod 0755 /opt/vnt/handlers/bin/pass
sqlite3 "$handlers_db" "INSERT INTO handlers (queue, type, enabled, priority, name, address, executable, context) \
VALUES (1, 4, 1, 0, 'pass', 'all', '/opt/vnt/handlers/bin/pass', 'bench');"
r_handler=$(rate "$remote")
echo "vnt-pc-remote, 1 before-queue handler: $r_handler msg/s"

python3 - "$r_direct" "$r_trivial" "$r_remote" "$r_handler" <<'EOP'
import sys
direct, trivial, remote, handler = map(float, sys.argv[1:])
print("ratio trivial milter / no milter:       %.3f" % (trivial / direct))
print("ratio vnt-pc-remote / trivial milter:   %.3f (target >= 0.9)" % (remote / trivial))
print("ratio vnt-pc-remote / no milter:        %.3f" % (remote / direct))
print("ratio 1 handler / vnt-pc-remote alone:  %.3f" % (handler / remote))
EOP
