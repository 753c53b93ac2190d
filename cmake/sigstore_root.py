"""Takes the public Sigstore instance's trusted root out of a TUF seeds file.

Usage: sigstore_root.py <seeds.json> <output trusted_root.json> <size> <sha256>

The seeds file maps a repository URL to its root and targets; the target
"trusted_root.json" is base64 text. The decoded document must have exactly the
given size and SHA-256, so a changed package cannot change what the program
trusts without a change here.
"""
import base64
import hashlib
import json
import os
import sys


def main():
    seeds_path, out_path, size, digest = sys.argv[1:5]
    with open(seeds_path, encoding="utf-8") as f:
        seeds = json.load(f)
    found = [repo["targets"]["trusted_root.json"] for repo in seeds.values()
             if "trusted_root.json" in repo.get("targets", {})]
    if len(found) != 1:
        sys.exit(f"{seeds_path}: expected one trusted_root.json target, found {len(found)}")
    data = base64.b64decode(found[0], validate=True)
    actual = hashlib.sha256(data).hexdigest()
    if len(data) != int(size) or actual != digest:
        sys.exit(f"{seeds_path}: trusted_root.json is {len(data)} bytes with SHA-256 {actual}; "
                 f"expected {size} bytes with SHA-256 {digest}")
    tmp = out_path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, out_path)


if __name__ == "__main__":
    main()
