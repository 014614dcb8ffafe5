// The History page as far as file transcription needs it: "Import recording", the tasks panel and
// the stored records below it, where "View text" opens the record a task produced.
import { useEffect, useRef, useState } from "preact/hooks";
import { invoke } from "../../bridge";
import { Button, EmptyState, PageHeader } from "../../shared/controls";
import { useObservable } from "../../shared/observable";
import { useBridgeEvent } from "../../shared/subscriptions";
import { isEnglish, textsFor } from "../../texts/index";
import { FileTasksPanel } from "./FileTasksPanel";
import { FileTasks } from "./fileTasks";
import type { FileTaskView } from "./rules";

export interface HistoryRecordView {
  id: string;
  createdAt?: number;
  finalText?: string | null;
  recognitionText?: string | null;
  preview?: string | null;
}

function readRecords(answer: unknown): HistoryRecordView[] {
  if (!Array.isArray(answer)) throw "HISTORY_LIST_INVALID";
  return answer.filter(
    (record): record is HistoryRecordView =>
      typeof record === "object" && record !== null && typeof record.id === "string",
  );
}

export function recordText(record: HistoryRecordView): string {
  return record.finalText || record.recognitionText || record.preview || "";
}

export function RecordingsScreen({ uiLanguage }: { uiLanguage: string }) {
  const english = isEnglish(uiLanguage);
  const texts = textsFor(english).files;
  const [records, setRecords] = useState<HistoryRecordView[] | null>(null);
  const [failed, setFailed] = useState(false);
  const [expanded, setExpanded] = useState<string | null>(null);
  const load = useRef(0);
  const recordsRef = useRef<HistoryRecordView[]>([]);

  const reloadRecords = async () => {
    const token = ++load.current;
    try {
      const answer = readRecords(await invoke("list_history"));
      if (token !== load.current) return;
      recordsRef.current = answer;
      setRecords(answer);
      setFailed(false);
    } catch {
      if (token === load.current) setFailed(true);
    }
  };

  const [tasks] = useState(() => new FileTasks(english, () => void reloadRecords()));
  const taskState = useObservable(tasks);
  useEffect(() => {
    void reloadRecords();
    tasks.start();
    return () => {
      load.current++;
      tasks.dispose();
    };
  }, [tasks]);
  useBridgeEvent("quorvel://history-changed", () => void reloadRecords());

  // Opens the record the task produced; without one (or when it is gone) the task's own text.
  const viewText = async (task: FileTaskView) => {
    tasks.dismiss(task.id);
    if (task.eventId) {
      await reloadRecords();
      if (recordsRef.current.some((record) => record.id === task.eventId)) {
        setExpanded(task.eventId);
        document.getElementById(`history-record-${task.eventId}`)?.scrollIntoView?.({ block: "nearest" });
        return;
      }
    }
    tasks.showResult(task);
  };

  return (
    <div class="recordings-screen">
      <PageHeader
        title={texts.historyTitle}
        action={
          <Button variant="primary" disabled={taskState.busy} onClick={() => void tasks.importFiles()}>
            {texts.importRecording}
          </Button>
        }
      />
      <FileTasksPanel tasks={tasks} english={english} onViewText={(task) => void viewText(task)} />
      <section class="recordings-list" aria-label={texts.recordsHeading}>
        <h2>{texts.recordsHeading}</h2>
        {failed && (
          <p class="alert" role="alert">
            {texts.recordsFailed}
          </p>
        )}
        {records !== null && records.length === 0 && <EmptyState text={texts.noRecords} />}
        {records !== null && records.length > 0 && (
          <ul class="history-records">
            {records.map((record) => {
              const open = expanded === record.id;
              const text = recordText(record);
              return (
                <li
                  key={record.id}
                  id={`history-record-${record.id}`}
                  class={open ? "history-record open" : "history-record"}
                >
                  <button
                    type="button"
                    class="history-record-preview"
                    aria-expanded={open}
                    aria-label={`${texts.viewHistory}: ${text}`}
                    onClick={() => setExpanded(open ? null : record.id)}
                  >
                    {text}
                  </button>
                  {open && <p class="history-record-text">{text}</p>}
                </li>
              );
            })}
          </ul>
        )}
      </section>
    </div>
  );
}
