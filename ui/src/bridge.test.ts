import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import startupScript from "../../shell/startup_script.js?raw";
import {
  installTransport,
  invoke,
  listen,
  MAX_READ_RECORDING_BYTES,
  readEnvelope,
  recordingUrl,
  tokenFromHash,
} from "./bridge";
import { settle } from "./testing/scripted-shell";

const TOKEN = "ab".repeat(32);

afterEach(() => {
  installTransport(null);
  delete window.webkit;
  delete window.__quorvelEvent;
  delete window.__quorvelTakeEvents;
  window.location.hash = "";
  vi.unstubAllGlobals();
});

describe("answer envelopes", () => {
  test.each([
    { raw: { ok: 3 }, reply: { ok: 3 } },
    { raw: { ok: null }, reply: { ok: null } },
    { raw: { ok: undefined }, reply: { ok: null } },
    { raw: '{"ok":{"state":"required"}}', reply: { ok: { state: "required" } } },
    { raw: { err: "SESSION_BUSY" }, reply: { err: "SESSION_BUSY" } },
    {
      raw: { err: { code: "NETWORK_TIMEOUT", httpStatus: 504 } },
      reply: { err: { code: "NETWORK_TIMEOUT", httpStatus: 504 } },
    },
    { raw: "not json", reply: { err: "BRIDGE_ANSWER_INVALID" } },
    { raw: 42, reply: { err: "BRIDGE_ANSWER_INVALID" } },
    { raw: { answer: 1 }, reply: { err: "BRIDGE_ANSWER_INVALID" } },
  ])("$raw", ({ raw, reply }) => {
    expect(readEnvelope(raw)).toEqual(reply);
  });

  test("the token comes from the fragment", () => {
    expect(tokenFromHash(`#token=${TOKEN}`)).toBe(TOKEN);
    expect(tokenFromHash("#other=1")).toBeNull();
    expect(tokenFromHash("")).toBeNull();
  });
});

describe("through GtkShell's message handler", () => {
  let posted: unknown[];
  let reply: (message: { cmd: string }) => Promise<unknown>;

  beforeEach(() => {
    posted = [];
    reply = async () => ({ ok: null });
    window.webkit = {
      messageHandlers: {
        quorvel: {
          postMessage: (message: unknown) => {
            posted.push(message);
            return reply(message as { cmd: string });
          },
        },
      },
    };
    installTransport(null);
  });

  test("a call posts its name and arguments and resolves with the answer", async () => {
    reply = async () => ({ ok: { guideId: 4, mode: null } });
    await expect(invoke("enter_onboarding_input")).resolves.toEqual({ guideId: 4, mode: null });
    await invoke("copy_result", { text: " a " });
    expect(posted).toEqual([
      { cmd: "enter_onboarding_input", args: {} },
      { cmd: "copy_result", args: { text: " a " } },
    ]);
  });

  test("both failure shapes reject with the shell's value", async () => {
    reply = async ({ cmd }) =>
      cmd === "get_desktop_bootstrap"
        ? { err: { code: "CLIENT_UPDATE_REQUIRED", httpStatus: 426 } }
        : JSON.stringify({ err: "SESSION_BUSY: a dictation runs" });
    await expect(invoke("get_desktop_bootstrap")).rejects.toEqual({ code: "CLIENT_UPDATE_REQUIRED", httpStatus: 426 });
    await expect(invoke("start_recording")).rejects.toBe("SESSION_BUSY: a dictation runs");
  });

  test("a handler that rejects counts as its message", async () => {
    reply = () => Promise.reject(new Error("COPY_FAILED"));
    await expect(invoke("copy_diagnostics")).rejects.toBe("COPY_FAILED");
  });

  test("events arrive through the global the shell calls; an unlisten stops them", async () => {
    const seen: unknown[] = [];
    const unlisten = await listen("quorvel://settings-error", (event) => seen.push(event));
    window.__quorvelEvent?.("quorvel://settings-error", "OVERLAY_POSITION_INVALID");
    window.__quorvelEvent?.("quorvel://local-data-changed", null);
    unlisten();
    window.__quorvelEvent?.("quorvel://settings-error", "LATE");
    expect(seen).toEqual([{ event: "quorvel://settings-error", payload: "OVERLAY_POSITION_INVALID" }]);
  });

  test("events sent before the bridge connects wait in the shell's start-up script, in order", async () => {
    installTransport(null);
    new Function(startupScript)();
    for (let i = 0; i < 300; i++) window.__quorvelEvent?.("quorvel://settings-error", `EARLY_${i}`);
    const seen: unknown[] = [];
    void invoke("get_mac_snapshot");
    window.__quorvelEvent?.("quorvel://settings-error", "EARLY_AFTER_CONNECT");
    await listen("quorvel://settings-error", (event) => seen.push(event.payload));
    window.__quorvelEvent?.("quorvel://settings-error", "LATER");
    // The first 256 are kept; what came after the queue was full is dropped, not reordered.
    expect(seen).toHaveLength(257);
    expect(seen.slice(0, 2)).toEqual(["EARLY_0", "EARLY_1"]);
    expect(seen.slice(-2)).toEqual(["EARLY_255", "LATER"]);
  });

  // The file behind the asset scheme, answered in ranges of at most `chunk` bytes as the shell does
  // (its size given as `size`), or with `status` alone; the requests it got.
  function assetScheme(file: Uint8Array, chunk: number, status = 206, size = file.length) {
    const requests: { url: string; range: string | null }[] = [];
    vi.stubGlobal("fetch", async (url: string, init?: RequestInit) => {
      const range = new Headers(init?.headers).get("Range");
      requests.push({ url, range });
      if (status !== 206) return new Response("", { status });
      const first = Number(range?.match(/^bytes=(\d+)-$/)?.[1] ?? 0);
      const last = Math.min(first + chunk, file.length) - 1;
      return new Response(file.slice(first, last + 1), {
        status: 206,
        headers: { "Content-Type": "audio/wav", "Content-Range": `bytes ${first}-${last}/${size}` },
      });
    });
    return requests;
  }

  function capturedBlobs() {
    const blobs: Blob[] = [];
    vi.spyOn(URL, "createObjectURL").mockImplementation((blob) => {
      blobs.push(blob as Blob);
      return "blob:recording";
    });
    return blobs;
  }

  // WebKitGTK's media backend reads no custom scheme: the page reads the file into a Blob it plays.
  test("a recording is read through the asset scheme, range after range, into one Blob", async () => {
    const file = Uint8Array.from({ length: 10 }, (_, i) => i);
    const requests = assetScheme(file, 4);
    const blobs = capturedBlobs();
    await expect(recordingUrl("/home/u/.local/share/q/history-audio/a b#1.wav")).resolves.toBe("blob:recording");
    const url = "asset://localhost/%2Fhome%2Fu%2F.local%2Fshare%2Fq%2Fhistory-audio%2Fa%20b%231.wav";
    expect(requests).toEqual([
      { url, range: "bytes=0-" },
      { url, range: "bytes=4-" },
      { url, range: "bytes=8-" },
    ]);
    expect(blobs).toHaveLength(1);
    expect(blobs[0]?.type).toBe("audio/wav");
    expect(new Uint8Array(await (blobs[0] as Blob).arrayBuffer())).toEqual(file);
  });

  test("a recording over the size the page reads is not read", async () => {
    const requests = assetScheme(new Uint8Array(4), 4, 206, MAX_READ_RECORDING_BYTES + 1);
    const blobs = capturedBlobs();
    await expect(recordingUrl("/a/b.wav")).rejects.toBe("RECORDING_TOO_LARGE");
    expect(requests).toHaveLength(1);
    expect(blobs).toHaveLength(0);
  });

  test("a recording the scope refuses is not read", async () => {
    const requests = assetScheme(new Uint8Array(10), 4, 404);
    const blobs = capturedBlobs();
    await expect(recordingUrl("/a/b.wav")).rejects.toBe("RECORDING_UNREADABLE");
    expect(requests).toHaveLength(1);
    expect(blobs).toHaveLength(0);
  });
});

class FakeSocket {
  static readonly OPEN = 1;
  static opened: FakeSocket[] = [];
  readyState = 0;
  sent: unknown[] = [];
  onopen: (() => void) | null = null;
  onmessage: ((message: { data: string }) => void) | null = null;
  onclose: (() => void) | null = null;

  constructor(readonly url: string) {
    FakeSocket.opened.push(this);
  }
  send(text: string) {
    this.sent.push(JSON.parse(text));
  }
  open() {
    this.readyState = FakeSocket.OPEN;
    this.onopen?.();
  }
  receive(message: unknown) {
    this.onmessage?.({ data: JSON.stringify(message) });
  }
  close() {
    this.readyState = 3;
    this.onclose?.();
  }
}

describe("through WebShell's socket", () => {
  beforeEach(() => {
    FakeSocket.opened = [];
    vi.stubGlobal("WebSocket", FakeSocket);
    window.location.hash = `#token=${TOKEN}`;
    installTransport(null);
  });

  test("the token goes first, then the calls; answers are matched by id in any order", async () => {
    const first = invoke("get_app_info");
    const second = invoke("get_launch_at_login");
    const socket = FakeSocket.opened[0];
    expect(socket?.url).toBe(`ws://${window.location.host}/bridge`);
    expect(socket?.sent).toEqual([]);
    socket?.open();
    expect(socket?.sent).toEqual([
      { token: TOKEN },
      { id: 1, cmd: "get_app_info", args: {} },
      { id: 2, cmd: "get_launch_at_login", args: {} },
    ]);
    socket?.receive({ id: 2, ok: true });
    socket?.receive({ id: 1, err: "APP_INFO_UNAVAILABLE" });
    await expect(second).resolves.toBe(true);
    await expect(first).rejects.toBe("APP_INFO_UNAVAILABLE");
  });

  test("events flow to listeners; the token never leaves the page in a URL of the socket", async () => {
    const seen: unknown[] = [];
    await listen("quorvel://mac-state", ({ payload }) => seen.push(payload));
    const socket = FakeSocket.opened[0];
    socket?.open();
    socket?.receive({ event: "quorvel://mac-state", payload: { stage: "recording" } });
    expect(seen).toEqual([{ stage: "recording" }]);
    expect(socket?.url).not.toContain(TOKEN);
  });

  test("a closed socket fails the waiting calls and the next call opens a new one", async () => {
    const waiting = invoke("get_mac_snapshot");
    const socket = FakeSocket.opened[0];
    socket?.open();
    socket?.close();
    await expect(waiting).rejects.toBe("BRIDGE_CLOSED");
    const next = invoke("get_mac_snapshot");
    await settle();
    const again = FakeSocket.opened[1];
    again?.open();
    expect(again?.sent[0]).toEqual({ token: TOKEN });
    const call = again?.sent[1] as { id: number };
    again?.receive({ id: call.id, ok: { stage: "idle" } });
    await expect(next).resolves.toEqual({ stage: "idle" });
  });

  test("recordings carry the token to the asset route", async () => {
    await expect(recordingUrl("/a/b.wav")).resolves.toBe(`/asset/%2Fa%2Fb.wav?token=${TOKEN}`);
  });

  test("without a token nothing is sent and calls fail", async () => {
    window.location.hash = "";
    installTransport(null);
    await expect(invoke("get_app_info")).rejects.toBe("BRIDGE_UNAVAILABLE");
    expect(FakeSocket.opened).toHaveLength(0);
  });
});
