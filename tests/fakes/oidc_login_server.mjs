// The reference OAuth server for the browser and device sign-ins: oidc-provider
// on 127.0.0.1:$PORT with one public client CLIENT_ID redirecting to
// REDIRECT_URI, its authorize, token and device endpoints at AUTHORIZE_PATH,
// TOKEN_PATH and DEVICE_PATH (discovery and "/jwks" as the library serves
// them), the scopes SCOPES, PKCE required and a refresh token always issued.
// Where a user would sign in and consent in the browser, the interaction
// page does it at once for "reference-user"; a device code is confirmed the
// same way a second after it was issued. The account's claims are CLAIMS (a
// JSON object), which go into the id token as well.
import path from "node:path";
import { pathToFileURL } from "node:url";

const { default: Provider } = await import(
  pathToFileURL(path.join(process.env.NUVEX_NPM_DIR, "node_modules", "oidc-provider", "lib", "index.js")).href
);

const port = Number(process.env.PORT);
const scopes = process.env.SCOPES.split(" ");
const accountClaims = JSON.parse(process.env.CLAIMS ?? "{}");

const provider = new Provider(`http://127.0.0.1:${port}`, {
  clients: [
    {
      client_id: process.env.CLIENT_ID,
      application_type: "native",
      grant_types: ["authorization_code", "refresh_token", "urn:ietf:params:oauth:grant-type:device_code"],
      response_types: ["code"],
      redirect_uris: [process.env.REDIRECT_URI],
      token_endpoint_auth_method: "none",
    },
  ],
  routes: {
    authorization: process.env.AUTHORIZE_PATH,
    token: process.env.TOKEN_PATH,
    device_authorization: process.env.DEVICE_PATH,
    jwks: "/jwks",
  },
  features: { deviceFlow: { enabled: true }, devInteractions: { enabled: false } },
  interactions: { url: (ctx, interaction) => `/interaction/${interaction.uid}` },
  scopes,
  claims: { openid: ["sub", ...Object.keys(accountClaims)] },
  conformIdTokenClaims: false,
  pkce: { required: () => true },
  issueRefreshToken: async () => true,
  expiresWithSession: async () => false,
  findAccount: async (ctx, id) => ({ accountId: id, claims: async () => ({ sub: id, ...accountClaims }) }),
});
provider.proxy = false;
provider.on("server_error", (ctx, error) => console.error("server_error", error));

async function grantFor(clientId, scope) {
  const grant = new provider.Grant({ accountId: "reference-user", clientId });
  grant.addOIDCScope(scope);
  return grant.save();
}

provider.use(async (ctx, next) => {
  if (!ctx.path.startsWith("/interaction/")) return next();
  const details = await provider.interactionDetails(ctx.req, ctx.res);
  const grantId = await grantFor(details.params.client_id, details.params.scope);
  await provider.interactionFinished(
    ctx.req,
    ctx.res,
    { login: { accountId: "reference-user" }, consent: { grantId } },
    { mergeWithLastSubmission: false },
  );
});

async function confirm(userCode) {
  const code = await provider.DeviceCode.findByUserCode(userCode.replace(/\W/g, "").toUpperCase());
  Object.assign(code, {
    accountId: "reference-user",
    grantId: await grantFor(code.clientId, code.params.scope ?? "openid"),
    authTime: Math.floor(Date.now() / 1000),
    scope: code.params.scope ?? "openid",
  });
  await code.save();
}

provider.on("device_authorization.success", (ctx, body) => {
  setTimeout(() => confirm(body.user_code).catch((e) => console.error("confirm", e)), 1000);
});
provider.listen(port, "127.0.0.1");
