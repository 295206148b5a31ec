#!/usr/bin/env bash
# kdxpack publish served by a real nginx (deploy/nginx.conf) on the loopback address, held to
# the library's own answers: the mirror (kdxhost serve) and kdxhost files beside it, for a grid
# of client versions, failed-build counts and module codes; clients updating through nginx; a
# publication replaced while nginx serves; the refusals of publish. A signed publication: its
# index checked with the public key (by openssl, apart from our own code) against the files and
# lists, nginx serving the index, its signature and the Kdx-Publication header, and the relay
# (kdxhost serve --publication) answering as nginx does, byte for byte.
# The programs come from the environment: KDXHOST, KDXPACK, KDXLIBRARY (native builds only).
set -uo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kdx-publish-test.XXXXXX")
servers=()
stop_all() {
  local pid
  for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf "$scratch"
}
trap stop_all EXIT
# shellcheck source=../support/expect.sh
source "$repo/tests/support/expect.sh"

pack() { run "$KDXPACK" "$@"; }
host() { run "$KDXHOST" "$@"; }

if ! command -v nginx >/dev/null 2>&1 && [ ! -x /usr/sbin/nginx ]; then
  echo "publish: nginx is missing (scripts/install-deps.sh installs nginx-light)"
  exit 1
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

# A free loopback port: the kernel picks one for a socket that is closed again at once.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# nginx on deploy/nginx.conf with the publication root, the port and its own pid and logs
# swapped in; in the foreground under timeout, stopped by its pid.
start_nginx() {
  local root=$1 dir=$scratch/nginx
  mkdir -p "$dir"
  nginx_port=$(free_port)
  sed -e "s#/srv/kdx-publication#$root#g" -e "s#listen 8080;#listen 127.0.0.1:$nginx_port;#" \
      -e "s#^pid .*#pid $dir/nginx.pid;#" -e "s#^error_log .*#error_log $dir/error.log;#" \
      "$repo/deploy/nginx.conf" >"$dir/nginx.conf"
  # The workers run as an unprivileged user when nginx starts as root: they must read the tree.
  chmod -R a+rX "$scratch"
  timeout 600 "$nginx_bin" -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' >"$dir/out.log" 2>&1 </dev/null &
  nginx_pid=$!
  servers+=("$nginx_pid")
  local tries
  for tries in $(seq 1 100); do
    if python3 -c "import socket; socket.create_connection(('127.0.0.1', $nginx_port), 1).close()" 2>/dev/null; then
      return 0
    fi
    if ! kill -0 "$nginx_pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  fail "nginx did not start" "$(cat "$dir/out.log" "$dir/error.log" 2>/dev/null)"
  return 1
}
# A reload by the master's pid: new workers read current.conf again, the old ones finish. It
# waits (at most 30 s) until a client at version $1 is answered 200, as the new publication
# answers it and the one before did not.
reload_nginx() {
  chmod -R a+rX "$scratch"
  kill -HUP "$nginx_pid"
  local tries status
  for tries in $(seq 1 300); do
    status=$(python3 -c "import http.client, sys; c = http.client.HTTPConnection('127.0.0.1', $nginx_port, timeout=5); c.request('GET', '/cgi-bin/zt911022?zt400001=0&zt400002=' + sys.argv[1] + '&zt400003=0'); print(c.getresponse().status)" "$1" 2>/dev/null)
    if [ "$status" = 200 ]; then return 0; fi
    sleep 0.1
  done
  fail "nginx did not serve the new publication after its reload" "$(cat "$scratch/nginx/error.log")"
}

# kdxhost serve on a free port, its log named by $1, the rest its arguments: the mirror of a
# store or the relay of a publication tree. Sets serving_port.
start_serving() {
  local log=$scratch/$1.log
  shift
  timeout 600 "$KDXHOST" "$@" --listen 127.0.0.1:0 >"$log" 2>&1 </dev/null &
  servers+=("$!")
  serving_port=
  local tries
  for tries in $(seq 1 100); do
    serving_port=$(sed -nE 's#^serving .* on http://127\.0\.0\.1:([0-9]+)$#\1#p' "$log" | head -n 1)
    if [ -n "$serving_port" ]; then return 0; fi
    sleep 0.1
  done
  fail "kdxhost serve did not start" "$(cat "$log")"
  return 1
}
start_mirror() { start_serving mirror --dir "$1" serve && mirror_port=$serving_port; }
start_relay() { start_serving relay serve --publication "$1" && relay_port=$serving_port; }

# The records of every table of two live folders, side by side: a line per table that differs.
tables_differ() {
  local a=$1 b=$2 f n left
  for f in "$a"/zt100*.dll; do
    n=$(basename "$f")
    [ "$n" = zt100170.dll ] && continue
    pack info "$a/$n"
    left=$(grep '^  #' <<<"$out")
    pack info "$b/$n"
    if [ "$left" != "$(grep '^  #' <<<"$out")" ]; then echo "$n"; fi
  done
}
store_state() {
  run "$KDXHOST" --dir "$1" request
  sed -nE 's/^  data version (.*), failed builds ([0-9]+).*$/\1 \2/p' <<<"$out"
}
install_store() {
  mkdir -p "$1"
  cp "$KDXLIBRARY" "$1/"
  cp -r "$2" "$1/ZT11"
}

# An update of one table to version V, with its information record, built into an install.
build_update() {
  local inst=$1 table=$2 version=$3 word=$4 name=$5 recv=$scratch/recv/$3
  mkdir -p "$recv"
  printf 'image %s %s %s\n  append %s 0 %s\nend\n' "$table" "$version" "$version" "$table" "$word" >"$recv/u.txt"
  pack image "$recv/u.txt" -o "$recv/$name"
  pack record "$recv/zt100170.dll" --version "$version" --base 2.6.1200
  host --dir "$inst" build "$recv/$name" "$recv/zt100170.dll"
  if [ "$rc" != 0 ]; then fail "the build of $version failed" "$out$err"; fi
}

s=$scratch
mirror=$s/mirror
pack init "$s/origin" --version 2.6.1205 --base 2.6.1200 --records 300
install_store "$mirror" "$s/origin"
# The mirror at 2.6.1210: a version-folder file (2.6.1206, removed again once the package
# covers it), a package spanning two builds (2.6.1207 and 2.6.1208) and two version-folder
# files above it, of two tables with module codes.
build_update "$mirror" 131 2.6.1206 0xF0000001 zt100131.dll.2.6.1206
mkdir -p "$s/recv/1208"
printf 'image 120 2.6.1207 2.6.1207\n  append 120 0 0xF0000002\nend\n' >"$s/recv/1208/a.txt"
printf 'image 139 2.6.1208 2.6.1208\n  append 139 0 0xF0000003\nend\n' >"$s/recv/1208/b.txt"
pack image "$s/recv/1208/a.txt" -o "$s/recv/1208/a"
pack image "$s/recv/1208/b.txt" -o "$s/recv/1208/b"
pack bundle "$s/recv/1208/a" "$s/recv/1208/b" -o "$s/recv/1208/zt100pkg-2.6.1208"
pack record "$s/recv/1208/zt100170.dll" --version 2.6.1208 --base 2.6.1200
host --dir "$mirror" build "$s/recv/1208/zt100pkg-2.6.1208" "$s/recv/1208/zt100170.dll"
cp -r "$mirror/ZT11" "$s/at1208"
build_update "$mirror" 120 2.6.1209 0xF0000004 zt100120.dll.2.6.1209
build_update "$mirror" 139 2.6.1210 0xF0000005 zt100139.dll.2.6.1210

begin "publish refuses a key file it cannot sign with, and writes nothing"
mkdir -p "$s/keys"
pack keygen --secret "$s/keys/secret" --public "$s/keys/public"
expect_rc 0
printf 'not a key\n' >"$s/keys/garbage"
mkdir -p "$s/keys/folder"
for key in "$s/keys/public" "$s/keys/garbage" "$s/keys/missing" "$s/keys/folder"; do
  pack publish "$mirror" "$s/pub-badkey" --key "$key"
  expect_rc 2
  if [ ! -e "$s/pub-badkey" ]; then pass; else fail "publish with --key $key made OUT" "$(ls -R "$s/pub-badkey")"; fi
done
for option in "--publisher bad/name" "--valid-days 0" "--valid-days 1x"; do
  # shellcheck disable=SC2086
  pack publish "$mirror" "$s/pub-badkey" --key "$s/keys/secret" $option
  expect_rc 2
  if [ ! -e "$s/pub-badkey" ]; then pass; else fail "publish with $option made OUT"; fi
done

begin "publish writes the tree of a sound store"
out_root=$s/pub
pack publish "$mirror" "$out_root" --key "$s/keys/secret" --publisher test-publisher --valid-days 3
expect_rc 0
first=$(cat "$out_root/current" 2>/dev/null)
if [ "$first" = publication-1 ] && [ -f "$out_root/current.conf" ] && [ -f "$out_root/$first/routes.json" ]; then pass
else fail "no publication-1 named current" "$(ls -R "$out_root" | head -20)"; fi
# Every file some list names is in files/, byte for byte as the store holds it, and nothing else.
listed=$(cat "$out_root/$first"/lists/*.txt | cut -d' ' -f1 | sort -u)
copied=$(cd "$out_root/$first/files" && find . -type f | sed 's#^\./##' | sort)
if [ -n "$listed" ] && [ "$listed" = "$copied" ]; then pass; else fail "files/ is not the listed files" "$copied"; fi
while read -r path; do
  cmp -s "$mirror/ZT11/$path" "$out_root/$first/files/$path" || fail "$path differs from the store's"
done <<<"$copied"

begin "the signed index verifies with the public key and names every file and list by its SHA-256"
# The public key as the DER form openssl reads (the RFC 8410 prefix), the signature as bytes.
sed -n 2p "$s/keys/public" | python3 -c 'import sys; sys.stdout.buffer.write(bytes.fromhex("302a300506032b6570032100" + sys.stdin.read().strip()))' >"$s/keys/public.der"
sed -E -n 's/^ed25519 ([0-9a-f]{128})$/\1/p' "$out_root/$first/index.sig" | python3 -c 'import sys; sys.stdout.buffer.write(bytes.fromhex(sys.stdin.read().strip()))' >"$s/index.sig.bin"
if [ "$(stat -c %s "$s/index.sig.bin")" = 64 ] &&
   openssl pkeyutl -verify -pubin -keyform DER -inkey "$s/keys/public.der" -rawin -in "$out_root/$first/index" \
     -sigfile "$s/index.sig.bin" >/dev/null 2>&1; then pass
else fail "openssl does not verify index.sig" "$(cat "$out_root/$first/index.sig")"; fi
# One byte changed: the signature no longer holds (so the check above can fail).
sed 's/^publisher test-publisher$/publisher test-publishes/' "$out_root/$first/index" >"$s/index.changed"
if ! openssl pkeyutl -verify -pubin -keyform DER -inkey "$s/keys/public.der" -rawin -in "$s/index.changed" \
     -sigfile "$s/index.sig.bin" >/dev/null 2>&1; then pass; else fail "a changed index verifies"; fi
python3 - "$out_root/$first" >"$s/index.log" 2>&1 <<'EOF'
import datetime, hashlib, os, sys
top = sys.argv[1]
lines = open(os.path.join(top, "index"), "rb").read().decode().splitlines()
bad = []
def want(cond, text):
    if not cond: bad.append(text)
want(lines[:3] == ["kdx30952 publication 1", "publisher test-publisher", "target 2.6.1210.000000"], "head %r" % lines[:3])
times = {l.split(" ")[0]: datetime.datetime.strptime(l.split(" ")[1], "%Y-%m-%dT%H:%M:%SZ") for l in lines[3:5]}
want((times["expires"] - times["published"]).total_seconds() == 3 * 86400, "times %r" % times)
want(abs((datetime.datetime.utcnow() - times["published"]).total_seconds()) < 600, "published %r" % times)
files = {}
for root, dirs, names in os.walk(os.path.join(top, "files")):
    for n in names:
        p = os.path.join(root, n)
        data = open(p, "rb").read()
        files[os.path.relpath(p, os.path.join(top, "files"))] = "%d %s" % (len(data), hashlib.sha256(data).hexdigest())
signed = {l.split(" ")[1]: l.split(" ", 2)[2] for l in lines if l.startswith("file ")}
want(files and signed == files, "files: signed %d, in files/ %d, differing %r" % (len(signed), len(files),
     sorted(k for k in set(files) | set(signed) if files.get(k) != signed.get(k))[:5]))
lists = {hashlib.sha256(open(os.path.join(top, "lists", n), "rb").read()).hexdigest()
         for n in os.listdir(os.path.join(top, "lists"))}
want(lists and {l.split(" ")[1] for l in lines if l.startswith("list ")} == lists, "lists differ")
want(all(l.split(" ")[0] in ("file", "list") for l in lines[5:]), "other lines")
print("\n".join(bad))
sys.exit(1 if bad else 0)
EOF
if [ $? = 0 ]; then pass; else fail "the index does not match the publication" "$(cat "$s/index.log")"; fi

start_mirror "$mirror" || exit 1
start_nginx "$out_root" || exit 1
start_relay "$out_root" || exit 1

begin "nginx answers the list request as the mirror does, over the grid"
versions=()
for b in 1199 1200 1201 1204 1205 1206 1207 1208 1209 1210 1211 1300; do
  versions+=("2.6.$b.000000")
done
versions+=(2.6.1206.000042 2.6.1208.1234567 2.6.1210.999999 2.6.1209.4294967295 2.5.9999.000000 2.5.1208.000000
           1.0.0.000000 0.0.0.000000 0.0.0.3758099974 2.7.0.000000 3.0.0.000000 2.6.4294967295.000000
           4294967295.4294967295.4294967295.4294967295)
# Texts no client writes: nginx may refuse where the mirror answers, never answer where it refuses.
junk=(2.6 2.6.1206 2.6.01206.000000 02.6.1206.000000 2.6.1206.00042 2.6.1206.000000x +2.6.1206.000000 abc ""
      2.6.1206.000000.7 2.6.99999999999.000000 2.7 2.6.1206.%30)
counts=(0 1 2 3 4 5 abc -1 07 +2 -4294967294 "" 2x)
# The grid of list queries against nginx: lenient for the mirror (its refusals of texts no client
# writes may differ), exact for the relay (status, body and Kdx-Publication header of each).
cat >"$s/grid.py" <<'EOF'
import http.client, sys
args = sys.argv[1:]
strict = args.pop(0) == "strict"
mirror, edge = int(args[0]), int(args[1])
n = int(args[2]); versions = args[3:3 + n]; args = args[3 + n:]
n = int(args[0]); junk = args[1:1 + n]; args = args[1 + n:]
n = int(args[0]); counts = args[1:1 + n]
conns = {p: http.client.HTTPConnection("127.0.0.1", p, timeout=10) for p in (mirror, edge)}
headers = {}
def get(port, target):
    c = conns[port]
    try:
        c.request("GET", target)
        r = c.getresponse()
    except Exception:
        c.close()
        c.request("GET", target)
        r = c.getresponse()
    headers[port] = r.getheader("Kdx-Publication")
    return r.status, r.read()
bad = 0; checked = 0; answered = 0
def report(text):
    global bad
    bad += 1
    if bad <= 20: print(text)
queries = []
for v in versions:
    for c in counts:
        queries.append((True, "zt400001=0&zt400002=%s&zt400003=%s" % (v, c)))
    queries.append((True, "zt400001=0&zt400002=%s" % v))
    queries.append((True, "zt400003=0&zt400002=%s&zt400002=0.0.0.000000" % v))
    queries.append((True, "zt400002=0.0.0.000000&zt400003=0&zt400002=%s" % v))
    queries.append((True, "ZT400002=%s&zt400003=0" % v))
for v in junk:
    for c in ("0", "3"):
        queries.append((False, "zt400001=0&zt400002=%s&zt400003=%s" % (v, c)))
for canonical, q in queries:
    target = "/cgi-bin/zt911022?" + q
    ms, mb = get(mirror, target)
    es, eb = get(edge, target)
    checked += 1
    if ms == 200: answered += 1
    if strict:
        if (ms, mb, headers[mirror]) != (es, eb, headers[edge]):
            report("%s: relay %d %r %r, nginx %d %r %r" % (q, ms, mb[:80], headers[mirror], es, eb[:80], headers[edge]))
        elif es == 200 and not (headers[edge] or "").startswith("publication-"):
            report("%s: a list without its Kdx-Publication header" % q)
    elif canonical:
        if (ms, mb if ms in (200, 409) else b"") != (es, eb if es in (200, 409) else b""):
            report("%s: mirror %d %r, nginx %d %r" % (q, ms, mb[:80], es, eb[:80]))
    elif ms not in (200, 204):
        if es in (200, 204): report("%s: the mirror refuses (%d), nginx answers %d" % (q, ms, es))
    elif (es, eb) != (ms, mb) and es != 400:
        report("%s: mirror %d, nginx %d" % (q, ms, es))
print("checked %d queries, %d lists, %d differ" % (checked, answered, bad))
sys.exit(1 if bad else 0)
EOF
grid=("${#versions[@]}" "${versions[@]}" "${#junk[@]}" "${junk[@]}" "${#counts[@]}" "${counts[@]}")
python3 "$s/grid.py" lenient "$mirror_port" "$nginx_port" "${grid[@]}" >"$s/grid.log" 2>&1
if [ $? = 0 ]; then pass; else fail "nginx and the mirror differ" "$(cat "$s/grid.log")"; fi
tail -n 1 "$s/grid.log"

begin "the relay answers the grid as nginx does, byte for byte"
python3 "$s/grid.py" strict "$relay_port" "$nginx_port" "${grid[@]}" >"$s/relay-grid.log" 2>&1
if [ $? = 0 ]; then pass; else fail "nginx and the relay differ" "$(cat "$s/relay-grid.log")"; fi
tail -n 1 "$s/relay-grid.log"
# Module paths, files, the index and what neither serves: status for status, and the bytes and
# the header of every answer but a 404 (nginx's own page there).
python3 - "$relay_port" "$nginx_port" "$first" >"$s/relay-paths.log" 2>&1 <<'EOF'
import http.client, sys
relay, edge, first = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
targets = []
for code in ("0", "768", "4353", "5632", "6656", "1", "07", "4294967295", "4294967296", "", "x"):
    for v in ("2.6.1199.000000", "2.6.1206.000000", "2.6.1208.000000", "2.6.1210.000000", "2.7.0.000000"):
        for c in ("0", "3"):
            targets.append("/module/%s/cgi-bin/zt911022?zt400001=0&zt400002=%s&zt400003=%s" % (code, v, c))
targets += ["/files/zt822013/zt100101.dll", "/files/zt822015/zt100pkg-2.6.1208", "/files/zt822013/zt100170.dll",
            "/files/zt822013/zt100101.dll?x", "/files/backup/zt100101.dll", "/files/zt822013//zt100101.dll",
            "/files/", "/current.conf", "/routes.json", "/%s/lists/0.txt" % first, "/%s/index" % first,
            "/publications/%s/index" % first, "/publications/%s/index.sig" % first,
            "/publications/%s/index?x" % first, "/publications/%s/routes.json" % first,
            "/publications/%s/files/zt822013/zt100101.dll" % first, "/publications/publication-99/index",
            "/publications/%s.partial/index" % first, "/publications/%s/index.sig/" % first, "/cgi-bin/zt911022"]
bad = []
def get(port, target, headers={}):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request("GET", target, headers=headers)
    r = c.getresponse()
    body = r.read()
    c.close()
    return r, body
for t in targets:
    answers = []
    for port in (relay, edge):
        r, body = get(port, t)
        answers.append((r.status, body if r.status != 404 else b"", r.getheader("Kdx-Publication")))
    if answers[0] != answers[1]:
        bad.append("%s: relay %r, nginx %r" % (t, answers[0][:1] + (answers[0][1][:60],) + answers[0][2:],
                                               answers[1][:1] + (answers[1][1][:60],) + answers[1][2:]))
# The index is not kept by caches, and a range of a file comes alike from both.
for port in (relay, edge):
    r, body = get(port, "/publications/%s/index.sig" % first)
    if r.getheader("Cache-Control") != "no-cache":
        bad.append("port %d: index.sig with Cache-Control %r" % (port, r.getheader("Cache-Control")))
ranges = []
for port in (relay, edge):
    r, body = get(port, "/files/zt822013/zt100101.dll", {"Range": "bytes=10-19"})
    ranges.append((r.status, body, r.getheader("Content-Range")))
if ranges[0] != ranges[1] or ranges[0][0] != 206: bad.append("ranges differ: %r" % ranges)
print("checked %d paths, %d differ" % (len(targets), len(bad)))
print("\n".join(bad[:20]))
sys.exit(1 if bad else 0)
EOF
if [ $? = 0 ]; then pass; else fail "nginx and the relay differ" "$(cat "$s/relay-paths.log")"; fi

begin "nginx and the relay serve the index and its signature unchanged, and the list's publication"
for port in "$nginx_port" "$relay_port"; do
  for f in index index.sig; do
    python3 -c "import http.client, sys; c = http.client.HTTPConnection('127.0.0.1', $port); c.request('GET', '/publications/$first/$f'); r = c.getresponse(); sys.stdout.buffer.write(r.read())" >"$s/got.$f"
    if cmp -s "$s/got.$f" "$out_root/$first/$f"; then pass; else fail "port $port: $f is not the publication's"; fi
  done
  header=$(python3 -c "import http.client; c = http.client.HTTPConnection('127.0.0.1', $port); c.request('GET', '/cgi-bin/zt911022?zt400001=0&zt400002=2.6.1205.000000&zt400003=0'); r = c.getresponse(); r.read(); print(r.status, r.getheader('Kdx-Publication'))")
  if [ "$header" = "200 $first" ]; then pass; else fail "port $port: the list answer is '$header'"; fi
done

begin "one module's answer under /module/CODE/ is the library's list for that code"
codes=(0 768 1024 4353 4361 4617 4611 4616 4866 4867 5124 5125 5126 5127 5386 5387 5632 5888 6144 6400 6656)
differ=""
for v in 2.6.1199.000000 2.6.1205.000000 2.6.1206.000000 2.6.1208.000000 2.6.1209.000000 2.6.1210.000000 2.7.0.000000; do
  for c in 0 3; do
    for code in "${codes[@]}"; do
      host --dir "$mirror" files --client "$v" --count "$c" --module "$code"
      case "$out" in
        *"none, the client is up to date"*) want="204" ;;
        *DFE_BAD_DATA*) want="409" ;;
        *) want=$(printf '200\n%s' "$(sed -n 's#^  .*/ZT11/##p' <<<"$out")") ;;
      esac
      got=$(python3 - "$nginx_port" "/module/$code/cgi-bin/zt911022?zt400001=0&zt400002=$v&zt400003=$c" <<'EOF'
import http.client, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=10)
c.request("GET", sys.argv[2]); r = c.getresponse(); body = r.read().decode()
print(r.status)
if r.status == 200: print("\n".join(line.split(" ")[0] for line in body.splitlines()))
EOF
)
      got=${got%$'\n'}
      [ "$got" = "$want" ] || differ+="module $code, $v, count $c: nginx '$got', library '$want'"$'\n'
    done
  done
done
if [ -z "$differ" ]; then pass; else fail "module answers differ" "$differ"; fi
for target in /module/07/cgi-bin/zt911022 /module/4294967296/cgi-bin/zt911022 /module//cgi-bin/zt911022; do
  status=$(python3 -c "import http.client, sys; c = http.client.HTTPConnection('127.0.0.1', $nginx_port); c.request('GET', sys.argv[1] + '?zt400002=2.6.1206.000000&zt400003=0'); print(c.getresponse().status)" "$target")
  if [ "$status" = 400 ] || [ "$status" = 404 ]; then pass; else fail "$target was answered $status"; fi
done

begin "nginx serves the listed files and nothing else"
for target in /files/zt822013/zt100101.dll /files/zt822015/zt100pkg-2.6.1208 /files/zt822013/zt100170.dll; do
  status=$(python3 -c "import http.client, sys; c = http.client.HTTPConnection('127.0.0.1', $nginx_port); c.request('GET', sys.argv[1]); r = c.getresponse(); b = r.read(); print(r.status, len(b))" "$target")
  want="200 $(stat -c %s "$mirror/ZT11/${target#/files/}")"
  if [ "$status" = "$want" ]; then pass; else fail "$target: $status, expected $want"; fi
done
for target in /files/backup/zt100101.dll /files/../current.conf /files/zt822013//zt100101.dll "/files/zt822013/zt100101.dll?x" \
              /publication-1/lists/0.txt /current.conf /files/ /routes.json "/files/%2e%2e/current"; do
  status=$(python3 -c "import http.client, sys; c = http.client.HTTPConnection('127.0.0.1', $nginx_port); c.request('GET', sys.argv[1]); print(c.getresponse().status)" "$target")
  if [ "$status" = 404 ] || [ "$status" = 400 ]; then pass; else fail "$target was answered $status"; fi
done

begin "a near and a far client update through nginx, a third through the relay, to the publisher's signed tables"
install_store "$s/near" "$s/at1208"
install_store "$s/far" "$s/origin"
install_store "$s/relayed" "$s/origin"
pack record "$s/far/ZT11/zt822013/zt100170.dll" --version 2.6.1205 --base 2.6.1200 --failed 3
for client in near far relayed; do
  port=$nginx_port
  [ "$client" = relayed ] && port=$relay_port
  # Each holds the publication to the publisher's key: through nginx and through the relay.
  host --dir "$s/$client" update --server "http://127.0.0.1:$port" --publisher-key "$s/keys/public"
  expect_rc 0
  expect_match "^publication-1 is signed by the publisher's key: test-publisher 2\.6\.1210\.000000, expires "
  expect_line "data version after: 2.6.1210.000000"
  differ=$(tables_differ "$s/$client/ZT11/zt822013" "$mirror/ZT11/zt822013")
  if [ -z "$differ" ]; then pass; else fail "$client: tables differ from the publisher's" "$differ"; fi
  if [ "$(store_state "$s/$client")" = "2.6.1210.000000 0" ]; then pass; else fail "$client is not at 2.6.1210"; fi
done
host --dir "$s/near" update --server "http://127.0.0.1:$nginx_port"
expect_rc 0
expect_line "the server has nothing newer: the store is at its version"

begin "a new publication is served whole after the reload, the one before until then"
cp -r "$mirror/ZT11" "$s/at1210"
build_update "$mirror" 131 2.6.1211 0xF0000006 zt100131.dll.2.6.1211
pack publish "$mirror" "$out_root"
expect_rc 0
if [ "$(cat "$out_root/current")" = publication-2 ] && [ -d "$out_root/publication-1" ]; then pass
else fail "publication-2 is not current beside publication-1" "$(ls "$out_root")"; fi
# Before the reload nginx still serves publication-1: the near client has nothing to fetch.
host --dir "$s/near" update --server "http://127.0.0.1:$nginx_port"
expect_line "the server has nothing newer: the store is at its version"
reload_nginx 2.6.1210.000000
host --dir "$s/near" update --server "http://127.0.0.1:$nginx_port"
expect_rc 0
expect_line "data version after: 2.6.1211.000000"
# publication-2 is not signed: neither server has an index for it; the relay has moved to it.
for port in "$nginx_port" "$relay_port"; do
  got=$(python3 -c "import http.client; c = http.client.HTTPConnection('127.0.0.1', $port); c.request('GET', '/publications/publication-2/index'); r = c.getresponse(); r.read(); s = r.status; c.request('GET', '/cgi-bin/zt911022?zt400001=0&zt400002=2.6.1210.000000&zt400003=0'); r = c.getresponse(); r.read(); print(s, r.status, r.getheader('Kdx-Publication'))" 2>&1)
  if [ "$got" = "404 200 publication-2" ] && [ ! -e "$out_root/publication-2/index" ]; then pass
  else fail "port $port: publication-2's index and list: '$got'"; fi
done
build_update "$mirror" 139 2.6.1212 0xF0000007 zt100139.dll.2.6.1212
pack publish "$mirror" "$out_root"
expect_rc 0
if [ ! -e "$out_root/publication-1" ] && [ -d "$out_root/publication-2" ] && [ -d "$out_root/publication-3" ]; then pass
else fail "the publications kept are not the current one and the one before" "$(ls "$out_root")"; fi

begin "publish refuses a folder that is no publication, and an unsound store, and changes nothing"
mkdir -p "$s/other"
echo keep >"$s/other/file"
pack publish "$mirror" "$s/other"
expect_rc 2
if [ "$(ls "$s/other")" = file ]; then pass; else fail "publish wrote into a foreign folder" "$(ls "$s/other")"; fi
pack publish "$s/no-such-install" "$s/pub-none"
expect_rc 2
if [ ! -e "$s/pub-none" ]; then pass; else fail "publish made OUT for an install with no library"; fi
install_store "$s/broken" "$mirror/ZT11"
printf 'damage' | dd of="$s/broken/ZT11/zt822013/zt100101.dll" bs=1 seek=40 conv=notrunc 2>/dev/null
before=$(ls "$out_root"; cat "$out_root/current" "$out_root/current.conf" | md5sum)
pack publish "$s/broken" "$out_root"
expect_rc 1
if grep -q "publish failed: the store is not sound" <<<"$err"; then pass; else fail "no refusal of the unsound store" "$err"; fi
after=$(ls "$out_root"; cat "$out_root/current" "$out_root/current.conf" | md5sum)
if [ "$before" = "$after" ]; then pass; else fail "a refused publish changed the publication root" "$after"; fi
pack publish "$s/broken" "$s/pub-new"
expect_rc 1
if [ ! -e "$s/pub-new" ]; then pass; else fail "a refused publish left the folder it made" "$(ls -R "$s/pub-new")"; fi
pack publish "$mirror" "$out_root" --key "$s/keys/public"
expect_rc 2
after=$(ls "$out_root"; cat "$out_root/current" "$out_root/current.conf" | md5sum)
if [ "$before" = "$after" ]; then pass; else fail "a publish refused for its key changed the publication root" "$after"; fi
host serve --publication "$s/other" --listen 127.0.0.1:0
expect_rc 2

summary publish
