// A desktop for the browser tests that dictate: Xvfb on a display it picks itself, openbox, and a
// private PulseAudio server whose virtual microphone hears what the test plays into its null sink
// "speaker" (a stream of zeros plays there all the time, as a real microphone delivers silence),
// with a default sink "headphones" that no microphone hears. The program started with `env` finds
// the display and the server; `keys` types on the display's keyboard through XTest (xdotool). The C++ tests' own are tests/support/x11_session.hpp and
// pulse_server.hpp.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const START_MS = 30_000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function ended(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(child.exitCode);
  return new Promise((resolve) => child.once("exit", (status) => resolve(status)));
}

// Runs a command to its end; resolves with its exit status and output.
function run(command, args, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { env, stdio: ["ignore", "pipe", "pipe"] });
    let output = "";
    child.stdout.on("data", (chunk) => {
      output += chunk;
    });
    child.stderr.on("data", (chunk) => {
      output += chunk;
    });
    child.once("error", reject);
    child.once("exit", (status) => resolve({ status, output }));
  });
}

async function until(what, check) {
  const deadline = Date.now() + START_MS;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`${what} within ${START_MS} ms`);
    await sleep(50);
  }
}

export async function startDesktop() {
  const folder = mkdtempSync(join(tmpdir(), "quorvel-desktop-"));
  const children = [];
  const started = (command, args, env) => {
    const child = spawn(command, args, { env, stdio: ["ignore", "pipe", "ignore"] });
    children.push(child);
    return child;
  };
  const stop = async () => {
    for (const child of children.reverse()) {
      child.kill("SIGTERM");
      await ended(child);
    }
    rmSync(folder, { recursive: true, force: true });
  };
  try {
    const xvfb = started("Xvfb", ["-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"]);
    const number = await new Promise((resolve, reject) => {
      xvfb.stdout.once("data", (chunk) => resolve(String(chunk).trim()));
      xvfb.once("exit", (status) => reject(new Error(`Xvfb ended (${status})`)));
    });
    const display = `:${number}`;
    const x11 = { ...process.env, DISPLAY: display };
    const ready = join(folder, "openbox-ready");
    started("openbox", ["--sm-disable", "--startup", `touch ${ready}`], x11);
    await until("openbox started", () => existsSync(ready));

    const pulseRun = join(folder, "pulse");
    mkdirSync(pulseRun);
    const socket = join(pulseRun, "native");
    const pulse = {
      ...process.env,
      HOME: folder,
      XDG_RUNTIME_DIR: pulseRun,
      PULSE_RUNTIME_PATH: pulseRun,
      PULSE_STATE_PATH: join(folder, "pulse-state"),
      PULSE_SERVER: `unix:${socket}`,
    };
    started(
      "pulseaudio",
      [
        "-n",
        "--daemonize=no",
        "--exit-idle-time=-1",
        "--use-pid-file=no",
        "--disable-shm=yes",
        "--realtime=no",
        "--high-priority=no",
        "-L",
        `module-native-protocol-unix socket=${socket} auth-anonymous=1`,
        "-L",
        "module-null-sink sink_name=speaker rate=48000 channels=2",
        "-L",
        "module-null-sink sink_name=headphones rate=48000 channels=2",
      ],
      pulse,
    );
    const pactl = async (...args) => {
      const { status, output } = await run("pactl", args, pulse);
      if (status !== 0) throw new Error(`pactl ${args.join(" ")}: ${output}`);
    };
    await until("PulseAudio started", async () => (await run("pactl", ["info"], pulse)).status === 0);
    await pactl("set-default-sink", "headphones");
    started(
      "pacat",
      ["--playback", "--raw", "--device=speaker", "--rate=48000", "--channels=2", "--format=s16le", "/dev/zero"],
      pulse,
    );
    await pactl(
      "load-module",
      "module-remap-source",
      "source_name=mic",
      "master=speaker.monitor",
      "channels=1",
      "channel_map=mono",
      "master_channel_map=front-left",
      "source_properties=device.description=Desk-microphone",
    );
    await pactl("set-default-source", "mic");

    return {
      // What the program needs to see this desktop and hear its microphone.
      env: { DISPLAY: display, PULSE_SERVER: pulse.PULSE_SERVER },
      // Plays a WAV file into the microphone; resolves once it has played.
      async play(wav) {
        const { status, output } = await run("paplay", ["--device=speaker", wav], pulse);
        if (status !== 0) throw new Error(`paplay: ${output}`);
      },
      // Presses (`keydown`), releases (`keyup`) or taps (`key`) the keys named by X keysyms, in order,
      // as a user's keyboard would.
      async keys(action, ...keysyms) {
        const { status, output } = await run("xdotool", [action, ...keysyms], x11);
        if (status !== 0) throw new Error(`xdotool ${action} ${keysyms.join(" ")}: ${output}`);
      },
      stop,
    };
  } catch (error) {
    await stop();
    throw error;
  }
}
