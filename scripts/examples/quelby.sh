#!/bin/bash
# Example run of quelby, inside the sandbox:
#   tests/sandbox/vnt-sandbox --build build/normal -- scripts/examples/quelby.sh
# A private MariaDB server with one local mailbox, a host named old.example,
# then the move to mail.example.net.
set -e
d=$VNT_SANDBOX/db
mkdir -p "$d"
mariadb-install-db --no-defaults --datadir="$d/data" --user=root \
  --auth-root-authentication-method=normal --skip-test-db >/dev/null 2>&1
/usr/sbin/mariadbd --no-defaults --datadir="$d/data" --socket="$d/sock" --skip-networking \
  --user=root --pid-file="$d/pid" --log-error="$d/err.log" 2>>"$d/err.log" &
until mariadb --no-defaults -S "$d/sock" -uroot -e 'SELECT 1' >/dev/null 2>&1; do sleep 0.1; done
trap 'kill "$(cat "$d/pid")"; wait' EXIT
mariadb --no-defaults -S "$d/sock" -uroot -e "
  CREATE DATABASE vnt; USE vnt;
  CREATE TABLE domains (id INT PRIMARY KEY, name VARCHAR(255));
  CREATE TABLE domain_aliases (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(255), dom_id INT, status INT DEFAULT 0);
  CREATE TABLE mail (id INT PRIMARY KEY, mail_name VARCHAR(245), dom_id INT, mbox_quota BIGINT DEFAULT -1);
  CREATE TABLE mail_aliases (alias VARCHAR(245), mn_id INT);
  INSERT INTO domains VALUES (1, 'localhost.localdomain');
  INSERT INTO mail (id, mail_name, dom_id) VALUES (1, 'info', 1);
  INSERT INTO mail_aliases (alias, mn_id) VALUES ('contact', 1);
  CREATE USER admin@localhost IDENTIFIED BY 'secret'; GRANT ALL ON vnt.* TO admin@localhost;"
echo "MYSQL_SOCKET $d/sock" >/etc/vnt/vnt.conf
echo secret >/etc/vnt/.vnt.shadow
postconf -e myhostname=old.example
echo 'old.example 1' >/var/spool/postfix/vantor/virtual
postmap /var/spool/postfix/vantor/virtual && rm /var/spool/postfix/vantor/virtual

status=0
/opt/vnt/admin/sbin/quelby mail.example.net || status=$?
echo "status $status"
echo "myhostname: $(postconf -h myhostname)"
echo "== virtual (postmap -s)"
postmap -s hash:/var/spool/postfix/vantor/virtual | sort
echo "== calls of the panel's tools"
cat "$VNT_SANDBOX/calls.log"
