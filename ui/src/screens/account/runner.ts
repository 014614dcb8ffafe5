// The Account screen's traffic with the back end: reading the view, one action at a time, the polls
// and the order cancellation that never cancels an order other than the one the user saw. Answers
// that arrive after a newer action or read started are dropped.
import { invoke } from "../../bridge";
import type { CommandName } from "../../commands";
import { type AccountDetails, failureCode, type PollCall, readView, sameOrder } from "./rules";

export const ACCOUNT_STATE_READ_FAILED = "ACCOUNT_STATE_READ_FAILED";

export interface RunnerHost {
  shown(): boolean;
  available(): boolean;
  apply(view: AccountDetails): void;
  setError(code: string): void;
  setBusy(busy: boolean): void;
  // After a successful refresh_account.
  refreshed(): void;
}

export type ActionCommand = Extract<
  CommandName,
  | "account_payment"
  | "refresh_account"
  | "logout_account"
  | "logout_all"
  | "start_wechat_login"
  | "start_apple_login"
  | "open_wechat_login_browser"
>;

type Args = { action: string; priceCode: string | null } | undefined;

// What an action came to: the view read after it, or null when it failed, was refused or is stale.
export type Outcome = { view: AccountDetails; sent: boolean } | null;

function exempt(command: ActionCommand, args: Args): boolean {
  return command === "logout_account" || command === "logout_all" || args?.action === "close";
}

async function readAnswer(): Promise<AccountDetails> {
  const view = readView(await invoke("get_account_state"));
  if (!view) throw ACCOUNT_STATE_READ_FAILED;
  return view;
}

export class AccountRunner {
  private generation = 0;
  private readGeneration = 0;
  private running = false;
  private query: Promise<unknown> | null = null;

  constructor(private readonly host: RunnerHost) {}

  // An action or a payment query is under way: a poll waits.
  get occupied(): boolean {
    return this.running || this.query !== null;
  }

  get actionRunning(): boolean {
    return this.running;
  }

  async read(): Promise<void> {
    const action = this.generation;
    const read = ++this.readGeneration;
    const live = () => this.host.shown() && action === this.generation && read === this.readGeneration;
    try {
      const view = await readAnswer();
      if (live()) this.host.apply(view);
    } catch {
      if (live()) this.host.setError(ACCOUNT_STATE_READ_FAILED);
    }
  }

  async run(command: ActionCommand, args?: Args, expected?: AccountDetails): Promise<Outcome> {
    if (!this.host.available() && !exempt(command, args)) return null;
    if (this.running) return null;
    this.running = true;
    this.host.setBusy(true);
    this.host.setError("");
    const mine = ++this.generation;
    const live = () => this.host.shown() && mine === this.generation;
    try {
      if (expected) {
        // A query already on its way may settle the order; cancel only what is still there after it.
        await this.query?.catch(() => {});
        const current = await readAnswer();
        if (!live()) return null;
        this.host.apply(current);
        if (!sameOrder(expected, current)) return { view: current, sent: false };
      }
      if (args) await invoke(command as "account_payment", args);
      else await invoke(command as "refresh_account");
      if (command === "refresh_account" && live()) this.host.refreshed();
      const view = await readAnswer();
      if (!live()) return null;
      this.host.apply(view);
      return { view, sent: true };
    } catch (error) {
      if (live()) {
        this.host.setError(failureCode(error));
        await this.read();
      }
      return null;
    } finally {
      if (mine === this.generation) {
        this.running = false;
        this.host.setBusy(false);
      }
    }
  }

  // One poll tick; false when it skipped its call because an action or a query runs.
  async poll(call: PollCall): Promise<boolean> {
    if (this.occupied) return false;
    const action = this.generation;
    const live = () => this.host.shown() && action === this.generation;
    let request: Promise<unknown>;
    if (call.command === "account_payment") {
      request = invoke("account_payment", { action: "query", priceCode: null });
      this.query = request;
    } else request = invoke(call.command);
    try {
      const view = readView(await request);
      if (!view) throw ACCOUNT_STATE_READ_FAILED;
      if (live()) this.host.apply(view);
    } catch (error) {
      if (live()) this.host.setError(failureCode(error));
    } finally {
      if (this.query === request) this.query = null;
    }
    return true;
  }

  // Cancelling a sign-in stops whatever action runs: its answers no longer apply.
  async cancelSignIn(): Promise<void> {
    this.generation++;
    this.running = false;
    this.host.setBusy(false);
    this.host.setError("");
    const mine = this.generation;
    try {
      await invoke("cancel_wechat_login");
      const view = await readAnswer();
      if (this.host.shown() && mine === this.generation) this.host.apply(view);
    } catch {
      if (this.host.shown() && mine === this.generation) this.host.setError("LOGIN_CANCEL_FAILED");
    }
  }

  // Leaving the screen: late answers are dropped, a pending sign-in and a shown QR code end with it.
  leave(): void {
    this.generation++;
    this.running = false;
    invoke("cancel_wechat_login").catch(() => {});
    invoke("account_payment", { action: "close", priceCode: null }).catch(() => {});
  }
}
