// What the page's tools share: a static server for the built page (dist/) and a scripted stand-in
// for GtkShell's message handler that answers from a table. Not the program.
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { extname, join, normalize } from "node:path";

// The built page: QUORVEL_UI_DIST (the build's build/<preset>/ui/dist), else ui/dist of `npx vite build`.
export const DIST = process.env.QUORVEL_UI_DIST ?? new URL("../dist/", import.meta.url).pathname;

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png" };

// Serves dist/ (and any extra pages by path) on a loopback port; resolves to { origin, close }.
export async function serveDist(extra = {}) {
  const server = createServer((request, response) => {
    const path = normalize(new URL(request.url ?? "/", "http://x").pathname).replace(/^\/+/, "") || "index.html";
    if (Object.hasOwn(extra, path)) {
      response.writeHead(200, { "content-type": "text/html" });
      response.end(extra[path]);
      return;
    }
    try {
      const body = readFileSync(join(DIST, path));
      response.writeHead(200, { "content-type": TYPES[extname(path)] ?? "application/octet-stream" });
      response.end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { origin: `http://127.0.0.1:${server.address().port}/`, close: () => server.close() };
}

// Runs in the page before its script: the stand-in answers each command from `answers`
// ({ok: value} or {err: value}), null for anything else.
export function installShell(answers) {
  window.webkit = {
    messageHandlers: {
      quorvel: {
        postMessage: async ({ cmd }) => answers[cmd] ?? { ok: null },
      },
    },
  };
}

export const bootstrap = (features = {}) => ({
  enabled: true,
  serviceStatus: "OPERATIONAL",
  features: { cloudDictation: true, account: true, appleLogin: true, wechatNativeBilling: true, ...features },
});

export const accountView = (fields = {}) => ({
  authState: "signedOut",
  loginState: "idle",
  loginProvider: null,
  errorCode: null,
  ...fields,
});

export const snapshot = (fields = {}) => ({
  stage: "idle",
  partialText: null,
  finalText: null,
  errorCode: null,
  inputMonitoring: true,
  inputMonitoringEffective: true,
  accessibility: true,
  microphone: "granted",
  microphoneFallback: false,
  fallbackHotkey: "Alt + Space",
  accountSignedIn: false,
  accountDisplayName: null,
  ...fields,
});

// The answers of a start-up with every permission granted and the given account.
export function startAnswers(account, more = {}) {
  return {
    get_onboarding_state: { ok: { state: "completed" } },
    check_system_permissions: {
      ok: { inputMonitoring: true, inputMonitoringEffective: true, accessibility: true, microphone: "granted" },
    },
    get_client_capabilities: { ok: {} },
    get_hold_key: { ok: "Control_R" },
    get_mac_snapshot: { ok: snapshot({ accountSignedIn: account.authState === "signedIn" }) },
    get_launch_at_login: { ok: false },
    get_app_info: { ok: { name: "阔维", version: "1.0.4" } },
    get_desktop_bootstrap: { ok: bootstrap() },
    get_account_state: { ok: account },
    refresh_account: { ok: account },
    ...more,
  };
}
