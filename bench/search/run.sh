#!/usr/bin/env bash
# Search over a generated archive on a private loopback sshd:
#   - FILES texts (default 100000; 200 B to 20 KB, log-uniform, English and
#     Chinese mixed, with darv's front matter) spread over 3 years of day
#     folders, written on the host by one remote command;
#   - darv reindex from empty, then again with nothing new;
#   - query latency of the index (3+ character words, and 1 to 2 character
#     words that the index answers by a scan), beside the baseline a user has
#     today: grep -rlF on the host through ssh, the same words, in the same run;
#   - adding one text to the index; the index's size against the texts'.
#   bench/search/run.sh [build-dir] [files]
set -euo pipefail
. "$(dirname "$(readlink -f "$0")")/../../scripts/lib.sh"
B=$(readlink -f "${1:-build}")
FILES=${2:-100000}
DARV=$B/src/darv/darv
BENCH=$B/bench/search/bench_search_index
nice ninja -C "$B" darv bench_search_index >/dev/null

W=$(mktemp -d /tmp/darv-search-bench-XXXXXX)
at_exit rm -rf "$W"
mkdir -p "$W/home/.darv"
sshd_setup "$W/sshd" "$W/nas"
sshd_start
BASE=$W/nas/archive
cat > "$W/home/.darv/config.json" <<CONF
{"ssh": {"host": "127.0.0.1", "port": "$SSH_PORT", "user": "$SSH_USER", "key_path": "$SSH_KEY",
         "base_path": "$BASE"}}
CONF
SSH=(ssh -i "$SSH_KEY" -p "$SSH_PORT" -o BatchMode=yes -o StrictHostKeyChecking=no
     -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -F /dev/null "$SSH_USER@127.0.0.1")

# The generator runs on the host, in one remote command.
gen_start=$(date +%s.%N)
"${SSH[@]}" "python3 - '$BASE' $FILES" <<'PY'
import datetime, hashlib, math, os, random, sys
base, n = sys.argv[1], int(sys.argv[2])
rnd = random.Random(42)
en = ("the of and to in is that for it as with was on be by this are from at or an have not "
      "meeting invoice report quarterly budget server deploy kernel release password address "
      "coffee schedule project customer design review network backup photo travel ticket "
      "python rust compiler database index search clipboard archive message weather garden").split()
zh = ("会议 发票 报告 季度 预算 服务器 部署 内核 发布 地址 咖啡 日程 项目 客户 设计 评审 网络 备份 "
      "照片 旅行 机票 数据库 索引 搜索 剪贴板 归档 消息 天气 花园 今天 明天 我们 你们 他们 的 了 是 "
      "在 有 和 一个 这个 没有 因为 所以 但是 如果 已经 可以 需要 问题 时间 工作 同事 下午 上午").split()
start = datetime.datetime(2023, 1, 1)
span = 3 * 365 * 86400
for i in range(n):
    t = start + datetime.timedelta(seconds=rnd.randrange(span))
    size = int(math.exp(rnd.uniform(math.log(200), math.log(20000))))
    parts, length = [], 0
    while length < size:
        if rnd.random() < 0.4:
            w = "".join(rnd.choice(zh) for _ in range(rnd.randint(1, 4)))
            length += 3 * len(w)
        else:
            w = rnd.choice(en)
            length += len(w) + 1
        parts.append(w)
    if i % 1000 == 7:
        parts.insert(rnd.randrange(len(parts)), "zebrafish")   # a rare word
    if i % 5000 == 11:
        parts.insert(rnd.randrange(len(parts)), "雪豹")       # a rare 2-character word
    body = " ".join(parts)
    h = hashlib.md5(body.encode()).hexdigest()
    d = os.path.join(base, t.strftime("%Y/%m/%d"))
    os.makedirs(d, exist_ok=True)
    name = "%s_%s_%d.md" % (t.strftime("%H%M%S"), parts[0][:10], i)
    with open(os.path.join(d, name), "w") as f:
        f.write("---\nsync_time: %s\nsource: clipboard\ncontent_hash: %s\n---\n\n%s"
                % (t.strftime("%Y-%m-%d %H:%M:%S"), h, body))
PY
gen_end=$(date +%s.%N)
text_bytes=$(du -sb "$BASE" | cut -f1)
echo "== archive: $FILES texts, $((text_bytes / 1048576)) MiB, generated on the host in $(echo "$gen_end - $gen_start" | bc) s"

elapsed() { local s e; s=$(date +%s.%N); "$@" >/dev/null 2>&1 </dev/null; e=$(date +%s.%N); echo "$e - $s" | bc; }

echo "== darv reindex"
t=$(elapsed env HOME="$W/home" "$DARV" reindex)
printf 'from empty:    %7.2f s  %7.0f files/s\n' "$t" "$(echo "$FILES / $t" | bc -l)"
t=$(elapsed env HOME="$W/home" "$DARV" reindex)
printf 'nothing new:   %7.2f s\n' "$t"
IDX=$W/home/.darv/index.db
idx_bytes=$(du -cb "$IDX"* | tail -1 | cut -f1)
printf 'index size:    %d MiB for %d MiB of archive files (%.2f x)\n' \
  $((idx_bytes / 1048576)) $((text_bytes / 1048576)) "$(echo "$idx_bytes / $text_bytes" | bc -l)"

echo "== query latency in the index (darv search's query: 20 hits, newest first, snippets)"
"$BENCH" query "$IDX" 50 zebrafish quarterly "budget -coffee" '"release kernel"' 数据库 剪贴板归档
"$BENCH" query "$IDX" 20 雪豹 豹 go "zebrafish 雪豹"

echo "== the console's question (50 hits and the total) and darv search --sort rank"
"$BENCH" total "$IDX" 20 zebrafish quarterly 数据库 '"release kernel"' 雪豹
"$BENCH" rank "$IDX" 20 zebrafish quarterly 数据库

echo "== darv search, the whole process"
for w in zebrafish 雪豹; do
  printf '%-12s %7.1f ms\n' "$w" "$(echo "$(elapsed env HOME="$W/home" "$DARV" search "$w") * 1000" | bc -l)"
done

echo "== baseline: grep -rlF on the host through ssh, the same words"
for w in zebrafish 数据库 雪豹 go; do
  t=$(elapsed "${SSH[@]}" "grep -rlF -- '$w' '$BASE'")
  q=$("$BENCH" query "$IDX" 20 "$w" | awk '{for (i = 1; i < NF; i++) if ($i == "median") print $(i + 1)}')
  printf '%-12s grep %8.1f ms   index median %8.3f ms   %6.0f x\n' "$w" "$(echo "$t * 1000" | bc -l)" "$q" \
    "$(echo "$t * 1000 / $q" | bc -l)"
done

echo "== adding one text to the index"
for f in "$IDX"*; do cp "$f" "$W/insert.db${f#"$IDX"}"; done
"$BENCH" insert "$W/insert.db" 1000
