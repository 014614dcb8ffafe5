// The import dialog's steps: a file analysed into tables, a mapping, a paged preview and one commit.
// Every step raises an operation counter and drops the answers of older steps (a stale analysis has
// its new session cancelled at once); row pages have a counter of their own. A held session is
// cancelled whenever the dialog closes, starts again or another file is chosen.
import { invoke } from "../../bridge";
import { errorText } from "../../messages";
import { Observable } from "../../shared/observable";
import { textsFor } from "../../texts/index";
import type { LibraryPage } from "./rules";

export const IMPORT_MAX_BYTES = 10 * 1024 * 1024;
export const PAGE_SIZE = 50;
const EXTENSIONS = [".xlsx", ".csv", ".md", ".markdown"];

export type MappingField = "original" | "correction" | "trigger" | "content";
export type Mapping = Record<MappingField, number | null>;
export type Policy = "skip" | "overwrite";
export type RowFilter = "all" | "new" | "update" | "duplicate" | "invalid";

export interface ImportSource {
  id: string;
  name: string;
  columns: string[];
  rowCount: number;
  suggestedMapping: Mapping;
}

export interface Analysis {
  sessionId: string;
  fileName: string;
  sources: ImportSource[];
}

export interface Counts {
  total: number;
  newCount: number;
  updateCount: number;
  duplicateCount: number;
  invalidCount: number;
}

export interface PreviewRow {
  rowNumber: number;
  original: string | null;
  correction: string | null;
  trigger: string | null;
  content: string | null;
  status: string;
  message: string | null;
}

export interface RowPage {
  total: number;
  offset: number;
  rows: PreviewRow[];
}

export interface CommitResult {
  inserted: number;
  updated: number;
  skipped: number;
  invalid: number;
}

export interface ImportState {
  analysis: Analysis | null;
  sourceId: string | null;
  mapping: Mapping;
  policy: Policy;
  counts: Counts | null;
  page: RowPage | null;
  filter: RowFilter;
  busy: boolean;
  committing: boolean;
  error: string;
  template: { fileName: string; path: string } | null;
  menuOpen: boolean;
}

const NO_MAPPING: Mapping = { original: null, correction: null, trigger: null, content: null };

function initialState(): ImportState {
  return {
    analysis: null,
    sourceId: null,
    mapping: { ...NO_MAPPING },
    policy: "skip",
    counts: null,
    page: null,
    filter: "all",
    busy: false,
    committing: false,
    error: "",
    template: null,
    menuOpen: false,
  };
}

// The dialog-level words for an import failure, first match in the text wins.
export function importMessage(error: unknown, english: boolean): string {
  const texts = textsFor(english).library.imports;
  const text = errorText(error);
  if (text.includes("IMPORT_SESSION_EXPIRED")) return texts.sessionExpired;
  if (text.includes("IMPORT_FILE_TOO_LARGE")) return texts.tooLarge;
  if (text.includes("IMPORT_TOO_MANY_ROWS")) return texts.tooManyRows;
  if (text.includes("IMPORT_MAPPING")) return texts.mappingRequired;
  return texts.unreadable;
}

// The code that refuses a file before anything is read, or null when it may be analysed.
export function fileRefusal(file: { name: string; size: number }): string | null {
  if (file.size > IMPORT_MAX_BYTES) return "IMPORT_FILE_TOO_LARGE";
  const name = file.name.toLowerCase();
  if (!EXTENSIONS.some((extension) => name.endsWith(extension))) return "IMPORT_FILE_UNSUPPORTED";
  return null;
}

// The fields a target needs mapped before a preview.
export function requiredFields(page: LibraryPage): MappingField[] {
  return page === "vocabulary" ? ["correction"] : ["trigger", "content"];
}

export function mappedFields(page: LibraryPage): MappingField[] {
  return page === "vocabulary" ? ["original", "correction"] : ["trigger", "content"];
}

// The file's content as Base64: what follows the first comma of its data URL.
export function readBase64(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = typeof reader.result === "string" ? reader.result : "";
      const comma = url.indexOf(",");
      if (comma < 0) reject("IMPORT_FILE_INVALID");
      else resolve(url.slice(comma + 1));
    };
    reader.onerror = () => reject("IMPORT_FILE_INVALID");
    reader.readAsDataURL(file);
  });
}

function mappingOf(source: ImportSource | undefined): Mapping {
  return { ...NO_MAPPING, ...(source?.suggestedMapping ?? {}) };
}

export class ImportFlow extends Observable<ImportState> {
  private operation = 0;
  private paging = 0;

  constructor(
    private readonly page: LibraryPage,
    private readonly english: boolean,
    private readonly uiLanguage: string,
    private readonly onCommitted: (result: CommitResult) => void,
  ) {
    super(initialState());
  }

  get target(): "vocabulary" | "snippets" {
    return this.page;
  }

  canCommit(): boolean {
    const { counts, busy, committing } = this.state;
    return counts !== null && counts.newCount + counts.updateCount > 0 && !busy && !committing;
  }

  selectedSource(): ImportSource | undefined {
    const { analysis, sourceId } = this.state;
    return analysis?.sources.find((source) => source.id === sourceId);
  }

  async chooseFile(file: File | undefined): Promise<void> {
    if (!file || this.state.busy || this.state.committing) return;
    this.releaseSession();
    const operation = ++this.operation;
    this.set({ ...initialState(), template: this.state.template });
    const refusal = fileRefusal(file);
    if (refusal) {
      this.set({ error: importMessage(refusal, this.english) });
      return;
    }
    this.set({ busy: true });
    try {
      const dataBase64 = await readBase64(file);
      if (operation !== this.operation) return;
      const analysis = (await invoke("analyze_import_file", {
        target: this.page,
        fileName: file.name,
        dataBase64,
      })) as Analysis;
      if (operation !== this.operation) {
        void this.cancelSession(analysis?.sessionId);
        return;
      }
      const first = analysis.sources[0];
      this.set({ analysis, sourceId: first?.id ?? null, mapping: mappingOf(first), busy: false });
    } catch (error) {
      if (operation !== this.operation) return;
      this.set({ ...initialState(), template: this.state.template, error: importMessage(error, this.english) });
    }
  }

  chooseAnother(): void {
    if (this.state.committing) return;
    this.releaseSession();
    this.operation++;
    this.paging++;
    this.set({ ...initialState(), template: this.state.template });
  }

  selectSource(sourceId: string): void {
    if (this.state.committing) return;
    const source = this.state.analysis?.sources.find((candidate) => candidate.id === sourceId);
    if (!source) return;
    this.operation++;
    this.paging++;
    this.set({ sourceId, mapping: mappingOf(source), counts: null, page: null, filter: "all", busy: false, error: "" });
  }

  setMapping(field: MappingField, column: number | null): void {
    if (this.state.busy || this.state.committing || this.state.counts) return;
    this.set((state) => ({ mapping: { ...state.mapping, [field]: column } }));
  }

  setPolicy(policy: Policy): void {
    if (this.state.busy || this.state.committing || policy === this.state.policy) return;
    const previewed = this.state.counts !== null;
    this.set({ policy });
    if (previewed) void this.preview();
  }

  async preview(): Promise<void> {
    const { analysis, sourceId, mapping, policy, busy, committing } = this.state;
    if (!analysis || !sourceId || busy || committing) return;
    if (requiredFields(this.page).some((field) => mapping[field] === null)) {
      this.set({ error: textsFor(this.english).library.imports.mappingRequired });
      return;
    }
    const operation = ++this.operation;
    this.set({ busy: true, error: "" });
    try {
      const counts = (await invoke("preview_import", {
        sessionId: analysis.sessionId,
        sourceId,
        mapping,
        duplicatePolicy: policy,
      })) as Counts;
      if (operation !== this.operation) return;
      this.set({ counts, filter: "all", page: null, busy: false });
      await this.loadRows(0, "all");
    } catch (error) {
      if (operation !== this.operation) return;
      this.set({ busy: false, error: importMessage(error, this.english) });
    }
  }

  setFilter(filter: RowFilter): void {
    if (!this.state.counts || this.state.committing) return;
    this.set({ filter });
    void this.loadRows(0, filter);
  }

  showPage(offset: number): void {
    if (!this.state.counts || this.state.committing) return;
    void this.loadRows(Math.max(0, offset), this.state.filter);
  }

  private async loadRows(offset: number, filter: RowFilter): Promise<void> {
    const sessionId = this.state.analysis?.sessionId;
    if (!sessionId) return;
    const operation = this.operation;
    const paging = ++this.paging;
    try {
      const page = (await invoke("list_import_preview_rows", {
        sessionId,
        offset,
        limit: PAGE_SIZE,
        status: filter === "all" ? null : filter,
      })) as RowPage;
      if (operation !== this.operation || paging !== this.paging) return;
      this.set({ page });
    } catch (error) {
      if (operation !== this.operation || paging !== this.paging) return;
      this.set({ error: importMessage(error, this.english) });
    }
  }

  async commit(): Promise<void> {
    const sessionId = this.state.analysis?.sessionId;
    if (!sessionId || !this.canCommit()) return;
    const operation = ++this.operation;
    this.paging++;
    this.set({ committing: true, error: "" });
    try {
      const result = (await invoke("commit_import", { sessionId, duplicatePolicy: this.state.policy })) as CommitResult;
      if (operation !== this.operation) return;
      // The commit consumed the session: nothing is left to cancel.
      this.set({ ...initialState() });
      this.onCommitted(result);
    } catch (error) {
      if (operation !== this.operation) return;
      this.set({ committing: false, error: importMessage(error, this.english) });
    }
  }

  toggleMenu(): void {
    this.set((state) => ({ menuOpen: !state.menuOpen }));
  }

  async saveTemplate(format: "xlsx" | "csv" | "md"): Promise<void> {
    this.set({ menuOpen: false, error: "", template: null });
    try {
      const answer = (await invoke("save_import_template", {
        target: this.page,
        format,
        uiLanguage: this.uiLanguage,
      })) as { status: string; fileName: string; path: string };
      if (answer?.status === "saved") this.set({ template: { fileName: answer.fileName, path: answer.path } });
    } catch {
      this.set({ error: textsFor(this.english).library.imports.templateFailed });
    }
  }

  // Closes the dialog: refused while a commit runs; otherwise the held session is cancelled.
  close(): boolean {
    if (this.state.committing) return false;
    this.releaseSession();
    this.operation++;
    this.paging++;
    this.set(initialState());
    return true;
  }

  private releaseSession(): void {
    const sessionId = this.state.analysis?.sessionId;
    if (sessionId) void this.cancelSession(sessionId);
  }

  private async cancelSession(sessionId: string | undefined): Promise<void> {
    if (!sessionId) return;
    try {
      await invoke("cancel_import_session", { sessionId });
    } catch {
      // An expired or unknown session is gone already.
    }
  }
}
