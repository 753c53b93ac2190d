#!/usr/bin/env bash
# The messaging gateway's added delay, side by side in one run: a chat
# message from the moment a held getUpdates answers with it to its answer
# arriving at sendRichMessage (`nuvex gateway start telegram` against the
# small Bot API stand-in of bench/gateway_e2e.mjs, long poll answering at
# once), beside `nuvex run -t` of the same prompt, process start to exit;
# both against bench/fake_openai. Medians of RUNS (default 50).
#
#   bash bench/gateway_e2e.sh [build dir, default build/release]
set -euo pipefail
bench_name=gateway_e2e
# shellcheck source=bench/e2e_common.sh
source "$(dirname "$0")/e2e_common.sh" "$@"
require_tools "scripts/install-deps.sh installs node" node
start_fake model
mkdir -p "$work/gateway.root" "$work/run.root"
node "$root/bench/gateway_e2e.mjs" "$nuvex" "$work/gateway.root" "$work/run.root" \
  "http://127.0.0.1:$(cat "$work/model.port")" "${RUNS:-50}"
