// The import dialog: a table file through analysis, column mapping, a paged preview and one commit,
// and the import templates. Closing it, or leaving the screen, cancels the session it holds.
import { useEffect, useRef, useState } from "preact/hooks";
import { Button } from "../../shared/controls";
import { Dialog } from "../../shared/Dialog";
import { useObservable } from "../../shared/observable";
import { textsFor } from "../../texts/index";
import { EXAMPLE_CORRECTION, EXAMPLE_EMAIL, EXAMPLE_ORIGINAL } from "./EntryEditor";
import {
  type CommitResult,
  ImportFlow,
  type MappingField,
  mappedFields,
  PAGE_SIZE,
  type PreviewRow,
  type RowFilter,
  requiredFields,
} from "./importFlow";
import { type LibraryPage, rowMessage } from "./rules";

const FILTERS: {
  filter: RowFilter;
  count: "total" | "newCount" | "updateCount" | "duplicateCount" | "invalidCount";
}[] = [
  { filter: "all", count: "total" },
  { filter: "new", count: "newCount" },
  { filter: "update", count: "updateCount" },
  { filter: "duplicate", count: "duplicateCount" },
  { filter: "invalid", count: "invalidCount" },
];

export function statusLabel(status: string, english: boolean): string {
  const filters = textsFor(english).library.imports.filters;
  if (status === "new" || status === "update" || status === "duplicate") return filters[status];
  return filters.invalid;
}

function RowValue({ page, row }: { page: LibraryPage; row: PreviewRow }) {
  if (page === "vocabulary") {
    const correction = row.correction ?? "";
    return <span>{row.original ? `${row.original} → ${correction}` : correction}</span>;
  }
  return (
    <span class="import-row-snippet">
      <span>{row.trigger ?? ""}</span>
      <small>{row.content ?? ""}</small>
    </span>
  );
}

export function ImportDialog({
  page,
  english,
  uiLanguage,
  onClose,
  onCommitted,
}: {
  page: LibraryPage;
  english: boolean;
  uiLanguage: string;
  onClose: () => void;
  onCommitted: (message: string) => void;
}) {
  const texts = textsFor(english).library;
  const words = texts.imports;
  const committed = useRef(onCommitted);
  committed.current = onCommitted;
  const [flow] = useState(
    () =>
      new ImportFlow(page, english, uiLanguage, (result: CommitResult) =>
        committed.current(words.done(result.inserted, result.updated, result.skipped, result.invalid)),
      ),
  );
  const state = useObservable(flow);
  const input = useRef<HTMLInputElement>(null);
  const [dragging, setDragging] = useState(false);

  // Leaving the screen closes the dialog with it.
  useEffect(() => () => void flow.close(), [flow]);

  const close = () => {
    if (flow.close()) onClose();
  };
  const source = flow.selectedSource();
  const locked = state.busy || state.committing;
  const fieldLabel = (field: MappingField) => {
    const name = {
      original: texts.original,
      correction: texts.correction,
      trigger: texts.trigger,
      content: texts.content,
    }[field];
    return requiredFields(page).includes(field) ? `${name} *` : name;
  };

  const start = (
    <>
      {/* biome-ignore lint/a11y/noStaticElementInteractions: dropping a file is the mouse's way; the button is the keyboard's */}
      <div
        class={dragging ? "import-drop dragging" : "import-drop"}
        onDragOver={(event) => {
          event.preventDefault();
          setDragging(true);
        }}
        onDragLeave={() => setDragging(false)}
        onDrop={(event) => {
          event.preventDefault();
          setDragging(false);
          void flow.chooseFile(event.dataTransfer?.files?.[0]);
        }}
      >
        <span>{words.dropHint}</span>
        <Button variant="primary" disabled={locked} onClick={() => input.current?.click()}>
          {words.chooseFile}
        </Button>
        <input
          ref={input}
          type="file"
          class="import-file-input"
          accept=".xlsx,.csv,.md,.markdown"
          tabIndex={-1}
          aria-hidden="true"
          onChange={(event) => {
            const file = event.currentTarget.files?.[0];
            event.currentTarget.value = "";
            void flow.chooseFile(file);
          }}
        />
      </div>
      <p class="import-note">{words.supports}</p>
      <div class="import-example">
        <span class="import-example-title">{words.example}</span>
        <table class="import-table">
          <thead>
            <tr>
              {page === "vocabulary" ? (
                <>
                  <th>original</th>
                  <th>correction *</th>
                </>
              ) : (
                <>
                  <th>trigger *</th>
                  <th>content *</th>
                </>
              )}
            </tr>
          </thead>
          <tbody>
            <tr>
              <td>{page === "vocabulary" ? EXAMPLE_ORIGINAL : texts.exampleTrigger}</td>
              <td>{page === "vocabulary" ? EXAMPLE_CORRECTION : EXAMPLE_EMAIL}</td>
            </tr>
          </tbody>
        </table>
      </div>
      <div class="import-templates">
        <Button onClick={() => void flow.saveTemplate("xlsx")}>{words.downloadExcel}</Button>
        <div class="import-menu-anchor">
          <Button aria-expanded={state.menuOpen} onClick={() => flow.toggleMenu()}>
            {words.otherFormats}
          </Button>
          {state.menuOpen && (
            <div class="import-menu" role="menu">
              <Button variant="ghost" role="menuitem" onClick={() => void flow.saveTemplate("csv")}>
                CSV
              </Button>
              <Button variant="ghost" role="menuitem" onClick={() => void flow.saveTemplate("md")}>
                Markdown
              </Button>
            </div>
          )}
        </div>
      </div>
    </>
  );

  const analysed = state.analysis && (
    <>
      <div class="import-file">
        <strong>{state.analysis.fileName}</strong>
        <Button variant="ghost" disabled={state.committing} onClick={() => flow.chooseAnother()}>
          {words.chooseAnother}
        </Button>
      </div>
      {state.analysis.sources.length > 1 && (
        <label class="import-field">
          <span>{words.dataTable}</span>
          <select
            class="input"
            value={state.sourceId ?? ""}
            disabled={state.committing}
            onChange={(event) => flow.selectSource(event.currentTarget.value)}
          >
            {state.analysis.sources.map((candidate) => (
              <option key={candidate.id} value={candidate.id}>
                {`${candidate.name} (${candidate.rowCount})`}
              </option>
            ))}
          </select>
        </label>
      )}
      {!state.counts && (
        <fieldset class="import-mapping">
          <legend>{words.mapping}</legend>
          {mappedFields(page).map((field) => (
            <label key={field} class="import-field">
              <span>{fieldLabel(field)}</span>
              <select
                class="input"
                value={state.mapping[field] === null ? "" : String(state.mapping[field])}
                disabled={locked}
                onChange={(event) => {
                  const value = event.currentTarget.value;
                  flow.setMapping(field, value === "" ? null : Number(value));
                }}
              >
                <option value="">{words.doNotImport}</option>
                {(source?.columns ?? []).map((column, index) => (
                  <option key={`${index}-${column}`} value={String(index)}>
                    {column}
                  </option>
                ))}
              </select>
            </label>
          ))}
        </fieldset>
      )}
      <label class="import-field">
        <span>{words.existingData}</span>
        <select
          class="input"
          value={state.policy}
          disabled={locked}
          onChange={(event) => flow.setPolicy(event.currentTarget.value === "overwrite" ? "overwrite" : "skip")}
        >
          <option value="skip">{words.skip}</option>
          <option value="overwrite">{words.overwrite}</option>
        </select>
      </label>
      {!state.counts && (
        <div>
          <Button variant="primary" disabled={locked} onClick={() => void flow.preview()}>
            {state.busy ? words.working : words.preview}
          </Button>
        </div>
      )}
      {state.counts && <Preview flow={flow} page={page} english={english} />}
    </>
  );

  return (
    <Dialog
      open
      title={texts[page].importTitle}
      onClose={close}
      className="import-dialog"
      footer={
        <>
          <Button disabled={state.committing} onClick={close}>
            {texts.cancel}
          </Button>
          {state.counts && (
            <Button variant="primary" disabled={!flow.canCommit()} onClick={() => void flow.commit()}>
              {state.committing ? words.committing : words.commit}
            </Button>
          )}
        </>
      }
    >
      <div class="import-body">
        {state.analysis ? analysed : start}
        {state.busy && !state.analysis && <p class="import-note">{words.working}</p>}
        {state.template && (
          <p class="import-template-saved" role="status">
            {`${words.templateSaved}：${state.template.fileName}`}
            <br />
            <small>{state.template.path}</small>
          </p>
        )}
        {state.error && (
          <p class="alert" role="alert">
            {state.error}
          </p>
        )}
      </div>
    </Dialog>
  );
}

function Preview({ flow, page, english }: { flow: ImportFlow; page: LibraryPage; english: boolean }) {
  const words = textsFor(english).library.imports;
  const state = flow.state;
  const counts = state.counts;
  if (!counts) return null;
  const rows = state.page?.rows ?? [];
  const total = state.page?.total ?? 0;
  const offset = state.page?.offset ?? 0;
  return (
    <section class="import-preview" aria-label={words.summary}>
      <div class="import-summary">
        {FILTERS.map(({ filter, count }) => (
          <Button
            key={filter}
            className={state.filter === filter ? "import-filter active" : "import-filter"}
            aria-pressed={state.filter === filter}
            disabled={state.committing}
            onClick={() => flow.setFilter(filter)}
          >
            <span>{words.filters[filter]}</span>
            <strong>{counts[count]}</strong>
          </Button>
        ))}
      </div>
      <table class="import-table import-rows">
        <thead>
          <tr>
            <th>{words.row}</th>
            <th>{words.value}</th>
            <th>{words.status}</th>
          </tr>
        </thead>
        <tbody>
          {rows.map((row) => {
            const message = rowMessage(row.message, english);
            return (
              <tr key={row.rowNumber} class={`import-row-${row.status}`}>
                <td>{row.rowNumber}</td>
                <td>
                  <RowValue page={page} row={row} />
                </td>
                <td>
                  <span class="import-status">{statusLabel(row.status, english)}</span>
                  {message && <small class="import-row-message">{message}</small>}
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
      {state.page && rows.length === 0 && <p class="import-note">{words.noRows}</p>}
      {total > PAGE_SIZE && (
        <div class="import-paging">
          <Button disabled={offset === 0 || state.committing} onClick={() => flow.showPage(offset - PAGE_SIZE)}>
            {words.previous}
          </Button>
          <span>{`${rows.length === 0 ? 0 : offset + 1}–${offset + rows.length} / ${total}`}</span>
          <Button
            disabled={offset + rows.length >= total || state.committing}
            onClick={() => flow.showPage(offset + PAGE_SIZE)}
          >
            {words.next}
          </Button>
        </div>
      )}
    </section>
  );
}
