#!/usr/bin/env bash
# Runs inside the test sandbox (see run-srs-table-bench): postsrsd (the
# program POSTSRSD names) started on loopback with a secret of its own,
# srs-table with the sandbox's secret file, and COUNT (default 100000)
# reverse look-ups through each.
set -euo pipefail
postsrsd=${POSTSRSD:?the path of postsrsd}
count=${COUNT:-100000}
forward_port=${FORWARD_PORT:-21001}
reverse_port=${REVERSE_PORT:-21002}
secret_file=/var/lib/vantor/mail/srs/secret

head -c 18 /dev/urandom | base64 >"$secret_file"
chown popuser:popuser "$secret_file"
chmod 0640 "$secret_file"
head -c 18 /dev/urandom | base64 >"$VNT_SANDBOX/postsrsd.secret"
chmod 0600 "$VNT_SANDBOX/postsrsd.secret"

"$postsrsd" -s "$VNT_SANDBOX/postsrsd.secret" -d bench.example -l 127.0.0.1 -4 \
  -f "$forward_port" -r "$reverse_port" -u nobody -p "$VNT_SANDBOX/postsrsd.pid" -D
trap 'kill "$(cat "$VNT_SANDBOX/postsrsd.pid")" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$reverse_port") 2>/dev/null && break
  sleep 0.05
done

"$VNT_BUILD_DIR/bench/srs_table_bench" "$count" /usr/lib/vantor-9.0/srs/srs-table "$(head -n 1 "$secret_file")" \
  "$forward_port" "$reverse_port"
