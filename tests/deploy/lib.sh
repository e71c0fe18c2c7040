# Shell helpers of the deployment checks (sourced, not run).
#
# Servers listen on 127.0.0.1 only: Tarnwell on port 0 (the kernel picks a
# free one, read back from /proc), nginx on a port that is free when picked,
# from TW_TEST_PORTS (default 20000-32000, below the kernel's ephemeral range),
# picked again if it was taken in between.

step() { printf '== %s\n' "$*"; }
ok() { printf 'ok   %s\n' "$*"; }
fail() { printf 'FAIL %s\n' "$*" >&2; exit 1; }

# The port of the TCP socket that process $1 listens on.
listen_port() {
  local pid=$1 f l inodes=" " inode st local_addr
  for f in /proc/"$pid"/fd/*; do
    l=$(readlink "$f" 2>/dev/null) || continue
    case $l in socket:\[*\]) inodes+="${l//[^0-9]/} " ;; esac
  done
  # Fields of /proc/net/tcp: sl local rem st tx:rx tr:when retrnsmt uid timeout inode
  while read -r _ local_addr _ st _ _ _ _ _ inode _; do
    [ "$st" = 0A ] || continue
    case $inodes in *" $inode "*) printf '%d\n' "0x${local_addr##*:}"; return 0 ;; esac
  done < <(cat /proc/net/tcp /proc/net/tcp6 2>/dev/null)
  return 1
}

# A port on which nothing listens now.
free_port() {
  local range=${TW_TEST_PORTS:-20000-32000} lo hi p used i
  lo=${range%-*} hi=${range#*-}
  used=" $(awk 'NR > 1 && $4 == "0A" { split($2, a, ":"); printf "%s ", a[2] }' /proc/net/tcp /proc/net/tcp6 2>/dev/null) "
  for ((i = 0; i < 200; i++)); do
    p=$((lo + (RANDOM * 32768 + RANDOM) % (hi - lo + 1)))
    case $used in *" $(printf '%04X' "$p") "*) continue ;; esac
    echo "$p"
    return 0
  done
  return 1
}

# tw_start NAME BINARY WORKDIR LIBRARY LOGDIR: starts Tarnwell in WORKDIR (its
# templates/ and static/) on 127.0.0.1:0 and waits until it listens. Sets
# TW_PID_<NAME> and TW_PORT_<NAME>; the PID also goes to $LOGDIR/NAME.pid.
tw_start() {
  local name=$1 bin=$2 wd=$3 lib=$4 logs=$5 pid port i
  (cd "$wd" && exec "$bin" -dir "$lib" -addr 127.0.0.1:0) > "$logs/$name.out" 2> "$logs/$name.err" &
  pid=$!
  echo "$pid" > "$logs/$name.pid"
  for ((i = 0; i < 600; i++)); do
    if port=$(listen_port "$pid"); then
      printf -v "TW_PID_$name" %s "$pid"
      printf -v "TW_PORT_$name" %s "$port"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || { cat "$logs/$name.err" >&2; fail "$name: tarnwell exited at start"; }
    sleep 0.05
  done
  fail "$name: tarnwell did not listen within 30 s"
}

# A signal (a closed pipe, ^C, a test driver's time-out) becomes an exit, so
# the EXIT trap still ends the servers the script started.
exit_on_signals() {
  trap 'exit 129' HUP
  trap 'exit 130' INT
  trap 'exit 141' PIPE
  trap 'exit 143' TERM
}

# Ends the processes whose PIDs lie in $1/*.pid (those this script started).
stop_started() {
  local f pid
  for f in "$1"/*.pid; do
    [ -e "$f" ] || continue
    pid=$(cat "$f")
    kill "$pid" 2>/dev/null && { wait "$pid" 2>/dev/null || true; }
    rm -f "$f"
  done
  return 0
}

# fetch URL [curl options...]: body to $BODY, head to $HEAD, status to $CODE.
fetch() {
  local url=$1
  shift
  CODE=$(curl -sS --max-time 60 -o "$BODY" -D "$HEAD" -w '%{http_code}' "$@" "$url") || CODE=000
}

# The value of header $1 in $HEAD (the last one, without CR).
header() {
  awk -v want="$(printf '%s' "$1" | tr 'A-Z' 'a-z')" -F': ' '
    { sub(/\r$/, ""); name = tolower($1) }
    name == want { v = substr($0, length($1) + 3) }
    END { print v }' "$HEAD"
}

# bytes FILE FROM COUNT: COUNT bytes of FILE from offset FROM, on stdout.
bytes() {
  dd if="$1" iflag=skip_bytes,count_bytes skip="$2" count="$3" bs=65536 status=none
}

# multipart_ok BODY CONTENT_TYPE FILE FROM-TO...: BODY is a multipart/byteranges
# reply whose parts are exactly the given ranges of FILE, in order.
multipart_ok() {
  perl -e '
    use strict;
    my ($body, $type, $file, @want) = @ARGV;
    $type =~ m{^multipart/byteranges; boundary=(\S+)$} or die "content type $type\n";
    my $b = $1;
    local $/;
    open my $fh, "<:raw", $body or die; my $all = <$fh>;
    open my $f, "<:raw", $file or die; my $data = <$f>;
    my $size = length $data;
    $all =~ s/^\r\n//;
    $all =~ s/\r\n--\Q$b\E--\r\n\z// or die "no closing boundary\n";
    my @parts = split /(?:^|\r\n)--\Q$b\E\r\n/, $all;
    shift @parts if @parts && $parts[0] eq "";
    @parts == @want or die scalar(@parts) . " parts, wanted " . scalar(@want) . "\n";
    for my $i (0 .. $#want) {
      my ($head, $bytes) = split /\r\n\r\n/, $parts[$i], 2;
      my ($from, $to) = split /-/, $want[$i];
      $head =~ m{^Content-Range: bytes $from-$to/$size\r?$}mi or die "part $i head: $head\n";
      $bytes eq substr($data, $from, $to - $from + 1) or die "part $i bytes differ\n";
    }
  ' "$@"
}
