// A task view as the back end lists it, for the tests.
import type { FileTaskView } from "./rules";

export function task(id: string, status: string, extra: Partial<FileTaskView> = {}): FileTaskView {
  return {
    id,
    fileName: `${id}.wav`,
    status,
    busy: false,
    model: "qwen3-asr-flash-realtime",
    mixedModels: false,
    completedSegments: 0,
    totalSegments: 0,
    retryable: true,
    replacementJobId: null,
    billingOwner: "managed",
    errorCode: null,
    eventId: null,
    result: null,
    ...extra,
  };
}
