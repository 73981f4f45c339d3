#!/usr/bin/env bash
# Runs inside the sandbox: provisions the example domain, shows the Postfix
# maps as postmap reads them back, the sender transports the real
# ortix-transport left in master.cf and sdd_transport_maps, the mailbox
# directory and the calls of the panel's tools; then shows a broken document
# being refused.
set -uo pipefail
examples=$VNT_SOURCE_DIR/examples
provision=/opt/vnt/admin/sbin/mail-provision
maps=/var/spool/postfix/vantor

run() {
  local title=$1 document=$2
  echo "== $title: mail-provision < ${document#"$VNT_SOURCE_DIR"/}"
  : >"$VNT_SANDBOX/calls.log"
  "$provision" <"$document" >"$VNT_SANDBOX/out" 2>"$VNT_SANDBOX/err"
  local status=$?
  echo "exit status: $status"
  [ -s "$VNT_SANDBOX/err" ] && sed 's/^/stderr: /' "$VNT_SANDBOX/err"
  [ -s "$VNT_SANDBOX/out" ] && sed 's/^/stdout: /' "$VNT_SANDBOX/out"
  echo
}

run "example domain" "$examples/domain_info.json"
for table in virtual_domains virtual aliases; do
  echo "== $maps/$table (postmap -s)"
  /usr/sbin/postmap -s "hash:$maps/$table" | sort
  echo
done
# The real ortix-transport ran for the domain and each alias: one shared IP
# transport service and a record per name.
echo "== master.cf services of the sender transports (postconf -M)"
/usr/sbin/postconf -M | grep '^vantor-'
echo
echo "== $maps/sdd_transport_maps (postmap -s)"
/usr/sbin/postmap -s "hash:$maps/sdd_transport_maps" | sort
echo
echo "== mailbox directory"
ls -ld /var/qmail/mailnames/example.com
echo
echo "== calls of the panel's tools (tool, then its arguments, tab-separated)"
cat "$VNT_SANDBOX/calls.log"
echo
run "document with a bad transport type" "$examples/domain_info-bad.json"
