// Starting a freshly loaded recording on the History screen's player.
//
// WebKitGTK's player now and then reads a Blob from the wrong place while the machine is busy: the
// load fails (the play is refused) or ends with no length. A fresh load of the same Blob reads it
// right, so the load is tried again a few times, a moment apart, before the play counts as failed.

const ATTEMPTS = 4;
const PAUSE_MS = 150;

// Resolves once it plays; stops trying once `wanted` answers false (another recording took the
// player), and rejects when every load failed.
export async function startLoadedRecording(element: HTMLMediaElement, wanted: () => boolean): Promise<void> {
  for (let attempt = 1; wanted(); attempt++) {
    let failure: unknown = new Error("the recording has no length");
    try {
      await element.play();
      if (element.duration !== 0) return;
    } catch (refused) {
      failure = refused;
    }
    if (attempt === ATTEMPTS) throw failure;
    await new Promise((resolve) => setTimeout(resolve, PAUSE_MS));
    if (!wanted()) return;
    element.pause();
    element.load();
  }
}
