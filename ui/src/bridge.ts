// The one module that knows the window shell. Every call goes through `invoke`; a failure rejects with
// the shell's error value: the command's code string (possibly "CODE: detail") or, for
// get_desktop_bootstrap, its {code, httpStatus} object — never a thrown string of the page's own.
//
// Wire format, the same for both shells:
//   call     {"id":n,"cmd":"name","args":{...}}      (GtkShell: no "id", see below)
//   answer   {"id":n,"ok":value} | {"id":n,"err":value}
//            value of "err": the error string, or get_desktop_bootstrap's {"code":..,"httpStatus":..}
//   event    {"event":"quorvel://...","payload":value}
//
// GtkShell (the main view's user-content manager carries the handler "quorvel", registered with reply):
//   window.webkit.messageHandlers.quorvel.postMessage({cmd, args}) resolves with the answer envelope
//   {ok: value} or {err: value}, as a JS object or as its JSON text. A rejected promise (the shell
//   replied with an error message) counts as {err: message}. Events: the shell runs
//   `window.__quorvelEvent(name, payload)` through webkit_web_view_evaluate_javascript. The shell's own
//   start-up script (shell/startup_script.js) keeps the events sent before the page's script has run,
//   and hands them over when the bridge connects through `window.__quorvelTakeEvents(deliver)`.
//   Recordings: asset://localhost/<encodeURIComponent(absolute path)>, answered in byte ranges of at
//   most 4 MiB. WebKitGTK's media backend reads no custom scheme (only http, https, file, blob and
//   data), so the page reads a recording through fetch, range after range, into a Blob that <audio>
//   plays and seeks in; one of more than 256 MiB is not read.
//
// WebShell (loopback HTTP + WebSocket):
//   The page is opened as http://127.0.0.1:PORT/#token=<64 hex digits>. The fragment never leaves the
//   browser: it is in no request line, no Referer and no server log. The page connects a WebSocket to
//   ws://127.0.0.1:PORT/bridge (the shell checks Origin at the upgrade) and sends as its first message
//   {"token":"<64 hex digits>"}; the shell compares it in constant time and closes the socket with code
//   1008 when it is wrong or when any other message comes first. Then calls, answers and events flow as
//   above; answers may come in any order and are matched by id. A closed socket fails the calls still
//   waiting with "BRIDGE_CLOSED"; the next call opens a new socket and authenticates again.
//   Recordings: /asset/<encodeURIComponent(absolute path)>?token=<token>, checked like the asset scheme
//   (only files the history listing admitted, Range requests); the shell never logs an /asset query.
//   The page's policy there serves media-src 'self' in place of the asset scheme.
import type { ArgsFreeCommand, CommandAnswer, CommandArgs, CommandName } from "./commands";
import type { BridgeEvent, EventName } from "./events";

export type CallReply = { ok: unknown } | { err: unknown };

// One way of reaching the shell: GtkShell's message handler, WebShell's socket, or a test's script.
export interface Transport {
  call(cmd: string, args: object): Promise<CallReply>;
  // Starts receiving events; `deliver` is called with each event's name and payload.
  connect(deliver: (name: string, payload: unknown) => void): void;
  // A URL a media element plays the local file at `path` (a retained recording) from.
  recordingUrl(path: string): Promise<string>;
}

export const BRIDGE_UNAVAILABLE = "BRIDGE_UNAVAILABLE";
export const BRIDGE_CLOSED = "BRIDGE_CLOSED";
export const BRIDGE_ANSWER_INVALID = "BRIDGE_ANSWER_INVALID";
export const RECORDING_UNREADABLE = "RECORDING_UNREADABLE";
export const RECORDING_TOO_LARGE = "RECORDING_TOO_LARGE";
export const MAX_READ_RECORDING_BYTES = 256 * 1024 * 1024;

// Reads an answer envelope; anything else is the code BRIDGE_ANSWER_INVALID.
export function readEnvelope(raw: unknown): CallReply {
  let value = raw;
  if (typeof value === "string") {
    try {
      value = JSON.parse(value);
    } catch {
      return { err: BRIDGE_ANSWER_INVALID };
    }
  }
  if (typeof value === "object" && value !== null) {
    if ("ok" in value) return { ok: value.ok ?? null };
    if ("err" in value) return { err: value.err };
  }
  return { err: BRIDGE_ANSWER_INVALID };
}

interface ScriptMessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { quorvel?: ScriptMessageHandler } };
    __quorvelEvent?: (name: string, payload: unknown) => void;
    __quorvelTakeEvents?: (deliver: (name: string, payload: unknown) => void) => void;
  }
}

// The total size in a Content-Range header ("bytes 0-99/1234"), or null.
function rangeTotal(header: string | null): number | null {
  const total = header?.match(/^bytes \d+-\d+\/(\d+)$/)?.[1];
  return total === undefined ? null : Number(total);
}

// The whole file behind `url`, read range after range; rejects with RECORDING_UNREADABLE or
// RECORDING_TOO_LARGE.
async function readInRanges(url: string): Promise<Blob> {
  const parts: ArrayBuffer[] = [];
  let offset = 0;
  let total: number | undefined;
  let type = "";
  while (total === undefined || offset < total) {
    const response = await fetch(url, { headers: { Range: `bytes=${offset}-` } });
    if (response.status === 200 && offset === 0) return await response.blob();
    const size = rangeTotal(response.headers.get("Content-Range"));
    if (response.status !== 206 || size === null || (total !== undefined && size !== total)) throw RECORDING_UNREADABLE;
    if (size > MAX_READ_RECORDING_BYTES) throw RECORDING_TOO_LARGE;
    total = size;
    type = response.headers.get("Content-Type") ?? type;
    const part = await response.arrayBuffer();
    if (part.byteLength === 0) throw RECORDING_UNREADABLE;
    parts.push(part);
    offset += part.byteLength;
  }
  return new Blob(parts, { type });
}

function gtkTransport(handler: ScriptMessageHandler): Transport {
  return {
    async call(cmd, args) {
      try {
        return readEnvelope(await handler.postMessage({ cmd, args }));
      } catch (reason) {
        return { err: reason instanceof Error ? reason.message : String(reason) };
      }
    },
    connect(deliver) {
      const take = window.__quorvelTakeEvents;
      // After the current task, so that the listeners the page registers right after its first
      // call receive what waited.
      if (take) queueMicrotask(() => take(deliver));
      else window.__quorvelEvent = deliver;
    },
    recordingUrl: async (path) =>
      URL.createObjectURL(await readInRanges(`asset://localhost/${encodeURIComponent(path)}`)),
  };
}

// The launch token from the page address's fragment ("#token=..."), or null.
export function tokenFromHash(hash: string): string | null {
  const token = new URLSearchParams(hash.replace(/^#/, "")).get("token");
  return token ? token : null;
}

class SocketTransport implements Transport {
  private socket: WebSocket | null = null;
  private readonly waiting = new Map<number, (reply: CallReply) => void>();
  private readonly unsent: string[] = [];
  private nextId = 1;
  private deliver: (name: string, payload: unknown) => void = () => {};

  constructor(
    private readonly url: string,
    private readonly token: string,
  ) {}

  call(cmd: string, args: object): Promise<CallReply> {
    return new Promise((resolve) => {
      const id = this.nextId++;
      this.waiting.set(id, resolve);
      this.send(JSON.stringify({ id, cmd, args }));
    });
  }

  connect(deliver: (name: string, payload: unknown) => void): void {
    this.deliver = deliver;
    this.open();
  }

  async recordingUrl(path: string): Promise<string> {
    return `/asset/${encodeURIComponent(path)}?token=${encodeURIComponent(this.token)}`;
  }

  private send(text: string): void {
    const socket = this.open();
    if (socket.readyState === WebSocket.OPEN) socket.send(text);
    else this.unsent.push(text);
  }

  private open(): WebSocket {
    if (this.socket) return this.socket;
    const socket = new WebSocket(this.url);
    this.socket = socket;
    socket.onopen = () => {
      socket.send(JSON.stringify({ token: this.token }));
      for (const text of this.unsent.splice(0)) socket.send(text);
    };
    socket.onmessage = (message) => this.receive(message.data);
    socket.onclose = () => {
      if (this.socket === socket) this.socket = null;
      this.unsent.length = 0;
      const waiting = [...this.waiting.values()];
      this.waiting.clear();
      for (const resolve of waiting) resolve({ err: BRIDGE_CLOSED });
    };
    return socket;
  }

  private receive(data: unknown): void {
    let message: unknown;
    try {
      message = JSON.parse(String(data));
    } catch {
      return;
    }
    if (typeof message !== "object" || message === null) return;
    if ("event" in message && typeof message.event === "string") {
      this.deliver(message.event, "payload" in message ? message.payload : null);
      return;
    }
    if ("id" in message && typeof message.id === "number") {
      const resolve = this.waiting.get(message.id);
      if (!resolve) return;
      this.waiting.delete(message.id);
      resolve(readEnvelope(message));
    }
  }
}

const unavailable: Transport = {
  call: async () => ({ err: BRIDGE_UNAVAILABLE }),
  connect: () => {},
  recordingUrl: async () => {
    throw BRIDGE_UNAVAILABLE;
  },
};

// The shell this page runs in: GtkShell's handler when present, else WebShell's socket.
function shellTransport(): Transport {
  const handler = window.webkit?.messageHandlers?.quorvel;
  if (handler) return gtkTransport(handler);
  const token = tokenFromHash(window.location.hash);
  if (!token) return unavailable;
  const scheme = window.location.protocol === "https:" ? "wss:" : "ws:";
  return new SocketTransport(`${scheme}//${window.location.host}/bridge`, token);
}

type Handler = (event: BridgeEvent<EventName>) => void;

let transport: Transport | null = null;
const handlers = new Map<string, Set<Handler>>();

function dispatch(name: string, payload: unknown): void {
  const registered = handlers.get(name);
  if (!registered) return;
  for (const handler of [...registered]) handler({ event: name, payload } as BridgeEvent<EventName>);
}

function current(): Transport {
  if (!transport) {
    transport = shellTransport();
    transport.connect(dispatch);
  }
  return transport;
}

// Replaces the way to the shell (tests install a scripted one); null goes back to the real shell.
export function installTransport(next: Transport | null): void {
  handlers.clear();
  transport = next;
  transport?.connect(dispatch);
}

type ArgsParam<K extends CommandName> = K extends ArgsFreeCommand ? [args?: CommandArgs<K>] : [args: CommandArgs<K>];

export async function invoke<K extends CommandName>(name: K, ...rest: ArgsParam<K>): Promise<CommandAnswer<K>> {
  const reply = await current().call(name, rest[0] ?? {});
  if ("err" in reply) throw reply.err;
  return reply.ok as CommandAnswer<K>;
}

// Registers a handler for an event; the promise gives the function that removes it.
export function listen<E extends EventName>(name: E, on: (event: BridgeEvent<E>) => void): Promise<() => void> {
  current();
  const handler = on as Handler;
  let registered = handlers.get(name);
  if (!registered) {
    registered = new Set();
    handlers.set(name, registered);
  }
  registered.add(handler);
  return Promise.resolve(() => {
    handlers.get(name)?.delete(handler);
  });
}

// The URL a media element plays a local file (a retained recording) from; rejects with a code.
export function recordingUrl(path: string): Promise<string> {
  return current().recordingUrl(path);
}

// Lets go of what a URL of recordingUrl holds (the file read into memory, in the window).
export function releaseRecordingUrl(url: string): void {
  if (url.startsWith("blob:")) URL.revokeObjectURL(url);
}
