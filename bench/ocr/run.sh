#!/usr/bin/env bash
# Text recognition on generated screenshots (make_screens.py: dialogs and
# windows of UI text at 12, 14 and 16 px in DejaVu and WQY/Noto fonts,
# English and Chinese, and a dense 1920x1080 page of about 1300 words):
#   - word recall and precision per language and size, CPU per image with
#     the models loaded once, and the process's memory (bench_ocr), for
#     eng+chi_sim and for eng alone;
#   - the reference: the tesseract command on the same dialog and dense
#     page, one thread and OpenMP's default, and darv's CPU per image as a
#     share of the command's with one thread.
#   bench/ocr/run.sh [build-dir]
set -euo pipefail
. "$(dirname "$(readlink -f "$0")")/../../scripts/lib.sh"
B=$(readlink -f "${1:-build}")
nice ninja -C "$B" bench_ocr >/dev/null
W=$(mktemp -d /tmp/darv-ocr-bench-XXXXXX)
at_exit rm -rf "$W"
/usr/bin/python3 "$(dirname "$(readlink -f "$0")")/make_screens.py" "$W"
echo "$(ls "$W"/*.png | wc -l) screenshots; dense page: $(wc -w <"$W/dense-en-dejavu-14.txt") words"

for langs in eng+chi_sim eng; do
  echo
  echo "== bench_ocr, languages $langs"
  "$B/bench/ocr/bench_ocr" "$W" "$langs" | tee "$W/bench-$langs.txt"
done

echo
echo "== tesseract command (reference), eng+chi_sim: CPU user+sys, wall, peak RSS"
for img in dialog-en-dejavu-14 dense-en-dejavu-14; do
  for threads in 1 default; do
    env=()
    [ "$threads" = 1 ] && env=(OMP_THREAD_LIMIT=1)
    /usr/bin/time -f "$img threads=$threads: %U+%S s CPU, %e s wall, %M KB" \
      env "${env[@]}" tesseract "$W/$img.png" - -l eng+chi_sim >/dev/null 2>"$W/time.txt" || true
    tail -1 "$W/time.txt"
    if [ "$threads" = 1 ]; then
      tail -1 "$W/time.txt" | awk -v img="$img" '{split($3, t, "+"); print img, t[1] + t[2]}' \
        >>"$W/reference.txt"
    fi
  done
done

# The host's speed varies from hour to hour on a shared machine: darv's CPU
# per image beside the command's, measured minutes apart on the same host.
echo
echo "== darv (eng+chi_sim, models loaded) against the command (one thread, loading them)"
for img in dialog-en-dejavu-14 dense-en-dejavu-14; do
  ours=$(awk -v img="$img" '$1 == img {print $4}' "$W/bench-eng+chi_sim.txt")
  ref=$(awk -v img="$img" '$1 == img {print $2}' "$W/reference.txt")
  awk -v img="$img" -v o="$ours" -v r="$ref" \
    'BEGIN {printf "%s: %.3f s against %.2f s, %.2f of it\n", img, o, r, o / r}'
done
