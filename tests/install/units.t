The service units as the install writes them (docs/deploy.md): the
prefix's paths written in, and accepted by systemd-analyze verify, which
also finds each unit's manual page under the prefix. Skipped where systemd
is not installed.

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
