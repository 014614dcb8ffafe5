// The Vocabulary and Snippets screens: the stored entries of one kind, the editor and the import
// dialog. One list operation at a time; a failure never clears the entries shown.
import { useEffect, useRef, useState } from "preact/hooks";
import { invoke } from "../../bridge";
import { Button, EmptyState, PageHeader } from "../../shared/controls";
import { Icon } from "../../shared/Icon";
import { isEnglish, textsFor } from "../../texts/index";
import { EntryEditor } from "./EntryEditor";
import { ImportDialog } from "./ImportDialog";
import {
  type EntryDraft,
  entryKind,
  entryLine,
  type LibraryPage,
  type LocalEntry,
  listErrorText,
  readEntries,
} from "./rules";
import "./library.css";

export function LibraryScreen({ page, uiLanguage }: { page: LibraryPage; uiLanguage: string }) {
  const english = isEnglish(uiLanguage);
  const texts = textsFor(english).library;
  const words = texts[page];
  const [entries, setEntries] = useState<LocalEntry[] | null>(null);
  const [readFailed, setReadFailed] = useState(false);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState("");
  const [status, setStatus] = useState("");
  const [draft, setDraft] = useState<EntryDraft | null>(null);
  const [importing, setImporting] = useState(false);
  const busy = useRef(false);
  const shown = useRef(true);

  const read = async (): Promise<boolean> => {
    try {
      const answer = readEntries(await invoke("list_local_entries", { kind: entryKind(page) }));
      if (!shown.current) return true;
      setEntries(answer);
      setReadFailed(false);
      return true;
    } catch {
      if (shown.current) setReadFailed(true);
      return false;
    }
  };

  useEffect(() => {
    shown.current = true;
    void read();
    return () => {
      shown.current = false;
    };
  }, []);

  // Runs one list operation; another while it runs is ignored.
  const operate = async (work: () => Promise<void>, done?: string): Promise<boolean> => {
    if (busy.current) return false;
    busy.current = true;
    setRunning(true);
    setError("");
    setStatus("");
    try {
      await work();
      await read();
      if (shown.current && done) setStatus(done);
      return true;
    } catch (reason) {
      if (shown.current) setError(listErrorText(reason, english));
      return false;
    } finally {
      busy.current = false;
      if (shown.current) setRunning(false);
    }
  };

  const retry = async () => {
    if (busy.current) return;
    busy.current = true;
    setRunning(true);
    await read();
    busy.current = false;
    if (shown.current) setRunning(false);
  };

  const ready = entries !== null && !running;
  const addTitle = words.addTitle;
  const actions = (
    <>
      <Button disabled={!ready} onClick={() => setImporting(true)}>
        {texts.import}
      </Button>
      <Button variant="primary" disabled={!ready} onClick={() => setDraft({ id: null, title: "", body: "" })}>
        <Icon name="plus" size={16} />
        {texts.add}
      </Button>
    </>
  );

  return (
    <div class="library-screen">
      <PageHeader
        title={words.title}
        description={words.description}
        action={<div class="library-actions">{actions}</div>}
      />
      {readFailed && (
        <div class="alert library-notice" role="alert">
          <span>{texts.readFailed}</span>
          <Button onClick={() => void retry()} disabled={running}>
            {texts.retry}
          </Button>
        </div>
      )}
      {error && !draft && (
        <p class="alert" role="alert">
          {error}
        </p>
      )}
      {status && (
        <p class="library-status" role="status">
          {status}
        </p>
      )}
      {entries === null && !readFailed && <p class="library-loading">{texts.opening}</p>}
      {entries !== null && entries.length === 0 && (
        <EmptyState
          text={words.empty}
          action={
            <div class="library-actions">
              <Button disabled={!ready} onClick={() => setImporting(true)}>
                {texts.import}
              </Button>
              <Button variant="primary" disabled={!ready} onClick={() => setDraft({ id: null, title: "", body: "" })}>
                {addTitle}
              </Button>
            </div>
          }
        />
      )}
      {entries !== null && entries.length > 0 && (
        <ul class="library-list">
          {entries.map((entry) => (
            <li key={entry.id} class="library-row" title={entryLine(page, entry)}>
              {page === "vocabulary" ? (
                <span class="library-row-text">{entryLine(page, entry)}</span>
              ) : (
                <span class="library-row-text">
                  <strong>{entry.title}</strong>
                  <span class="library-arrow" aria-hidden="true">
                    →
                  </span>
                  <span class="library-content">{entry.body}</span>
                </span>
              )}
              <span class="library-row-actions">
                <Button
                  variant="ghost"
                  disabled={!ready}
                  onClick={() => setDraft({ id: entry.id, title: entry.title, body: entry.body })}
                >
                  {texts.edit}
                </Button>
                <Button
                  variant="danger"
                  disabled={!ready}
                  onClick={() =>
                    void operate(async () => {
                      await invoke("delete_local_entry", { id: entry.id });
                    })
                  }
                >
                  {texts.delete}
                </Button>
              </span>
            </li>
          ))}
        </ul>
      )}
      {draft && (
        <EntryEditor
          page={page}
          english={english}
          draft={draft}
          listReady={entries !== null}
          saving={running}
          error={error}
          onCancel={() => {
            setDraft(null);
            setError("");
          }}
          onSave={(request) =>
            void operate(async () => {
              await invoke("save_local_entry", { request });
              setDraft(null);
            }, texts.saved)
          }
        />
      )}
      {importing && (
        <ImportDialog
          page={page}
          english={english}
          uiLanguage={uiLanguage}
          onClose={() => setImporting(false)}
          onCommitted={(message) => {
            setImporting(false);
            setError("");
            setStatus("");
            void read().then(() => {
              if (shown.current) setStatus(message);
            });
          }}
        />
      )}
    </div>
  );
}
