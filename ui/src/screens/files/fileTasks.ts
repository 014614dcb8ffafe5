// The file-transcription tasks as the panel follows them: list reads one at a time (a read asked
// for meanwhile runs once after it), the tasks seen completing kept for a while, and the actions
// (import, consent, retry, cancel, remove) one at a time, each followed by a read.
import { invoke, listen } from "../../bridge";
import { Observable } from "../../shared/observable";
import { textsFor } from "../../texts/index";
import {
  cancelNeedsConfirmation,
  FILE_BATCH_MAX,
  type FileTaskView,
  fileMessage,
  RECENT_KEEP_MS,
  type RetryPreview,
  readTasks,
  retryArguments,
  retryNeedsDialog,
} from "./rules";

export interface FileTasksState {
  tasks: FileTaskView[];
  recent: ReadonlySet<string>;
  error: string;
  busy: boolean;
  retryDialog: { task: FileTaskView; preview: RetryPreview } | null;
  removeTask: FileTaskView | null;
  cancelTask: FileTaskView | null;
  expanded: boolean;
  resultTask: FileTaskView | null;
}

export class FileTasks extends Observable<FileTasksState> {
  private reading = false;
  private rerun = false;
  private firstRead = true;
  private disposed = false;
  private statuses = new Map<string, string>();
  private readonly timers = new Map<string, ReturnType<typeof setTimeout>>();
  private removeListener: (() => void) | null = null;

  constructor(
    private readonly english: boolean,
    private readonly onCompleted: () => void = () => {},
  ) {
    super({
      tasks: [],
      recent: new Set(),
      error: "",
      busy: false,
      retryDialog: null,
      removeTask: null,
      cancelTask: null,
      expanded: false,
      resultTask: null,
    });
  }

  // Listens to the task events and reads the list (also when listening failed).
  start(): void {
    listen("quorvel://file-task-changed", () => void this.reload()).then(
      (remove) => {
        if (this.disposed) remove();
        else this.removeListener = remove;
        void this.reload();
      },
      () => void this.reload(),
    );
  }

  dispose(): void {
    this.disposed = true;
    this.removeListener?.();
    this.removeListener = null;
    for (const timer of this.timers.values()) clearTimeout(timer);
    this.timers.clear();
  }

  async reload(): Promise<void> {
    if (this.reading) {
      this.rerun = true;
      return;
    }
    this.reading = true;
    try {
      do {
        this.rerun = false;
        await this.readOnce();
      } while (this.rerun && !this.disposed);
    } finally {
      this.reading = false;
    }
  }

  private async readOnce(): Promise<void> {
    let tasks: FileTaskView[];
    try {
      tasks = readTasks(await invoke("list_file_transcriptions"));
    } catch {
      if (!this.disposed) this.set({ error: textsFor(this.english).files.listFailed });
      return;
    }
    if (this.disposed) return;
    const previous = this.statuses;
    const newlyCompleted = this.firstRead
      ? []
      : tasks.filter((task) => task.status === "completed" && previous.get(task.id) !== "completed");
    this.firstRead = false;
    this.statuses = new Map(tasks.map((task) => [task.id, task.status]));
    const recent = new Set(this.state.recent);
    for (const task of newlyCompleted) {
      recent.add(task.id);
      this.keep(task.id);
    }
    this.set({ tasks, recent });
    if (newlyCompleted.length > 0) this.onCompleted();
  }

  // Keeps a completed task for a while; a repeated completion starts the time again.
  private keep(id: string): void {
    const running = this.timers.get(id);
    if (running) clearTimeout(running);
    this.timers.set(
      id,
      setTimeout(() => this.dismiss(id), RECENT_KEEP_MS),
    );
  }

  dismiss(id: string): void {
    const timer = this.timers.get(id);
    if (timer) clearTimeout(timer);
    this.timers.delete(id);
    if (!this.state.recent.has(id)) return;
    const recent = new Set(this.state.recent);
    recent.delete(id);
    this.set({ recent });
  }

  // Runs one action; another while it runs is ignored. Success reads the list again.
  private async act(work: () => Promise<void>, onFailure?: (error: unknown) => Promise<void>): Promise<void> {
    if (this.state.busy) return;
    this.set({ busy: true, error: "" });
    try {
      await work();
      if (this.disposed) return;
      this.set({ busy: false });
      await this.reload();
    } catch (error) {
      if (this.disposed) return;
      await onFailure?.(error);
      this.set({ busy: false, error: fileMessage(error, this.english) });
    }
  }

  importFiles(): Promise<void> {
    return this.act(async () => {
      await invoke("validate_file_transcription_config");
      const paths = await invoke("pick_file_transcription_files");
      if (!Array.isArray(paths) || paths.length === 0) return;
      if (paths.length > FILE_BATCH_MAX) throw "FILE_BATCH_LIMIT";
      await invoke("submit_file_transcriptions", { paths });
    });
  }

  consent(task: FileTaskView): Promise<void> {
    return this.act(async () => {
      await invoke("confirm_file_transcription_consent", { id: task.id });
    });
  }

  retry(task: FileTaskView): Promise<void> {
    return this.act(async () => {
      const preview = (await invoke("preview_file_transcription_retry", { id: task.id })) as RetryPreview;
      if (retryNeedsDialog(preview)) {
        this.set({ retryDialog: { task, preview } });
        return;
      }
      await this.sendRetry(task, preview);
    });
  }

  confirmRetry(): Promise<void> {
    const dialog = this.state.retryDialog;
    if (!dialog) return Promise.resolve();
    return this.act(() => this.sendRetry(dialog.task, dialog.preview));
  }

  private async sendRetry(task: FileTaskView, preview: RetryPreview): Promise<void> {
    try {
      await invoke("retry_file_transcription", retryArguments(task.id, preview));
      this.set({ retryDialog: null });
    } catch (error) {
      // The configuration moved on: show the fresh preview to confirm again, and still say why.
      if (String(error).includes("FILE_CONFIG_CHANGED")) {
        try {
          const fresh = (await invoke("preview_file_transcription_retry", { id: task.id })) as RetryPreview;
          if (!this.disposed) this.set({ retryDialog: { task, preview: fresh } });
        } catch {
          // The failure below is shown either way.
        }
      }
      throw error;
    }
  }

  closeRetry(): void {
    if (!this.state.busy) this.set({ retryDialog: null });
  }

  cancel(task: FileTaskView): Promise<void> {
    if (cancelNeedsConfirmation(task)) {
      if (!this.state.busy) this.set({ cancelTask: task });
      return Promise.resolve();
    }
    return this.act(async () => {
      await invoke("cancel_file_transcription", { id: task.id });
    });
  }

  confirmCancel(): Promise<void> {
    const task = this.state.cancelTask;
    if (!task) return Promise.resolve();
    return this.act(async () => {
      await invoke("cancel_file_transcription", { id: task.id });
      this.set({ cancelTask: null });
    });
  }

  closeCancel(): void {
    if (!this.state.busy) this.set({ cancelTask: null });
  }

  askRemove(task: FileTaskView): void {
    if (!this.state.busy) this.set({ removeTask: task });
  }

  confirmRemove(): Promise<void> {
    const task = this.state.removeTask;
    if (!task) return Promise.resolve();
    return this.act(async () => {
      await invoke("remove_file_transcription", { id: task.id });
      this.set({ removeTask: null });
    });
  }

  closeRemove(): void {
    if (!this.state.busy) this.set({ removeTask: null });
  }

  toggleExpanded(): void {
    this.set((state) => ({ expanded: !state.expanded }));
  }

  showResult(task: FileTaskView): void {
    this.set({ resultTask: task });
  }

  closeResult(): void {
    this.set({ resultTask: null });
  }

  async copyResult(text: string): Promise<void> {
    try {
      await invoke("copy_result", { text });
    } catch {
      if (!this.disposed) this.set({ error: textsFor(this.english).files.copyFailed });
    }
  }
}
