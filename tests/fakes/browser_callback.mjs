// A stand-in for the user's browser during a loopback sign-in: BROWSER="node
// browser_callback.mjs" gets the authorize URL, which it appends to the file
// named by BROWSER_RECORD, then calls the URL's redirect_uri back with a code
// and the URL's own state (BROWSER_STATE replaces it, to play a forgery).

import { appendFileSync } from "node:fs";

const url = new URL(process.argv[process.argv.length - 1]);
if (process.env.BROWSER_RECORD) appendFileSync(process.env.BROWSER_RECORD, url.href + "\n");
const back = new URL(url.searchParams.get("redirect_uri"));
back.searchParams.set("code", process.env.BROWSER_CODE ?? "browser-code");
back.searchParams.set("state", process.env.BROWSER_STATE ?? url.searchParams.get("state"));
await fetch(back);
