The check that no transcript waits for text in a file that an earlier step
wrote too (check_waits.py): such a wait may read the earlier text and go on
before the job it waits for has written anything.

  $ check() { python3 "$TESTDIR/check_waits.py" "$@" | sed "s|$TESTDIR/||"; return ${PIPESTATUS[0]}; }

It finds a job started again by a function (each call after the first), a
second start after a first, and a start after a command that wrote the
file, waited for in a loop or through a retry helper:

  $ check "$TESTDIR/fixtures/racy.cram"
  fixtures/racy.cram:5: waits for text in server.out (in run, called at line 8), which the job started at line 4 writes, but an earlier call wrote it and it was not removed since: rm -f server.out before starting the job
  fixtures/racy.cram:16: waits for text in web.out, which the job started at line 15 writes, but line 13 wrote it before and it was not removed since: rm -f web.out before starting the job
  fixtures/racy.cram:22: waits for text in tool.log, which the job started at line 21 writes, but line 20 wrote it before and it was not removed since: rm -f tool.log before starting the job
  [1]

The same shapes with the file removed before each start pass:

  $ check "$TESTDIR/fixtures/sound.cram"

So does every transcript of the tree:

  $ check --tree "$GW_SOURCE_DIR"
