The build installed into a prefix, the example plug-in built out of tree
against that prefix with pkg-config alone, and served by the installed hosts
while the build tree is out of sight.

  $ cmake --install "$GW_BUILD_DIR" --prefix "$PWD/prefix" > install.log 2>&1; echo $?
  0
  $ cd prefix

Programs, manual pages and headers; the example web server, the account
plug-in with its call module, and the example plug-in beside its definition:

  $ for p in dmbus_sysbus dmbus_plugin dmbus_client dmbus_bridge dmbus_dump dmbus_json dmbus_objdump; do
  >   [ -x bin/$p ] || echo "no program $p"
  >   ls share/man/man?/$p.[18] > /dev/null || echo "no page for $p"
  > done
  $ [ -x bin/tvrhttpd ] && echo tvrhttpd
  tvrhttpd
  $ ls lib/acctsvc lib/example
  lib/acctsvc:
  acctsvc-acls.odl
  acctsvc.odl
  acctsvc.so
  acctsvc_call.so
  
  lib/example:
  example.odl
  libdmbus_example.so
  $ ls include/dmbus/dm/context.h include/dmbus/sl/connection.h include/dmbus/utils/variant.h \
  >    include/tvrtrace/tvrtrace.h include/dmbus_jsonvp.h
  include/dmbus/dm/context.h
  include/dmbus/sl/connection.h
  include/dmbus/utils/variant.h
  include/dmbus_jsonvp.h
  include/tvrtrace/tvrtrace.h

Every installed header compiles on its own, in C and in C++:

  $ for h in $(cd include && find . -name '*.h' | sed 's|^\./||' | sort); do
  >   echo "#include <$h>" | "$GW_CC" -x c -std=c11 -fsyntax-only -Wall -Iinclude - || echo "$h: not alone in C"
  >   echo "#include <$h>" | "$GW_CXX" -x c++ -std=c++17 -fsyntax-only -Wall -Iinclude - || echo "$h: not alone in C++"
  > done

Every shared library has a versioned SONAME behind its development link,
and every library a pkg-config file that pkg-config accepts:

  $ ls lib/libdmbus_dm.so*
  lib/libdmbus_dm.so
  lib/libdmbus_dm.so.0
  lib/libdmbus_dm.so.0.1
  $ for l in lib/lib*.so; do
  >   soname=$(readelf -d "$l" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  >   [ "$soname" = "$(basename "$l").0" ] && [ -f "lib/$soname" ] || echo "$l: SONAME '$soname'"
  > done
  $ export PKG_CONFIG_PATH="$PWD/lib/pkgconfig"
  $ for l in lib/lib*.so lib/lib*.a; do
  >   name=$(basename "${l%.*}"); name=${name#lib}
  >   pkg-config --print-errors --exists "$name" || echo "$l: no usable $name.pc"
  > done
  $ pkg-config --cflags --libs dmbus_dm | sed "s|$PWD|PREFIX|g; s|include ${GW_TARGET_CFLAGS:+$GW_TARGET_CFLAGS }-L|include -L|"
  -IPREFIX/include -LPREFIX/lib -ldmbus_dm -ldmbus_sl -ldmbus_utils -ltvrtrace 

On a 32-bit target the flags carry the definitions that make time_t and
off_t 64 bits, as the libraries were built (nothing elsewhere):

  $ [ "$(pkg-config --cflags-only-other dmbus_dm | sed 's/ *$//')" = "$GW_TARGET_CFLAGS" ] && echo "as built"
  as built

No run path leads into the build tree; the programs find the libraries
beside them:

  $ readelf -d bin/* lib/*.so* | sed -n 's/^ *0x[0-9a-f]* \((RPATH\|(RUNPATH\)/\1/p' | tr -s ' ' | sort -u
  (RUNPATH) Library runpath: [$ORIGIN/../lib]
  (RUNPATH) Library runpath: [$ORIGIN]

The example plug-in, built with the flags pkg-config gives:

  $ mkdir ../plugin && cp "$GW_SOURCE_DIR/examples/example.odl" ../plugin/
  $ "$GW_CXX" -std=c++17 -shared -fPIC -o ../plugin/libdmbus_example.so "$GW_SOURCE_DIR/examples/example.cpp" \
  >   $(pkg-config --cflags --libs dmbus_dm)
  $ cd ..

Served by the installed router and host, with the build tree hidden:

  $ mount -t tmpfs -o mode=0755 tmpfs "$GW_BUILD_DIR"
  $ ls "$GW_BUILD_DIR"
  $ export DMBUS_SYSTEM=$PWD/sys.sock
  $ trap 'kill $(jobs -p) 2>/dev/null' EXIT
  $ prefix/bin/dmbus_sysbus -f > sysbus.log 2>&1 &
  $ echo $! > sysbus.pid
  $ for i in $(seq 300); do [ -S sys.sock ] && break; sleep 0.1; done
  $ prefix/bin/dmbus_plugin -f -n example -c "$PWD/plugin/example.odl" > plugin.log 2>&1 &
  $ echo $! > plugin.pid
  $ U="dmbus://ipc:{$PWD/sys.sock}"
  $ for i in $(seq 300); do prefix/bin/dmbus_dump -S -U "$U/Example" > /dev/null 2>&1 && break; sleep 0.1; done
  $ prefix/bin/dmbus_dump -U "$U/Example/Counter/2" | grep Counter
  Example.Counter.2
  Example.Counter.2.Name=errors
  Example.Counter.2.Value=0
  Example.Counter.2.Step=10
  $ grep -oe '/[^ ]*libdmbus_example\.so' -e '/[^ ]*libdmbus_dm\.so[.0-9]*' /proc/$(cat plugin.pid)/maps \
  >   | sort -u | sed "s|$PWD|TEST|"
  TEST/plugin/libdmbus_example.so
  TEST/prefix/lib/libdmbus_dm.so.0.1

  $ kill $(cat plugin.pid); wait $(cat plugin.pid)

The example plug-in as installed, as dmbus_plugin(8)'s example starts it:

  $ prefix/bin/dmbus_plugin -f -n example -c "$PWD/prefix/lib/example/example.odl" > installed.log 2>&1 &
  $ echo $! > plugin.pid
  $ for i in $(seq 300); do prefix/bin/dmbus_dump -U "$U/Example/Counter/1" 2>/dev/null | grep -q Name= && break; sleep 0.1; done
  $ prefix/bin/dmbus_dump -U "$U/Example/Counter/1" | grep Name
  Example.Counter.1.Name=visits
  $ kill $(cat plugin.pid); wait $(cat plugin.pid)

The account plug-in reads its rights where the configured prefix puts them
(here the test's own directory, holding what this prefix installed), and
acctsvc_call calls it through the installed client host:

  $ strings prefix/lib/acctsvc/acctsvc.so | grep -c "^$ACCTSVC_LIB_DIR/acctsvc-acls.odl$"
  1
  $ mount --bind prefix/lib/acctsvc "$ACCTSVC_LIB_DIR"
  $ prefix/bin/dmbus_plugin -f -n acctsvc -c "$PWD/prefix/lib/acctsvc/acctsvc.odl" > acctsvc.log 2>&1 &
  $ echo $! > plugin.pid
  $ for i in $(seq 300); do prefix/bin/dmbus_dump -S -U "$U/UserManagement" > /dev/null 2>&1 && break; sleep 0.1; done
  $ prefix/bin/dmbus_client -f -s "$PWD/prefix/lib/acctsvc/acctsvc_call.so" -a authenticate admin admin 2>/dev/null
  authenticate -> true
  $ kill $(cat plugin.pid); wait $(cat plugin.pid)
  $ umount "$ACCTSVC_LIB_DIR"
  $ kill $(cat sysbus.pid); wait $(cat sysbus.pid)

The example web server serves a file:

  $ mkdir www && echo hello > www/hello.txt
  $ prefix/bin/tvrhttpd -l 127.0.0.1:0 -d www > httpd.log 2>&1 &
  $ echo $! > httpd.pid
  $ for i in $(seq 300); do grep -qs listening httpd.log && break; sleep 0.1; done
  $ curl -s "http://$(grep -o '127.0.0.1:[0-9]*' httpd.log)/hello.txt"
  hello
  $ kill $(cat httpd.pid); wait $(cat httpd.pid)
  $ umount "$GW_BUILD_DIR"
