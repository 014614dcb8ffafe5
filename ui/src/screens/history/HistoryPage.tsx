// The History screen: records and recovery copies grouped by day, with search, details, playback of
// retained recordings, copies, re-runs of an action and deletes.
import { useEffect, useRef, useState } from "preact/hooks";
import { invoke, recordingUrl, releaseRecordingUrl } from "../../bridge";
import type { Stage } from "../../model";
import { Button, EmptyState, PageHeader, TextInput } from "../../shared/controls";
import { Dialog } from "../../shared/Dialog";
import { useObservable } from "../../shared/observable";
import { useBridgeEvent } from "../../shared/subscriptions";
import { isEnglish, localeOf, textsFor } from "../../texts/index";
import { FileTasksPanel } from "../files/FileTasksPanel";
import { FileTasks } from "../files/fileTasks";
import type { FileTaskView } from "../files/rules";
import { HistoryRow } from "./HistoryRow";
import { startLoadedRecording } from "./playback";
import {
  buildItems,
  deleteErrorText,
  type HistoryItem,
  type HistoryRecord,
  matches,
  nextExpiryDelay,
  type Operation,
  type RecoveryCopy,
  type TypeFilter,
  truncateError,
  unexpired,
} from "./rules";
import "./history.css";

export const TOAST_MS = 1500;
const BLOCKING: readonly Stage[] = ["arming", "recording", "finalizingAsr", "processing", "delivering"];
const RELOADING: readonly Stage[] = ["completed", "delivering", "idle", "error"];

export interface HistoryPageProps {
  stage: Stage;
  textProcessing: boolean;
  uiLanguage: string;
  onOpenSettings: () => void;
}

interface Running {
  id: string;
  operation: Operation;
  session: number | null;
}

interface Playback {
  id: string;
  state: "playing" | "paused";
}

export function HistoryPage(props: HistoryPageProps) {
  const english = isEnglish(props.uiLanguage);
  const texts = textsFor(english).history;
  const locale = localeOf(props.uiLanguage);
  const [records, setRecords] = useState<HistoryRecord[]>([]);
  const [copies, setCopies] = useState<RecoveryCopy[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [historyEnabled, setHistoryEnabled] = useState(true);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState("");
  const [status, setStatus] = useState("");
  const [filter, setFilter] = useState<TypeFilter>("all");
  const [search, setSearch] = useState("");
  const [expanded, setExpanded] = useState<string | null>(null);
  const [running, setRunning] = useState<Running | null>(null);
  const [deleting, setDeleting] = useState<{ item: HistoryItem; recoveryOnly: boolean } | null>(null);
  const [deleteBusy, setDeleteBusy] = useState(false);
  const [deleteError, setDeleteError] = useState("");
  const [confirming, setConfirming] = useState<HistoryItem | null>(null);
  const [playback, setPlayback] = useState<Playback | null>(null);
  const [audioItem, setAudioItem] = useState<{ id: string; duration: number } | null>(null);
  const [position, setPosition] = useState(0);
  const [toast, setToast] = useState<{ text: string; failed: boolean } | null>(null);
  const [now, setNow] = useState(() => Date.now());

  const shown = useRef(true);
  const loadToken = useRef(0);
  const copyToken = useRef(0);
  const playToken = useRef(0);
  // While a freshly loaded recording starts, its failed loads are tried again, not worded.
  const starting = useRef(false);
  const runningRef = useRef<Running | null>(null);
  const recordsRef = useRef<HistoryRecord[]>([]);
  const audio = useRef<HTMLAudioElement>(null);
  const toastTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  runningRef.current = running;

  const blocked = running !== null || BLOCKING.includes(props.stage);

  const showToast = (text: string, failed = false) => {
    clearTimeout(toastTimer.current);
    setToast({ text, failed });
    toastTimer.current = setTimeout(() => setToast(null), TOAST_MS);
  };

  // Reads both lists; true when both were read.
  const load = async (keepError = false): Promise<boolean> => {
    const token = ++loadToken.current;
    setLoading(true);
    if (!keepError) setError("");
    const [history, recoveries] = await Promise.allSettled([invoke("list_history"), invoke("list_long_recoveries")]);
    if (!shown.current || token !== loadToken.current) return false;
    const at = Date.now();
    setNow(at);
    if (history.status === "fulfilled" && Array.isArray(history.value)) {
      recordsRef.current = history.value as HistoryRecord[];
      setRecords(recordsRef.current);
      setLoaded(true);
    }
    if (recoveries.status === "fulfilled" && Array.isArray(recoveries.value)) {
      const live = unexpired(recoveries.value as RecoveryCopy[], at);
      setCopies(live);
      if (live.length > 0) setLoaded(true);
    }
    const complete =
      history.status === "fulfilled" &&
      Array.isArray(history.value) &&
      recoveries.status === "fulfilled" &&
      Array.isArray(recoveries.value);
    if (!complete) setError(texts.partialFailure);
    try {
      const enabled = await invoke("get_history_enabled");
      if (shown.current && token === loadToken.current && typeof enabled === "boolean") setHistoryEnabled(enabled);
    } catch {
      // the switch shown stays
    }
    if (token === loadToken.current) setLoading(false);
    return complete;
  };

  useEffect(() => {
    shown.current = true;
    void load();
    const onFocus = () => void load(true);
    const onVisible = () => {
      if (document.visibilityState === "visible") void load(true);
    };
    window.addEventListener("focus", onFocus);
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      shown.current = false;
      window.removeEventListener("focus", onFocus);
      document.removeEventListener("visibilitychange", onVisible);
      clearTimeout(toastTimer.current);
      audio.current?.pause();
      replaceSource(null);
    };
  }, []);

  const [fileTasks] = useState(() => new FileTasks(english, () => void load(true)));
  const fileTaskState = useObservable(fileTasks);
  useEffect(() => {
    fileTasks.start();
    return () => fileTasks.dispose();
  }, [fileTasks]);

  // Opens the record a file task produced; without one (or when it is gone) the task's own text.
  const viewFileText = async (task: FileTaskView) => {
    fileTasks.dismiss(task.id);
    if (task.eventId) {
      await load(true);
      const id = task.eventId;
      if (recordsRef.current.some((record) => record.id === id)) {
        setFilter("all");
        setSearch("");
        setExpanded(id);
        document.querySelector(`[data-history-id="${CSS.escape(id)}"]`)?.scrollIntoView?.({ block: "nearest" });
        return;
      }
    }
    fileTasks.showResult(task);
  };

  const previousStage = useRef(props.stage);
  useEffect(() => {
    if (previousStage.current !== props.stage && RELOADING.includes(props.stage)) void load();
    previousStage.current = props.stage;
  }, [props.stage]);

  // A copy disappears one millisecond after its 24 hours.
  useEffect(() => {
    const delay = nextExpiryDelay(copies, Date.now());
    if (delay === null) return;
    const timer = setTimeout(
      () => {
        const at = Date.now();
        setNow(at);
        setCopies((current) => unexpired(current, at));
        void load(true);
      },
      Math.min(delay, 2_147_483_647),
    );
    return () => clearTimeout(timer);
  }, [copies]);

  useBridgeEvent("quorvel://history-action", (event) => {
    const payload = event.payload;
    const current = runningRef.current;
    if (
      current &&
      payload.id === current.id &&
      payload.operation === current.operation &&
      (current.session === null || current.session === payload.session)
    ) {
      setRunning(null);
      if (payload.status === "failed")
        setStatus(`${texts.eventFailed} (${payload.errorCode || "HISTORY_ACTION_FAILED"})`);
      else if (payload.status === "completed") showToast(texts.done[current.operation]);
    }
    if (payload.status === "completed" || payload.status === "failed") void load();
  });

  useBridgeEvent("quorvel://history-changed", (event) => {
    if (event.payload === "HISTORY_SAVE_FAILED") setStatus(texts.historySaveFailed);
    else if (event.payload === "LOCAL_HISTORY_AUDIO_SAVE_FAILED") setStatus(texts.audioSaveFailed);
    void load(true);
  });

  const items = buildItems(records, copies, now);
  const visible = items.filter((item) => matches(item, filter, search, english));

  // A reload that took away the loaded item's recording stops it.
  useEffect(() => {
    if (!audioItem) return;
    const item = items.find((candidate) => candidate.id === audioItem.id);
    if (!item?.audioPath) stopPlayback();
  });

  // Loads `url` into the player (null: empties it) and lets go of what the previous one held.
  function replaceSource(url: string | null) {
    const element = audio.current;
    if (!element) return;
    const previous = element.getAttribute("src");
    if (url === null) element.removeAttribute("src");
    else element.src = url;
    if (previous) releaseRecordingUrl(previous);
  }

  function stopPlayback() {
    playToken.current++;
    starting.current = false;
    audio.current?.pause();
    replaceSource(null);
    setPlayback(null);
    setAudioItem(null);
  }

  const play = async (item: HistoryItem) => {
    const element = audio.current;
    if (!element || !item.audioPath) return;
    if (playback?.id === item.id && playback.state === "playing") {
      element.pause();
      setPlayback({ id: item.id, state: "paused" });
      return;
    }
    const token = ++playToken.current;
    const failed = () => {
      if (token !== playToken.current || !shown.current) return;
      setPlayback(null);
      showToast(texts.playFailed, true);
    };
    const fresh = audioItem?.id !== item.id;
    if (fresh) {
      // Emptied and readied in the click itself: WebKitGTK lets an element readied by a click play
      // once its recording is read, however long the reading took; later it would refuse.
      element.pause();
      replaceSource(null);
      element.load();
      setAudioItem(null);
      let url: string;
      try {
        url = await recordingUrl(item.audioPath);
      } catch {
        failed();
        return;
      }
      if (token !== playToken.current || !shown.current) {
        releaseRecordingUrl(url);
        return;
      }
      replaceSource(url);
      element.currentTime = 0;
      setPosition(0);
      setAudioItem({ id: item.id, duration: (item.recording?.durationMs ?? 0) / 1000 });
    }
    try {
      if (fresh) {
        starting.current = true;
        await startLoadedRecording(element, () => token === playToken.current && shown.current);
      } else {
        await element.play();
      }
      if (token === playToken.current && shown.current) setPlayback({ id: item.id, state: "playing" });
    } catch {
      failed();
    } finally {
      if (token === playToken.current) starting.current = false;
    }
  };

  const copy = async (text: string) => {
    if (text.trim() === "") return;
    const token = ++copyToken.current;
    try {
      await invoke("copy_result", { text });
      if (token === copyToken.current && shown.current) showToast(texts.copied);
    } catch {
      if (token === copyToken.current && shown.current) showToast(texts.copyFailed, true);
    }
  };

  const runAction = async (item: HistoryItem, operation: Operation, billingConfirmed = false) => {
    if (runningRef.current || !item.history) return;
    if (operation === "retranscribe" && !billingConfirmed && item.recovery?.billingUncertain) {
      setConfirming(item);
      return;
    }
    const mine: Running = { id: item.history.id, operation, session: null };
    runningRef.current = mine;
    setRunning(mine);
    setError("");
    setStatus("");
    try {
      const session = await invoke("run_history_action", {
        id: item.history.id,
        operation,
        ...(billingConfirmed ? { billingConfirmed: true } : {}),
      });
      if (runningRef.current === mine && typeof session === "number") {
        const known = { ...mine, session };
        runningRef.current = known;
        setRunning(known);
      }
    } catch (failure) {
      if (runningRef.current !== mine) return;
      runningRef.current = null;
      setRunning(null);
      const text = typeof failure === "string" ? failure : String(failure);
      if (operation === "retranscribe" && text.includes("FILE_BILLING_CONFIRMATION_REQUIRED")) setConfirming(item);
      else setStatus(`${texts.actionFailed} (${truncateError(failure)})`);
    }
  };

  const cancelAction = async () => {
    const current = runningRef.current;
    if (!current || current.session === null) return;
    try {
      await invoke("cancel_history_action", { session: current.session });
      if (runningRef.current === current) {
        runningRef.current = null;
        setRunning(null);
        setStatus(texts.cancelled);
      }
    } catch {
      if (shown.current) setStatus(texts.cancelFailed);
    }
  };

  const confirmDelete = async () => {
    if (!deleting || deleteBusy || blocked) return;
    const { item, recoveryOnly } = deleting;
    const full = !recoveryOnly && item.history !== null;
    setDeleteBusy(true);
    setDeleteError("");
    try {
      if (full && item.history) await invoke("delete_history", { id: item.history.id });
      else if (item.recovery) await invoke("delete_long_recovery", { id: item.recovery.id });
      if (!shown.current) return;
      if (full && (playback?.id === item.id || audioItem?.id === item.id)) stopPlayback();
      if (full && item.history) {
        const id = item.history.id;
        setRecords((current) => current.filter((record) => record.id !== id));
      }
      if (item.recovery) {
        const id = item.recovery.id;
        setCopies((current) => current.filter((copy) => copy.id !== id));
      }
      if (full) setExpanded((current) => (current === item.id ? null : current));
      setDeleting(null);
      const refreshed = await load();
      if (!shown.current) return;
      if (!refreshed) showToast(texts.deletedRefreshFailed, true);
      else showToast(full ? texts.deleted : texts.recoveryRemoved);
    } catch (failure) {
      await load(true);
      if (shown.current) setDeleteError(deleteErrorText(failure, english));
    } finally {
      if (shown.current) setDeleteBusy(false);
    }
  };

  const groups: { key: string; label: string; items: HistoryItem[] }[] = [];
  for (const item of visible) {
    const label = dayLabel(item.createdAt, locale, texts.timeUnavailable);
    const last = groups[groups.length - 1];
    if (last && last.key === label) last.items.push(item);
    else groups.push({ key: label, label, items: [item] });
  }

  const filters: TypeFilter[] = ["all", "dictation", "assist", "workflow"];
  return (
    <div class="history-page">
      <PageHeader
        title={texts.title}
        description={texts.description}
        action={
          <Button variant="primary" disabled={fileTaskState.busy} onClick={() => void fileTasks.importFiles()}>
            {textsFor(english).files.importRecording}
          </Button>
        }
      />
      <FileTasksPanel tasks={fileTasks} english={english} onViewText={(task) => void viewFileText(task)} />
      {error && (
        <div class="history-error">
          <p class="alert" role="alert">
            {error}
          </p>
          <Button disabled={loading} onClick={() => void load()}>
            {texts.retry}
          </Button>
        </div>
      )}
      {!loaded && <p role="status">{texts.loading}</p>}
      <div class="history-toolbar" role="toolbar" aria-label={texts.tools}>
        <div class="history-filters" role="tablist" aria-label={texts.historyType}>
          {filters.map((id) => (
            <button
              key={id}
              type="button"
              role="tab"
              aria-selected={filter === id}
              class={filter === id ? "history-filter active" : "history-filter"}
              onClick={() => setFilter(id)}
            >
              {texts.filters[id]}
            </button>
          ))}
        </div>
        <TextInput
          className="history-search"
          type="search"
          aria-label={texts.search}
          placeholder={texts.search}
          value={search}
          onInput={(event) => setSearch(event.currentTarget.value)}
        />
      </div>
      {!historyEnabled && (
        <div class="history-off">
          <p>{texts.savingOff}</p>
          <Button variant="ghost" onClick={props.onOpenSettings}>
            {texts.goToSettings}
          </Button>
        </div>
      )}
      {loaded && items.length === 0 && historyEnabled && <EmptyState text={texts.empty} />}
      {items.length > 0 && visible.length === 0 && <EmptyState text={texts.noMatch} />}
      {running && (
        <div class="history-running" role="status">
          <span>{texts.running[running.operation]}</span>
          <Button disabled={running.session === null} onClick={() => void cancelAction()}>
            {texts.cancel}
          </Button>
        </div>
      )}
      {groups.map((group) => (
        <section key={group.key} class="history-day">
          <h2>{group.label}</h2>
          <ul class="history-list">
            {group.items.map((item) => (
              <HistoryRow
                key={item.id}
                item={item}
                english={english}
                locale={locale}
                expanded={expanded === item.id}
                blocked={blocked}
                deleting={deleteBusy}
                textProcessing={props.textProcessing}
                playback={playback?.id === item.id ? playback.state : null}
                duration={audioItem?.id === item.id ? audioItem.duration : null}
                position={audioItem?.id === item.id ? position : null}
                onSeek={(seconds) => {
                  if (audio.current && audioItem?.id === item.id) audio.current.currentTime = seconds;
                }}
                onToggle={() => setExpanded((current) => (current === item.id ? null : item.id))}
                onExpand={() => setExpanded(item.id)}
                onPlay={() => void play(item)}
                onCopy={(text) => void copy(text)}
                onAction={(operation) => void runAction(item, operation)}
                onDelete={(recoveryOnly) => {
                  setDeleteError("");
                  setDeleting({ item, recoveryOnly });
                }}
              />
            ))}
          </ul>
        </section>
      ))}
      {status && (
        <p class="history-status" role="status">
          {status}
        </p>
      )}
      {toast && (
        <div class={toast.failed ? "history-toast failed" : "history-toast"} role="status">
          {toast.text}
        </div>
      )}
      {/* biome-ignore lint/a11y/useMediaCaption: recordings of the user's own dictation have no captions */}
      <audio
        ref={audio}
        class="history-audio"
        aria-label={texts.player}
        preload="metadata"
        onLoadedMetadata={(event) => {
          const duration = event.currentTarget.duration;
          if (Number.isFinite(duration)) setAudioItem((current) => (current ? { ...current, duration } : current));
        }}
        onTimeUpdate={(event) => setPosition(event.currentTarget.currentTime)}
        onEnded={(event) => {
          event.currentTarget.currentTime = 0;
          setPosition(0);
          setPlayback(null);
        }}
        onError={() => {
          if (!audioItem || starting.current) return;
          setPlayback(null);
          showToast(texts.playFailed, true);
        }}
      />
      <Dialog
        open={deleting !== null}
        title={deleting?.recoveryOnly ? texts.removeTitle : texts.deleteTitle}
        onClose={() => {
          if (!deleteBusy) setDeleting(null);
        }}
        footer={
          <>
            <Button disabled={deleteBusy} onClick={() => setDeleting(null)}>
              {texts.cancel}
            </Button>
            <Button variant="danger" disabled={deleteBusy || blocked} onClick={() => void confirmDelete()}>
              {deleteBusy ? texts.deleting : deleting?.recoveryOnly ? texts.confirmRemove : texts.confirmDelete}
            </Button>
          </>
        }
      >
        <p>
          {deleting?.recoveryOnly
            ? texts.removeText
            : deleting?.item.history
              ? texts.deleteRecordText
              : texts.deleteRecoveryOnlyText}
        </p>
        {blocked && <p class="alert">{texts.finishTaskFirst}</p>}
        {deleteError && (
          <p class="alert" role="alert">
            {deleteError}
          </p>
        )}
      </Dialog>
      <Dialog
        open={confirming !== null}
        title={texts.confirmTitle}
        onClose={() => setConfirming(null)}
        footer={
          <>
            <Button onClick={() => setConfirming(null)}>{texts.cancel}</Button>
            <Button
              variant="primary"
              onClick={() => {
                const item = confirming;
                setConfirming(null);
                if (item) void runAction(item, "retranscribe", true);
              }}
            >
              {texts.confirmContinue}
            </Button>
          </>
        }
      >
        <p>{texts.confirmText}</p>
      </Dialog>
    </div>
  );
}

function dayLabel(createdAt: number, locale: string, unavailable: string): string {
  const at = new Date(createdAt * 1000);
  if (Number.isNaN(at.getTime())) return unavailable;
  return at.toLocaleDateString(locale, { year: "numeric", month: "long", day: "numeric" });
}
