#!/bin/sh
# ambervane-server for operators: the package's configuration unless -config names another, and,
# when started as root, run as the service's user, so that every file it makes (a database, a
# certificate) stays the service's own.
set -e
program=/usr/lib/ambervane/ambervane-server
config=/etc/ambervane/server.yaml
for arg in "$@"; do
  case "$arg" in
    -config | --config | -config=* | --config=*) config='' ;;
    --) break ;;
  esac
done
if [ "$(id -u)" = 0 ]; then
  set -- setpriv --reuid=ambervane --regid=ambervane --init-groups -- "$program" ${config:+-config "$config"} "$@"
else
  set -- "$program" ${config:+-config "$config"} "$@"
fi
exec "$@"
