// Runs inside the page of either shell (an expression: an async function of `options`), reaching the
// program through the shell's own bridge as the page does: GtkShell's script message handler with its
// window.__quorvelEvent, or WebShell's WebSocket with the launch token. It answers what it saw as
// plain JSON for the test to judge. Modes:
//   "main"    the dispatcher's cases through this page, two calls in flight included;
//   "capture" a shortcut capture left waiting until another page cancels it;
//   "cancel"  that other page: a call answered while the capture waits, then the cancel;
//   "bench"   round trips of a sync command and a burst of events the harness sends;
//   "apple"   an Apple sign-in started and waited on until the account is signed in (the callback
//             comes from elsewhere): the start's answer, the login state while it waits and after,
//             and every error code the account state carried meanwhile;
//   "recording" after a click, the retained recording of the one history record read through the
//             asset scheme as the page reads it (range after range into a Blob), played (a failed
//             load loaded again, as the page does), paused, seeked and played on; and how tall the
//             page's menus and text fields are drawn.
async (options) => {
  const deadline = (ms, what) =>
    new Promise((_, reject) => setTimeout(() => reject(new Error(`timed out: ${what}`)), ms));
  const within = (promise, what, ms = 60000) => Promise.race([promise, deadline(ms, what)]);

  // The shell's transport: call(cmd, args) resolves with {ok} or {err}; listeners get every event.
  const listeners = new Set();
  const heard = (name, payload) => {
    for (const listener of [...listeners]) listener(name, payload);
  };
  let call;
  const handler = window.webkit?.messageHandlers?.quorvel;
  if (handler) {
    // The shell calls window.__quorvelEvent; the page's own bridge may set it before or after this.
    let pageEvent = window.__quorvelEvent;
    const deliver = (name, payload) => {
      heard(name, payload);
      if (pageEvent) pageEvent(name, payload);
    };
    Object.defineProperty(window, "__quorvelEvent", {
      configurable: true,
      get: () => deliver,
      set: (next) => {
        pageEvent = next;
      },
    });
    call = async (cmd, args) => {
      const reply = await handler.postMessage({ cmd, args });
      return typeof reply === "string" ? JSON.parse(reply) : reply;
    };
  } else {
    const token = options.token; // the page may have taken it out of its address already
    const socket = new WebSocket(`ws://${window.location.host}/bridge`);
    const waiting = new Map();
    let nextId = 1;
    socket.onmessage = (message) => {
      const data = JSON.parse(message.data);
      if ("event" in data) return heard(data.event, data.payload);
      const resolve = waiting.get(data.id);
      waiting.delete(data.id);
      if (resolve) resolve("ok" in data ? { ok: data.ok } : { err: data.err });
    };
    await within(new Promise((resolve) => (socket.onopen = resolve)), "the bridge opens");
    socket.send(JSON.stringify({ token }));
    call = (cmd, args) =>
      new Promise((resolve) => {
        const id = nextId++;
        waiting.set(id, resolve);
        socket.send(JSON.stringify({ id, cmd, args }));
      });
  }
  const ask = (cmd, args = {}) => within(call(cmd, args), cmd);
  const nextEvent = (name, accept = () => true) =>
    new Promise((resolve) => {
      const listener = (heardName, payload) => {
        if (heardName !== name || !accept(payload)) return;
        listeners.delete(listener);
        resolve(payload);
      };
      listeners.add(listener);
    });

  // Two calls in flight at once: a capture that waits for a key, and calls answered meanwhile.
  const captureInFlight = async (asker, canceller) => {
    const sessionId = crypto.randomUUID();
    const ready = within(
      nextEvent("quorvel://shortcut-capture-ready", (p) => p?.sessionId === sessionId),
      "ready",
    );
    let captureAnswered = false;
    const capture = asker("capture_shortcut", { sessionId, target: "polish" }).then((answer) => {
      captureAnswered = true;
      return answer;
    });
    const first = await Promise.race([ready.then(() => "ready"), capture.then(() => "answered")]);
    if (first !== "ready") return { refused: await capture };
    const meanwhile = await canceller("get_history_enabled");
    const answeredBeforeCancel = captureAnswered;
    const cancelled = await canceller("cancel_shortcut_capture", { sessionId });
    return { meanwhile, answeredBeforeCancel, cancelled, capture: await capture };
  };

  if (options.mode === "apple") {
    const errors = [];
    const signedIn = nextEvent("quorvel://mac-state", (p) => {
      if (p?.errorCode) errors.push(p.errorCode);
      return p?.accountSignedIn === true;
    });
    const started = await ask("start_apple_login");
    const waiting = await ask("get_account_state");
    await within(signedIn, "the sign-in", 240000);
    const after = await ask("get_account_state");
    return { started, waiting: waiting.ok?.loginState, after: after.ok?.loginState, errors };
  }
  if (options.mode === "capture") {
    const sessionId = options.sessionId;
    const capture = ask("capture_shortcut", { sessionId, target: "polish" });
    return { capture: await capture };
  }
  if (options.mode === "cancel") {
    const ready = nextEvent("quorvel://shortcut-capture-ready", (p) => p?.sessionId === options.sessionId);
    window.quorvelListening?.();
    await within(ready, "the other page's capture");
    const meanwhile = await ask("get_history_enabled");
    const cancelled = await ask("cancel_shortcut_capture", { sessionId: options.sessionId });
    return { meanwhile, cancelled };
  }
  if (options.mode === "bench") {
    // Each call timed, and the whole run: WebKit rounds performance.now() to whole milliseconds.
    const times = [];
    const begin = performance.now();
    for (let i = 0; i < options.roundTrips; i += 1) {
      const start = performance.now();
      await ask("get_history_enabled");
      times.push(performance.now() - start);
    }
    const totalMs = performance.now() - begin;
    const burst = [];
    let first = 0;
    let last = 0;
    const all = new Promise((resolve) => {
      listeners.add((name, payload) => {
        if (name !== "quorvel://update-state") return;
        const now = performance.now();
        if (burst.length === 0) first = now;
        last = now;
        burst.push(payload.downloaded);
        if (burst.length === options.burst) resolve();
      });
    });
    // The harness sends the burst once the page listens.
    document.title = "quorvel-bench-ready";
    window.quorvelBenchReady?.();
    await within(all, "the burst", 120000);
    const inOrder = burst.every((n, i) => n === i + 1);
    return { times, totalMs, burstMs: last - first, burstCount: burst.length, inOrder };
  }

  if (options.mode === "recording") {
    // Sound plays after a click, as on the History screen: the harness clicks this once it is ready.
    // Like the History screen, the player is readied in the click itself (WebKit lets an element
    // readied by a click play later, whatever the page awaited in between).
    const audio = document.createElement("audio");
    document.body.append(audio);
    const button = document.createElement("button");
    button.style.cssText = "position: fixed; inset: 0; z-index: 1000";
    document.body.append(button);
    const clicked = within(
      new Promise((resolve) =>
        button.addEventListener(
          "click",
          () => {
            audio.load();
            resolve();
          },
          { once: true },
        ),
      ),
      "a click",
    );
    document.title = "quorvel-bench-ready";
    await clicked;
    button.remove();
    const listed = await ask("list_history");
    const record = listed.ok?.find((r) => r.audioPath);
    if (!record) return { listed };
    const url = `asset://localhost/${encodeURIComponent(record.audioPath)}`;
    const ranges = [];
    const parts = [];
    let offset = 0;
    let total = Number.POSITIVE_INFINITY;
    let type = "";
    while (offset < total) {
      const response = await within(fetch(url, { headers: { Range: `bytes=${offset}-` } }), "a range");
      const range = response.headers.get("Content-Range");
      ranges.push({ status: response.status, range });
      const size = range?.match(/\/(\d+)$/)?.[1];
      if (response.status !== 206 || size === undefined || ranges.length > 64) return { ranges };
      total = Number(size);
      type = response.headers.get("Content-Type") ?? "";
      const part = await response.arrayBuffer();
      if (part.byteLength === 0) return { ranges };
      parts.push(part);
      offset += part.byteLength;
    }
    const blob = new Blob(parts, { type });
    audio.src = URL.createObjectURL(blob);
    // As on the History screen: a load that failed or has no length is loaded again, a moment later
    // (WebKitGTK's player now and then misreads the Blob while the machine is busy).
    let media;
    let attempts = 0;
    while (media !== "loaded") {
      if (attempts++ === 4) return { ranges, type, size: blob.size, media };
      try {
        await within(audio.play(), "play");
        media = audio.duration === 0 ? "no length" : "loaded";
      } catch (error) {
        media = `error ${audio.error?.code ?? error}`;
      }
      if (media !== "loaded") {
        await new Promise((resolve) => setTimeout(resolve, 150));
        audio.pause();
        audio.load();
      }
    }
    const duration = audio.duration;
    const once = (name) =>
      within(new Promise((resolve) => audio.addEventListener(name, resolve, { once: true })), name);
    await within(
      new Promise((resolve) => {
        const check = () => (audio.currentTime > 0 ? resolve() : setTimeout(check, 20));
        check();
      }),
      "the position moving",
    );
    audio.pause();
    const seeked = once("seeked");
    audio.currentTime = duration / 2;
    await seeked;
    const seekedTo = audio.currentTime;
    await within(audio.play(), "play on");
    // Played on from there (or the position stays, and the test says so).
    const deadline = performance.now() + 30000;
    while (audio.currentTime <= seekedTo && performance.now() < deadline)
      await new Promise((resolve) => setTimeout(resolve, 20));
    const playedOn = audio.currentTime;
    audio.pause();

    // A menu and a text field with the page's own classes, side by side.
    const input = document.createElement("input");
    const select = document.createElement("select");
    input.className = select.className = "input";
    select.append(new Option("one"), new Option("two"));
    document.body.append(input, select);
    const heights = { input: input.offsetHeight, select: select.offsetHeight };
    return { attempts, ranges, type, size: blob.size, media, duration, seekedTo, playedOn, heights };
  }

  const results = {};
  results.unknown = await ask("copy_results", { text: "x" });
  results.otherCase = await ask("Copy_result", { text: "x" });
  results.missingKey = await ask("copy_result", {});
  results.wrongType = await ask("copy_result", { text: 5 });
  // A lone surrogate (broken text a user pasted) travels as its JSON escape and is still answered.
  results.loneSurrogate = await ask("copy_result", { text: "a\uD800b" });
  results.extraKey = await ask("copy_result", { text: "  dictated text  ", unread: true });
  results.optionalAbsent = await ask("stop_recording", {});
  results.optionalNull = await ask("stop_recording", { expectedSession: null });
  results.optionalWrong = await ask("stop_recording", { expectedSession: "soon" });
  results.sync = await ask("get_history_enabled");
  results.async = await ask("test_custom_provider", { kind: "speech", id: "missing" });
  results.asyncBlocking = await ask("get_local_model_status");
  results.appInfo = await ask("get_app_info");
  results.preview = await ask("preview_overlay_placement");

  // Events in the order they were sent: three saves of the settings, each heard with its revision
  // (the page's own saves, if it makes any, are heard too and left out).
  const settings = (await ask("get_dictation_settings")).ok;
  const revisions = [];
  const saved = [];
  let allHeard = () => {};
  listeners.add((name, payload) => {
    if (name !== "quorvel://settings-changed") return;
    revisions.push(payload.revision);
    if (saved.length === 3 && saved.every((r) => revisions.includes(r))) allHeard();
  });
  const heardSaves = new Promise((resolve) => {
    allHeard = resolve;
  });
  let current = settings;
  for (let i = 0; i < 3; i += 1) {
    const answer = await ask("save_dictation_settings", { settings: current });
    if (!answer.ok) {
      saved.push(answer);
      break;
    }
    saved.push(answer.ok.revision);
    current = answer.ok;
  }
  if (saved.every((r) => revisions.includes(r))) allHeard();
  await within(heardSaves, "the saves' events");
  results.events = { saved, heard: revisions.filter((r) => saved.includes(r)) };

  results.inFlight = await captureInFlight(ask, ask);
  return results;
};
