// One text task of the AI text screen and the steps that change it. Every step raises a token; an
// answer for an older step is dropped, and a session that answers after it was dropped is cancelled,
// so no late result is ever shown or inserted. Leaving the screen cancels the held session.
import { invoke } from "../../bridge";
import type { Snapshot } from "../../model";
import { beginArgs, insertOutcome, readsCapture, type TextOrigin, type TextView } from "./rules";

export type TextStatus = "cancelled" | "inserted" | "restoreFromHome" | "copied";

export interface TextTaskState {
  view: TextView | null;
  instruction: string;
  loading: boolean;
  working: boolean;
  error: unknown;
  status: TextStatus | null;
}

function isView(value: unknown): value is TextView {
  return typeof value === "object" && value !== null && typeof (value as TextView).session === "number";
}

export class TextTask {
  private current: TextTaskState = {
    view: null,
    instruction: "",
    loading: true,
    working: false,
    error: null,
    status: null,
  };
  private readonly watchers = new Set<() => void>();
  private token = 0;
  private held: number | null = null;
  private left = false;

  constructor(private readonly origin: TextOrigin | null) {}

  get state(): TextTaskState {
    return this.current;
  }

  subscribe(watcher: () => void): () => void {
    this.watchers.add(watcher);
    return () => this.watchers.delete(watcher);
  }

  private set(patch: Partial<TextTaskState>): void {
    this.current = { ...this.current, ...patch };
    for (const watcher of [...this.watchers]) watcher();
  }

  // A session the page will not hold: the back end must not keep it open.
  private release(session: number | undefined): void {
    if (session === undefined || session === this.held) return;
    void invoke("cancel_text_processing", { session }).catch(() => {});
  }

  private hold(view: TextView | null): void {
    this.held = view?.session ?? null;
    const patch: Partial<TextTaskState> = { view };
    if (view?.initialInstruction) patch.instruction = view.initialInstruction;
    this.set(patch);
  }

  // Entering the screen: the captured selection, or a task started from the origin's record.
  async enter(): Promise<void> {
    const mine = ++this.token;
    try {
      const answer = readsCapture(this.origin)
        ? await invoke("get_text_context")
        : await invoke("begin_text_from_record", beginArgs(this.origin));
      const view = isView(answer) ? answer : null;
      if (mine !== this.token) {
        this.release(view?.session);
        return;
      }
      this.hold(view);
    } catch (error) {
      if (mine === this.token) this.set({ error });
    } finally {
      if (!this.left) this.set({ loading: false });
    }
  }

  // "Start a question or generation", or "Reload source text" for a record.
  async start(): Promise<void> {
    const mine = ++this.token;
    this.set({ working: true, error: null });
    try {
      const answer = await invoke("begin_text_from_record", beginArgs(this.origin));
      const view = isView(answer) ? answer : null;
      if (mine !== this.token) {
        this.release(view?.session);
        return;
      }
      this.hold(view);
    } catch (error) {
      if (mine === this.token) this.set({ error });
    } finally {
      if (mine === this.token) this.set({ working: false });
    }
  }

  setInstruction(instruction: string): void {
    this.set({ instruction });
  }

  async process(): Promise<void> {
    const view = this.current.view;
    if (!view) return;
    const mine = ++this.token;
    this.set({ working: true, error: null, status: null });
    try {
      const answer = await invoke("process_text", { session: view.session, instruction: this.current.instruction });
      if (mine !== this.token) return;
      this.hold(isView(answer) ? answer : null);
    } catch (error) {
      if (mine !== this.token) return;
      this.held = null;
      this.set({ error, view: null });
    } finally {
      if (mine === this.token) this.set({ working: false });
    }
  }

  async cancel(): Promise<void> {
    this.token++;
    const session = this.held;
    this.held = null;
    this.set({ view: null, working: false, error: null, status: "cancelled" });
    if (session === null) return;
    try {
      await invoke("cancel_text_processing", { session });
    } catch (error) {
      if (!this.left) this.set({ error });
    }
  }

  // Inserts the result into the original target; the snapshot afterwards says what happened.
  async insert(): Promise<void> {
    const session = this.held;
    if (session === null) return;
    const mine = ++this.token;
    this.set({ working: true, error: null, status: null });
    try {
      await invoke("deliver_text_result", { session });
    } catch (error) {
      if (mine === this.token) this.set({ error, working: false });
      return;
    }
    // The insertion ran: a snapshot that cannot be read proves nothing, so the result is offered on Home.
    let snapshot: Snapshot | null = null;
    try {
      snapshot = await invoke("get_mac_snapshot");
    } catch {
      snapshot = null;
    }
    if (mine !== this.token) return;
    const outcome = insertOutcome(snapshot, session);
    this.held = null;
    this.set({ view: null, working: false, status: outcome === "pending" ? null : outcome });
  }

  async copy(): Promise<void> {
    const text = this.current.view?.result?.text;
    if (text === undefined) return;
    this.set({ error: null, status: null });
    try {
      await invoke("copy_result", { text });
      if (!this.left) this.set({ status: "copied" });
    } catch (error) {
      if (!this.left) this.set({ error });
    }
  }

  // Leaving the screen: late answers are dropped and the held session is cancelled.
  leave(): void {
    this.token++;
    this.left = true;
    this.watchers.clear();
    const session = this.held;
    this.held = null;
    if (session !== null) void invoke("cancel_text_processing", { session }).catch(() => {});
  }
}
