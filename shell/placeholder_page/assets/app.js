// The stand-in page: calls the application's commands through the shell's bridge (the GTK shell's
// message handler, else the web shell's WebSocket) and shows the answers and the events.
const commands = [
  "begin_text_capture", "begin_text_from_record", "cancel_history_action", "cancel_model_download",
  "cancel_recording", "cancel_shortcut_capture", "cancel_text_processing", "capture_shortcut",
  "clear_local_data", "clear_local_entries", "copy_pending_result", "delete_history", "delete_local_entry",
  "delete_long_recovery", "deliver_text_result", "discard_pending_result", "download_model", "get_asr_models",
  "get_desktop_bootstrap", "get_dictation_settings", "get_history_enabled", "get_launch_at_login",
  "get_local_model_status", "get_mac_snapshot", "get_selected_style", "get_settings", "get_text_context",
  "insert_result", "list_history", "list_local_entries", "list_long_recoveries", "list_microphones",
  "list_style_app_candidates", "list_writing_styles", "open_recordings_directory", "process_text",
  "reset_overlay_placement", "resolve_style_app_presentations", "restore_pending_result", "run_history_action",
  "save_custom_provider", "save_dictation_settings", "save_local_entry", "select_style", "set_history_enabled",
  "set_launch_at_login", "start_recording", "start_recording_from_home", "stop_recording",
  "test_custom_provider", "update_settings",
];

const gtk = window.webkit?.messageHandlers?.quorvel;
let socket;
let nextId = 1;
const pending = new Map();

function webSocket() {
  if (socket) return socket;
  const token = new URLSearchParams(location.hash.slice(1)).get("token") ?? sessionStorage.getItem("quorvel-token");
  if (token) sessionStorage.setItem("quorvel-token", token);
  history.replaceState(null, "", location.pathname);
  socket = new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://${location.host}/bridge`);
    ws.onopen = () => {
      ws.send(JSON.stringify({ token }));
      resolve(ws);
    };
    ws.onerror = () => reject("BRIDGE_UNAVAILABLE");
    ws.onclose = () => {
      for (const { fail } of pending.values()) fail("BRIDGE_CLOSED");
      pending.clear();
    };
    ws.onmessage = (message) => {
      const data = JSON.parse(message.data);
      if ("event" in data) return window.__quorvelEvent(data.event, data.payload);
      const call = pending.get(data.id);
      if (!call) return;
      pending.delete(data.id);
      if ("ok" in data) call.done(data.ok);
      else call.fail(data.err);
    };
  });
  return socket;
}

async function invoke(cmd, args = {}) {
  if (gtk) {
    const answer = await gtk.postMessage({ cmd, args });
    if ("ok" in answer) return answer.ok;
    throw answer.err;
  }
  const ws = await webSocket();
  const id = nextId++;
  return new Promise((done, fail) => {
    pending.set(id, { done, fail });
    ws.send(JSON.stringify({ id, cmd, args }));
  });
}

window.__quorvelEvent = (name, payload) => {
  const events = document.getElementById("events");
  events.textContent = `${name} ${JSON.stringify(payload)}\n${events.textContent}`.slice(0, 20000);
};

function show(state, value) {
  const answer = document.getElementById("answer");
  answer.dataset.state = state;
  answer.textContent = `${state}: ${JSON.stringify(value, null, 2)}`;
}

const list = document.getElementById("command-list");
const options = document.getElementById("commands");
for (const name of commands) {
  const item = document.createElement("li");
  item.textContent = name;
  item.addEventListener("click", () => {
    document.getElementById("command").value = name;
  });
  list.append(item);
  const option = document.createElement("option");
  option.value = name;
  options.append(option);
}

document.getElementById("call").addEventListener("submit", async (event) => {
  event.preventDefault();
  const name = document.getElementById("command").value.trim();
  let args;
  try {
    args = JSON.parse(document.getElementById("args").value || "{}");
  } catch {
    return show("error", "the arguments are not JSON");
  }
  try {
    show("ok", await invoke(name, args));
  } catch (error) {
    show("error", error);
  }
});

const status = document.getElementById("status");
invoke("get_history_enabled")
  .then((enabled) => {
    status.dataset.state = "ready";
    status.textContent = `Connected (history ${enabled ? "on" : "off"}).`;
  })
  .catch((error) => {
    status.dataset.state = "error";
    status.textContent = `The shell did not answer: ${JSON.stringify(error)}`;
  });
