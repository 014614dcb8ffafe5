// The Models tab's data from the back end: the service's model catalogue and the on-device package's
// status, read every 500 ms while a download runs. One per Settings screen: started when it opens,
// disposed when it is left; answers after that, and status answers overtaken by a newer read, are
// dropped.
import { invoke } from "../../bridge";
import type { CatalogueModel, LocalModelStatus } from "../../model";
import { readCatalogue, readStatus, STATUS_POLL_MS, STATUS_UNAVAILABLE } from "./rules";

export class ModelData {
  catalogue: CatalogueModel[] | null = null;
  catalogueFailed = false;
  status: LocalModelStatus | null = null;
  // A download or cancel command is on its way.
  commandBusy = false;

  private readonly listeners = new Set<() => void>();
  private disposed = false;
  private catalogueRead = 0;
  private statusRead = 0;
  private poll: ReturnType<typeof setTimeout> | null = null;

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  start(): void {
    void this.readCatalogue();
    void this.readStatus();
  }

  dispose(): void {
    this.disposed = true;
    this.stopPolling();
    this.listeners.clear();
  }

  async readCatalogue(): Promise<void> {
    const read = ++this.catalogueRead;
    let models: CatalogueModel[] | null = null;
    try {
      models = readCatalogue(await invoke("get_asr_models"));
    } catch {
      models = null;
    }
    if (this.disposed || read !== this.catalogueRead) return;
    this.catalogueFailed = models === null;
    if (models !== null) this.catalogue = models;
    this.changed();
  }

  async readStatus(): Promise<void> {
    this.stopPolling();
    const read = ++this.statusRead;
    let status: LocalModelStatus;
    try {
      status = readStatus(await invoke("get_local_model_status"));
    } catch {
      status = STATUS_UNAVAILABLE;
    }
    if (this.disposed || read !== this.statusRead) return;
    this.status = status;
    if (status.state === "downloading") this.poll = setTimeout(() => void this.readStatus(), STATUS_POLL_MS);
    this.changed();
  }

  // Starts or cancels the download, then reads the status again; the command's failure is passed on
  // (the status is read in either case).
  download(): Promise<void> {
    return this.command("download_model");
  }

  cancelDownload(): Promise<void> {
    return this.command("cancel_model_download");
  }

  private async command(name: "download_model" | "cancel_model_download"): Promise<void> {
    if (this.commandBusy) return;
    this.commandBusy = true;
    this.changed();
    try {
      await invoke(name);
    } finally {
      this.commandBusy = false;
      if (!this.disposed) await this.readStatus();
    }
  }

  private stopPolling(): void {
    if (this.poll !== null) clearTimeout(this.poll);
    this.poll = null;
  }

  private changed(): void {
    for (const listener of [...this.listeners]) listener();
  }
}
