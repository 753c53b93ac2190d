#!/usr/bin/env bash
# Whole headless text turns, process start to exit, through each provider
# with a wire format of its own, beside the OpenAI road and beside `curl`:
#
#   <kind>        nuvex run -t hi --no-profile --output-format json with
#                 NUVEX_PROVIDER=<kind>, against bench/fake_openai --api <kind>
#                 answering a streamed reply of CHUNKS deltas at once
#   curl <kind>   the turn's captured request sent by curl to the same fake
#
# Kinds: openai (the yardstick), anthropic, google, ollama, openrouter,
# copilot (github_copilot with the Copilot token already cached in
# info.json), copilot-cold (the cache removed before each run by hyperfine's
# --prepare, so every run makes one token exchange), and the hosted gateways
# litellm (with its model discovery), tetrate, nano-gpt (with its
# subscription probe), ollama_cloud (with its "api/show") and huggingface.
# Each kind gets its own fake and its own settings root; its host setting
# (OPENAI_HOST, ANTHROPIC_HOST, GOOGLE_HOST, OLLAMA_HOST, OPENROUTER_HOST,
# GITHUB_COPILOT_HOST, LITELLM_HOST, TETRATE_HOST, NANOGPT_HOST,
# OLLAMA_CLOUD_HOST, HF_HOST) points at the fake. A kind whose plain run fails, or whose answer lacks the
# reply's last delta, is listed as unavailable with the first line of its
# error and left out of the timing. hyperfine -N times the rest side by side.
# Aim: each kind within 1.1x the OpenAI turn (copilot-cold 1.2x) and 3x its
# own curl.
#
#   bash bench/native_providers.sh [build dir, default build/release]
#   RUNS=100 CHUNKS=2000 KINDS="anthropic openrouter" bash bench/native_providers.sh
set -euo pipefail
bench_name=native_providers
# shellcheck source=bench/e2e_common.sh
source "$(dirname "$0")/e2e_common.sh" "$@"
runs="${RUNS:-50}"
chunks="${CHUNKS:-2000}"
read -r -a others <<<"${KINDS:-anthropic google ollama openrouter copilot copilot-cold litellm tetrate nano-gpt ollama_cloud huggingface}"
# The OpenAI road is always the baseline; naming it in KINDS adds nothing.
kinds=(openai)
for kind in "${others[@]}"; do [[ "$kind" == openai ]] || kinds+=("$kind"); done
require_tools "scripts/install-deps.sh installs hyperfine" hyperfine curl
curl_bin="$(command -v curl)"

# Per kind: the model, the settings that reach the fake, and the path and
# headers curl sends the captured request with.
model_of() {
  case $1 in
    openai) echo gpt-4o ;;
    anthropic) echo claude-sonnet-4-5 ;;
    google) echo gemini-2.5-flash ;;
    ollama) echo qwen3:8b ;;
    openrouter) echo anthropic/claude-sonnet-4.5 ;;
    litellm) echo gpt-4o ;;
    tetrate) echo gpt-4.1 ;;
    nano-gpt) echo anthropic/claude-sonnet-4.6 ;;
    ollama_cloud) echo qwen3-coder:480b-cloud ;;
    huggingface) echo Qwen/Qwen3-Coder-480B-A35B-Instruct ;;
    copilot | copilot-cold) echo gpt-4.1 ;;
  esac
}
provider_of() {
  case $1 in
    copilot | copilot-cold) echo github_copilot ;;
    *) echo "$1" ;;
  esac
}
api_of() {
  case $1 in
    copilot-cold) echo copilot ;;
    *) echo "$1" ;;
  esac
}
settings_of() { # kind, origin
  case $1 in
    openai) echo "OPENAI_API_KEY=bench-key OPENAI_HOST=$2" ;;
    anthropic) echo "ANTHROPIC_API_KEY=bench-key ANTHROPIC_HOST=$2" ;;
    google) echo "GOOGLE_API_KEY=bench-key GOOGLE_HOST=$2" ;;
    ollama) echo "OLLAMA_HOST=$2" ;;
    openrouter) echo "OPENROUTER_API_KEY=bench-key OPENROUTER_HOST=$2" ;;
    copilot | copilot-cold) echo "GITHUB_COPILOT_TOKEN=bench-key GITHUB_COPILOT_HOST=$2" ;;
    litellm) echo "LITELLM_API_KEY=bench-key LITELLM_HOST=$2" ;;
    tetrate) echo "TETRATE_API_KEY=bench-key TETRATE_HOST=$2" ;;
    nano-gpt) echo "NANOGPT_API_KEY=bench-key NANOGPT_HOST=$2" ;;
    ollama_cloud) echo "OLLAMA_CLOUD_API_KEY=bench-key OLLAMA_CLOUD_HOST=$2" ;;
    huggingface) echo "HF_TOKEN=bench-key HF_HOST=$2/v1" ;;
  esac
}
curl_args_of() { # kind, origin
  local json=(-H Content-Type:application/json)
  case $1 in
    openai) echo "${json[*]} -H Authorization:Bearer\ bench-key $2/v1/chat/completions" ;;
    anthropic) echo "${json[*]} -H x-api-key:bench-key -H anthropic-version:2023-06-01 $2/v1/messages" ;;
    google)
      echo "${json[*]} -H x-goog-api-key:bench-key" \
        "$2/v1beta/models/$(model_of google):streamGenerateContent?alt=sse"
      ;;
    ollama) echo "${json[*]} $2/v1/chat/completions" ;;
    openrouter) echo "${json[*]} -H Authorization:Bearer\ bench-key $2/api/v1/chat/completions" ;;
    copilot | copilot-cold)
      echo "${json[*]} -H Authorization:Bearer\ bench-copilot-token -H X-Initiator:user $2/chat/completions"
      ;;
    litellm | tetrate | ollama_cloud | huggingface)
      echo "${json[*]} -H Authorization:Bearer\ bench-key $2/v1/chat/completions"
      ;;
    nano-gpt) echo "${json[*]} -H Authorization:Bearer\ bench-key $2/api/subscription/v1/chat/completions" ;;
  esac
}

last_piece="w$((chunks - 1)) "
names=()
commands=()
prepares=()
declare -A unavailable calls
for kind in "${kinds[@]}"; do
  start_fake "$kind" --api "$(api_of "$kind")" --chunks "$chunks" --capture-file "$work/$kind.request"
  origin="http://127.0.0.1:$(cat "$work/$kind.port")"
  mkdir -p "$work/$kind.root"
  env_list="NUVEX_PATH_ROOT=$work/$kind.root NUVEX_PROVIDER=$(provider_of "$kind") NUVEX_MODEL=$(model_of "$kind")"
  env_list+=" $(settings_of "$kind" "$origin") NUVEX_MODE=auto NUVEX_DISABLE_KEYRING=1 NUVEX_TELEMETRY_ENABLED=false"
  cmd="env $env_list $nuvex run -t hi --no-profile --output-format json"
  # copilot-cold forgets the cached Copilot token before every run.
  prepare=true
  [[ $kind == copilot-cold ]] && prepare="rm -rf $work/$kind.root/config/githubcopilot"
  # One plain run first: it must answer with the whole reply, and it leaves
  # the captured request that curl replays.
  if ! $prepare || ! $cmd >"$work/$kind.out" 2>"$work/$kind.err" || ! grep -qF "$last_piece" "$work/$kind.out" ||
    [[ ! -s $work/$kind.request ]]; then
    reason=$(cat "$work/$kind.err" "$work/$kind.out" | grep -m1 -iE 'error|fail' | sed 's/^[[:space:]]*//' || true)
    [[ -z $reason ]] && reason="the answer lacks the reply's last delta"
    unavailable[$kind]=$reason
    [[ $kind == openai ]] && { echo "native_providers: the OpenAI road failed: $reason" >&2; exit 1; }
    continue
  fi
  calls[$kind]="$(grep -c '^turn$' "$work/$kind.count" || true)+$(grep -c '^other$' "$work/$kind.count" || true)"
  names+=("$kind" "curl $kind")
  prepares+=("$prepare" true)
  commands+=("$cmd" "$curl_bin -s -o /dev/null $(curl_args_of "$kind" "$origin") --data-binary @$work/$kind.request")
done

args=()
for i in "${!names[@]}"; do args+=(-n "${names[$i]}" "${commands[$i]}"); done
# One --prepare per command, in the commands' order.
for prepare in "${prepares[@]}"; do args+=(--prepare "$prepare"); done
hyperfine -N --style none --warmup 3 --runs "$runs" --export-csv "$work/times.csv" "${args[@]}" \
  >"$work/hyperfine.log" 2>&1 || {
  cat "$work/hyperfine.log" >&2
  exit 1
}

echo "nuvex: $nuvex"
echo "runs per command: $runs (hyperfine -N); reply: $chunks streamed deltas, written at once"
echo
# CSV columns: command,mean,stddev,median,user,system,min,max (seconds).
median_of() { awk -F, -v n="$1" '$1 == n { print $4 }' "$work/times.csv"; }
openai_median=$(median_of openai)
printf '%-13s %10s %10s %10s %10s %9s %9s  %s\n' kind median min "curl" "/ openai" "/ curl" "calls" verdict
for kind in "${kinds[@]}"; do
  if [[ -n ${unavailable[$kind]:-} ]]; then
    printf '%-13s %s\n' "$kind" "unavailable: ${unavailable[$kind]}"
    continue
  fi
  IFS=, read -r _ _ _ median _ _ min _ < <(grep "^$kind," "$work/times.csv")
  awk -v k="$kind" -v m="$median" -v lo="$min" -v c="$(median_of "curl $kind")" -v o="$openai_median" \
    -v n="${calls[$kind]}" 'BEGIN {
      aim = (k == "copilot-cold") ? 1.2 : 1.1
      verdict = (m / o <= aim && m / c <= 3) ? "ok" : "over the aim"
      if (k == "openai") verdict = (m / c <= 3) ? "ok" : "over the aim"
      printf "%-13s %7.2f ms %7.2f ms %7.2f ms %9.2fx %8.2fx %9s  %s\n", k, m * 1000, lo * 1000, c * 1000, m / o, m / c, n, verdict
    }'
done
echo
echo "calls: model calls per run, the turn's + the session naming's (counted by the fake)"
echo "aim: each kind <= 1.1x the OpenAI turn (copilot-cold 1.2x) and <= 3x curl sending its captured request"
