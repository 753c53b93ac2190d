// What the SDK-client benchmarks share: the pinned SDK loaded from the npm
// install of scripts/install-deps.sh (--npm-dir, else $NUVEX_NPM_DIR, else
// the script's default folder), and the timing figures.

import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";

export function sdkLoader(npmDirOption) {
  const npmDir =
    npmDirOption ??
    process.env.NUVEX_NPM_DIR ??
    path.join(process.env.XDG_CACHE_HOME || path.join(os.homedir(), ".cache"), "nuvex-npm");
  const sdkDir = path.join(npmDir, "node_modules", "@modelcontextprotocol", "sdk");
  return {
    load: (file) => import(pathToFileURL(path.join(sdkDir, "dist", "esm", file)).href),
    version: JSON.parse(fs.readFileSync(path.join(sdkDir, "package.json"), "utf8")).version,
  };
}

// The pinned agent client protocol library, from the same install.
export async function acpSdk(npmDirOption) {
  const npmDir =
    npmDirOption ??
    process.env.NUVEX_NPM_DIR ??
    path.join(process.env.XDG_CACHE_HOME || path.join(os.homedir(), ".cache"), "nuvex-npm");
  const sdkDir = path.join(npmDir, "node_modules", "@agentclientprotocol", "sdk");
  return {
    acp: await import(pathToFileURL(path.join(sdkDir, "dist", "acp.js")).href),
    version: JSON.parse(fs.readFileSync(path.join(sdkDir, "package.json"), "utf8")).version,
  };
}

export const micros = (start) => Number(process.hrtime.bigint() - start) / 1000;
export const round = (x) => Math.round(x * 10) / 10;
export const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;
export const percentile = (xs, p) => {
  const sorted = [...xs].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
};
