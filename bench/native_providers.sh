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
# --prepare, so every run makes one token exchange), the hosted gateways
# litellm (with its model discovery), tetrate, nano-gpt (with its
# subscription probe), ollama_cloud (with its "api/show") and huggingface;
# the subscription kinds chatgpt_codex, xai_oauth, kimi_code, muse_code and
# gemini_oauth, each with a valid token file written into its settings root
# first; and the enterprise kinds databricks (a serving endpoint: its
# metadata is looked up for the turn and served from the warm endpoint cache
# for the session naming), databricks_v2 (the AI Gateway's MLflow route),
# snowflake (Cortex over TLS, with a certificate made for the run; the whole
# reply is folded before it is shown), azure_openai (a deployment with an API
# key) and azure_foundry (a project endpoint: every run lists its deployments
# afresh, then asks the deployment by chat completions).
# Each kind gets its own fake and its own settings root; its host setting
# (OPENAI_HOST, ANTHROPIC_HOST, GOOGLE_HOST, OLLAMA_HOST, OPENROUTER_HOST,
# GITHUB_COPILOT_HOST, LITELLM_HOST, TETRATE_HOST, NANOGPT_HOST,
# OLLAMA_CLOUD_HOST, HF_HOST, CHATGPT_CODEX_HOST, XAI_HOST,
# KIMI_CODE_API_BASE, MUSE_CODE_HOST, CODE_ASSIST_HOST, DATABRICKS_HOST,
# SNOWFLAKE_HOST (with SNOWFLAKE_ACCOUNT_DOMAIN), AZURE_OPENAI_ENDPOINT,
# AZURE_FOUNDRY_ENDPOINT; for gcp_vertex_ai, Claude on Vertex AI with a
# service-account key made by `openssl genrsa` so every run signs a JWT and
# exchanges it for a token before its turn, GCP_VERTEX_ENDPOINT and the key file's token_uri; for the
# AWS kinds aws_bedrock (ConverseStream, SigV4 with keys in the environment)
# and sagemaker_tgi (InvokeEndpoint), whose curl sends the captured body
# unsigned, AWS_ENDPOINT_URL_BEDROCK_RUNTIME and
# AWS_ENDPOINT_URL_SAGEMAKER_RUNTIME) points at the fake. A kind whose plain
# run fails, or whose answer lacks the reply's last delta, is listed as
# unavailable with the first line of its error and left out of the timing.
# hyperfine -N times the rest side by side.
# Aim: each kind within 1.1x the OpenAI turn (copilot-cold 1.2x, snowflake
# 1.3x, gcp_vertex_ai and the AWS kinds 1.15x) and 3x its own curl.
#
#   bash bench/native_providers.sh [build dir, default build/release]
#   RUNS=100 CHUNKS=2000 KINDS="anthropic openrouter" bash bench/native_providers.sh
set -euo pipefail
bench_name=native_providers
# shellcheck source=bench/e2e_common.sh
source "$(dirname "$0")/e2e_common.sh" "$@"
runs="${RUNS:-50}"
chunks="${CHUNKS:-2000}"
read -r -a others <<<"${KINDS:-anthropic google ollama openrouter copilot copilot-cold litellm tetrate nano-gpt ollama_cloud huggingface chatgpt_codex xai_oauth kimi_code muse_code gemini_oauth databricks databricks_v2 snowflake azure_openai azure_foundry gcp_vertex_ai aws_bedrock sagemaker_tgi}"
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
    chatgpt_codex) echo gpt-5.5 ;;
    xai_oauth) echo grok-4.5 ;;
    kimi_code) echo kimi-for-coding ;;
    muse_code) echo muse-spark-1.3 ;;
    gemini_oauth) echo gemini-2.5-flash ;;
    databricks) echo bench-endpoint ;;
    databricks_v2) echo team-llama-chat ;;
    snowflake) echo claude-sonnet-4-5 ;;
    azure_openai) echo gpt-4o ;;
    azure_foundry) echo bench-phi ;;
    gcp_vertex_ai) echo claude-sonnet-4@20250514 ;;
    aws_bedrock) echo us.anthropic.claude-sonnet-4-5-20250929-v1:0 ;;
    sagemaker_tgi) echo sagemaker-tgi-endpoint ;;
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
    gcp_vertex_ai) echo vertex ;;
    aws_bedrock) echo bedrock ;;
    sagemaker_tgi) echo sagemaker ;;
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
    chatgpt_codex) echo "CHATGPT_CODEX_HOST=$2" ;;
    xai_oauth) echo "XAI_HOST=$2/v1" ;;
    kimi_code) echo "KIMI_CODE_API_BASE=$2/coding" ;;
    muse_code) echo "MUSE_CODE_HOST=$2 MUSE_AUTH_PATH=$work/no-muse-tool.json" ;;
    gemini_oauth) echo "CODE_ASSIST_HOST=$2" ;;
    databricks | databricks_v2) echo "DATABRICKS_TOKEN=bench-key DATABRICKS_HOST=$2" ;;
    snowflake) echo "SNOWFLAKE_TOKEN=bench-key SNOWFLAKE_HOST=$2 SNOWFLAKE_ACCOUNT_DOMAIN=127.0.0.1 NUVEX_CA_CERT_PATH=$work/tls.pem" ;;
    azure_openai) echo "AZURE_OPENAI_API_KEY=bench-key AZURE_OPENAI_ENDPOINT=$2 AZURE_OPENAI_DEPLOYMENT_NAME=bench" ;;
    azure_foundry) echo "AZURE_FOUNDRY_API_KEY=bench-key AZURE_FOUNDRY_ENDPOINT=$2/api/projects/bench" ;;
    gcp_vertex_ai)
      echo "GOOGLE_APPLICATION_CREDENTIALS=$(vertex_key_file "$2") GCP_PROJECT_ID=bench GCP_LOCATION=us-east5" \
        "GCP_VERTEX_ENDPOINT=$2"
      ;;
    aws_bedrock) echo "AWS_ACCESS_KEY_ID=AKIDBENCH AWS_SECRET_ACCESS_KEY=bench-secret AWS_REGION=us-east-1 AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null AWS_ENDPOINT_URL_BEDROCK_RUNTIME=$2" ;;
    sagemaker_tgi) echo "AWS_ACCESS_KEY_ID=AKIDBENCH AWS_SECRET_ACCESS_KEY=bench-secret AWS_REGION=us-east-1 AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null SAGEMAKER_ENDPOINT_NAME=bench AWS_ENDPOINT_URL_SAGEMAKER_RUNTIME=$2" ;;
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
    chatgpt_codex)
      echo "${json[*]} -H Authorization:Bearer\ bench-key -H chatgpt-account-id:bench-account" \
        "$2/backend-api/codex/responses"
      ;;
    xai_oauth) echo "${json[*]} -H Authorization:Bearer\ bench-key $2/v1/chat/completions" ;;
    kimi_code)
      echo "${json[*]} -H Authorization:Bearer\ bench-key -H X-Msh-Platform:kimi_cli -H X-Msh-Version:0.1.0" \
        "-H X-Msh-Device-Id:bench-device $2/coding/v1/messages"
      ;;
    muse_code) echo "${json[*]} -H Authorization:Bearer\ bench-key -H anthropic-version:2023-06-01 $2/v1/messages" ;;
    gemini_oauth) echo "${json[*]} -H Authorization:Bearer\ bench-key $2/v1internal:streamGenerateContent?alt=sse" ;;
    aws_bedrock) echo "${json[*]} $2/model/us.anthropic.claude-sonnet-4-5-20250929-v1%3A0/converse-stream" ;;
    sagemaker_tgi) echo "${json[*]} $2/endpoints/bench/invocations" ;;
    databricks)
      echo "${json[*]} -H Authorization:Bearer\ bench-key $2/serving-endpoints/$(model_of databricks)/invocations"
      ;;
    databricks_v2) echo "${json[*]} -H Authorization:Bearer\ bench-key $2/ai-gateway/mlflow/v1/chat/completions" ;;
    snowflake)
      echo "${json[*]} --cacert $work/tls.pem -H Authorization:Bearer\ bench-key -H User-Agent:nuvex" \
        "$2/api/v2/cortex/inference:complete"
      ;;
    azure_openai)
      echo "${json[*]} -H api-key:bench-key $2/openai/deployments/bench/chat/completions?api-version=2024-10-21"
      ;;
    azure_foundry) echo "${json[*]} -H api-key:bench-key $2/api/projects/bench/openai/v1/chat/completions" ;;
    gcp_vertex_ai)
      echo "${json[*]} -H Authorization:Bearer\ bench-token" \
        "$2/v1/projects/bench/locations/us-east5/publishers/anthropic/models/$(model_of gcp_vertex_ai):streamRawPredict"
      ;;
  esac
}

# The subscription kinds' logins: a token file good for a day, so no run
# renews it.
write_token_file() { # kind, settings root
  local expires
  expires=$(date -u -d '+1 day' +%Y-%m-%dT%H:%M:%SZ)
  case $1 in
    chatgpt_codex)
      mkdir -p "$2/config/chatgpt_codex"
      printf '{"access_token":"bench-key","refresh_token":"bench-refresh","id_token":null,"expires_at":"%s","account_id":"bench-account"}' \
        "$expires" >"$2/config/chatgpt_codex/tokens.json"
      ;;
    xai_oauth)
      mkdir -p "$2/config/xai_oauth"
      printf '{"access_token":"bench-key","refresh_token":"bench-refresh","id_token":null,"expires_at":"%s"}' \
        "$expires" >"$2/config/xai_oauth/tokens.json"
      ;;
    kimi_code)
      mkdir -p "$2/config/kimicode"
      printf '{"access_token":"bench-key","refresh_token":"bench-refresh","expires_at":"%s"}' \
        "$expires" >"$2/config/kimicode/token.json"
      printf 'bench-device' >"$2/config/kimicode/device_id"
      ;;
    muse_code)
      mkdir -p "$2/config/muse_code"
      printf '{"access_token":"bench-session","refresh_token":"","api_key":"bench-key","expires_at":"%s"}' \
        "$expires" >"$2/config/muse_code/token.json"
      ;;
    gemini_oauth)
      mkdir -p "$2/config/gemini_oauth"
      printf '{"project_id":"bench-project","token":{"access_token":"bench-key","refresh_token":"bench-refresh","expires_at":"%s"}}' \
        "$expires" >"$2/config/gemini_oauth/tokens.json"
      ;;
  esac
}

# A service-account key file for Vertex AI whose token endpoint is the fake.
vertex_key_file() { # origin
  local file="$work/vertex-sa.json"
  if [[ ! -s $work/vertex-sa.pem ]]; then openssl genrsa -out "$work/vertex-sa.pem" 2048 2>/dev/null; fi
  python3 -c 'import json, sys
print(json.dumps({"type": "service_account", "client_email": "bench@bench.iam.gserviceaccount.com",
                  "private_key": open(sys.argv[1]).read(), "token_uri": sys.argv[2] + "/token"}))' \
    "$work/vertex-sa.pem" "$1" >"$file"
  echo "$file"
}

last_piece="w$((chunks - 1)) "
names=()
commands=()
prepares=()
declare -A unavailable calls
# Snowflake is HTTPS only: a certificate for 127.0.0.1 that is its own CA.
if [[ " ${kinds[*]} " == *" snowflake "* ]]; then
  require_tools "scripts/install-deps.sh installs openssl" openssl
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$work/tls.key" -out "$work/tls.pem" >/dev/null 2>&1
fi
for kind in "${kinds[@]}"; do
  scheme=http
  tls=()
  if [[ $kind == snowflake ]]; then
    scheme=https
    tls=(--tls-cert "$work/tls.pem" --tls-key "$work/tls.key")
  fi
  start_fake "$kind" --api "$(api_of "$kind")" --chunks "$chunks" --capture-file "$work/$kind.request" "${tls[@]}"
  origin="$scheme://127.0.0.1:$(cat "$work/$kind.port")"
  mkdir -p "$work/$kind.root"
  write_token_file "$kind" "$work/$kind.root"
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
    mark_unavailable "$kind" 'error|fail' "the answer lacks the reply's last delta"
    continue
  fi
  calls[$kind]="$(model_calls "$kind")+$(grep -c '^other$' "$work/$kind.count" || true)"
  names+=("$kind" "curl $kind")
  prepares+=("$prepare" true)
  commands+=("$cmd" "$curl_bin -s -o /dev/null $(curl_args_of "$kind" "$origin") --data-binary @$work/$kind.request")
done

args=()
for i in "${!names[@]}"; do args+=(-n "${names[$i]}" "${commands[$i]}"); done
# One --prepare per command, in the commands' order.
for prepare in "${prepares[@]}"; do args+=(--prepare "$prepare"); done
run_hyperfine 3 "${args[@]}"

echo "nuvex: $nuvex"
echo "runs per command: $runs (hyperfine -N); reply: $chunks streamed deltas, written at once"
echo
# CSV columns: command,mean,stddev,median,user,system,min,max (seconds).
openai_median=$(median_of openai)
printf '%-13s %10s %10s %10s %10s %9s %9s  %s\n' kind median min "curl" "/ openai" "/ curl" "calls" verdict
for kind in "${kinds[@]}"; do
  unavailable_row "$kind" && continue
  IFS=, read -r _ _ _ median _ _ min _ < <(grep "^$kind," "$work/times.csv")
  awk -v k="$kind" -v m="$median" -v lo="$min" -v c="$(median_of "curl $kind")" -v o="$openai_median" \
    -v n="${calls[$kind]}" 'BEGIN {
      aim = (k == "copilot-cold") ? 1.2 : (k == "snowflake") ? 1.3 : 1.1
      if (k == "gcp_vertex_ai" || k == "aws_bedrock" || k == "sagemaker_tgi") aim = 1.15
      verdict = (m / o <= aim && m / c <= 3) ? "ok" : "over the aim"
      if (k == "openai") verdict = (m / c <= 3) ? "ok" : "over the aim"
      printf "%-13s %7.2f ms %7.2f ms %7.2f ms %9.2fx %8.2fx %9s  %s\n", k, m * 1000, lo * 1000, c * 1000, m / o, m / c, n, verdict
    }'
done
echo
echo "calls: model calls per run, the turn's + the session naming's (counted by the fake)"
echo "aim: each kind <= 1.1x the OpenAI turn (copilot-cold 1.2x, snowflake 1.3x, gcp_vertex_ai and the AWS kinds" \
  "1.15x) and <= 3x curl sending its captured request"
