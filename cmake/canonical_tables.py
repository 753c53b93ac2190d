"""Compiles the built-in model catalog and mapping report into C++ tables.

Usage: canonical_tables.py <catalog.json> <mapping_report.json> <output.cpp>

The program's first catalog lookup used to decompress and parse the catalog
text (and the report's), which was most of a short run's start-up. The tables
hold every value as the program's JSON readers read it, so the program only
copies them into its records: strings are slices of one character pool, so
the tables need no relocation when the program is loaded.

Both files are written by scripts/catalog_data.py. Anything in them that the
readers would refuse, or that these tables cannot say, fails the build with
the place and the reason: the tables never differ silently from what the
readers make of the files (tests compare both).
"""
import hashlib
import json
import math
import os
import sys

MODALITIES = {"text": "t", "image": "i", "audio": "a", "video": "v", "pdf": "p"}
THINKING_MODES = {"enabled": "ThinkingMode::Enabled", "adaptive": "ThinkingMode::Adaptive",
                  "always_on_adaptive": "ThinkingMode::AlwaysOnAdaptive"}
U64_MAX = (1 << 64) - 1


class Refused(Exception):
    pass


def no_repeats(pairs):
    seen = {}
    for key, value in pairs:
        if key in seen:
            raise Refused(f"key {key!r} repeated in one object")
        seen[key] = value
    return seen


def load(path):
    with open(path, "rb") as f:
        data = f.read()
    try:
        return json.loads(data.decode("utf-8"), object_pairs_hook=no_repeats)
    except (UnicodeDecodeError, ValueError, Refused) as e:
        sys.exit(f"{path}: {e}")


class Pool:
    """One character pool; equal texts share one slice."""

    def __init__(self):
        self.data = bytearray()
        self.at = {}

    def add(self, text):
        raw = text.encode("utf-8")
        if raw not in self.at:
            self.at[raw] = len(self.data)
            self.data += raw
        return f"{{{self.at[raw]}, {len(raw)}}}"

    def literal(self):
        lines, line = [], ""
        for b in self.data:
            c = chr(b)
            piece = c if 0x20 <= b < 0x7f and c not in '"\\?' else f"\\{b:03o}"
            line += piece
            if len(line) >= 100:
                lines.append(f'    "{line}"')
                line = ""
        if line or not lines:
            lines.append(f'    "{line}"')
        return "\n".join(lines)


def is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def text(pool, model, key, required=False):
    v = model.get(key)
    if v is None:
        if required:
            raise Refused(f"field `{key}` missing or null")
        return "kAbsent"
    if not isinstance(v, str):
        raise Refused(f"field `{key}`: not a string")
    return pool.add(v)


def flag(model, key):
    v = model.get(key)
    if v is None:
        return "Flag::Absent"
    if not isinstance(v, bool):
        raise Refused(f"field `{key}`: not a boolean")
    return "Flag::True" if v else "Flag::False"


def price(v, key):
    if v is None:
        return "0.0", False
    if not (is_int(v) or isinstance(v, float)) or not math.isfinite(float(v)):
        raise Refused(f"field `cost.{key}`: not a number")
    return float(v).hex(), True


def count(v, key):
    if not is_int(v) or not 0 <= v <= U64_MAX:
        raise Refused(f"field `limit.{key}`: not a count")
    return f"{v}u"


def modality_codes(pool, modalities, key):
    v = modalities.get(key)
    if v is None:
        return pool.add("")
    if not isinstance(v, list) or not all(isinstance(w, str) for w in v):
        raise Refused(f"field `modalities.{key}`: not a list of words")
    # Words that name no modality are skipped, as the reader skips them.
    return pool.add("".join(MODALITIES[w] for w in v if w in MODALITIES))


def model_row(pool, model):
    if not isinstance(model, dict):
        raise Refused("not an object")
    model_id = model.get("id")
    if not isinstance(model_id, str) or "/" not in model_id:
        raise Refused("`id` is not a text with a \"/\"")
    mode = model.get("thinking_mode")
    if mode is not None and mode not in THINKING_MODES:
        raise Refused("field `thinking_mode`: not a thinking mode")
    tool_call = model.get("tool_call")
    if tool_call is not None and not isinstance(tool_call, bool):
        raise Refused("field `tool_call`: not a boolean")
    modalities, cost, limit = model.get("modalities"), model.get("cost"), model.get("limit")
    for key, v in (("modalities", modalities), ("cost", cost), ("limit", limit)):
        if v is not None and not isinstance(v, dict):
            raise Refused(f"field `{key}`: not an object")
    modalities, cost = modalities or {}, cost or {}
    prices, present = [], 0
    for bit, key in enumerate(("input", "output", "cache_read", "cache_write")):
        value, has = price(cost.get(key), key)
        prices.append(value)
        present |= has << bit
    context, output = "0u", "0u"
    has_output = "false"
    if limit is not None:
        if limit.get("context") is None:
            raise Refused("field `limit.context` missing")
        context = count(limit["context"], "context")
        if limit.get("output") is not None:
            output = count(limit["output"], "output")
            has_output = "true"
    fields = [
        pool.add(model_id), text(pool, model, "name", required=True), text(pool, model, "family"),
        text(pool, model, "knowledge"), text(pool, model, "release_date"), text(pool, model, "last_updated"),
        modality_codes(pool, modalities, "input"), modality_codes(pool, modalities, "output"),
        flag(model, "attachment"), flag(model, "reasoning"), flag(model, "temperature"), flag(model, "open_weights"),
        "true" if tool_call else "false",
        f"{THINKING_MODES[mode]}, true" if mode is not None else "ThinkingMode::Enabled, false",
        "{" + ", ".join(prices) + "}", f"{present}", context, output, has_output,
    ]
    return "    {" + ", ".join(fields) + "},"


def catalog_rows(pool, path):
    catalog = load(path)
    if not isinstance(catalog, list) or not catalog:
        sys.exit(f"{path}: not a non-empty array of models")
    rows, ids = [], set()
    for index, model in enumerate(catalog):
        try:
            rows.append(model_row(pool, model))
        except Refused as e:
            sys.exit(f"{path}: model {index}: {e}")
        if model["id"] in ids:
            sys.exit(f"{path}: model {index}: duplicate id {model['id']}")
        ids.add(model["id"])
    return rows


def report_rows(pool, path):
    report = load(path)
    providers, mappings, unmapped = [], [], []
    all_mappings = report.get("all_mappings") if isinstance(report, dict) else None
    if isinstance(all_mappings, dict):
        for provider, elements in all_mappings.items():
            first = len(mappings)
            for element in elements if isinstance(elements, list) else []:
                # Elements of the wrong shape are skipped, as the reader skips them.
                if not isinstance(element, dict) or not isinstance(element.get("provider_model"), str):
                    continue
                canonical = element.get("canonical_model")
                mappings.append("    {" + pool.add(element["provider_model"]) + ", " +
                                (pool.add(canonical) if isinstance(canonical, str) else "kAbsent") + "},")
            providers.append(f"    {{{pool.add(provider)}, {first}, {len(mappings) - first}}},")
    elements = report.get("unmapped_models") if isinstance(report, dict) else None
    for element in elements if isinstance(elements, list) else []:
        if not isinstance(element, dict):
            continue
        provider, model = element.get("provider"), element.get("model")
        if isinstance(provider, str) and isinstance(model, str):
            unmapped.append("    {" + pool.add(provider) + ", " + pool.add(model) + "},")
    return providers, mappings, unmapped


def table(kind, name, rows):
    if not rows:
        return f"constexpr std::array<{kind}, 0> {name}{{}};\n"
    return f"constexpr {kind} {name}[] = {{\n" + "\n".join(rows) + "\n};\n"


def main():
    catalog_path, report_path, out_path = sys.argv[1:4]
    pool = Pool()
    models = catalog_rows(pool, catalog_path)
    providers, mappings, unmapped = report_rows(pool, report_path)
    digests = []
    for path in (catalog_path, report_path):
        with open(path, "rb") as f:
            digests.append(f"// {os.path.basename(path)} sha256 {hashlib.sha256(f.read()).hexdigest()}")
    out = f"""// Generated by cmake/canonical_tables.py; do not edit.
{digests[0]}
{digests[1]}
#include <array>

#include "provider_types/canonical/builtin_tables.hpp"

namespace nuvex::canonical::builtin {{

namespace {{

constexpr char kPool[] =
{pool.literal()};

{table("Model", "kModels", models)}
{table("ProviderMappings", "kProviders", providers)}
{table("Mapping", "kMappings", mappings)}
{table("Unmapped", "kUnmapped", unmapped)}
}}  // namespace

std::string_view text(Text t) {{ return {{kPool + t.offset, t.size}}; }}
std::span<const Model> models() {{ return kModels; }}
std::span<const ProviderMappings> report_providers() {{ return kProviders; }}
std::span<const Mapping> report_mappings() {{ return kMappings; }}
std::span<const Unmapped> report_unmapped() {{ return kUnmapped; }}

}}  // namespace nuvex::canonical::builtin
"""
    tmp = out_path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(out)
    os.replace(tmp, out_path)


if __name__ == "__main__":
    main()
