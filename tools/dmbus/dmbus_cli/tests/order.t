A watch hears of an instance before any value of it and of nothing of it
after it is gone, however the values came with it: an add with values
through the router, the account plug-in's addUser, adds one after the
other, deletes.

  $ . "$TESTDIR/bus.sh"
  $ start_host example "$P/lib/example/example.odl" Example
  $ cp "$P/lib/acctsvc/acctsvc-acls.odl" "$ACCTSVC_LIB_DIR/"
  $ start_host acctsvc "$P/lib/acctsvc/acctsvc.odl" UserManagement

order FILE KNOWN...: the lines of a watch that name an instance it was not
told of (not added yet, or deleted), then how many instances it heard
added; KNOWN are the instances there before the watch.

  $ order() {
  >   f=$1; shift
  >   awk -v known="$*" '
  >     function check(path, line,   n, a, i, pre) {
  >       n = split(path, a, "."); pre = ""
  >       for (i = 1; i <= n; i++) {
  >         pre = pre (i > 1 ? "." : "") a[i]
  >         if (a[i] ~ /^[0-9]+$/ && !(pre in alive)) print "out of order: " line
  >       }
  >     }
  >     BEGIN { n = split(known, k, " "); for (i = 1; i <= n; i++) alive[k[i]] = 1 }
  >     $1 == "added" { p = $2; sub(/\.[0-9]+$/, "", p); check(p, $0); alive[$2] = 1; added++ }
  >     $1 == "changed" { p = $2; sub(/=.*/, "", p); sub(/\.[^.]*$/, "", p); check(p, $0) }
  >     $1 == "deleted" { check($2, $0); for (a in alive) if (a == $2 || index(a, $2 ".") == 1) delete alive[a] }
  >     END { print added + 0 " added" }' "$f"
  > }

The instances there before, then the watches, subscribed once a change
shows in each:

  $ before=$( (dmbus_cli get Example; dmbus_cli get UserManagement) | grep -E '^[A-Za-z.]*\.[0-9]+$')
  $ echo $before | wc -w
  7
  $ dmbus_cli watch Example > example.out 2>&1 &
  $ echo $! > watch-example.pid
  $ dmbus_cli watch UserManagement > users.out 2>&1 &
  $ echo $! > watch-users.pid
  $ for i in $(seq 300); do dmbus_cli set Example.Counter.1 Step=$((i + 100)); dmbus_cli add UserManagement.Group probe$i > /dev/null; grep -qs Step example.out && grep -qs added users.out && break; sleep 0.1; done

An add whose values come in its own commit, an account, adds one after
the other, then deletes (one by a bus delete, the account by removeUser):

  $ dmbus_cli add Example.Counter k Step=5 Name=x
  Example.Counter.3
  $ dmbus_cli call UserManagement addUser name=carol password=Carol-pass-99 groups=ftp
  true
  $ for i in $(seq 20); do dmbus_cli add Example.Counter "c$i" Step=$i Value=$i > /dev/null || echo "add $i failed"; done
  $ dmbus_cli del Example.Counter.k
  $ dmbus_cli call UserManagement removeUser name=carol
  true
  $ for i in $(seq 300); do grep -qs "deleted Example.Counter.3" example.out && grep -qs "deleted UserManagement.User" users.out && break; sleep 0.1; done
  $ kill -INT $(cat watch-example.pid) $(cat watch-users.pid); for w in example users; do wait $(cat watch-$w.pid); echo "$w [$?]"; done
  example [0]
  users [0]

The add with values, as the watch tells it:

  $ grep 'Counter\.3[.= ]\|Counter\.3$' example.out
  added Example.Counter.3
  changed Example.Counter.3.Step=5
  changed Example.Counter.3.Name=x
  deleted Example.Counter.3

The account: added first, then its values; deleted last:

  $ user=$(awk '/^added UserManagement.User\./ { print $2 }' users.out)
  $ grep -e "^added $user\$" -e "^changed $user.UserName=" -e "^changed $user.Enable=" -e "^deleted $user\$" users.out | sed "s/$user/USER/"
  added USER
  changed USER.UserName=carol
  changed USER.Enable=true
  deleted USER
  $ grep -c "^changed $user\." users.out | awk '$1 >= 5 { print "values after it" }'
  values after it

Every line of both watches in order:

  $ order example.out $before
  21 added
  $ order users.out $before | sed 's/^[0-9]* added$/N added/'
  N added

  $ stop acctsvc.pid
  $ stop example.pid
  $ stop sysbus.pid
