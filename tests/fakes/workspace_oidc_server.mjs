// A Databricks workspace whose authorization server is the reference one:
// oidc-provider mounted under "/oidc" on 127.0.0.1:$PORT (its metadata also
// at "/oidc/.well-known/oauth-authorization-server", the authorization-code
// grant with PKCE and refresh tokens for the public client "databricks-cli"
// with a loopback redirect on any port). Every other path goes to the
// workspace's API stand-in at $UPSTREAM. Where a user would sign in and
// consent in the browser, the interaction is finished at once for the
// account "workspace-user", so a browser that follows redirects (with
// cookies) comes back to the callback.
import http from "node:http";
import path from "node:path";
import { pathToFileURL } from "node:url";

const npmDir = process.env.NUVEX_NPM_DIR;
const { default: Provider } = await import(
  pathToFileURL(path.join(npmDir, "node_modules", "oidc-provider", "lib", "index.js")).href
);

const port = Number(process.env.PORT);
const upstream = new URL(process.env.UPSTREAM);
const mount = "/oidc";

const provider = new Provider(`http://127.0.0.1:${port}${mount}`, {
  clients: [
    {
      client_id: "databricks-cli",
      application_type: "native",
      grant_types: ["authorization_code", "refresh_token"],
      response_types: ["code"],
      redirect_uris: ["http://localhost"],
      token_endpoint_auth_method: "none",
    },
  ],
  scopes: ["all-apis", "offline_access"],
  pkce: { required: () => true },
  features: { devInteractions: { enabled: false } },
  interactions: { url: (ctx, interaction) => `${mount}/interaction/${interaction.uid}` },
  issueRefreshToken: async (ctx, client) => client.grantTypeAllowed("refresh_token"),
  ttl: { AccessToken: 3600 },
  findAccount: async (ctx, id) => ({ accountId: id, claims: async () => ({ sub: id }) }),
});
provider.proxy = false;
provider.on("server_error", (ctx, error) => console.error("server_error", error));
const callback = provider.callback();

async function finishInteraction(req, res) {
  const details = await provider.interactionDetails(req, res);
  const grant = new provider.Grant({ accountId: "workspace-user", clientId: details.params.client_id });
  grant.addOIDCScope(details.params.scope ?? "");
  const grantId = await grant.save();
  await provider.interactionFinished(
    req,
    res,
    { login: { accountId: "workspace-user" }, consent: { grantId } },
    { mergeWithLastSubmission: false },
  );
}

function forward(req, res) {
  const out = http.request(
    { host: upstream.hostname, port: upstream.port, method: req.method, path: req.url, headers: req.headers },
    (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
    },
  );
  out.on("error", (error) => {
    res.writeHead(502);
    res.end(String(error));
  });
  req.pipe(out);
}

http
  .createServer((req, res) => {
    if (req.url !== mount && !req.url.startsWith(`${mount}/`)) return forward(req, res);
    if (req.url.startsWith(`${mount}/interaction/`)) {
      return finishInteraction(req, res).catch((error) => {
        console.error("interaction", error);
        res.writeHead(500);
        res.end();
      });
    }
    req.url = req.url.slice(mount.length) || "/";
    // RFC 8414 metadata is the discovery document under another name.
    if (req.url.startsWith("/.well-known/oauth-authorization-server")) req.url = "/.well-known/openid-configuration";
    // How the provider learns where it is mounted, as under express.
    req.originalUrl = mount + req.url;
    return callback(req, res);
  })
  .listen(port, "127.0.0.1");
