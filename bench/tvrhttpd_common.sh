# Shared by the tvrhttpd benchmark scripts (sourced, with src set): a
# Release build of tvrhttpd, a work directory $dir with the files served
# (www/hello, www/4k.bin, www/1m.bin), the processes to stop on exit,
# lighttpd's configuration and a wait for a server to answer.
# GW_BENCH_KEEP: a file that keeps tvrhttpd's output of the run, if any.
build=${GW_BENCH_BUILD:-$src/build-bench-tvrhttpd}
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGW_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target tvrhttpd >/dev/null

dir=$(mktemp -d)
pids=()
cleanup() {
    [ -z "${GW_BENCH_KEEP:-}" ] || cp "$dir/tvrhttpd.out" "$GW_BENCH_KEEP" 2>/dev/null || true
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$dir"
}
trap cleanup EXIT
chmod 755 "$dir"
mkdir -p "$dir/www" "$dir/up"
printf 'Hello, world!' >"$dir/www/hello"
head -c 4096 /dev/urandom >"$dir/www/4k.bin"
head -c 1048576 /dev/urandom >"$dir/www/1m.bin"

# lighttpd_conf PORT: lighttpd serving www, one process, keep-alive for as
# many requests as a run makes, no access log; the file is $dir/lighttpd.conf.
lighttpd_conf() {
    cat >"$dir/lighttpd.conf" <<EOC
server.document-root = "$dir/www"
server.bind = "127.0.0.1"
server.port = $1
server.max-keep-alive-requests = 100000
server.max-worker = 0
server.pid-file = "$dir/lighttpd.pid"
server.errorlog = "$dir/lighttpd.err"
mimetype.assign = (".bin" => "application/octet-stream", "" => "text/plain")
EOC
}

# base_tvrhttpd COMMIT: tvrhttpd of COMMIT (Release), built from that
# commit's own sources under $old (GW_BENCH_BASE_BUILD, default
# $src/build-bench-tvrhttpd-base; kept while it holds that commit). From a
# tree that is no checkout, COMMIT is the full hash of the sources there.
base_tvrhttpd() {
    old=${GW_BENCH_BASE_BUILD:-$src/build-bench-tvrhttpd-base}
    local hash
    hash=$(git -C "$src" rev-parse --verify "$1^{commit}" 2>/dev/null || echo "$1")
    if [ "$(cat "$old/commit" 2>/dev/null)" != "$hash" ]; then
        rm -rf "$old"
        mkdir -p "$old/src"
        git -C "$src" archive "$hash" | tar -x -C "$old/src"
        echo "$hash" >"$old/commit"
    fi
    cmake -S "$old/src" -B "$old/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGW_BUILD_TESTS=OFF >/dev/null
    cmake --build "$old/build" --target tvrhttpd >/dev/null
}

wait_port() {
    for _ in $(seq 400); do
        curl -s -o /dev/null "http://127.0.0.1:$1/hello" && return 0
        sleep 0.05
    done
    echo "$(basename "$0"): nothing answers on port $1" >&2
    exit 1
}
