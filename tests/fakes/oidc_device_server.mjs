// The reference RFC 8628 server for the device sign-in: oidc-provider with
// its device flow on 127.0.0.1:$PORT (device authorization at "/device/auth",
// tokens at "/token"), one public client "nuvex-device". Where a user would
// enter the code in a browser, this script does it itself, DEVICE_DECIDE_MS
// after the code was issued: it confirms the code for an account, or, with
// DEVICE_OUTCOME=deny, refuses it.
import path from "node:path";
import { pathToFileURL } from "node:url";

const npmDir = process.env.NUVEX_NPM_DIR;
const { default: Provider } = await import(
  pathToFileURL(path.join(npmDir, "node_modules", "oidc-provider", "lib", "index.js")).href
);

const port = Number(process.env.PORT);
const decideAfter = Number(process.env.DEVICE_DECIDE_MS ?? "1000");
const deny = process.env.DEVICE_OUTCOME === "deny";

const provider = new Provider(`http://127.0.0.1:${port}`, {
  clients: [
    {
      client_id: "nuvex-device",
      grant_types: ["urn:ietf:params:oauth:grant-type:device_code", "refresh_token"],
      response_types: [],
      redirect_uris: [],
      token_endpoint_auth_method: "none",
    },
  ],
  features: { deviceFlow: { enabled: true }, devInteractions: { enabled: false } },
  scopes: ["openid", "offline_access"],
  expiresWithSession: async () => false,
  findAccount: async (ctx, id) => ({ accountId: id, claims: async () => ({ sub: id }) }),
});
provider.on("server_error", (ctx, error) => console.error("server_error", error));

async function decide(userCode) {
  const code = await provider.DeviceCode.findByUserCode(userCode.replace(/\W/g, "").toUpperCase());
  if (deny) {
    code.error = "access_denied";
    code.errorDescription = "the user refused";
  } else {
    const grant = new provider.Grant({ accountId: "reference-user", clientId: code.clientId });
    grant.addOIDCScope(code.params.scope ?? "openid");
    Object.assign(code, {
      accountId: "reference-user",
      grantId: await grant.save(),
      authTime: Math.floor(Date.now() / 1000),
      scope: code.params.scope ?? "openid",
    });
  }
  await code.save();
}

provider.on("device_authorization.success", (ctx, body) => {
  setTimeout(() => decide(body.user_code).catch((e) => console.error("decide", e)), decideAfter);
});
provider.listen(port, "127.0.0.1");
