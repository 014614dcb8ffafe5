// A scripted window shell for tests: answers commands from a script, records every call and pushes
// events when told to. Installed in place of the real shell through the bridge's transport seam.
import { act, cleanup } from "@testing-library/preact";
import { type CallReply, installTransport, type Transport } from "../bridge";
import type { CommandName } from "../commands";
import type { EventName, EventPayloads } from "../events";

type Script = (args: Record<string, unknown>) => CallReply | Promise<CallReply>;

export interface Held {
  resolve(value: unknown): void;
  reject(error: unknown): void;
}

export class ScriptedShell implements Transport {
  readonly calls: { cmd: string; args: Record<string, unknown> }[] = [];
  // What recordingUrl rejects with; it resolves while this is null.
  recordingFailure: string | null = null;
  private readonly scripts = new Map<string, Script>();
  private deliver: (name: string, payload: unknown) => void = () => {};

  constructor() {
    installTransport(this);
  }

  answer(cmd: CommandName, value: unknown): this {
    this.scripts.set(cmd, () => ({ ok: value }));
    return this;
  }

  fail(cmd: CommandName, error: unknown): this {
    this.scripts.set(cmd, () => ({ err: error }));
    return this;
  }

  handle(cmd: CommandName, script: Script): this {
    this.scripts.set(cmd, script);
    return this;
  }

  // The next calls of `cmd` wait until the test settles them, in order.
  hold(cmd: CommandName): Held[] {
    const held: Held[] = [];
    this.scripts.set(
      cmd,
      () =>
        new Promise<CallReply>((resolve) => {
          held.push({ resolve: (value) => resolve({ ok: value }), reject: (error) => resolve({ err: error }) });
        }),
    );
    return held;
  }

  count(cmd: CommandName): number {
    return this.calls.filter((call) => call.cmd === cmd).length;
  }

  emit<E extends EventName>(name: E, payload: EventPayloads[E]): void {
    this.deliver(name, payload);
  }

  async call(cmd: string, args: object): Promise<CallReply> {
    this.calls.push({ cmd, args: args as Record<string, unknown> });
    const script = this.scripts.get(cmd);
    return script ? script(args as Record<string, unknown>) : { ok: null };
  }

  connect(deliver: (name: string, payload: unknown) => void): void {
    this.deliver = deliver;
  }

  async recordingUrl(path: string): Promise<string> {
    if (this.recordingFailure !== null) throw this.recordingFailure;
    return `scripted://${path}`;
  }
}

// Lets every pending promise chain run (works with fake timers too).
export async function settle(rounds = 30): Promise<void> {
  for (let round = 0; round < rounds; round++) await Promise.resolve();
}

// Removes what the tests drew. Inside act, so the components' effect clean-ups run at once (stopping
// their timers and listeners) instead of leaking into the next test.
export function cleanupNow(): void {
  act(() => cleanup());
}
