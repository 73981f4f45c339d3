#!/bin/bash
# Example run of vnt-pc-remote, inside the sandbox:
#   tests/sandbox/vnt-sandbox --build build/normal -- scripts/examples/milter.sh
# A before-queue handler that defers with a reply text, asked by miltertest.
set -e
mkdir -p /var/lib/vantor/mail/handlers /opt/vnt/handlers/bin
sqlite3 /var/lib/vantor/mail/handlers/handlers.db "CREATE TABLE handlers (queue INTEGER, type INTEGER, enabled BOOLEAN,
  priority INTEGER, name VARCHAR(255) NOT NULL, address VARCHAR(2048) NOT NULL, executable VARCHAR(2048) NOT NULL,
  context VARCHAR(2048) NOT NULL, protected BOOLEAN NOT NULL default 0, PRIMARY KEY (queue, type, name, address));
  INSERT INTO handlers VALUES (1, 4, 1, 0, 'full', 'all', '/opt/vnt/handlers/bin/full', 'demo', 0);"
chmod 0644 /var/lib/vantor/mail/handlers/handlers.db
printf '#!/bin/sh\necho "DATA REPLY:452:4.2.2 Mailbox is full" >&2\necho DEFER >&2\n' >/opt/vnt/handlers/bin/full
chmod 0755 /opt/vnt/handlers/bin/full
/opt/vnt/admin/sbin/vnt-pc-remote -n -u popuser -p inet:10025@127.0.0.1 &
cat >"$VNT_SANDBOX/demo.lua" <<'EOF'
local conn = mt.connect("inet:10025@127.0.0.1", 50, 0.1)
mt.conninfo(conn, "client.example.net", "192.0.2.1")
mt.mailfrom(conn, "<sender@example.net>")
mt.rcptto(conn, "<user@example.org>")
mt.data(conn)
mt.header(conn, "Subject", "hello")
mt.eoh(conn)
mt.bodystring(conn, "body\r\n")
mt.eom(conn)
if mt.eom_check(conn, MT_SMTPREPLY, "452", "4.2.2", "Mailbox is full") then
  mt.echo("milter answered 452 4.2.2 Mailbox is full")
end
mt.disconnect(conn)
EOF
miltertest -s "$VNT_SANDBOX/demo.lua"
kill %1
grep vnt-pc-remote "$VNT_SANDBOX/syslog.log"
