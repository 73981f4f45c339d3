#!/usr/bin/env bash
# Runs inside the sandbox: provisions the example domain, then a broken
# document, and shows each exit status and what the program said.
set -uo pipefail
examples=$VNT_SOURCE_DIR/examples
provision=/opt/vnt/admin/sbin/mail-provision

run() {
  local title=$1 document=$2
  echo "== $title: mail-provision < ${document#"$VNT_SOURCE_DIR"/}"
  "$provision" <"$document" >"$VNT_SANDBOX/out" 2>"$VNT_SANDBOX/err"
  local status=$?
  echo "exit status: $status"
  [ -s "$VNT_SANDBOX/err" ] && sed 's/^/stderr: /' "$VNT_SANDBOX/err"
  [ -s "$VNT_SANDBOX/out" ] && sed 's/^/stdout: /' "$VNT_SANDBOX/out"
  echo
}

run "example domain" "$examples/domain_info.json"
run "document with a bad transport type" "$examples/domain_info-bad.json"
echo "== calls of the panel's tools"
cat "$VNT_SANDBOX/calls.log"
