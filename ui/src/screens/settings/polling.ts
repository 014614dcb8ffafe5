// The lists the Settings screen reads from the back end while it is shown: the file tasks (once a
// second after each answer, for the update gate) and the microphones.
import { useEffect, useRef, useState } from "preact/hooks";
import { invoke } from "../../bridge";
import { type FileTaskState, fileTaskState } from "./rules";

export const FILE_TASK_POLL_MS = 1000;

export function useFileTaskState(): FileTaskState {
  const [state, setState] = useState<FileTaskState>("unknown");
  useEffect(() => {
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const ask = () => {
      invoke("list_file_transcriptions")
        .then(fileTaskState, () => "unknown" as const)
        .then((next) => {
          if (!live) return;
          setState(next);
          timer = setTimeout(ask, FILE_TASK_POLL_MS);
        });
    };
    ask();
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, []);
  return state;
}

export interface Microphone {
  id: string;
  name: string;
}

export interface Microphones {
  devices: Microphone[];
  failed: boolean;
  refresh: () => void;
}

// Only the answer of the latest read counts.
export function useMicrophones(): Microphones {
  const [devices, setDevices] = useState<Microphone[]>([]);
  const [failed, setFailed] = useState(false);
  const generation = useRef(0);
  const refresh = () => {
    const mine = ++generation.current;
    invoke("list_microphones").then(
      (answer) => {
        if (mine !== generation.current) return;
        const list = Array.isArray(answer)
          ? answer.filter((device) => typeof device?.id === "string" && typeof device.name === "string")
          : [];
        setDevices(list);
        setFailed(!Array.isArray(answer));
      },
      () => {
        if (mine === generation.current) setFailed(true);
      },
    );
  };
  useEffect(() => {
    refresh();
    return () => {
      generation.current++;
    };
  }, []);
  return { devices, failed, refresh };
}
