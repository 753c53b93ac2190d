#!/usr/bin/env python3
"""Source of the built-in model catalog and its mapping report.

The two JSON documents under src/provider_types/canonical/data/ are generated
from the tables below, so that a model is described once and its hosted
copies (routers, clouds) follow it.

    python3 scripts/catalog_data.py          # rewrite both files
    python3 scripts/catalog_data.py --check  # fail when a file is stale or invalid

Prices are US dollars per 1,000,000 tokens. Limits and prices are the vendors'
published figures as far as we know them; models newer than our notes carry
the figures of their nearest predecessor.
"""

import json
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DATA = ROOT / "src" / "provider_types" / "canonical" / "data"
REPORT_TIMESTAMP = "2026-12-27T00:00:00Z"

MODALITY_CODES = {"t": "text", "i": "image", "a": "audio", "v": "video", "p": "pdf"}
MODALITY_ORDER = list(MODALITY_CODES.values())


def modalities(codes):
    return [MODALITY_CODES[c] for c in codes]


def model(mid, name, family, ctx, out, inp="t", outp="t", tools=True, reasoning=False, released=None,
          knowledge=None, cost=None, open_weights=False, attachment=None, temperature=True, thinking=None,
          updated=None):
    """One catalog row; `cost` is (input, output[, cache_read[, cache_write]])."""
    row = {"id": mid, "name": name}
    if family:
        row["family"] = family
    row["attachment"] = ("i" in inp or "p" in inp) if attachment is None else attachment
    row["reasoning"] = reasoning
    if thinking:
        row["thinking_mode"] = thinking
    row["tool_call"] = tools
    row["temperature"] = temperature
    if knowledge:
        row["knowledge"] = knowledge
    if released:
        row["release_date"] = released
        row["last_updated"] = updated or released
    row["modalities"] = {"input": modalities(inp), "output": modalities(outp)}
    row["open_weights"] = open_weights
    if cost:
        keys = ["input", "output", "cache_read", "cache_write"]
        row["cost"] = {k: v for k, v in zip(keys, cost) if v is not None}
    row["limit"] = {"context": ctx} if out is None else {"context": ctx, "output": out}
    return row


def claude(m, name, family, out, released, knowledge, cost, reasoning=True, thinking="enabled", inp="tip"):
    return model("anthropic/" + m, name, family, 200000, out, inp=inp, reasoning=reasoning, released=released,
                 knowledge=knowledge, cost=cost, thinking=thinking if reasoning else None)


ANTHROPIC = [
    claude("claude-3-haiku", "Claude Haiku 3", "claude-haiku", 4096, "2024-03-13", "2023-08", (0.25, 1.25, 0.03, 0.3),
           reasoning=False, inp="ti"),
    claude("claude-3-opus", "Claude Opus 3", "claude-opus", 4096, "2024-02-29", "2023-08", (15, 75, 1.5, 18.75),
           reasoning=False, inp="ti"),
    claude("claude-3.5-haiku", "Claude Haiku 3.5", "claude-haiku", 8192, "2024-10-22", "2024-07", (0.8, 4, 0.08, 1),
           reasoning=False, inp="ti"),
    claude("claude-3.5-sonnet", "Claude Sonnet 3.5 v2", "claude-sonnet", 8192, "2024-10-22", "2024-04",
           (3, 15, 0.3, 3.75), reasoning=False),
    claude("claude-3.7-sonnet", "Claude Sonnet 3.7", "claude-sonnet", 64000, "2025-02-19", "2024-10",
           (3, 15, 0.3, 3.75)),
    claude("claude-sonnet-4", "Claude Sonnet 4", "claude-sonnet", 64000, "2025-05-22", "2025-03", (3, 15, 0.3, 3.75)),
    claude("claude-opus-4", "Claude Opus 4", "claude-opus", 32000, "2025-05-22", "2025-03", (15, 75, 1.5, 18.75)),
    claude("claude-opus-4.1", "Claude Opus 4.1", "claude-opus", 32000, "2025-08-05", "2025-03", (15, 75, 1.5, 18.75)),
    claude("claude-sonnet-4.5", "Claude Sonnet 4.5", "claude-sonnet", 64000, "2025-09-29", "2025-07",
           (3, 15, 0.3, 3.75)),
    claude("claude-haiku-4.5", "Claude Haiku 4.5", "claude-haiku", 64000, "2025-10-15", "2025-02", (1, 5, 0.1, 1.25)),
    claude("claude-opus-4.5", "Claude Opus 4.5", "claude-opus", 64000, "2025-11-24", "2025-03", (5, 25, 0.5, 6.25)),
    claude("claude-opus-4.6", "Claude Opus 4.6", "claude-opus", 128000, "2026-02-05", "2025-05", (5, 25, 0.5, 6.25),
           thinking="adaptive"),
    claude("claude-sonnet-4.6", "Claude Sonnet 4.6", "claude-sonnet", 64000, "2026-02-17", "2025-08",
           (3, 15, 0.3, 3.75), thinking="adaptive"),
    claude("claude-opus-4.7", "Claude Opus 4.7", "claude-opus", 128000, "2026-05-14", "2025-11", (5, 25, 0.5, 6.25),
           thinking="adaptive"),
    claude("claude-sonnet-5", "Claude Sonnet 5", "claude-sonnet", 128000, "2026-09-22", "2026-03", (3, 15, 0.3, 3.75),
           thinking="adaptive"),
    claude("claude-opus-5", "Claude Opus 5", "claude-opus", 128000, "2026-09-22", "2026-03", (5, 25, 0.5, 6.25),
           thinking="adaptive"),
]


def gpt(m, name, family, ctx, out, released, cost, inp="ti", reasoning=False, knowledge=None, tools=True,
        outp="t", temperature=None):
    return model("openai/" + m, name, family, ctx, out, inp=inp, outp=outp, tools=tools, reasoning=reasoning,
                 released=released, knowledge=knowledge, cost=cost,
                 temperature=(not reasoning) if temperature is None else temperature)


G5 = dict(ctx=400000, out=128000, reasoning=True, inp="tip")
OPENAI = [
    gpt("gpt-3.5-turbo", "GPT-3.5 Turbo", "gpt-3.5", 16385, 4096, "2024-01-25", (0.5, 1.5), inp="t",
        knowledge="2021-09"),
    gpt("gpt-4", "GPT-4", "gpt-4", 8192, 8192, "2023-03-14", (30, 60), inp="t", knowledge="2021-09"),
    gpt("gpt-4-turbo", "GPT-4 Turbo", "gpt-4", 128000, 4096, "2024-04-09", (10, 30), knowledge="2023-12"),
    gpt("gpt-4o", "GPT-4o", "gpt-4o", 128000, 16384, "2024-05-13", (2.5, 10, 1.25), knowledge="2023-10"),
    gpt("gpt-4o-mini", "GPT-4o mini", "gpt-4o", 128000, 16384, "2024-07-18", (0.15, 0.6, 0.075), knowledge="2023-10"),
    gpt("gpt-4.1", "GPT-4.1", "gpt-4.1", 1047576, 32768, "2025-04-14", (2, 8, 0.5), knowledge="2024-06"),
    gpt("gpt-4.1-mini", "GPT-4.1 mini", "gpt-4.1", 1047576, 32768, "2025-04-14", (0.4, 1.6, 0.1),
        knowledge="2024-06"),
    gpt("gpt-4.1-nano", "GPT-4.1 nano", "gpt-4.1", 1047576, 32768, "2025-04-14", (0.1, 0.4, 0.025),
        knowledge="2024-06"),
    gpt("o1", "o1", "o1", 200000, 100000, "2024-12-17", (15, 60, 7.5), reasoning=True, knowledge="2023-10"),
    gpt("o1-mini", "o1-mini", "o1", 128000, 65536, "2024-09-12", (1.1, 4.4, 0.55), inp="t", reasoning=True,
        tools=False, knowledge="2023-10"),
    gpt("o1-pro", "o1-pro", "o1", 200000, 100000, "2025-03-19", (150, 600), reasoning=True, knowledge="2023-10"),
    gpt("o3-mini", "o3-mini", "o3", 200000, 100000, "2025-01-31", (1.1, 4.4, 0.55), inp="t", reasoning=True,
        knowledge="2023-10"),
    gpt("o3", "o3", "o3", 200000, 100000, "2025-04-16", (2, 8, 0.5), reasoning=True, knowledge="2024-06"),
    gpt("o3-pro", "o3-pro", "o3", 200000, 100000, "2025-06-10", (20, 80), reasoning=True, knowledge="2024-06"),
    gpt("o4-mini", "o4-mini", "o4", 200000, 100000, "2025-04-16", (1.1, 4.4, 0.275), reasoning=True,
        knowledge="2024-06"),
    gpt("codex-mini", "Codex mini", "codex", 200000, 100000, "2025-05-16", (1.5, 6, 0.375), reasoning=True,
        knowledge="2024-06"),
    gpt("gpt-5", "GPT-5", "gpt-5", released="2025-08-07", cost=(1.25, 10, 0.125), knowledge="2024-09-30", **G5),
    gpt("gpt-5-mini", "GPT-5 mini", "gpt-5", released="2025-08-07", cost=(0.25, 2, 0.025), knowledge="2024-05-30",
        **G5),
    gpt("gpt-5-nano", "GPT-5 nano", "gpt-5", released="2025-08-07", cost=(0.05, 0.4, 0.005),
        knowledge="2024-05-30", **G5),
    gpt("gpt-5-chat", "GPT-5 Chat", "gpt-5", 128000, 16384, "2025-08-07", (1.25, 10, 0.125), tools=False,
        knowledge="2024-09-30"),
    gpt("gpt-5-codex", "GPT-5 Codex", "gpt-5-codex", released="2025-09-15", cost=(1.25, 10, 0.125),
        knowledge="2024-09-30", **G5),
    gpt("gpt-5-pro", "GPT-5 Pro", "gpt-5", 400000, 272000, "2025-10-06", (15, 120), reasoning=True, inp="tip",
        knowledge="2024-09-30"),
    gpt("gpt-5.1", "GPT-5.1", "gpt-5", released="2025-11-13", cost=(1.25, 10, 0.125), knowledge="2024-09-30", **G5),
    gpt("gpt-5.1-codex", "GPT-5.1 Codex", "gpt-5-codex", released="2025-11-13", cost=(1.25, 10, 0.125),
        knowledge="2024-09-30", **G5),
    gpt("gpt-5.1-codex-mini", "GPT-5.1 Codex mini", "gpt-5-codex", released="2025-11-13", cost=(0.25, 2, 0.025),
        knowledge="2024-09-30", **G5),
    gpt("gpt-5.1-codex-max", "GPT-5.1 Codex Max", "gpt-5-codex", released="2025-11-19", cost=(1.25, 10, 0.125),
        knowledge="2024-09-30", **G5),
    gpt("gpt-5.2", "GPT-5.2", "gpt-5", released="2025-12-11", cost=(1.75, 14, 0.175), knowledge="2025-08-31", **G5),
    gpt("gpt-5.2-pro", "GPT-5.2 Pro", "gpt-5", 400000, 128000, "2025-12-11", (21, 168), reasoning=True, inp="tip",
        knowledge="2025-08-31"),
    gpt("gpt-5.2-codex", "GPT-5.2 Codex", "gpt-5-codex", released="2026-01-14", cost=(1.75, 14, 0.175),
        knowledge="2025-08-31", **G5),
    gpt("gpt-5.3-codex", "GPT-5.3 Codex", "gpt-5-codex", released="2026-02-05", cost=(1.75, 14, 0.175),
        knowledge="2025-08-31", **G5),
    gpt("gpt-5.4", "GPT-5.4", "gpt-5", released="2026-03-05", cost=(2.5, 15, 0.25), knowledge="2025-08-31", **G5),
    gpt("gpt-5.4-mini", "GPT-5.4 mini", "gpt-5", released="2026-03-17", cost=(0.75, 4.5, 0.075),
        knowledge="2025-08-31", **G5),
    gpt("gpt-5.5", "GPT-5.5", "gpt-5", released="2026-05-20", cost=(2.5, 15, 0.25), knowledge="2025-12-31", **G5),
    gpt("gpt-5.6", "GPT-5.6", "gpt-5", released="2026-07-29", cost=(2.5, 15, 0.25), knowledge="2026-02-28", **G5),
    gpt("gpt-5.6-sol", "GPT-5.6 Sol", "gpt-5", released="2026-07-29", cost=(5, 30, 0.5), knowledge="2026-02-28",
        **G5),
    gpt("gpt-5.6-terra", "GPT-5.6 Terra", "gpt-5", released="2026-07-29", cost=(1.25, 10, 0.125),
        knowledge="2026-02-28", **G5),
    gpt("gpt-5.6-luna", "GPT-5.6 Luna", "gpt-5", released="2026-07-29", cost=(0.25, 2, 0.025),
        knowledge="2026-02-28", **G5),
    gpt("gpt-6", "GPT-6", "gpt-6", 1050000, 128000, "2026-11-10", (3, 18, 0.3), reasoning=True, inp="tip",
        knowledge="2026-06-30"),
    gpt("gpt-realtime", "gpt-realtime", "gpt-realtime", 32000, 4096, "2025-08-28", (4, 16, 0.4), inp="tia",
        outp="ta"),
    gpt("gpt-4o-realtime-preview", "GPT-4o Realtime", "gpt-4o", 128000, 4096, "2024-12-17", (5, 20, 2.5),
        inp="ta", outp="ta", knowledge="2023-10"),
    gpt("gpt-image-1", "GPT Image 1", "gpt-image", 32000, None, "2025-04-23", (5, 40, 1.25), outp="i",
        tools=False, temperature=False),
    gpt("text-embedding-3-small", "text-embedding-3-small", "text-embedding", 8191, None, "2024-01-25", (0.02, 0),
        inp="t", outp="", tools=False, temperature=False),
    gpt("text-embedding-3-large", "text-embedding-3-large", "text-embedding", 8191, None, "2024-01-25", (0.13, 0),
        inp="t", outp="", tools=False, temperature=False),
]


def gem(m, name, family, released, cost, ctx=1048576, out=65536, inp="tiavp", outp="t", reasoning=True,
        tools=True, knowledge="2025-01", prefix="google/"):
    return model(prefix + m, name, family, ctx, out, inp=inp, outp=outp, tools=tools, reasoning=reasoning,
                 released=released, knowledge=knowledge, cost=cost)


GOOGLE = [
    gem("gemini-1.5-pro", "Gemini 1.5 Pro", "gemini-pro", "2024-02-15", (1.25, 5, 0.3125), ctx=2097152, out=8192,
        reasoning=False, knowledge="2023-11"),
    gem("gemini-1.5-flash", "Gemini 1.5 Flash", "gemini-flash", "2024-05-14", (0.075, 0.3, 0.01875), out=8192,
        reasoning=False, knowledge="2023-11"),
    gem("gemini-2.0-flash", "Gemini 2.0 Flash", "gemini-flash", "2025-02-05", (0.1, 0.4, 0.025), out=8192,
        reasoning=False, knowledge="2024-08"),
    gem("gemini-2.0-flash-lite", "Gemini 2.0 Flash-Lite", "gemini-flash-lite", "2025-02-25", (0.075, 0.3),
        out=8192, reasoning=False, knowledge="2024-08"),
    gem("gemini-2.5-pro", "Gemini 2.5 Pro", "gemini-pro", "2025-06-17", (1.25, 10, 0.31)),
    gem("gemini-2.5-flash", "Gemini 2.5 Flash", "gemini-flash", "2025-06-17", (0.3, 2.5, 0.075)),
    gem("gemini-2.5-flash-lite", "Gemini 2.5 Flash-Lite", "gemini-flash-lite", "2025-07-22", (0.1, 0.4, 0.025)),
    gem("gemini-2.5-flash-image", "Gemini 2.5 Flash Image", "gemini-flash", "2025-08-26", (0.3, 30, 0.075),
        ctx=32768, out=32768, inp="ti", outp="ti", reasoning=False, tools=False),
    gem("gemini-2.5-flash-preview-tts", "Gemini 2.5 Flash TTS", "gemini-flash", "2025-05-20", (0.5, 10),
        ctx=8192, out=16384, inp="t", outp="a", reasoning=False, tools=False),
    gem("gemini-live-2.5-flash", "Gemini Live 2.5 Flash", "gemini-flash", "2025-09-18", (0.5, 2), ctx=131072,
        out=8192, inp="tav", outp="ta", reasoning=False),
    gem("gemini-flash", "Gemini Flash Latest", "gemini-flash", "2025-09-25", (0.3, 2.5, 0.075)),
    gem("gemini-flash-lite", "Gemini Flash-Lite Latest", "gemini-flash-lite", "2025-09-25", (0.1, 0.4, 0.025)),
    gem("gemini-3-pro-preview", "Gemini 3 Pro Preview", "gemini-pro", "2025-11-18", (2, 12, 0.2)),
    gem("gemini-3-pro-image-preview", "Gemini 3 Pro Image Preview", "gemini-pro", "2025-11-20", (2, 120, 0.2),
        ctx=65536, out=32768, inp="ti", outp="ti", tools=False),
    gem("gemini-3-flash-preview", "Gemini 3 Flash Preview", "gemini-flash", "2025-12-17", (0.5, 3, 0.05)),
    gem("gemini-pro", "Gemini Pro Latest", "gemini-pro", "2025-11-18", (2, 12, 0.2)),
    gem("gemini-3.1-pro-preview", "Gemini 3.1 Pro Preview", "gemini-pro", "2026-02-19", (2, 12, 0.2),
        knowledge="2025-06"),
    gem("gemini-3.1-flash-lite", "Gemini 3.1 Flash-Lite", "gemini-flash-lite", "2026-03-24", (0.1, 0.4, 0.025),
        knowledge="2025-06"),
    gem("deep-research-pro-preview", "Deep Research Pro Preview", "gemini-pro", "2025-12-11", (2, 12), ctx=1048576,
        out=65536, inp="tip"),
    gem("gemini-embedding-001", "Gemini Embedding 001", "gemini-embedding", "2025-07-14", (0.15, 0), ctx=2048,
        out=None, inp="t", outp="", reasoning=False, tools=False),
    gem("gemma-3-27b-it", "Gemma 3 27B", "gemma", "2025-03-12", None, ctx=131072, out=8192, inp="ti",
        reasoning=False, tools=False, knowledge="2024-08"),
    gem("gemma-3-12b-it", "Gemma 3 12B", "gemma", "2025-03-12", None, ctx=131072, out=8192, inp="ti",
        reasoning=False, tools=False, knowledge="2024-08"),
    gem("gemma-2-9b-it", "Gemma 2 9B", "gemma", "2024-06-27", None, ctx=8192, out=8192, inp="t", reasoning=False,
        tools=False, knowledge=None),
    # Gemma 4 carries Gemma 3's limits; the hosts serve it with its thinking on.
    gem("gemma-4-31b", "Gemma 4 31B", "gemma", None, None, ctx=131072, out=8192, inp="ti", tools=False,
        knowledge=None),
    gem("gemma-4-26b-a4b", "Gemma 4 26B A4B", "gemma", None, None, ctx=131072, out=8192, inp="ti", tools=False,
        knowledge=None),
    gem("gemma-4-e2b", "Gemma 4 E2B", "gemma", None, None, ctx=131072, out=8192, inp="ti", tools=False,
        knowledge=None),
]
for row in GOOGLE:
    if row["id"].startswith("google/gemma"):
        row["open_weights"] = True


def xai(m, name, ctx, out, released, cost, reasoning=True, inp="ti", family="grok"):
    return model("x-ai/" + m, name, family, ctx, out, inp=inp, reasoning=reasoning, released=released,
                 knowledge="2024-11", cost=cost)


XAI = [
    xai("grok-3", "Grok 3", 131072, 8192, "2025-04-09", (3, 15, 0.75), reasoning=False, inp="t"),
    xai("grok-3-mini", "Grok 3 Mini", 131072, 8192, "2025-04-09", (0.3, 0.5, 0.075), inp="t"),
    xai("grok-4", "Grok 4", 256000, 64000, "2025-07-09", (3, 15, 0.75)),
    xai("grok-code-fast-1", "Grok Code Fast 1", 256000, 10000, "2025-08-28", (0.2, 1.5, 0.02), inp="t",
        family="grok-code"),
    xai("grok-4-fast-reasoning", "Grok 4 Fast (reasoning)", 2000000, 30000, "2025-09-19", (0.2, 0.5, 0.05)),
    xai("grok-4-fast-non-reasoning", "Grok 4 Fast (non-reasoning)", 2000000, 30000, "2025-09-19",
        (0.2, 0.5, 0.05), reasoning=False),
    xai("grok-4.1-fast-reasoning", "Grok 4.1 Fast (reasoning)", 2000000, 30000, "2025-11-19", (0.2, 0.5, 0.05)),
    xai("grok-4.1-fast-non-reasoning", "Grok 4.1 Fast (non-reasoning)", 2000000, 30000, "2025-11-19",
        (0.2, 0.5, 0.05), reasoning=False),
    xai("grok-4.20", "Grok 4.20", 2000000, 64000, "2026-03-10", (2, 10, 0.5)),
    xai("grok-4.3", "Grok 4.3", 2000000, 64000, "2026-06-16", (2, 10, 0.5)),
    xai("grok-4.5", "Grok 4.5", 2000000, 64000, "2026-10-07", (3, 15, 0.75)),
]


def mis(m, name, family, ctx, out, released, cost, inp="t", reasoning=False, open_weights=False, tools=True):
    return model("mistralai/" + m, name, family, ctx, out, inp=inp, reasoning=reasoning, released=released,
                 cost=cost, open_weights=open_weights, tools=tools)


MISTRAL = [
    mis("mistral-large", "Mistral Large", "mistral-large", 131072, 131072, "2024-11-18", (2, 6)),
    mis("mistral-medium", "Mistral Medium 3.1", "mistral-medium", 131072, 131072, "2025-08-12", (0.4, 2), inp="ti"),
    mis("mistral-small", "Mistral Small 3.2", "mistral-small", 131072, 131072, "2025-06-20", (0.1, 0.3), inp="ti",
        open_weights=True),
    mis("mistral-nemo", "Mistral Nemo", "mistral-nemo", 131072, 131072, "2024-07-18", (0.15, 0.15),
        open_weights=True),
    mis("codestral", "Codestral", "codestral", 256000, 256000, "2025-01-13", (0.3, 0.9)),
    mis("devstral-medium", "Devstral Medium", "devstral", 131072, 131072, "2025-07-10", (0.4, 2)),
    mis("devstral-small", "Devstral Small 1.1", "devstral", 131072, 131072, "2025-07-10", (0.1, 0.3),
        open_weights=True),
    mis("magistral-medium", "Magistral Medium 1.2", "magistral", 131072, 131072, "2025-09-17", (2, 5), inp="ti",
        reasoning=True),
    mis("magistral-small", "Magistral Small 1.2", "magistral", 131072, 131072, "2025-09-17", (0.5, 1.5), inp="ti",
        reasoning=True, open_weights=True),
    mis("ministral-3b", "Ministral 3B", "ministral", 131072, 131072, "2024-10-16", (0.04, 0.04)),
    mis("ministral-8b", "Ministral 8B", "ministral", 131072, 131072, "2024-10-16", (0.1, 0.1)),
    mis("pixtral-large", "Pixtral Large", "pixtral", 131072, 131072, "2024-11-18", (2, 6), inp="ti"),
    mis("pixtral-12b", "Pixtral 12B", "pixtral", 131072, 131072, "2024-09-17", (0.15, 0.15), inp="ti",
        open_weights=True),
    mis("mistral-medium-3", "Mistral Medium 3", "mistral-medium", 131072, 131072, "2025-05-07", (0.4, 2), inp="ti"),
    mis("mistral-small-3.1-24b-instruct", "Mistral Small 3.1", "mistral-small", 131072, 131072, "2025-03-17",
        (0.1, 0.3), inp="ti", open_weights=True),
    mis("mistral-small-24b-instruct-2501", "Mistral Small 3", "mistral-small", 32768, 32768, "2025-01-30", (0.1, 0.3),
        open_weights=True),
    mis("mistral-embed", "Mistral Embed", "mistral-embed", 8192, None, "2023-12-11", (0.1, 0), tools=False),
]
for row in MISTRAL:
    if row["id"] == "mistralai/mistral-embed":
        row["modalities"]["output"] = []


def ds(m, name, ctx, out, released, cost, reasoning=False, open_weights=True, family="deepseek"):
    return model("deepseek/" + m, name, family, ctx, out, reasoning=reasoning, released=released, cost=cost,
                 open_weights=open_weights, knowledge="2024-07")


DEEPSEEK = [
    ds("deepseek-chat", "DeepSeek Chat (V3.2)", 128000, 8192, "2025-12-01", (0.28, 0.42, 0.028), open_weights=False),
    ds("deepseek-reasoner", "DeepSeek Reasoner (V3.2)", 128000, 64000, "2025-12-01", (0.28, 0.42, 0.028),
       reasoning=True, open_weights=False),
    ds("deepseek-v3", "DeepSeek V3", 128000, 8192, "2025-03-24", (0.27, 1.1, 0.07)),
    ds("deepseek-r1", "DeepSeek R1", 128000, 64000, "2025-05-28", (0.55, 2.19, 0.14), reasoning=True),
    ds("deepseek-v3.1", "DeepSeek V3.1", 128000, 8192, "2025-08-21", (0.56, 1.68, 0.07), reasoning=True),
    ds("deepseek-v3.2", "DeepSeek V3.2", 128000, 8192, "2025-12-01", (0.28, 0.42, 0.028), reasoning=True),
    ds("deepseek-v4-flash", "DeepSeek V4 Flash", 256000, 32768, "2026-08-18", (0.14, 0.56, 0.014), reasoning=True),
    ds("deepseek-v4-pro", "DeepSeek V4 Pro", 256000, 65536, "2026-08-18", (0.56, 2.2, 0.056), reasoning=True),
    # The API's name for V4 Flash without thinking, as deepseek-chat is V3.2's.
    ds("deepseek-flash", "DeepSeek Flash (V4 Flash)", 256000, 32768, "2026-08-18", (0.14, 0.56, 0.014),
       open_weights=False),
]


def ow(prefix, m, name, family, ctx, out, released, cost, inp="t", reasoning=False, tools=True):
    return model(prefix + m, name, family, ctx, out, inp=inp, reasoning=reasoning, released=released, cost=cost,
                 open_weights=True, tools=tools)


META = [
    ow("meta-llama/", "llama-3.1-8b-instruct", "Llama 3.1 8B Instruct", "llama", 131072, 8192, "2024-07-23",
       (0.02, 0.05)),
    ow("meta-llama/", "llama-3.1-70b-instruct", "Llama 3.1 70B Instruct", "llama", 131072, 8192, "2024-07-23",
       (0.4, 0.4)),
    ow("meta-llama/", "llama-3.1-405b-instruct", "Llama 3.1 405B Instruct", "llama", 131072, 8192, "2024-07-23",
       (0.8, 0.8)),
    ow("meta-llama/", "llama-3.2-3b-instruct", "Llama 3.2 3B Instruct", "llama", 131072, 8192, "2024-09-25",
       (0.02, 0.02)),
    ow("meta-llama/", "llama-3.3-70b-instruct", "Llama 3.3 70B Instruct", "llama", 131072, 8192, "2024-12-06",
       (0.13, 0.4)),
    ow("meta-llama/", "llama-4-scout-17b-16e-instruct", "Llama 4 Scout", "llama", 327680, 16384, "2025-04-05",
       (0.08, 0.3), inp="ti"),
    ow("meta-llama/", "llama-4-maverick-17b-128e-instruct", "Llama 4 Maverick", "llama", 1048576, 16384,
       "2025-04-05", (0.15, 0.6), inp="ti"),
]

# DeepSeek's R1 distilled into Llama: DeepSeek's models, though their names
# read as Llama's to the name rules.
DEEPSEEK_DISTILL = [
    ow("deepseek/", "deepseek-r1-distill-llama-70b", "DeepSeek R1 Distill Llama 70B", "deepseek", 131072, 32768,
       "2025-01-20", None, reasoning=True),
    ow("deepseek/", "deepseek-r1-distill-llama-8b", "DeepSeek R1 Distill Llama 8B", "deepseek", 131072, 32768,
       "2025-01-20", None, reasoning=True),
]

QWEN = [
    ow("qwen/", "qwen2.5-72b-instruct", "Qwen2.5 72B Instruct", "qwen", 131072, 8192, "2024-09-19", (0.35, 0.4)),
    ow("qwen/", "qwen2.5-coder-32b-instruct", "Qwen2.5 Coder 32B Instruct", "qwen-coder", 131072, 8192,
       "2024-11-12", (0.06, 0.15)),
    ow("qwen/", "qwen2.5-vl-72b-instruct", "Qwen2.5 VL 72B Instruct", "qwen-vl", 131072, 8192, "2025-01-28",
       (0.25, 0.75), inp="ti", tools=False),
    ow("qwen/", "qwq-32b", "QwQ 32B", "qwq", 131072, 32768, "2025-03-06", (0.15, 0.4), reasoning=True),
    ow("qwen/", "qwen3-8b", "Qwen3 8B", "qwen3", 131072, 32768, "2025-04-29", (0.035, 0.138), reasoning=True),
    ow("qwen/", "qwen3-14b", "Qwen3 14B", "qwen3", 131072, 32768, "2025-04-29", (0.06, 0.24), reasoning=True),
    ow("qwen/", "qwen3-32b", "Qwen3 32B", "qwen3", 131072, 32768, "2025-04-29", (0.1, 0.3), reasoning=True),
    ow("qwen/", "qwen3-30b-a3b", "Qwen3 30B A3B", "qwen3", 131072, 32768, "2025-04-29", (0.08, 0.29),
       reasoning=True),
    ow("qwen/", "qwen3-235b-a22b", "Qwen3 235B A22B", "qwen3", 131072, 32768, "2025-04-29", (0.18, 0.54),
       reasoning=True),
    ow("qwen/", "qwen3-235b-a22b-instruct-2507", "Qwen3 235B A22B Instruct 2507", "qwen3", 262144, 32768,
       "2025-07-21", (0.12, 0.59)),
    ow("qwen/", "qwen3-235b-a22b-thinking-2507", "Qwen3 235B A22B Thinking 2507", "qwen3", 262144, 81920,
       "2025-07-25", (0.3, 2.9), reasoning=True),
    ow("qwen/", "qwen3-coder", "Qwen3 Coder 480B A35B", "qwen3-coder", 262144, 65536, "2025-07-22", (0.4, 1.6)),
    ow("qwen/", "qwen3-coder-480b-a35b-instruct", "Qwen3 Coder 480B A35B Instruct", "qwen3-coder", 262144, 65536,
       "2025-07-22", (0.4, 1.6)),
    ow("qwen/", "qwen3-coder-30b-a3b-instruct", "Qwen3 Coder 30B A3B Instruct", "qwen3-coder", 262144, 65536,
       "2025-07-31", (0.07, 0.28)),
    ow("qwen/", "qwen3-vl-235b-a22b-instruct", "Qwen3 VL 235B A22B Instruct", "qwen3-vl", 262144, 32768,
       "2025-09-23", (0.3, 1.5), inp="ti"),
    ow("qwen/", "qwen3-next-80b-a3b-instruct", "Qwen3 Next 80B A3B Instruct", "qwen3", 262144, 32768, "2025-09-11",
       (0.15, 1.2)),
    ow("qwen/", "qwen3-next-80b-a3b-thinking", "Qwen3 Next 80B A3B Thinking", "qwen3", 262144, 32768, "2025-09-11",
       (0.15, 1.2), reasoning=True),
    ow("qwen/", "qwen3-4b", "Qwen3 4B", "qwen3", 32768, None, "2025-04-29", None, reasoning=True),
    ow("qwen/", "qwen3-30b-a3b-instruct-2507", "Qwen3 30B A3B Instruct 2507", "qwen3", 262144, 32768, "2025-07-29",
       (0.08, 0.33)),
    ow("qwen/", "qwen3-vl-8b-instruct", "Qwen3 VL 8B Instruct", "qwen3-vl", 262144, 32768, "2025-10-15", None,
       inp="ti"),
    # Newer than our notes: the figures of Qwen3 Coder 30B A3B, Qwen3 235B A22B
    # Thinking 2507 and Qwen3 30B A3B Instruct 2507.
    ow("qwen/", "qwen3-coder-next", "Qwen3 Coder Next", "qwen3-coder", 262144, 65536, None, (0.07, 0.28)),
    ow("qwen/", "qwen3.5-397b-a17b", "Qwen3.5 397B A17B", "qwen3.5", 262144, 81920, None, (0.3, 2.9),
       reasoning=True),
    ow("qwen/", "qwen3.6-35b-a3b", "Qwen3.6 35B A3B", "qwen3.6", 262144, 32768, None, (0.08, 0.33)),
]
for m, name in [("qwen3-embedding-4b", "Qwen3 Embedding 4B"), ("qwen3-embedding-8b", "Qwen3 Embedding 8B")]:
    QWEN.append(model("qwen/" + m, name, "qwen3-embedding", 32768, None, outp="", tools=False, released="2025-06-05",
                      open_weights=True, temperature=False))
for m, name, ctx, out, released, cost in [
        ("qwen3-max", "Qwen3 Max", 262144, 65536, "2025-09-24", (1.2, 6, 0.24)),
        ("qwen3-coder-plus", "Qwen3 Coder Plus", 1048576, 65536, "2025-07-22", (1, 5, 0.1)),
        ("qwen3-coder-flash", "Qwen3 Coder Flash", 1048576, 65536, "2025-07-28", (0.3, 1.5, 0.03)),
        ("qwen-max", "Qwen Max", 32768, 8192, "2025-01-25", (1.6, 6.4)),
        ("qwen-plus", "Qwen Plus", 1000000, 32768, "2025-07-28", (0.4, 1.2)),
        ("qwen-flash", "Qwen Flash", 1000000, 32768, "2025-07-28", (0.05, 0.4)),
        ("qwen-turbo", "Qwen Turbo", 1000000, 16384, "2025-04-28", (0.05, 0.2))]:
    QWEN.append(model("qwen/" + m, name, "qwen", ctx, out, released=released, cost=cost))
QWEN += [
    model("qwen/qwq-plus", "QwQ Plus", "qwq", 131072, 8192, reasoning=True, released="2025-03-05", cost=(0.8, 2.4)),
    model("qwen/qwen-vl-max", "Qwen VL Max", "qwen-vl", 131072, 8192, inp="ti", cost=(0.8, 3.2)),
]

OTHERS = [
    ow("moonshotai/", "kimi-k2", "Kimi K2", "kimi-k2", 131072, 16384, "2025-07-11", (0.6, 2.5)),
    ow("moonshotai/", "kimi-k2-0905", "Kimi K2 0905", "kimi-k2", 262144, 16384, "2025-09-05", (0.6, 2.5)),
    ow("moonshotai/", "kimi-k2-thinking", "Kimi K2 Thinking", "kimi-k2", 262144, 262144, "2025-11-06", (0.6, 2.5),
       reasoning=True),
    ow("moonshotai/", "kimi-k2.5", "Kimi K2.5", "kimi-k2", 262144, 262144, "2026-01-27", (0.6, 3), inp="ti",
       reasoning=True),
    ow("zhipuai/", "glm-4.5", "GLM-4.5", "glm", 131072, 98304, "2025-07-28", (0.6, 2.2, 0.11), reasoning=True),
    ow("zhipuai/", "glm-4.5-air", "GLM-4.5-Air", "glm", 131072, 98304, "2025-07-28", (0.2, 1.1, 0.03),
       reasoning=True),
    ow("zhipuai/", "glm-4.5v", "GLM-4.5V", "glm", 65536, 16384, "2025-08-11", (0.6, 1.8), inp="ti", reasoning=True),
    ow("zhipuai/", "glm-4.6", "GLM-4.6", "glm", 204800, 131072, "2025-09-30", (0.6, 2.2, 0.11), reasoning=True),
    ow("zhipuai/", "glm-4.7", "GLM-4.7", "glm", 204800, 131072, "2025-12-22", (0.6, 2.2, 0.11), reasoning=True),
    ow("zhipuai/", "glm-5", "GLM-5", "glm", 204800, 131072, "2026-02-11", (1, 3.2, 0.2), reasoning=True),
    ow("zhipuai/", "glm-4.6v", "GLM-4.6V", "glm", 131072, 32768, "2025-12-08", (0.3, 0.9), inp="ti", reasoning=True),
    ow("zhipuai/", "glm-4.7-flash", "GLM-4.7-Flash", "glm", 204800, 131072, "2026-01-19", None, reasoning=True),
    ow("zhipuai/", "glm-4-32b-0414-128k", "GLM-4-32B-0414-128K", "glm", 131072, 16384, "2025-04-14", (0.1, 0.1)),
    # Newer than our notes: GLM-5's figures, with the longer window the API
    # gives GLM-5.3.
    ow("zhipuai/", "glm-5.1", "GLM-5.1", "glm", 204800, 131072, None, (1, 3.2, 0.2), reasoning=True),
    ow("zhipuai/", "glm-5.3", "GLM-5.3", "glm", 1000000, 131072, None, (1, 3.2, 0.2), reasoning=True),
    # Served by the vendor's API only.
    model("zhipuai/glm-4.5-x", "GLM-4.5-X", "glm", 131072, 98304, reasoning=True, released="2025-07-28",
          cost=(2.2, 8.9, 0.45)),
    model("zhipuai/glm-4.5-airx", "GLM-4.5-AirX", "glm", 131072, 98304, reasoning=True, released="2025-07-28",
          cost=(1.1, 4.5, 0.22)),
    model("zhipuai/glm-4.5-flash", "GLM-4.5-Flash", "glm", 131072, 98304, reasoning=True, released="2025-07-28",
          cost=(0, 0)),
    model("zhipuai/glm-4-plus", "GLM-4-Plus", "glm", 131072, 4096),
    model("zhipuai/glm-4-air-250414", "GLM-4-Air-250414", "glm", 131072, 16384, released="2025-04-14"),
    ow("moonshotai/", "kimi-k2.6", "Kimi K2.6", "kimi-k2", 262144, 262144, None, (0.6, 3), inp="ti", reasoning=True),
    ow("moonshotai/", "kimi-k3", "Kimi K3", "kimi-k3", 1048576, 262144, None, (0.6, 2.5), inp="ti", reasoning=True),
    model("moonshotai/kimi-k2-turbo-preview", "Kimi K2 Turbo Preview", "kimi-k2", 262144, 16384,
          released="2025-08-01", cost=(1.15, 8)),
    model("moonshotai/moonshot-v1-128k", "Moonshot v1 128K", "moonshot-v1", 131072, None, cost=(2, 5)),
    model("moonshotai/moonshot-v1-32k", "Moonshot v1 32K", "moonshot-v1", 32768, None, cost=(1, 3)),
    # MiniMax's models under the names its own API gives them.
    ow("minimax/", "MiniMax-M2", "MiniMax M2", "minimax", 204800, 131072, "2025-10-27", (0.3, 1.2, 0.03),
       reasoning=True),
    ow("minimax/", "MiniMax-M2.1", "MiniMax M2.1", "minimax", 204800, 131072, "2025-12-23", (0.3, 1.2, 0.03),
       reasoning=True),
    # Newer than our notes: M2.1's figures.
    ow("minimax/", "MiniMax-M2.5", "MiniMax M2.5", "minimax", 204800, 131072, None, (0.3, 1.2, 0.03), reasoning=True),
    ow("minimax/", "MiniMax-M2.7", "MiniMax M2.7", "minimax", 204800, 131072, None, (0.3, 1.2, 0.03), reasoning=True),
    ow("minimax/", "MiniMax-M1", "MiniMax M1", "minimax", 1000000, 40000, "2025-06-16", (0.4, 2.2), reasoning=True),
    ow("minimax/", "MiniMax-Text-01", "MiniMax Text 01", "minimax", 1000192, 40000, "2025-01-15", (0.2, 1.1)),
    model("minimax/abab6.5s-chat", "abab6.5s", "abab", 245760, 8192),
    model("cohere/command-r", "Command R", "command", 128000, 4000, released="2024-08-30", cost=(0.15, 0.6),
          open_weights=True),
    model("cohere/command-r7b", "Command R7B", "command", 128000, 4000, released="2024-12-13", cost=(0.0375, 0.15),
          open_weights=True),
    model("cohere/command-a", "Command A", "command", 256000, 8000, released="2025-03-13", cost=(2.5, 10),
          open_weights=True),
    model("cohere/command-r-plus", "Command R+", "command", 128000, 4000, released="2024-08-30", cost=(2.5, 10),
          open_weights=True),
    model("ai21/jamba-large-1.7", "Jamba Large 1.7", "jamba", 256000, 4096, released="2025-07-03", cost=(2, 8),
          open_weights=True),
    model("ai21/jamba-mini-1.7", "Jamba Mini 1.7", "jamba", 256000, 4096, released="2025-07-03", cost=(0.2, 0.4),
          open_weights=True),
    model("ai21/jamba-1.5-large", "Jamba 1.5 Large", "jamba", 256000, 4096, released="2024-08-22", cost=(2, 8),
          open_weights=True),
    # Perplexity's answer engines take no tools.
    model("perplexity/sonar", "Sonar", "sonar", 127072, None, tools=False, released="2025-01-21", cost=(1, 1)),
    model("perplexity/sonar-pro", "Sonar Pro", "sonar", 200000, 8000, tools=False, released="2025-01-21",
          cost=(3, 15)),
    model("perplexity/sonar-reasoning-pro", "Sonar Reasoning Pro", "sonar", 127072, None, tools=False,
          reasoning=True, cost=(2, 8)),
    model("perplexity/sonar-deep-research", "Sonar Deep Research", "sonar", 127072, None, tools=False,
          reasoning=True, released="2025-02-14", cost=(2, 8)),
    model("inception/mercury", "Mercury", "mercury", 128000, 16384, released="2025-06-26", cost=(0.25, 1)),
    model("inception/mercury-coder", "Mercury Coder", "mercury", 128000, 16384, released="2025-02-26",
          cost=(0.25, 1)),
    ow("microsoft/", "phi-4", "Phi-4", "phi", 16384, 16384, "2024-12-12", (0.07, 0.14), tools=False),
    ow("microsoft/", "phi-4-mini-instruct", "Phi-4-mini", "phi", 131072, None, "2025-02-26", (0.075, 0.3)),
    ow("microsoft/", "phi-4-multimodal-instruct", "Phi-4-multimodal", "phi", 131072, None, "2025-02-26", (0.05, 0.1),
       inp="tia", tools=False),
    ow("microsoft/", "phi-4-reasoning-plus", "Phi-4-reasoning-plus", "phi", 32768, 32768, "2025-04-30",
       (0.07, 0.35), reasoning=True, tools=False),
    ow("nvidia/", "llama-3.3-nemotron-super-49b-v1", "Llama 3.3 Nemotron Super 49B v1", "nemotron", 131072, None,
       "2025-03-18", (0.13, 0.4), reasoning=True),
    ow("nvidia/", "llama-3.3-nemotron-super-49b-v1.5", "Llama 3.3 Nemotron Super 49B v1.5", "nemotron", 131072,
       None, "2025-07-25", (0.1, 0.4), reasoning=True),
    ow("nvidia/", "llama-3.1-nemotron-ultra-253b-v1", "Llama 3.1 Nemotron Ultra 253B v1", "nemotron", 131072, None,
       "2025-04-07", (0.6, 1.8), reasoning=True),
    ow("nvidia/", "nemotron-nano-9b-v2", "Nemotron Nano 9B v2", "nemotron", 131072, None, "2025-08-18",
       (0.04, 0.16), reasoning=True),
    ow("ibm-granite/", "granite-3.3-8b-instruct", "Granite 3.3 8B Instruct", "granite", 131072, None, "2025-04-16",
       None),
    ow("nousresearch/", "hermes-4-405b", "Hermes 4 405B", "hermes", 131072, None, "2025-08-26", (1, 3),
       reasoning=True),
    ow("nousresearch/", "hermes-4-70b", "Hermes 4 70B", "hermes", 131072, None, "2025-08-26", (0.13, 0.4),
       reasoning=True),
    ow("baidu/", "ernie-4.5-300b-a47b", "ERNIE 4.5 300B A47B", "ernie", 123000, 12000, "2025-06-30", (0.28, 1.1)),
    ow("bytedance/", "seed-oss-36b-instruct", "Seed-OSS 36B Instruct", "seed", 524288, None, "2025-08-20", None,
       reasoning=True),
    ow("swiss-ai/", "apertus-70b-instruct", "Apertus 70B Instruct", "apertus", 65536, None, "2025-09-02", None,
       tools=False),
    ow("xiaomi/", "mimo-v2-flash", "MiMo-V2-Flash", "mimo", 262144, None, "2025-12-16", (0.1, 0.3), reasoning=True),
    ow("k-intelligence/", "midm-2.0-base-instruct", "Mi:dm 2.0 Base Instruct", "midm", 32768, None, "2025-07-04",
       None),
    ow("cognitivecomputations/", "dolphin-2.9.2-qwen2-72b", "Dolphin 2.9.2 Qwen2 72B", "dolphin", 32768, None, None,
       None, tools=False),
    ow("openai/", "gpt-oss-120b", "gpt-oss-120b", "gpt-oss", 131072, 131072, "2025-08-05", (0.15, 0.6),
       reasoning=True),
    ow("openai/", "gpt-oss-20b", "gpt-oss-20b", "gpt-oss", 131072, 131072, "2025-08-05", (0.05, 0.2),
       reasoning=True),
]
# The open-weight OpenAI models are not served by OpenAI's own API; they live
# under the hosts below only.
OPEN_OPENAI = [r for r in OTHERS if r["id"].startswith("openai/")]
OTHERS = [r for r in OTHERS if not r["id"].startswith("openai/")]

BASE = ANTHROPIC + OPENAI + GOOGLE + XAI + MISTRAL + DEEPSEEK + DEEPSEEK_DISTILL + META + QWEN + OTHERS

# A service's own models, which no vendor table above holds: a platform's
# house models, a router's unnamed preview models.
OWN = [
    model("venice/venice-uncensored", "Venice Uncensored", "venice", 32768, None, tools=False, open_weights=True),
    model("celeris/celeris-1", "Celeris 1", "celeris", 131072, None),
    model("sakana/sakana-chat", "Sakana Chat", "sakana", 131072, None),
    model("sakana/sakana-chat-mini", "Sakana Chat Mini", "sakana", 131072, None),
    model("iflytek/4.0Ultra", "Spark 4.0 Ultra", "spark", 32768, 8192, released="2024-06-27"),
    model("iflytek/generalv3.5", "Spark Max", "spark", 8192, 8192, released="2024-01-30"),
    model("iflytek/max-32k", "Spark Max 32K", "spark", 32768, 8192),
    model("iflytek/pro-128k", "Spark Pro 128K", "spark", 131072, 4096),
    model("iflytek/lite", "Spark Lite", "spark", 8192, 4096, tools=False),
    model("iflytek/x1", "Spark X1", "spark", 32768, None, reasoning=True, released="2025-01-15"),
    model("opencode/big-pickle", "Big Pickle", "big-pickle", 200000, None, reasoning=True),
    model("opencode/code-supernova", "Code Supernova", "code-supernova", 200000, None, inp="ti"),
]
# Newer than our notes: Muse Spark 1.1's figures.
OWN += [model("meta/" + m, name, "muse-spark", 1000000, None, cost=(1.25, 4.25))
        for m, name in [("muse-spark-1.1", "Muse Spark 1.1"), ("muse-spark-1.2", "Muse Spark 1.2"),
                        ("muse-spark-1.3", "Muse Spark 1.3"),
                        ("muse-spark-1.2-contributor", "Muse Spark 1.2 Contributor"),
                        ("muse-spark-1.3-contributor", "Muse Spark 1.3 Contributor")]]
BY_ID = {r["id"]: r for r in BASE + OPEN_OPENAI + OWN}


def hosted(provider, model_name, base_id, cost="same", name=None, ctx=None, out="same"):
    """A copy of a model as a host lists it, under the host's own name."""
    row = json.loads(json.dumps(BY_ID[base_id]))
    row["id"] = provider + "/" + model_name
    if name:
        row["name"] = name
    if cost is None:
        row.pop("cost", None)
    elif cost != "same":
        row["cost"] = dict(zip(["input", "output", "cache_read", "cache_write"], cost))
    if ctx:
        row["limit"]["context"] = ctx
    if out != "same":
        if out is None:
            row["limit"].pop("output", None)
        else:
            row["limit"]["output"] = out
    return row


def is_chat(row):
    return row["tool_call"] and "text" in row["modalities"]["input"] and "text" in row["modalities"]["output"]


# OpenRouter lists every chat model under "vendor/model"; its own slugs differ
# from the vendors' API names for a few.
OPENROUTER_SLUGS = {
    "deepseek/deepseek-chat": "deepseek/deepseek-chat-v3.1",
    "deepseek/deepseek-r1": "deepseek/deepseek-r1-0528",
    "mistralai/mistral-medium": "mistralai/mistral-medium-3.1",
    "mistralai/mistral-small": "mistralai/mistral-small-3.2-24b-instruct",
    "mistralai/codestral": "mistralai/codestral-2508",
    "mistralai/magistral-medium": "mistralai/magistral-medium-2509",
    "zhipuai/glm-4.5": "z-ai/glm-4.5",
    "zhipuai/glm-4.5-air": "z-ai/glm-4.5-air",
    "zhipuai/glm-4.5v": "z-ai/glm-4.5v",
    "zhipuai/glm-4.6": "z-ai/glm-4.6",
    "zhipuai/glm-4.7": "z-ai/glm-4.7",
    "zhipuai/glm-5": "z-ai/glm-5",
    "x-ai/grok-4-fast-reasoning": "x-ai/grok-4-fast",
    "x-ai/grok-4.1-fast-reasoning": "x-ai/grok-4.1-fast",
    "minimax/MiniMax-M2": "minimax/minimax-m2",
    "minimax/MiniMax-M2.1": "minimax/minimax-m2.1",
    "minimax/MiniMax-M1": "minimax/minimax-m1",
    "minimax/MiniMax-Text-01": "minimax/minimax-01",
    "cohere/command-r": "cohere/command-r-08-2024",
    "cohere/command-r7b": "cohere/command-r7b-12-2024",
}
OPENROUTER_SKIP = {"deepseek/deepseek-reasoner", "x-ai/grok-4-fast-non-reasoning", "x-ai/grok-4.1-fast-non-reasoning",
                   "qwen/qwen3-coder-480b-a35b-instruct", "qwen/qwen-flash", "qwen/qwen-max",
                   "openai/gpt-4o-realtime-preview", "openai/gpt-realtime", "google/gemini-live-2.5-flash",
                   "google/gemini-flash", "google/gemini-flash-lite", "google/gemini-pro",
                   "google/deep-research-pro-preview",
                   # Its dated slug would strip onto it and hide the dated copy.
                   "moonshotai/kimi-k2",
                   # Served by their vendors' APIs or other hosts only.
                   "deepseek/deepseek-flash", "qwen/qwen3-4b", "qwen/qwen3-coder-next", "qwen/qwen3.5-397b-a17b",
                   "qwen/qwen3.6-35b-a3b", "qwen/qwq-plus", "moonshotai/kimi-k3", "moonshotai/kimi-k2.6",
                   "moonshotai/kimi-k2-turbo-preview", "moonshotai/moonshot-v1-128k", "moonshotai/moonshot-v1-32k",
                   "zhipuai/glm-4.6v", "zhipuai/glm-4.7-flash", "zhipuai/glm-4-32b-0414-128k", "zhipuai/glm-5.1",
                   "zhipuai/glm-5.3", "zhipuai/glm-4.5-x", "zhipuai/glm-4.5-airx", "zhipuai/glm-4.5-flash",
                   "zhipuai/glm-4-plus", "zhipuai/glm-4-air-250414", "minimax/MiniMax-M2.5", "minimax/MiniMax-M2.7",
                   "minimax/abab6.5s-chat", "ai21/jamba-1.5-large", "microsoft/phi-4-mini-instruct",
                   "ibm-granite/granite-3.3-8b-instruct", "k-intelligence/midm-2.0-base-instruct"}
OPENROUTER = [hosted("openrouter", OPENROUTER_SLUGS.get(r["id"], r["id"]), r["id"])
              for r in BASE + OPEN_OPENAI if is_chat(r) and r["id"] not in OPENROUTER_SKIP]
OPENROUTER += [
    hosted("openrouter", "google/gemma-3-27b-it", "google/gemma-3-27b-it", cost=(0.07, 0.26)),
    hosted("openrouter", "qwen/qwen2.5-vl-72b-instruct", "qwen/qwen2.5-vl-72b-instruct"),
    hosted("openrouter", "openai/gpt-oss-120b:free", "openai/gpt-oss-120b", cost=(0, 0), name="gpt-oss-120b (free)"),
    hosted("openrouter", "qwen/qwen3-coder:free", "qwen/qwen3-coder", cost=(0, 0), name="Qwen3 Coder (free)"),
    hosted("openrouter", "deepseek/deepseek-chat-v3-0324", "deepseek/deepseek-v3", name="DeepSeek V3 0324"),
]

BEDROCK_IDS = {
    "anthropic.claude-3-haiku-20240307-v1:0": "anthropic/claude-3-haiku",
    "anthropic.claude-3-5-haiku-20241022-v1:0": "anthropic/claude-3.5-haiku",
    "anthropic.claude-3-5-sonnet-20241022-v2:0": "anthropic/claude-3.5-sonnet",
    "anthropic.claude-3-7-sonnet-20250219-v1:0": "anthropic/claude-3.7-sonnet",
    "anthropic.claude-sonnet-4-20250514-v1:0": "anthropic/claude-sonnet-4",
    "anthropic.claude-opus-4-20250514-v1:0": "anthropic/claude-opus-4",
    "anthropic.claude-opus-4-1-20250805-v1:0": "anthropic/claude-opus-4.1",
    "anthropic.claude-sonnet-4-5-20250929-v1:0": "anthropic/claude-sonnet-4.5",
    # The US cross-region inference profiles the Bedrock provider offers by default.
    "us.anthropic.claude-3-7-sonnet-20250219-v1:0": "anthropic/claude-3.7-sonnet",
    "us.anthropic.claude-sonnet-4-20250514-v1:0": "anthropic/claude-sonnet-4",
    "us.anthropic.claude-opus-4-20250514-v1:0": "anthropic/claude-opus-4",
    "us.anthropic.claude-opus-4-1-20250805-v1:0": "anthropic/claude-opus-4.1",
    "us.anthropic.claude-sonnet-4-5-20250929-v1:0": "anthropic/claude-sonnet-4.5",
    "anthropic.claude-haiku-4-5-20251001-v1:0": "anthropic/claude-haiku-4.5",
    "anthropic.claude-opus-4-5-20251101-v1:0": "anthropic/claude-opus-4.5",
    "anthropic.claude-opus-4-6-v1": "anthropic/claude-opus-4.6",
    "anthropic.claude-sonnet-4-6": "anthropic/claude-sonnet-4.6",
    "meta.llama3-3-70b-instruct-v1:0": "meta-llama/llama-3.3-70b-instruct",
    "meta.llama4-maverick-17b-instruct-v1:0": "meta-llama/llama-4-maverick-17b-128e-instruct",
    "meta.llama4-scout-17b-instruct-v1:0": "meta-llama/llama-4-scout-17b-16e-instruct",
    "deepseek.r1-v1:0": "deepseek/deepseek-r1",
    "deepseek.v3-v1:0": "deepseek/deepseek-v3.1",
    "mistral.pixtral-large-2502-v1:0": "mistralai/pixtral-large",
    "openai.gpt-oss-120b-1:0": "openai/gpt-oss-120b",
    "openai.gpt-oss-20b-1:0": "openai/gpt-oss-20b",
    "qwen.qwen3-coder-480b-a35b-v1:0": "qwen/qwen3-coder",
    "qwen.qwen3-32b-v1:0": "qwen/qwen3-32b",
}
BEDROCK = [hosted("amazon-bedrock", k, v) for k, v in BEDROCK_IDS.items()]
BEDROCK += [
    model("amazon-bedrock/amazon.nova-pro-v1:0", "Nova Pro", "nova-pro", 300000, 8192, inp="tiv",
          released="2024-12-03", cost=(0.8, 3.2, 0.2)),
    model("amazon-bedrock/amazon.nova-lite-v1:0", "Nova Lite", "nova-lite", 300000, 8192, inp="tiv",
          released="2024-12-03", cost=(0.06, 0.24, 0.015)),
    model("amazon-bedrock/amazon.nova-micro-v1:0", "Nova Micro", "nova-micro", 128000, 8192,
          released="2024-12-03", cost=(0.035, 0.14, 0.00875)),
    model("amazon-bedrock/amazon.nova-premier-v1:0", "Nova Premier", "nova-premier", 1000000, 32000, inp="tiv",
          released="2025-04-30", cost=(2.5, 12.5, 0.625)),
]
# Amazon serves its Nova models on Bedrock alone; other hosts copy those rows.
BY_ID.update((r["id"], r) for r in BEDROCK if r["id"].startswith("amazon-bedrock/amazon.nova-"))

AZURE = [hosted("azure", r["id"].split("/", 1)[1], r["id"]) for r in OPENAI
         if r["id"].split("/", 1)[1] in {
             "gpt-4o", "gpt-4o-mini", "gpt-4", "gpt-4-turbo", "gpt-35-turbo", "gpt-4.1", "gpt-4.1-mini", "gpt-4.1-nano",
             "o1", "o1-mini", "o3", "o3-mini", "o4-mini", "codex-mini", "gpt-5", "gpt-5-mini", "gpt-5-nano", "gpt-5-chat",
             "gpt-5-codex", "gpt-5-pro", "gpt-5.1", "gpt-5.1-codex", "gpt-5.1-codex-mini", "gpt-5.2", "gpt-5.2-codex",
             "gpt-5.4", "gpt-5.5", "text-embedding-3-small", "text-embedding-3-large"}]
AZURE += [
    hosted("azure", "gpt-35-turbo", "openai/gpt-3.5-turbo", name="GPT-3.5 Turbo"),
    hosted("azure", "gpt-oss-120b", "openai/gpt-oss-120b"),
    hosted("azure", "DeepSeek-R1", "deepseek/deepseek-r1", cost=(1.35, 5.4)),
    hosted("azure", "DeepSeek-V3", "deepseek/deepseek-v3", cost=(1.14, 4.56)),
    hosted("azure", "Llama-3.3-70B-Instruct", "meta-llama/llama-3.3-70b-instruct", cost=(0.71, 0.71)),
    hosted("azure", "claude-sonnet-4-5", "anthropic/claude-sonnet-4.5"),
    hosted("azure", "claude-opus-4-5", "anthropic/claude-opus-4.5"),
    hosted("azure", "claude-haiku-4-5", "anthropic/claude-haiku-4.5"),
]

VERTEX = [hosted("google-vertex", r["id"].split("/", 1)[1], r["id"]) for r in GOOGLE
          if r["id"].split("/", 1)[1] in {"gemini-2.0-flash", "gemini-2.0-flash-lite", "gemini-2.5-pro",
                                          "gemini-2.5-flash", "gemini-2.5-flash-lite", "gemini-3-pro-preview",
                                          "gemini-3-flash-preview", "gemini-3.1-pro-preview",
                                          "gemini-3.1-flash-lite", "gemini-embedding-001"}]
VERTEX += [hosted("google-vertex", r["id"].split("/", 1)[1], r["id"]) for r in ANTHROPIC
           if r["id"].split("/", 1)[1] in {"claude-3.5-haiku", "claude-3.7-sonnet", "claude-sonnet-4", "claude-opus-4",
                                           "claude-opus-4.1", "claude-sonnet-4.5", "claude-haiku-4.5",
                                           "claude-opus-4.5", "claude-opus-4.6", "claude-sonnet-4.6"}]

# Hosted open models, billed by subscription rather than by token.
OLLAMA_CLOUD = [
    hosted("ollama-cloud", "gpt-oss:120b", "openai/gpt-oss-120b", cost=None),
    hosted("ollama-cloud", "gpt-oss:20b", "openai/gpt-oss-20b", cost=None),
    hosted("ollama-cloud", "deepseek-v3.1:671b", "deepseek/deepseek-v3.1", cost=None),
    hosted("ollama-cloud", "deepseek-v3.2", "deepseek/deepseek-v3.2", cost=None),
    hosted("ollama-cloud", "qwen3-coder:480b", "qwen/qwen3-coder", cost=None),
    hosted("ollama-cloud", "qwen3-vl:235b", "qwen/qwen3-vl-235b-a22b-instruct", cost=None),
    hosted("ollama-cloud", "kimi-k2:1t", "moonshotai/kimi-k2-0905", cost=None),
    hosted("ollama-cloud", "kimi-k2-thinking", "moonshotai/kimi-k2-thinking", cost=None),
    hosted("ollama-cloud", "glm-4.6", "zhipuai/glm-4.6", cost=None),
    hosted("ollama-cloud", "glm-4.7", "zhipuai/glm-4.7", cost=None),
    hosted("ollama-cloud", "gemma3:27b", "google/gemma-3-27b-it", cost=None),
    hosted("ollama-cloud", "minimax-m2", "minimax/MiniMax-M2", cost=None),
]

GROQ = [
    hosted("groq", "llama-3.3-70b-versatile", "meta-llama/llama-3.3-70b-instruct", cost=(0.59, 0.79), out=32768),
    hosted("groq", "llama-3.1-8b-instant", "meta-llama/llama-3.1-8b-instruct", cost=(0.05, 0.08), out=131072),
    hosted("groq", "meta-llama/llama-4-scout-17b-16e-instruct", "meta-llama/llama-4-scout-17b-16e-instruct",
           cost=(0.11, 0.34), ctx=131072, out=8192),
    hosted("groq", "meta-llama/llama-4-maverick-17b-128e-instruct", "meta-llama/llama-4-maverick-17b-128e-instruct",
           cost=(0.2, 0.6), ctx=131072, out=8192),
    hosted("groq", "openai/gpt-oss-120b", "openai/gpt-oss-120b", cost=(0.15, 0.6), out=65536),
    hosted("groq", "openai/gpt-oss-20b", "openai/gpt-oss-20b", cost=(0.075, 0.3), out=65536),
    hosted("groq", "moonshotai/kimi-k2-instruct-0905", "moonshotai/kimi-k2-0905", cost=(1, 3)),
    hosted("groq", "qwen/qwen3-32b", "qwen/qwen3-32b", cost=(0.29, 0.59), out=40960),
    hosted("groq", "deepseek-r1-distill-llama-70b", "deepseek/deepseek-r1-distill-llama-70b", cost=(0.75, 0.99)),
    hosted("groq", "gemma2-9b-it", "google/gemma-2-9b-it", cost=(0.2, 0.2)),
]

# The vendors' own APIs under names of their own: the vendors' prices hold.
VENDOR_APIS = [
    hosted("alibaba", "qwq-plus", "qwen/qwq-plus"),
    hosted("minimax", "MiniMax-M2-Stable", "minimax/MiniMax-M2", name="MiniMax M2 Stable"),
    hosted("mistral", "magistral-medium-latest", "mistralai/magistral-medium"),
    hosted("mistral", "magistral-small-latest", "mistralai/magistral-small"),
    hosted("moonshot", "kimi-k3", "moonshotai/kimi-k3"),
    hosted("moonshot", "kimi-k2-0905-preview", "moonshotai/kimi-k2-0905"),
    hosted("moonshot", "kimi-k2-turbo-preview", "moonshotai/kimi-k2-turbo-preview"),
    hosted("moonshot", "moonshot-v1-128k", "moonshotai/moonshot-v1-128k"),
    hosted("moonshot", "moonshot-v1-32k", "moonshotai/moonshot-v1-32k"),
]

DATABRICKS = [
    hosted("databricks", "databricks-claude-sonnet-4-5", "anthropic/claude-sonnet-4.5"),
    hosted("databricks", "databricks-claude-opus-4-5", "anthropic/claude-opus-4.5"),
    hosted("databricks", "databricks-claude-3-7-sonnet", "anthropic/claude-3.7-sonnet"),
    hosted("databricks", "databricks-gpt-5", "openai/gpt-5"),
    hosted("databricks", "databricks-gpt-oss-120b", "openai/gpt-oss-120b"),
    hosted("databricks", "databricks-gemini-2-5-pro", "google/gemini-2.5-pro"),
    hosted("databricks", "databricks-meta-llama-3-3-70b-instruct", "meta-llama/llama-3.3-70b-instruct",
           cost=(0.5, 1.5)),
    hosted("databricks", "databricks-llama-4-maverick", "meta-llama/llama-4-maverick-17b-128e-instruct",
           cost=(0.5, 1.5)),
]

# Models as the hosts that declare them name them. Prices and output caps
# are the hosts' own and differ from the vendors', so these copies carry
# neither: the provider's definition prices them, and the host's own cap
# applies to the reply. A (model, context) pair marks a host that serves a
# shorter window than the vendor.
HOST_COPIES = {
    "aimlapi": {
        "meta-llama/Llama-3.3-70B-Instruct-Turbo": "meta-llama/llama-3.3-70b-instruct",
        "mistralai/Mistral-Small-24B-Instruct-2501": "mistralai/mistral-small-24b-instruct-2501",
    },
    "avian": {
        "minimax/minimax-m2.5": "minimax/MiniMax-M2.5",
        "moonshotai/kimi-k2.5": "moonshotai/kimi-k2.5",
    },
    "azure": {
        "AI21-Jamba-1.5-Large": "ai21/jamba-1.5-large",
        "Cohere-command-r-plus-08-2024": "cohere/command-r-plus",
        "Kimi-K2-Instruct": "moonshotai/kimi-k2",
        "Meta-Llama-3.3-70B-Instruct": "meta-llama/llama-3.3-70b-instruct",
        "Mistral-large-2411": "mistralai/mistral-large",
        "Phi-4": "microsoft/phi-4",
        "Phi-4-mini": "microsoft/phi-4-mini-instruct",
    },
    "cerebras": {
        "gpt-oss-120b": "openai/gpt-oss-120b",
    },
    "custom_tensorix": {
        "deepseek/deepseek-chat-v3.1": "deepseek/deepseek-v3.1",
        "moonshotai/kimi-k2-0905": "moonshotai/kimi-k2-0905",
        "qwen/qwen3-coder": "qwen/qwen3-coder",
    },
    "empiriolabs": {
        "llama-4-maverick": "meta-llama/llama-4-maverick-17b-128e-instruct",
    },
    "eurouter": {
        "amazon/nova-lite-v1": "amazon-bedrock/amazon.nova-lite-v1:0",
        "amazon/nova-micro-v1": "amazon-bedrock/amazon.nova-micro-v1:0",
        "amazon/nova-pro-v1": "amazon-bedrock/amazon.nova-pro-v1:0",
        "baidu/ernie-4.5-300b-a47b": "baidu/ernie-4.5-300b-a47b",
        "bytedance/seed-oss-36b-instruct": "bytedance/seed-oss-36b-instruct",
        "deepseek/deepseek-r1-distill-llama-70b": "deepseek/deepseek-r1-distill-llama-70b",
        "google/gemma-3-12b-it": "google/gemma-3-12b-it",
        "ibm/granite-3.3-8b-instruct": "ibm-granite/granite-3.3-8b-instruct",
        "inception/mercury-coder": "inception/mercury-coder",
        "meta/llama-4-maverick": "meta-llama/llama-4-maverick-17b-128e-instruct",
        "meta/llama-4-scout": "meta-llama/llama-4-scout-17b-16e-instruct",
        "microsoft/phi-4": "microsoft/phi-4",
        "microsoft/phi-4-multimodal-instruct": "microsoft/phi-4-multimodal-instruct",
        "microsoft/phi-4-reasoning-plus": "microsoft/phi-4-reasoning-plus",
        "minimax/minimax-m1": "minimax/MiniMax-M1",
        "minimax/minimax-m2": "minimax/MiniMax-M2",
        "mistral/magistral-medium-latest": "mistralai/magistral-medium",
        "mistral/magistral-small-latest": "mistralai/magistral-small",
        "moonshotai/kimi-k2-0905": "moonshotai/kimi-k2-0905",
        "nousresearch/hermes-4-405b": "nousresearch/hermes-4-405b",
        "nousresearch/hermes-4-70b": "nousresearch/hermes-4-70b",
        "nvidia/llama-3.1-nemotron-ultra-253b-v1": "nvidia/llama-3.1-nemotron-ultra-253b-v1",
        "nvidia/llama-3.3-nemotron-super-49b-v1": "nvidia/llama-3.3-nemotron-super-49b-v1",
        "nvidia/nemotron-nano-9b-v2": "nvidia/nemotron-nano-9b-v2",
        "openai/gpt-oss-120b": "openai/gpt-oss-120b",
        "openai/gpt-oss-20b": "openai/gpt-oss-20b",
        "perplexity/sonar": "perplexity/sonar",
        "perplexity/sonar-pro": "perplexity/sonar-pro",
        "perplexity/sonar-reasoning-pro": "perplexity/sonar-reasoning-pro",
        "qwen/qwen2.5-72b-instruct": "qwen/qwen2.5-72b-instruct",
        "qwen/qwen2.5-coder-32b-instruct": "qwen/qwen2.5-coder-32b-instruct",
        "qwen/qwen2.5-vl-72b-instruct": "qwen/qwen2.5-vl-72b-instruct",
        "qwen/qwen3-14b": "qwen/qwen3-14b",
        "qwen/qwen3-235b-a22b": "qwen/qwen3-235b-a22b",
        "qwen/qwen3-235b-a22b-instruct-2507": "qwen/qwen3-235b-a22b-instruct-2507",
        "qwen/qwen3-30b-a3b": "qwen/qwen3-30b-a3b",
        "qwen/qwen3-32b": "qwen/qwen3-32b",
        "qwen/qwen3-8b": "qwen/qwen3-8b",
        "qwen/qwen3-coder": "qwen/qwen3-coder",
        "qwen/qwq-32b": "qwen/qwq-32b",
        "swiss-ai/apertus-70b-instruct": "swiss-ai/apertus-70b-instruct",
    },
    "fireworks-ai": {
        "accounts/fireworks/models/deepseek-v3p1": "deepseek/deepseek-v3.1",
        "accounts/fireworks/models/glm-4p6": "zhipuai/glm-4.6",
        "accounts/fireworks/models/gpt-oss-120b": "openai/gpt-oss-120b",
        "accounts/fireworks/models/gpt-oss-20b": "openai/gpt-oss-20b",
        "accounts/fireworks/models/kimi-k2-instruct-0905": "moonshotai/kimi-k2-0905",
        "accounts/fireworks/models/llama-v3p3-70b-instruct": "meta-llama/llama-3.3-70b-instruct",
        "accounts/fireworks/models/qwen3-235b-a22b-instruct-2507": "qwen/qwen3-235b-a22b-instruct-2507",
        "accounts/fireworks/models/qwen3-coder-480b-a35b-instruct": "qwen/qwen3-coder-480b-a35b-instruct",
    },
    "friendli": {
        "K-intelligence/Midm-2.0-Base-Instruct": "k-intelligence/midm-2.0-base-instruct",
        "Qwen/Qwen3-235B-A22B-Instruct-2507": "qwen/qwen3-235b-a22b-instruct-2507",
        "Qwen/Qwen3-32B": "qwen/qwen3-32b",
        "deepseek-ai/DeepSeek-R1": "deepseek/deepseek-r1",
    },
    "gondola": {
        "e2ee-qwen3-6-35b-a3b": "qwen/qwen3.6-35b-a3b",
        "kimi-k2-5": "moonshotai/kimi-k2.5",
        "kimi-k3": "moonshotai/kimi-k3",
        "llama-3.3-70b": "meta-llama/llama-3.3-70b-instruct",
        "qwen3-235b-a22b-instruct-2507": "qwen/qwen3-235b-a22b-instruct-2507",
    },
    "huggingface": {
        "MiniMaxAI/MiniMax-M2.1": "minimax/MiniMax-M2.1",
        "MiniMaxAI/MiniMax-M2.5": "minimax/MiniMax-M2.5",
        "MiniMaxAI/MiniMax-M2.7": "minimax/MiniMax-M2.7",
        "Qwen/Qwen3-235B-A22B-Thinking": "qwen/qwen3-235b-a22b-thinking-2507",
        "Qwen/Qwen3-Coder-480B-A35B-Instruct": "qwen/qwen3-coder-480b-a35b-instruct",
        "Qwen/Qwen3-Coder-Next": "qwen/qwen3-coder-next",
        "Qwen/Qwen3-Embedding-4B": "qwen/qwen3-embedding-4b",
        "Qwen/Qwen3-Embedding-8B": "qwen/qwen3-embedding-8b",
        "Qwen/Qwen3-Next-80B-A3B-Instruct": "qwen/qwen3-next-80b-a3b-instruct",
        "Qwen/Qwen3-Next-80B-A3B-Thinking": "qwen/qwen3-next-80b-a3b-thinking",
        "Qwen/Qwen3.5-397B-A17B": "qwen/qwen3.5-397b-a17b",
        "XiaomiMiMo/MiMo-V2-Flash": "xiaomi/mimo-v2-flash",
        "deepseek-ai/DeepSeek-R1": "deepseek/deepseek-r1",
        "deepseek-ai/DeepSeek-V3.2": "deepseek/deepseek-v3.2",
        "deepseek-ai/DeepSeek-V4-Pro": "deepseek/deepseek-v4-pro",
        "moonshotai/Kimi-K2-Instruct": "moonshotai/kimi-k2",
        "moonshotai/Kimi-K2-Thinking": "moonshotai/kimi-k2-thinking",
        "moonshotai/Kimi-K2.5": "moonshotai/kimi-k2.5",
        "moonshotai/Kimi-K2.6": "moonshotai/kimi-k2.6",
        "zai-org/GLM-4.7": "zhipuai/glm-4.7",
        "zai-org/GLM-4.7-Flash": "zhipuai/glm-4.7-flash",
        "zai-org/GLM-5": "zhipuai/glm-5",
        "zai-org/GLM-5.1": "zhipuai/glm-5.1",
    },
    "iflytek_astron": {
        "xdeepseekr1": "deepseek/deepseek-r1",
        "xdeepseekv3": "deepseek/deepseek-v3",
        "xop3qwen30b": "qwen/qwen3-30b-a3b",
        "xqwen3235b": "qwen/qwen3-235b-a22b",
        "xqwen332b": "qwen/qwen3-32b",
        "xsparkx1": "iflytek/x1",
    },
    "kimi-code-plan-cn": {
        "k3": "moonshotai/kimi-k3",
        "k3-256k": ("moonshotai/kimi-k3", 262144),
        "kimi-for-coding": "moonshotai/kimi-k2.5",
        "kimi-for-coding-highspeed": "moonshotai/kimi-k2.5",
    },
    "meta": {
        "Llama-3.3-70B-Instruct": "meta-llama/llama-3.3-70b-instruct",
        "Llama-4-Maverick-17B-128E-Instruct-FP8": "meta-llama/llama-4-maverick-17b-128e-instruct",
        "Llama-4-Scout-17B-16E-Instruct-FP8": "meta-llama/llama-4-scout-17b-16e-instruct",
    },
    "moonshot": {
        "kimi-k2-thinking": "moonshotai/kimi-k2-thinking",
    },
    "nearai": {
        "Qwen/Qwen3-235B-A22B-Instruct-2507": "qwen/qwen3-235b-a22b-instruct-2507",
        "Qwen/Qwen3-30B-A3B-Instruct-2507": "qwen/qwen3-30b-a3b-instruct-2507",
        "deepseek-ai/DeepSeek-V3.1": "deepseek/deepseek-v3.1",
        "meta-llama/Llama-3.3-70B-Instruct": "meta-llama/llama-3.3-70b-instruct",
        "openai/gpt-oss-120b": "openai/gpt-oss-120b",
        "zai-org/GLM-4.6": "zhipuai/glm-4.6",
    },
    "novita-ai": {
        "meta-llama/llama-4-maverick-17b-128e-instruct-fp8": "meta-llama/llama-4-maverick-17b-128e-instruct",
        "minimax/minimax-m2": "minimax/MiniMax-M2",
        "moonshotai/kimi-k2-0905": "moonshotai/kimi-k2-0905",
        "openai/gpt-oss-120b": "openai/gpt-oss-120b",
        "qwen/qwen3-235b-a22b-instruct-2507": "qwen/qwen3-235b-a22b-instruct-2507",
        "qwen/qwen3-coder-480b-a35b-instruct": "qwen/qwen3-coder-480b-a35b-instruct",
    },
    "nvidia": {
        "deepseek-ai/deepseek-v3.1": "deepseek/deepseek-v3.1",
        "mistralai/mistral-medium-3-instruct": "mistralai/mistral-medium-3",
        "moonshotai/kimi-k2-instruct-0905": "moonshotai/kimi-k2-0905",
        "nvidia/llama-3.1-nemotron-ultra-253b-v1": "nvidia/llama-3.1-nemotron-ultra-253b-v1",
        "nvidia/llama-3.3-nemotron-super-49b-v1.5": "nvidia/llama-3.3-nemotron-super-49b-v1.5",
        "nvidia/nvidia-nemotron-nano-9b-v2": "nvidia/nemotron-nano-9b-v2",
        "openai/gpt-oss-120b": "openai/gpt-oss-120b",
        "qwen/qwen3-coder-480b-a35b-instruct": "qwen/qwen3-coder-480b-a35b-instruct",
    },
    "ollama": {
        "qwen3": ("qwen/qwen3-8b", 40960),
        "qwen3-coder:30b": "qwen/qwen3-coder-30b-a3b-instruct",
        "qwen3-coder:480b-cloud": "qwen/qwen3-coder-480b-a35b-instruct",
        "qwen3-vl": "qwen/qwen3-vl-8b-instruct",
    },
    "opencode": {
        "grok-code": "x-ai/grok-code-fast-1",
        "kimi-k2": "moonshotai/kimi-k2",
    },
    "opencode-go": {
        "big-pickle": "opencode/big-pickle",
        "code-supernova": "opencode/code-supernova",
        "gpt-oss-120b": "openai/gpt-oss-120b",
        "gpt-oss-20b": "openai/gpt-oss-20b",
        "grok-code": "x-ai/grok-code-fast-1",
        "kimi-k2": "moonshotai/kimi-k2",
        "kimi-k2-thinking": "moonshotai/kimi-k2-thinking",
        "minimax-m2": "minimax/MiniMax-M2",
    },
    "opper": {
        "groq/llama-3.3-70b-versatile": "meta-llama/llama-3.3-70b-instruct",
    },
    "orcarouter": {
        "moonshotai/kimi-k2": "moonshotai/kimi-k2",
        "qwen/qwen3-coder": "qwen/qwen3-coder",
    },
    "ovhcloud": {
        "DeepSeek-R1-Distill-Llama-70B": "deepseek/deepseek-r1-distill-llama-70b",
        "Meta-Llama-3_3-70B-Instruct": "meta-llama/llama-3.3-70b-instruct",
        "Mistral-Nemo-Instruct-2407": ("mistralai/mistral-nemo", 118000),
        "Mistral-Small-3.2-24B-Instruct-2506": "mistralai/mistral-small",
        "Qwen2.5-Coder-32B-Instruct": "qwen/qwen2.5-coder-32b-instruct",
        "Qwen3-32B": "qwen/qwen3-32b",
        "gpt-oss-120b": "openai/gpt-oss-120b",
        "gpt-oss-20b": "openai/gpt-oss-20b",
    },
    "pleumrouter": {
        "qwen/qwen3-coder": "qwen/qwen3-coder",
    },
    "routstr": {
        "deepseek/deepseek-chat-v3.1": "deepseek/deepseek-v3.1",
        "moonshotai/kimi-k2": "moonshotai/kimi-k2",
        "qwen/qwen3-coder": "qwen/qwen3-coder",
    },
    "saladcloud": {
        "deepseek-r1-distill-llama-8b": "deepseek/deepseek-r1-distill-llama-8b",
        "gpt-oss-20b": "openai/gpt-oss-20b",
    },
    "scaleway": {
        "deepseek-r1-distill-llama-70b": ("deepseek/deepseek-r1-distill-llama-70b", 32768),
        "gpt-oss-120b": "openai/gpt-oss-120b",
        "mistral-small-3.2-24b-instruct-2506": "mistralai/mistral-small",
        "qwen3-235b-a22b-instruct-2507": "qwen/qwen3-235b-a22b-instruct-2507",
    },
    "tanzu_ai": {
        "openai/gpt-oss-120b": "openai/gpt-oss-120b",
    },
    "togetherai": {
        "Qwen/Qwen3-235B-A22B-Instruct-2507-tput": "qwen/qwen3-235b-a22b-instruct-2507",
        "Qwen/Qwen3-Coder-480B-A35B-Instruct-FP8": "qwen/qwen3-coder-480b-a35b-instruct",
        "deepseek-ai/DeepSeek-R1": "deepseek/deepseek-r1",
        "deepseek-ai/DeepSeek-V3.1": "deepseek/deepseek-v3.1",
        "meta-llama/Llama-3.3-70B-Instruct-Turbo": "meta-llama/llama-3.3-70b-instruct",
        "meta-llama/Llama-4-Maverick-17B-128E-Instruct-FP8": "meta-llama/llama-4-maverick-17b-128e-instruct",
        "mistralai/Mistral-Small-24B-Instruct-2501": "mistralai/mistral-small-24b-instruct-2501",
        "moonshotai/Kimi-K2-Instruct-0905": "moonshotai/kimi-k2-0905",
        "openai/gpt-oss-120b": "openai/gpt-oss-120b",
        "zai-org/GLM-4.6": "zhipuai/glm-4.6",
    },
    "trustedrouter": {
        "qwen/qwen3-coder": "qwen/qwen3-coder",
    },
    "venice": {
        "deepseek-r1-671b": "deepseek/deepseek-r1",
        "dolphin-2.9.2-qwen2-72b": "cognitivecomputations/dolphin-2.9.2-qwen2-72b",
        "llama-3.2-3b": "meta-llama/llama-3.2-3b-instruct",
        "llama-3.3-70b": ("meta-llama/llama-3.3-70b-instruct", 65536),
        "mistral-31-24b": "mistralai/mistral-small-3.1-24b-instruct",
        "qwen-2.5-vl": ("qwen/qwen2.5-vl-72b-instruct", 32768),
        "qwen3-235b": "qwen/qwen3-235b-a22b",
        "qwen3-4b": "qwen/qwen3-4b",
    },
    "vercel_ai_gateway": {
        "alibaba/qwen3-coder": "qwen/qwen3-coder",
        "meta/llama-4-maverick": "meta-llama/llama-4-maverick-17b-128e-instruct",
        "moonshotai/kimi-k2": "moonshotai/kimi-k2",
        "openai/gpt-oss-120b": "openai/gpt-oss-120b",
    },
}


def host_copy(host, name, target):
    base_id, ctx = (target, None) if isinstance(target, str) else target
    return hosted(host, name, base_id, cost=None, out=None, ctx=ctx)


HOSTED = [host_copy(host, name, target) for host, names in HOST_COPIES.items() for name, target in names.items()]

CATALOG = (BASE + OWN + OPENROUTER + BEDROCK + AZURE + VERTEX + OLLAMA_CLOUD + GROQ + DATABRICKS + VENDOR_APIS +
           HOSTED)


def model_part(cid):
    return cid.split("/", 1)[1]


def by_provider(key):
    return [r for r in CATALOG if r["id"].split("/", 1)[0] == key]


def pairs(names_to_ids):
    return [{"provider_model": m, "canonical_model": c} for m, c in names_to_ids]


TETRATE_SKIP = {"openai/gpt-4o-realtime-preview", "openai/gpt-realtime", "openai/codex-mini", "google/gemini-flash",
                "google/gemini-flash-lite", "google/gemini-pro", "google/deep-research-pro-preview",
                "google/gemini-live-2.5-flash"}

# Provider model names as each provider's API lists them, with the catalog id
# they denote. Every canonical id here exists in the catalog.
ALL_MAPPINGS = {
    "anthropic": pairs([
        ("claude-3-haiku-20240307", "anthropic/claude-3-haiku"),
        ("claude-3-5-haiku-20241022", "anthropic/claude-3.5-haiku"),
        ("claude-3-7-sonnet-20250219", "anthropic/claude-3.7-sonnet"),
        ("claude-sonnet-4-20250514", "anthropic/claude-sonnet-4"),
        ("claude-opus-4-20250514", "anthropic/claude-opus-4"),
        ("claude-opus-4-1-20250805", "anthropic/claude-opus-4.1"),
        ("claude-sonnet-4-5-20250929", "anthropic/claude-sonnet-4.5"),
        ("claude-haiku-4-5-20251001", "anthropic/claude-haiku-4.5"),
        ("claude-opus-4-5-20251101", "anthropic/claude-opus-4.5"),
    ]),
    "aws_bedrock": [],
    "azure_openai": [],
    "databricks": [],
    "gcp_vertex_ai": [],
    "google": pairs([
        ("gemini-2.0-flash", "google/gemini-2.0-flash"),
        ("gemini-2.0-flash-lite", "google/gemini-2.0-flash-lite"),
        ("gemini-2.5-pro", "google/gemini-2.5-pro"),
        ("gemini-2.5-flash", "google/gemini-2.5-flash"),
        ("gemini-2.5-flash-lite", "google/gemini-2.5-flash-lite"),
        ("gemini-2.5-flash-image", "google/gemini-2.5-flash-image"),
        ("gemini-2.5-flash-preview-tts", "google/gemini-2.5-flash-preview-tts"),
        ("gemini-flash-latest", "google/gemini-flash"),
        ("gemini-flash-lite-latest", "google/gemini-flash-lite"),
        ("gemini-pro-latest", "google/gemini-pro"),
        ("gemini-3-pro-preview", "google/gemini-3-pro-preview"),
        ("gemini-3-pro-image-preview", "google/gemini-3-pro-image-preview"),
        ("gemini-3-flash-preview", "google/gemini-3-flash-preview"),
        ("gemini-3.1-pro-preview", "google/gemini-3.1-pro-preview"),
        ("gemini-3.1-flash-lite", "google/gemini-3.1-flash-lite"),
        ("gemini-embedding-001", "google/gemini-embedding-001"),
    ]),
    "openai": pairs(
        [(model_part(r["id"]), r["id"]) for r in OPENAI if model_part(r["id"]) != "codex-mini"
         and model_part(r["id"]) != "gpt-5-chat"] + [
            ("codex-mini-latest", "openai/codex-mini"),
            ("gpt-5-chat-latest", "openai/gpt-5-chat"),
            ("gpt-3.5-turbo-0125", "openai/gpt-3.5-turbo"),
            ("gpt-4-0613", "openai/gpt-4"),
            ("gpt-4-turbo-2024-04-09", "openai/gpt-4-turbo"),
            ("gpt-4o-2024-05-13", "openai/gpt-4o"),
            ("gpt-4o-2024-08-06", "openai/gpt-4o"),
            ("gpt-4o-2024-11-20", "openai/gpt-4o"),
            ("gpt-4o-mini-2024-07-18", "openai/gpt-4o-mini"),
            ("gpt-4.1-2025-04-14", "openai/gpt-4.1"),
            ("gpt-4.1-mini-2025-04-14", "openai/gpt-4.1-mini"),
            ("gpt-4.1-nano-2025-04-14", "openai/gpt-4.1-nano"),
            ("o1-2024-12-17", "openai/o1"),
            ("o3-2025-04-16", "openai/o3"),
            ("o3-mini-2025-01-31", "openai/o3-mini"),
            ("o4-mini-2025-04-16", "openai/o4-mini"),
            ("gpt-5-2025-08-07", "openai/gpt-5"),
            ("gpt-5-mini-2025-08-07", "openai/gpt-5-mini"),
            ("gpt-5-nano-2025-08-07", "openai/gpt-5-nano"),
            ("gpt-5.1-2025-11-13", "openai/gpt-5.1"),
            ("gpt-5.2-2025-12-11", "openai/gpt-5.2"),
            ("gpt-4o-realtime-preview-2024-12-17", "openai/gpt-4o-realtime-preview"),
        ]),
    "openrouter": pairs([(model_part(r["id"]), r["id"]) for r in OPENROUTER]),
    # A router that serves the vendors' models under the vendors' API names.
    "tetrate": pairs(
        [(model_part(r["id"]).replace(".", "-") if r["id"].startswith("anthropic/") else model_part(r["id"]), r["id"])
         for r in ANTHROPIC + OPENAI + GOOGLE + XAI + DEEPSEEK
         if is_chat(r) and r["id"] not in TETRATE_SKIP]),
    "venice": [],
    "xai": pairs([
        ("grok-3", "x-ai/grok-3"),
        ("grok-3-mini", "x-ai/grok-3-mini"),
        ("grok-4-0709", "x-ai/grok-4"),
        ("grok-4-1-fast-non-reasoning", "x-ai/grok-4.1-fast-non-reasoning"),
        ("grok-4-1-fast-reasoning", "x-ai/grok-4.1-fast-reasoning"),
        ("grok-4-fast-non-reasoning", "x-ai/grok-4-fast-non-reasoning"),
        ("grok-4-fast-reasoning", "x-ai/grok-4-fast-reasoning"),
        ("grok-code-fast-1", "x-ai/grok-code-fast-1"),
    ]),
}

# Models the providers list that the catalog has no entry for.
UNMAPPED = {
    "openai": ["chatgpt-4o-latest", "gpt-4o-audio-preview", "gpt-4o-mini-tts", "gpt-4o-transcribe", "dall-e-2",
               "dall-e-3", "tts-1", "tts-1-hd", "whisper-1", "omni-moderation-latest", "text-embedding-ada-002",
               "babbage-002", "davinci-002", "sora-2", "computer-use-preview"],
    "google": ["aqa", "gemini-2.5-computer-use-preview-10-2025", "imagen-4.0-generate-001",
               "imagen-4.0-ultra-generate-001", "veo-3.0-generate-001", "veo-3.1-generate-preview",
               "gemini-robotics-er-1.5-preview", "learnlm-2.0-flash-experimental"],
    "xai": ["grok-2-image-1212", "grok-2-vision-1212", "grok-imagine-image"],
    "anthropic": [],
    "openrouter": ["openrouter/auto", "openrouter/polaris-alpha", "switchpoint/router", "thedrummer/rocinante-12b",
                   "gryphe/mythomax-l2-13b", "liquid/lfm-7b", "arcee-ai/virtuoso-large"],
    "tetrate": ["text-embedding-3-small", "whisper-1"],
}


def report(recommended):
    unmapped = [{"provider": p, "model": m} for p, ms in UNMAPPED.items() for m in ms]
    mapped = [{"provider": p, "model": e["provider_model"], "canonical": e["canonical_model"],
               "recommended": e["canonical_model"] in recommended}
              for p, es in ALL_MAPPINGS.items() for e in es]
    counts = {p: len(ALL_MAPPINGS.get(p, [])) + len(UNMAPPED.get(p, []))
              for p in sorted(set(ALL_MAPPINGS) | set(UNMAPPED))}
    used = sorted({e["canonical_model"] for es in ALL_MAPPINGS.values() for e in es})
    return {"timestamp": REPORT_TIMESTAMP, "unmapped_models": unmapped, "all_mappings": ALL_MAPPINGS,
            "mapped_models": mapped, "model_counts": counts, "canonical_models_used": used}


def validate(catalog, rep):
    errors = []
    ids = set()
    for row in catalog:
        cid = row["id"]
        if "/" not in cid or not cid.split("/", 1)[0] or not cid.split("/", 1)[1]:
            errors.append("invalid canonical model id: " + cid)
        if cid in ids:
            errors.append("duplicate canonical model id: " + cid)
        ids.add(cid)
        if not row.get("name"):
            errors.append("no name: " + cid)
        for side in ("input", "output"):
            for m in row["modalities"][side]:
                if m not in MODALITY_ORDER:
                    errors.append(f"{cid}: unknown modality {m}")
        lim = row["limit"]
        if lim["context"] <= 0 and row["tool_call"]:
            errors.append(f"{cid}: chat model without a context limit")
        if is_chat(row) and "output" in lim and lim["output"] > lim["context"]:
            errors.append(f"{cid}: output limit above context")
        for k, v in row.get("cost", {}).items():
            if v < 0:
                errors.append(f"{cid}: negative {k} price")
        for k in ("release_date", "last_updated"):
            v = row.get(k)
            if v is not None and (len(v) != 10 or v[4] != "-" or v[7] != "-"):
                errors.append(f"{cid}: {k} is not year-month-day")
    for provider, entries in rep["all_mappings"].items():
        for e in entries:
            if e["canonical_model"] not in ids:
                errors.append(f"all_mappings {provider}: {e['provider_model']} -> unknown {e['canonical_model']}")
    mapped = {(p, e["provider_model"]) for p, es in rep["all_mappings"].items() for e in es}
    for e in rep["unmapped_models"]:
        if (e["provider"], e["model"]) in mapped:
            errors.append(f"{e['provider']}/{e['model']} is both mapped and unmapped")
    return errors


def render(value):
    return json.dumps(value, indent=1, ensure_ascii=False) + "\n"


def main(argv):
    recommended = {r["id"] for r in CATALOG if is_chat(r)}
    rep = report(recommended)
    errors = validate(CATALOG, rep)
    if errors:
        print("\n".join(errors), file=sys.stderr)
        return 1
    # One model a line keeps the catalog's diffs readable.
    catalog_text = "[\n" + ",\n".join(json.dumps(r, ensure_ascii=False) for r in CATALOG) + "\n]\n"
    outputs = {DATA / "catalog.json": catalog_text, DATA / "mapping_report.json": render(rep)}
    if "--check" in argv:
        stale = [p for p, text in outputs.items() if not p.exists() or p.read_text(encoding="utf-8") != text]
        for p in stale:
            print(f"{p.relative_to(ROOT)} is out of date: run scripts/catalog_data.py", file=sys.stderr)
        return 1 if stale else 0
    DATA.mkdir(parents=True, exist_ok=True)
    for p, text in outputs.items():
        p.write_text(text, encoding="utf-8")
    print(f"{len(CATALOG)} models, {sum(len(v) for v in ALL_MAPPINGS.values())} mappings")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
