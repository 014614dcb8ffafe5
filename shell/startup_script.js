// The window shell's start-up script, run in the main view before the page's own script. Events the
// shell sends before the page's bridge is connected wait here (the first 256) instead of being lost;
// the bridge takes them with window.__quorvelTakeEvents(deliver) and from then on receives every event.
(() => {
  const waiting = [];
  window.__quorvelEvent = (name, payload) => {
    if (waiting.length < 256) waiting.push([name, payload]);
  };
  window.__quorvelTakeEvents = (deliver) => {
    window.__quorvelEvent = deliver;
    for (const [name, payload] of waiting.splice(0)) deliver(name, payload);
  };
})();
