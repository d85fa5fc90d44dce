Top-level objects that a load makes at run time (a plug-in loading a
definition after its host started) are announced to the router, so that a
get by their path reaches the host like one of the first objects.

  $ mkdir -p /run/ro && export DMBUS_SYSTEM=/run/ro/sys.sock
  $ dmbus_sysbus -f > sysbus.log 2>&1 &
  $ echo $! > sysbus.pid
  $ for i in $(seq 100); do [ -S $DMBUS_SYSTEM ] && break; sleep 0.1; done
  $ printf 'plugin "%s"\nobject Early\n  param uint32 A = 1\nend\n' "$GW_BUILD_DIR/lib/libodl_late_plugin.so" > main.odl
  $ printf 'object Late\n  param uint32 B = 2\nend\n' > late.odl
  $ chmod 0644 main.odl late.odl
  $ dmbus_plugin -f -n grows -c "$PWD/main.odl" -a "$PWD/late.odl" > host.log 2>&1 &
  $ echo $! > host.pid
  $ B="dmbus://ipc:{$DMBUS_SYSTEM}"
  $ for i in $(seq 300); do dmbus_dump -U "$B/Late" 2>/dev/null | grep -qs B= && break; sleep 0.1; done
  $ dmbus_dump -U "$B/Early" | grep '^[A-Z].*='
  Early.A=1
  $ dmbus_dump -U "$B/Late" | grep '^[A-Z].*='
  Late.B=2

  $ kill $(cat host.pid); wait $(cat host.pid)
  $ kill $(cat sysbus.pid); wait $(cat sysbus.pid)
