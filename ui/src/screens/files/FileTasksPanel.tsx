// The panel of running and recently finished file transcriptions, with its dialogs.
import { Button } from "../../shared/controls";
import { Dialog } from "../../shared/Dialog";
import { useObservable } from "../../shared/observable";
import { textsFor } from "../../texts/index";
import type { FileTasks } from "./fileTasks";
import {
  ATTENTION_STATUSES,
  canCancel,
  canRetry,
  type FileTaskView,
  fileMessage,
  retryLabel,
  shownTasks,
  statusLabel,
} from "./rules";
import "./files.css";

function TaskRow({
  task,
  tasks,
  english,
  onViewText,
}: {
  task: FileTaskView;
  tasks: FileTasks;
  english: boolean;
  onViewText: (task: FileTaskView) => void;
}) {
  const texts = textsFor(english).files;
  const busy = tasks.state.busy;
  const attention = ATTENTION_STATUSES.includes(task.status);
  return (
    <li class={`file-task file-task-${task.status}`}>
      <div class="file-task-main">
        <span class="file-task-name" title={task.fileName}>
          {task.fileName}
        </span>
        <span class="file-task-line">
          {`${statusLabel(task, english)} · ${task.model}${task.mixedModels ? texts.mixedModels : ""}`}
        </span>
        {task.status === "awaitingConsent" && <span class="file-task-note">{texts.consentNote}</span>}
        {task.errorCode && <span class="file-task-error">{fileMessage(task.errorCode, english)}</span>}
      </div>
      <div class="file-task-actions">
        {task.status === "awaitingConsent" && (
          <Button variant="primary" disabled={busy} onClick={() => void tasks.consent(task)}>
            {texts.consent}
          </Button>
        )}
        {canRetry(task) && (
          <Button disabled={busy || task.busy} onClick={() => void tasks.retry(task)}>
            {retryLabel(task, english)}
          </Button>
        )}
        {task.status === "completed" && <Button onClick={() => onViewText(task)}>{texts.viewText}</Button>}
        {attention && (
          <Button variant="danger" disabled={busy || task.busy} onClick={() => tasks.askRemove(task)}>
            {texts.remove}
          </Button>
        )}
        {canCancel(task) && (
          <Button variant="ghost" disabled={busy} onClick={() => void tasks.cancel(task)}>
            {texts.cancel}
          </Button>
        )}
      </div>
    </li>
  );
}

export function FileTasksPanel({
  tasks,
  english,
  onViewText,
}: {
  tasks: FileTasks;
  english: boolean;
  onViewText: (task: FileTaskView) => void;
}) {
  const texts = textsFor(english).files;
  const state = useObservable(tasks);
  const { active, finished } = shownTasks(state.tasks, state.recent);
  const showActive = active.length === 1 || state.expanded;
  const row = (task: FileTaskView) => (
    <TaskRow key={task.id} task={task} tasks={tasks} english={english} onViewText={onViewText} />
  );
  const preview = state.retryDialog?.preview;
  return (
    <section class="file-tasks" aria-label={texts.importRecording}>
      {state.error && (
        <p class="alert" role="alert">
          {state.error}
        </p>
      )}
      {active.length > 1 && (
        <Button className="file-tasks-summary" aria-expanded={state.expanded} onClick={() => tasks.toggleExpanded()}>
          <span>{texts.tasks(active.length)}</span>
          <span class="file-tasks-view">{texts.viewTasks}</span>
        </Button>
      )}
      {(showActive || finished.length > 0) && (
        <ul class="file-task-list">
          {showActive && active.map(row)}
          {finished.map(row)}
        </ul>
      )}

      <Dialog
        open={state.retryDialog !== null}
        title={preview?.requiresNewJob ? texts.retryNewTitle : texts.retryTitle}
        onClose={() => tasks.closeRetry()}
        footer={
          <>
            <Button disabled={state.busy} onClick={() => tasks.closeRetry()}>
              {texts.notNow}
            </Button>
            <Button variant="primary" disabled={state.busy} onClick={() => void tasks.confirmRetry()}>
              {preview?.requiresNewJob ? texts.createAndTranscribe : texts.reprocess}
            </Button>
          </>
        }
      >
        {preview && (
          <div class="file-dialog-text">
            <p>{`${texts.thisAttempt}${texts.colon}${preview.currentModel}`}</p>
            {preview.configChanged && <p>{texts.configChanged}</p>}
            {preview.requiresNewJob && <p>{texts.requiresNewJob}</p>}
            {preview.billingUncertain && <p class="file-warning">{texts.billingUncertain}</p>}
            {preview.mayChargeAgain && !preview.billingUncertain && <p>{texts.mayChargeAgain}</p>}
            {state.error && <p class="alert">{state.error}</p>}
          </div>
        )}
      </Dialog>

      <Dialog
        open={state.removeTask !== null}
        title={texts.removeTitle}
        onClose={() => tasks.closeRemove()}
        footer={
          <>
            <Button disabled={state.busy} onClick={() => tasks.closeRemove()}>
              {texts.keepTask}
            </Button>
            <Button variant="danger" disabled={state.busy} onClick={() => void tasks.confirmRemove()}>
              {texts.remove}
            </Button>
          </>
        }
      >
        <p>{texts.removeText}</p>
      </Dialog>

      <Dialog
        open={state.cancelTask !== null}
        title={texts.cancelTitle}
        onClose={() => tasks.closeCancel()}
        footer={
          <>
            <Button disabled={state.busy} onClick={() => tasks.closeCancel()}>
              {texts.keepProcessing}
            </Button>
            <Button variant="danger" disabled={state.busy} onClick={() => void tasks.confirmCancel()}>
              {texts.confirmCancel}
            </Button>
          </>
        }
      >
        <p>{texts.cancelText}</p>
      </Dialog>

      <Dialog
        open={state.resultTask !== null}
        title={texts.resultTitle}
        onClose={() => tasks.closeResult()}
        footer={
          <>
            <Button onClick={() => void tasks.copyResult(state.resultTask?.result ?? "")}>{texts.copy}</Button>
            <Button variant="primary" onClick={() => tasks.closeResult()}>
              {texts.ok}
            </Button>
          </>
        }
      >
        <p class="file-result">{state.resultTask?.result ?? ""}</p>
        {state.error && <p class="alert">{state.error}</p>}
      </Dialog>
    </section>
  );
}
