The service units as the install writes them (docs/deploy.md): the
prefix's paths written in, started after the hosts they need, accepted by
systemd-analyze verify, which also finds each unit's manual page under the
prefix, and each rated at most 5.0 (MEDIUM) by systemd-analyze security.
Skipped where systemd is not installed.

  $ command -v systemd-analyze > /dev/null || exit 80
  $ cmake --install "$GW_BUILD_DIR" --prefix "$PWD/prefix" > install.log 2>&1; echo $?
  0
  $ ls prefix/lib/systemd/system
  dmbus-bridge.service
  dmbus-client.service
  dmbus-plugin@.service
  dmbus-sysbus.service
  tvrhttpd.service
  $ grep -h -e '^ExecStart=' -e '^PIDFile=' prefix/lib/systemd/system/* | sed "s|$PWD/prefix|PREFIX|g"
  ExecStart=PREFIX/bin/dmbus_bridge -t system
  PIDFile=/run/dmbus_bridge.pid
  ExecStart=PREFIX/bin/dmbus_client -n dmbus_client $DMBUS_CLIENT_OPTIONS
  PIDFile=/run/dmbus_client.pid
  ExecStart=PREFIX/bin/dmbus_plugin -n %i -c PREFIX/lib/%i/%i.odl
  PIDFile=/run/%i.pid
  ExecStart=PREFIX/bin/dmbus_sysbus
  PIDFile=/run/dmbus_sysbus.pid
  ExecStart=PREFIX/bin/tvrhttpd $TVRHTTPD_OPTIONS

The client host, the bridge and the web server start after the account
plug-in's host, and want it; every host wants the router:

  $ grep -H -e '^Wants=' -e '^After=' prefix/lib/systemd/system/* | sed 's|^prefix/lib/systemd/system/||'
  dmbus-bridge.service:Wants=dmbus-sysbus.service dmbus-plugin@acctsvc.service dbus.service
  dmbus-bridge.service:After=dmbus-sysbus.service dmbus-plugin@acctsvc.service dbus.service
  dmbus-client.service:Wants=dmbus-sysbus.service dmbus-plugin@acctsvc.service
  dmbus-client.service:After=dmbus-sysbus.service dmbus-plugin@acctsvc.service
  dmbus-plugin@.service:Wants=dmbus-sysbus.service
  dmbus-plugin@.service:After=dmbus-sysbus.service
  tvrhttpd.service:Wants=dmbus-sysbus.service dmbus-plugin@acctsvc.service
  tvrhttpd.service:After=dmbus-sysbus.service dmbus-plugin@acctsvc.service network.target

The examples of the files in /etc/default that two units read are
installed beside the other documents; the units name them:

  $ ls prefix/share/doc/gateway_middleware/examples/default
  dmbus_client
  tvrhttpd
  $ grep -h -o "$PWD/prefix/share/doc/gateway_middleware/examples/default/[a-z_]*" prefix/lib/systemd/system/* | sed "s|$PWD/prefix|PREFIX|"
  PREFIX/share/doc/gateway_middleware/examples/default/dmbus_client
  PREFIX/share/doc/gateway_middleware/examples/default/tvrhttpd

The template checked as the instance the guide enables first:

  $ mkdir units && cp prefix/lib/systemd/system/*.service units/
  $ mv units/dmbus-plugin@.service units/dmbus-plugin@acctsvc.service
  $ man=--man=no; command -v man > /dev/null && man=--man=yes
  $ MANPATH=$PWD/prefix/share/man systemd-analyze verify $man units/*.service && echo verified
  verified

A unit whose program is not there fails the check:

  $ sed -i "s|$PWD/prefix/bin/dmbus_sysbus|$PWD/prefix/bin/none|" units/dmbus-sysbus.service
  $ systemd-analyze verify --man=no units/dmbus-sysbus.service 2>&1 | grep -c 'is not executable'
  1

Under a prefix systemd does not search, the guide's systemctl link makes
the units known, and they are enabled as under /usr; systemctl disable
takes them back (here offline, on a root directory of the test's own):

  $ DESTDIR=$PWD/root cmake --install "$GW_BUILD_DIR" --prefix /opt/gw > install-opt.log 2>&1; echo $?
  0
  $ mkdir -p root/etc/systemd/system
  $ link=$(sed -n '/^ *systemctl link /,/[^\\]$/p' "$GW_SOURCE_DIR/docs/deploy.md")
  $ eval "${link/systemctl/systemctl --root=$PWD/root}" 2>&1 | grep -c '^Created symlink'
  5
  $ units="dmbus-sysbus dmbus-plugin@acctsvc dmbus-client dmbus-bridge tvrhttpd"
  $ systemctl --root=$PWD/root enable $units > /dev/null 2>&1; echo $?
  0
  $ for u in $units; do echo "$u $(systemctl --root=$PWD/root is-enabled $u)"; done
  dmbus-sysbus enabled
  dmbus-plugin@acctsvc enabled
  dmbus-client enabled
  dmbus-bridge enabled
  tvrhttpd enabled
  $ readlink root/etc/systemd/system/multi-user.target.wants/dmbus-plugin@acctsvc.service
  /opt/gw/lib/systemd/system/dmbus-plugin@.service
  $ systemctl --root=$PWD/root disable $units dmbus-plugin@.service > /dev/null 2>&1; echo $?
  0
  $ find root/etc -type l

Each unit's exposure as systemd-analyze security rates it, offline (skipped
where this systemd cannot rate a unit file offline):

  $ systemd-analyze security --help | grep -q -- '--offline' || exit 80
  $ mkdir rated && cp prefix/lib/systemd/system/*.service rated/
  $ mv rated/dmbus-plugin@.service rated/dmbus-plugin@acctsvc.service
  $ for u in rated/*.service; do
  >   systemd-analyze security --offline=yes --no-pager "$u" 2>&1 |
  >     awk -v u="${u#rated/}" '/Overall exposure level/ { print u, ($(NF-2) <= 5.0 ? "at most 5.0" : $(NF-2)) }'
  > done
  dmbus-bridge.service at most 5.0
  dmbus-client.service at most 5.0
  dmbus-plugin@acctsvc.service at most 5.0
  dmbus-sysbus.service at most 5.0
  tvrhttpd.service at most 5.0
