#!/bin/bash
# Example of delivery into a provisioned domain, inside the sandbox:
#   tests/sandbox/vnt-sandbox --build build/normal -- scripts/examples/delivery.sh
# mail-provision applies the example domain, a mailbox gets its two records by
# hand, and a Postfix of its own (no network listener) with the main.cf
# settings of the README delivers one message to the mailbox and one to an
# unknown name, which the domain's bounce entry hands to kestrow.
set -euo pipefail
maps=/var/spool/postfix/vantor
/opt/vnt/admin/sbin/mail-provision <"$VNT_SOURCE_DIR/examples/domain_info.json" >/dev/null

# The mailbox info@example.com: its Maildir, and its own virtual record,
# without which the domain's catch-all or bounce record would take its mail.
echo 'info@example.com example.com/info/Maildir/' | postmap -i "hash:$maps/vmailbox"
echo 'info@example.com info@example.com' | postmap -i "hash:$maps/virtual"

conf=$VNT_SANDBOX/postfix/conf
base=$VNT_SANDBOX/postfix
mkdir -p "$conf" "$base/queue" "$base/data"
chown postfix "$base/data"
grep -v '^smtp .*inet' /etc/postfix/master.cf >"$conf/master.cf"
cat >"$conf/main.cf" <<EOF
compatibility_level = 3.6
queue_directory = $base/queue
data_directory = $base/data
myhostname = mail.example.test
inet_interfaces = loopback-only
inet_protocols = ipv4
mydestination = localhost.localdomain, localhost
virtual_mailbox_domains = hash:$maps/virtual_domains
virtual_mailbox_maps = hash:$maps/vmailbox
virtual_mailbox_base = /var/qmail/mailnames
virtual_alias_maps = hash:$maps/virtual
virtual_uid_maps = static:$(id -u popuser)
virtual_gid_maps = static:$(id -g popuser)
alias_maps = hash:/etc/aliases, hash:$maps/aliases
EOF
# Postfix rereads a main.cf younger than two seconds until it has aged.
touch -d '-1 min' "$conf/main.cf"
postfix -c "$conf" start 2>/dev/null
trap 'postfix -c "$conf" stop 2>/dev/null' EXIT

for to in info@example.com nobody@example.com; do
  printf 'From: sender@example.net\nTo: %s\nSubject: hello\n\nhello\n' "$to" |
    /usr/sbin/sendmail -C "$conf" -f sender@example.net "$to"
done
maildir=/var/qmail/mailnames/example.com/info/Maildir
for ((try = 0; try < 600; try++)); do
  if compgen -G "$maildir/new/*" >/dev/null && grep -q kestrow "$VNT_SANDBOX/calls.log"; then
    break
  fi
  sleep 0.1
done
echo "== $maildir/new"
stat -c '%U:%G %a %n' "$maildir"/new/* | sed "s|new/.*|new/<message>|"
grep -h '^To:' "$maildir"/new/*
echo "== calls of kestrow"
grep kestrow "$VNT_SANDBOX/calls.log"
