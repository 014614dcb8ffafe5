// The real program for the browser tests: quorvel-fake-service --stand-in on loopback, and
// quorvel-program-service (quorvel, its service origin that fake) in its web shell, each start with a
// home folder of its own. Run under a private session bus with a Secret Service
// (tests/with_secret_service.sh), one program at a time: the bus holds the program's one instance.
// The build names the executables and the screenshot folder: QUORVEL_PROGRAM_SERVICE,
// QUORVEL_FAKE_SERVICE, QUORVEL_UI_ARTIFACTS.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

const LINE_TIMEOUT_MS = 60_000;

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (the build's ctest entry sets it)`);
  return value;
}

export function artifactPath(name) {
  const folder = join(required("QUORVEL_UI_ARTIFACTS"), "browser");
  mkdirSync(folder, { recursive: true });
  return join(folder, name);
}

// The page's uncaught errors and console errors as they come; a test ends with none.
export function pageProblems(page) {
  const problems = [];
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`console: ${message.text()}`);
  });
  return problems;
}

// Resolves with the first `count` lines of `child`'s standard output.
function firstLines(child, count, what) {
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    const seen = [];
    const timer = setTimeout(() => reject(new Error(`no ${what} within ${LINE_TIMEOUT_MS} ms`)), LINE_TIMEOUT_MS);
    lines.on("line", (line) => {
      seen.push(line);
      if (seen.length !== count) return;
      clearTimeout(timer);
      resolve(seen);
    });
    child.once("exit", (status) => {
      clearTimeout(timer);
      reject(new Error(`${what}: the process ended (${status}) first`));
    });
  });
}

// Resolves with the first line of `child`'s standard output that `pattern` matches.
function lineMatching(child, pattern, what) {
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error(`no ${what} within ${LINE_TIMEOUT_MS} ms`)), LINE_TIMEOUT_MS);
    lines.on("line", (line) => {
      const match = line.match(pattern);
      if (!match) return;
      clearTimeout(timer);
      resolve(match);
    });
    child.once("exit", (status) => {
      clearTimeout(timer);
      reject(new Error(`${what}: the process ended (${status}) first`));
    });
  });
}

function ended(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(child.exitCode);
  return new Promise((resolve) => child.once("exit", (status) => resolve(status)));
}

// Starts the fake service and the program; resolves once the program printed its page's address.
// With `signedIn` the program starts with the stand-in user's session stored, as after an earlier
// run; `restart()` starts the program again on the same home folder and service. `env` adds to the
// program's environment (QUORVEL_PROGRAM_MODEL_SOURCE: where its on-device package is served).
// `onboarded`: the user finished the first-use guide before, on a desktop that allows everything.
export async function startProgram({ signedIn = false, onboarded = false, env: programExtra = {} } = {}) {
  const home = mkdtempSync(join(tmpdir(), "quorvel-browser-"));
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, ".local/share"),
    XDG_STATE_HOME: join(home, ".local/state"),
    XDG_CACHE_HOME: join(home, ".cache"),
    XDG_CONFIG_HOME: join(home, ".config"),
    // A sign-in handed to the system browser opens nothing here.
    BROWSER: "true",
  };
  delete env.DISPLAY;
  const service = spawn(required("QUORVEL_FAKE_SERVICE"), ["--stand-in"], {
    env,
    stdio: ["ignore", "pipe", "inherit"],
  });
  const [origin, sessionLine] = await firstLines(service, 2, "service origin and session");
  if (!/^http:\/\/127\.0\.0\.1:\d+$/.test(origin)) throw new Error(`the service printed ${origin}`);
  const session = sessionLine.match(/^account-session (\S+)$/)?.[1];
  const launch = async (programEnv) => {
    const child = spawn(required("QUORVEL_PROGRAM_SERVICE"), ["--web-shell"], {
      env: {
        ...env,
        QUORVEL_PROGRAM_SERVICE_ORIGIN: origin,
        ...(onboarded ? { QUORVEL_PROGRAM_ONBOARDED: "1" } : {}),
        ...programExtra,
        ...programEnv,
      },
      stdio: ["ignore", "pipe", "inherit"],
    });
    const [address] = await lineMatching(child, /http:\/\/127\.0\.0\.1:\d+\/#token=[0-9a-f]{64}/, "page address");
    return { child, address };
  };
  let program;
  try {
    program = await launch(signedIn ? { QUORVEL_DEV_ACCOUNT_SESSION: session } : {});
  } catch (error) {
    service.kill("SIGTERM");
    throw error;
  }
  const running = {
    home,
    // The fake service's origin, which also answers a custom text provider's chat completions.
    serviceOrigin: origin,
    // Whether the stand-in's user pays an order at its second query after its code was shown (on
    // from the start).
    async payWhenQueried(on) {
      const reply = await fetch(`${origin}/stand-in/payments`, {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ payWhenQueried: on }),
      });
      if (!reply.ok) throw new Error(`the stand-in's payment switch answered ${reply.status}`);
    },
    // Ends the program and starts it again; its exit status.
    async restart() {
      program.child.kill("SIGTERM");
      const status = await ended(program.child);
      program = await launch({});
      Object.assign(running, addressed(program.address));
      return status;
    },
    // Ends both and removes the home folder; the program's exit status.
    async stop() {
      program.child.kill("SIGTERM");
      const status = await ended(program.child);
      service.kill("SIGTERM");
      await ended(service);
      rmSync(home, { recursive: true, force: true });
      return status;
    },
  };
  return Object.assign(running, addressed(program.address));
}

function addressed(address) {
  const url = new URL(address);
  return { address, origin: url.origin, token: url.hash.slice("#token=".length) };
}

// Calls a command on the program from inside `page` over a bridge socket of its own, as the page's
// bridge does; resolves with {ok} or {err}.
export function callProgram(page, token, cmd, args = {}) {
  return page.evaluate(
    ({ token, cmd, args }) =>
      new Promise((resolve) => {
        const socket = new WebSocket(`ws://${location.host}/bridge`);
        socket.onopen = () => {
          socket.send(JSON.stringify({ token }));
          socket.send(JSON.stringify({ id: 1, cmd, args }));
        };
        socket.onmessage = (message) => {
          const reply = JSON.parse(message.data);
          if (reply.id !== 1) return;
          socket.close();
          resolve("ok" in reply ? { ok: reply.ok } : { err: reply.err });
        };
        socket.onclose = () => resolve({ err: "BRIDGE_CLOSED" });
      }),
    { token, cmd, args },
  );
}
