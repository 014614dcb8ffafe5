/* The flat C interface of the native layer. Texts are NUL-terminated UTF-8; a returned buffer is owned by
 * the caller and released with qv_free_bytes. Every function may be called from any thread. */
#ifndef QUORVEL_NATIVE_QV_H
#define QUORVEL_NATIVE_QV_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#else
#include <stdbool.h>
#endif

/* The platform: the start-up code opens the native layer's platform once (its desktop, none without a
 * display, the input path, the delivery, the capture desktop and the presenters, with the options the
 * environment gave at start-up) and installs it; the qv_ functions of the desktop, the input, the
 * insertion, the reference capture and the presentation read the installed platform. Without one, or
 * without its desktop, they answer their "unavailable" values: no tap, no permission, no target,
 * nothing pasted or copied, nothing shown. */

/* Ownership: an element or window handle (void*) that a qv_ function answers, or that a quorvel_
 * callback receives, carries one reference owned by the receiver, released exactly once with
 * qv_release_target; qv_retain_target adds a reference for a second owner. Null means no element.
 * The quorvel_ callbacks are defined by the core and called directly by the native layer. */

/* Releases a buffer answered by the native layer; null is ignored. */
void qv_free_bytes(void* bytes);

/* The frontmost application as JSON {"pid","app":{"bundleId","bundlePath","processName"}[,"browserTitle"]},
 * or null when there is no usable one or it changed while the answer was built. A non-zero flag adds the
 * focused window title of a known browser when the process is trusted for Accessibility. */
char* qv_style_target(int include_browser_title);

/* Marks the directory at `path` as excluded from backups (the extended attribute user.xdg.robots.backup
 * set to "false"); false when the path is null or the file system refuses. */
bool qv_exclude_from_backup(const char* path);

/* {"displayName"?,"iconDataUrl"?} of the installed application an identity {"bundleId","bundlePath"} names,
 * or null when none matches. */
char* qv_style_app_presentation(const char* identity_json);

/* Launch at login of the main application: enabled (QV_LOGIN_ENABLED), waiting for the user's approval
 * (QV_LOGIN_REQUIRES_APPROVAL), and the change, which answers true at once when the status already is
 * QV_LOGIN_ENABLED (for true) or QV_LOGIN_NOT_REGISTERED (for false), else the outcome of the registration or
 * unregistration request. Synchronous. */
bool qv_launch_at_login_enabled(void);
bool qv_launch_at_login_requires_approval(void);
bool qv_set_launch_at_login(bool enabled);

/* ---- services the application hands the native layer at start-up ---------------------------------
 * Each is a table of functions with a context; the native layer copies the table, and the context must
 * stay valid until another table (or null) is installed. Installing waits for calls in flight. */

/* The login-item service of the main application: its status (QV_LOGIN_*) and the request that registers
 * (true) or unregisters it, true on success. */
enum { QV_LOGIN_NOT_REGISTERED = 0, QV_LOGIN_ENABLED = 1, QV_LOGIN_REQUIRES_APPROVAL = 2 };
typedef struct qv_login_service {
  void* context;
  int (*status)(void* context);
  bool (*request)(void* context, bool enabled);
} qv_login_service;

/* Serves the launch-at-login functions from `service`; null installs none (never registered, every
 * request refused). */
void qv_install_login_service(const qv_login_service* service);

/* Keychain statuses, the codes of the Security framework. */
#define QV_KEYCHAIN_SUCCESS 0
#define QV_KEYCHAIN_ALLOCATION_FAILED (-108)
#define QV_KEYCHAIN_NOT_AVAILABLE (-25291)
#define QV_KEYCHAIN_ITEM_NOT_FOUND (-25300)

/* The fixed items of the application's keychain service (provider keys are named at run time). */
#define QV_KEYCHAIN_ITEM_LOCAL_DATA_KEY "local-data-key-v1"
#define QV_KEYCHAIN_ITEM_TEMPORARY_AUDIO_KEY "temporary-audio-key-v1"
#define QV_KEYCHAIN_ITEM_DEVICE_REGISTRATION "device-registration-v1"
#define QV_KEYCHAIN_ITEM_ACCOUNT_REFRESH "account-refresh-v1"

/* A keychain of generic-password items: `set` adds or updates an item, `get` answers a status and, on
 * success, a copy of the item in memory from malloc (at least one byte) that the native layer frees,
 * `remove` deletes. `interactive` false forbids any prompt. */
typedef struct qv_keychain_service {
  void* context;
  int32_t (*set)(void* context, const char* name, const uint8_t* bytes, size_t length, bool interactive);
  int32_t (*get)(void* context, const char* name, bool interactive, uint8_t** out_bytes, size_t* out_length);
  int32_t (*remove)(void* context, const char* name);
} qv_keychain_service;

/* Serves the qv_keychain_ functions from `service`; null installs none (every call answers
 * QV_KEYCHAIN_NOT_AVAILABLE). */
void qv_install_keychain_service(const qv_keychain_service* service);

/* Keychain items. One process-wide mutex serialises every operation, deletion included; diagnostic lines
 * go to standard error when QUORVEL_P0_DIAGNOSTICS is "1". Call off the main thread (a prompt may block).
 * set: true when the item now holds the bytes; a null name, or null bytes with a non-zero length, fail.
 * get: a newly allocated copy of the item (at least one byte, so an empty item still gives a non-null
 * pointer, released with qv_free_bytes) or null; `out_status` is always written when the arguments are
 * valid. delete: true when the item is gone (deleted or not found). */
bool qv_keychain_set(const char* name, const uint8_t* bytes, size_t length);
bool qv_keychain_set_noninteractive(const char* name, const uint8_t* bytes, size_t length);
uint8_t* qv_keychain_get(const char* name, size_t* out_length, int32_t* out_status);
uint8_t* qv_keychain_get_noninteractive(const char* name, size_t* out_length, int32_t* out_status);
bool qv_keychain_delete(const char* name);
/* When QUORVEL_KEYCHAIN_PROBE_ONLY was exactly "1" at start-up: reads the four fixed items non-interactively, prints
 * one "[quorvel-p0] probe item=<label> status=<status>" line each to standard error and answers true
 * (the caller then ends the program); otherwise answers false and touches nothing. */
bool qv_keychain_probe(void);
/* Reference context. The screen-capture preflight (no prompt) and request (the system may prompt). */
bool qv_preflight_screen_recording(void);
bool qv_request_screen_recording(void);
/* The frozen target of a capture: the application `pid` (the frontmost one when pid < 1) with its
 * focused element (0 for none), or null when there is no usable one. qv_capture_reference consumes it. */
typedef struct QVReferenceTarget QVReferenceTarget;
QVReferenceTarget* qv_freeze_context_target(int32_t pid, uint64_t element);
/* One JSON object with the captured sources ("selectedText", "before", "after", "application",
 * "screenOcr", "imageJpeg"), or null when the target changed or `cancelled(context)` answered true.
 * Runs on the calling thread; always releases `target`. */
char* qv_capture_reference(QVReferenceTarget* target, bool application, bool selected_text, bool screen_ocr,
                           bool screen_image, bool (*cancelled)(void* context), void* context);
/* ---- Input events ------------------------------------------------------------------------------ */

/* Virtual key codes of the keys both sides name (the key code of quorvel_shortcut_event and of the
 * shortcut chords); a physical key without a code is QV_KEY_UNKNOWN, which no binding can name. */
enum {
  QV_KEY_Q = 12,
  QV_KEY_W = 13,
  QV_KEY_DIGIT_1 = 18,
  QV_KEY_DIGIT_2 = 19,
  QV_KEY_DIGIT_3 = 20,
  QV_KEY_TAB = 48,
  QV_KEY_SPACE = 49,
  QV_KEY_ESCAPE = 53,
  QV_KEY_RIGHT_COMMAND = 54,
  QV_KEY_LEFT_COMMAND = 55,
  QV_KEY_LEFT_SHIFT = 56,
  QV_KEY_CAPS_LOCK = 57,
  QV_KEY_LEFT_OPTION = 58,
  QV_KEY_LEFT_CONTROL = 59,
  QV_KEY_RIGHT_SHIFT = 60,
  QV_KEY_RIGHT_OPTION = 61,
  QV_KEY_RIGHT_CONTROL = 62,
  QV_KEY_FN = 63,
  QV_KEY_HIGHEST = 126, /* the highest code a binding may name */
  QV_KEY_UNKNOWN = 0xFFFF
};

/* Bits of a modifier mask (quorvel_shortcut_event and the shortcut chords): each side's key apart. */
enum {
  QV_MODIFIER_LEFT_CONTROL = 0x01,
  QV_MODIFIER_RIGHT_CONTROL = 0x02,
  QV_MODIFIER_LEFT_OPTION = 0x04,
  QV_MODIFIER_RIGHT_OPTION = 0x08,
  QV_MODIFIER_LEFT_SHIFT = 0x10,
  QV_MODIFIER_RIGHT_SHIFT = 0x20,
  QV_MODIFIER_LEFT_COMMAND = 0x40,
  QV_MODIFIER_RIGHT_COMMAND = 0x80,
  QV_MODIFIER_ALL = 0xFF
};

/* Kinds of the input events the native layer reports to the core (there is no kind 3). */
enum {
  QV_INPUT_FN_RELEASED = 0,
  QV_INPUT_FN_PRESSED = 1,
  QV_INPUT_FN_MODIFIER = 2,
  QV_INPUT_FALLBACK_HOTKEY = 4,
  QV_INPUT_SLEEP_OR_LOCK = 5,
  QV_INPUT_MICROPHONE_ANSWERED = 6
};

/* Bits of the input-monitoring status. */
enum {
  QV_INPUT_MONITORING_GRANTED = 0x1,
  QV_INPUT_MONITORING_TAP_RUNNING = 0x2,
  QV_INPUT_MONITORING_TRUSTED = 0x4,
  QV_INPUT_MONITORING_START_FAILED = 0x8
};

/* The key tap (the hold key, shortcuts, Escape) and the fallback hot key. The tap is created once and
 * lives until the process ends; creating it unregisters the fallback hot key. */
bool qv_start_fn_monitor(void);
/* Status bits; asks quorvel_check_input_monitoring whether starting the tap is allowed now. */
uint32_t qv_check_input_monitoring(bool allow_start);
/* Called only by quorvel_check_input_monitoring: the status bits, starting the tap when allowed. */
uint32_t qv_check_input_monitoring_on_main(bool allow_start);
/* Marks the current hold as taken by a recording: its release is swallowed and reported as
 * QV_INPUT_FN_RELEASED. */
void qv_commit_fn_hold(void);
/* Registers Option+Space (Alt+Space on X11) unless a hot key or the tap exists; true when one of them
 * exists afterwards. */
bool qv_start_fallback_hotkey(void);
/* The chords of the configured shortcuts: `count` key codes with their modifier masks, as
 * quorvel_shortcut_event reads them. Where the tap cannot drop events (X11) they are held while the
 * tap exists, so the focused application never sees them, and released when no longer given; their
 * keys still reach quorvel_shortcut_event. Answers QV_INPUT_MONITORING_START_FAILED while another
 * program holds one of them (the input-monitoring status then carries it too), else 0. */
uint32_t qv_set_shortcut_chords(const uint16_t* key_codes, const uint16_t* modifiers, uint32_t count);
/* The key held to dictate where the keyboard has no fn key (X11): the X keysym name the tap listens to,
 * the one QUORVEL_HOLD_KEY named when the keyboard has it, else Control_R. Null without a desktop, or
 * on one whose keyboard has an fn key of its own. */
char* qv_hold_key(void);

/* ---- Permissions and lifecycle ----------------------------------------------------------------- */

bool qv_preflight_input_monitoring(void);
bool qv_request_input_monitoring(void);
bool qv_preflight_accessibility(void);
bool qv_request_accessibility(void);
/* The microphone's authorization (denied covers restricted). */
enum { QV_MICROPHONE_NOT_DETERMINED = 0, QV_MICROPHONE_AUTHORIZED = 1, QV_MICROPHONE_DENIED = 2 };
int32_t qv_microphone_status(void);
/* Asks for microphone access; the answer arrives later as QV_INPUT_MICROPHONE_ANSWERED. */
void qv_request_microphone(void);
/* The privacy panes of the system settings. */
enum { QV_PANE_INPUT_MONITORING = 0, QV_PANE_ACCESSIBILITY = 1, QV_PANE_MICROPHONE = 2 };
/* Opens a privacy pane; false for any other number. */
bool qv_open_permission_settings(int32_t pane);
bool qv_secure_input_active(void);
/* Remembers the previous regular application, raises the interaction epoch on activations of other
 * applications and reports sleep, session resignation and screen lock as QV_INPUT_SLEEP_OR_LOCK. Only the first call
 * acts. */
void qv_start_lifecycle_monitor(void);
/* True only when the remembered previous application still runs, has this pid and is frontmost. */
bool qv_previous_application_active(int32_t pid);

/* ---- Insertion target -------------------------------------------------------------------------- */

/* The seed: the frontmost process id (0 when none) and the interaction epoch; true when a frontmost
 * application exists and it is not this process. No accessibility call. */
bool qv_capture_target_seed(int32_t* out_pid, uint64_t* out_epoch);
/* A frozen recording target. Its element and window handles each carry one reference owned by the
 * receiver (a window without an element when only the window could be frozen). */
typedef struct qv_frozen_target {
  int32_t pid;      /* the application; 0 when none */
  void* element;    /* the focused element, or null */
  void* window;     /* the element's window, or null */
  uint64_t epoch;   /* the interaction epoch of the seed */
  uint8_t secure;   /* 1 when the element is a secure text field or secure input is on */
  int64_t location; /* the selected range in UTF-16 units, -1 when unknown */
  int64_t length;
} qv_frozen_target;
/* Freezes the target of a seed into `out` (pid and epoch those of the seed); true when an element was
 * frozen. Null `out` freezes nothing. */
bool qv_capture_seed_target(int32_t pid, uint64_t epoch, qv_frozen_target* out);
/* Seed and freeze in one step. */
bool qv_capture_recording_target(qv_frozen_target* out);
void qv_retain_target(void* handle);
void qv_release_target(void* handle);

/* ---- Insertion and the clipboard lease -------------------------------------------------------------
 * A paste answers QV_PASTE_DISPATCHED when the keystroke was dispatched (the out observation then holds
 * one reference, ended by exactly one of qv_observe_insertion or qv_release_insertion),
 * QV_PASTE_CLIPBOARD_UNKEPT when nothing was dispatched because the user's clipboard, which was to be put
 * back, cannot be kept (a type that cannot be read, or more than 16 MiB; the clipboard is left as it
 * was), and QV_PASTE_NOT_DISPATCHED when nothing was dispatched for any other reason; an observation
 * answers QV_PASTE_PROVEN when the arrival was proven, else QV_PASTE_DISPATCHED. Only one paste holds the clipboard at
 * a time; the user's clipboard is put back when the text is proven to have arrived or 3 s after the dispatch; an owner
 * that does not give the whole clipboard within 1 s gets the text pasted without a restore. Every function blocks: call
 * them off the main thread. */
enum { QV_PASTE_NOT_DISPATCHED = 0, QV_PASTE_DISPATCHED = 2, QV_PASTE_PROVEN = 3, QV_PASTE_CLIPBOARD_UNKEPT = 4 };
typedef struct QVDeliveryObservation QVDeliveryObservation;
uint8_t qv_insert_frozen_target(int32_t pid, void* element, void* window, uint64_t epoch, int64_t location,
                                int64_t length, const char* text, bool restore,
                                QVDeliveryObservation** out_observation);
/* QV_PASTE_PROVEN when the arrival was proven, QV_PASTE_DISPATCHED when not; consumes the observation. */
uint8_t qv_observe_insertion(QVDeliveryObservation* observation, uint64_t task_id);
/* Ends the lease of an observation that will never be observed, as unproven; consumes it. */
void qv_release_insertion(QVDeliveryObservation* observation);
bool qv_insertion_slot_available(void);
/* Blocks until no paste holds the clipboard, then puts a due clipboard back at once. */
void qv_wait_insertion_slot(void);
/* True when the target application is active with the same focused element and window. */
bool qv_activate_target(int32_t pid, void* element, void* window);

/* The selection of a frozen element as JSON {"text","location","length"[,"originalValue"]} (UTF-16
 * units), or null. */
char* qv_read_selection(int32_t pid, void* element);
/* Pastes `new_text` over the selection (mode holds QV_SELECTION_REPLACE) or after it, putting the user's
 * clipboard back when mode holds QV_SELECTION_RESTORE; answers as qv_insert_frozen_target. Any bit of the
 * low byte replaces and any bit of the second byte restores. */
enum { QV_SELECTION_REPLACE = 0x1, QV_SELECTION_RESTORE = 0x100 };
uint8_t qv_deliver_selection(int32_t pid, void* element, void* window, int64_t location, int64_t length,
                             const char* selected_text, const char* original_value, const char* new_text, uint32_t mode,
                             QVDeliveryObservation** out_observation);
/* Puts `text` on the clipboard as plain text; false for a null or invalid text. */
bool qv_copy_text(const char* text);
/* At the program's clean end: a running clipboard lease ends at once (the user's clipboard is put back)
 * and, while this program serves the clipboard (X11 keeps none without an owner), the clipboard manager
 * is asked to keep it; waits up to 3 s for it. True when a manager took the clipboard. */
bool qv_hand_over_clipboard(void);

/* The delivery trace (only while QUORVEL_P0_DIAGNOSTICS is exactly "1"; task id 0 prints nothing). */
void qv_delivery_trace_bind(uint64_t task_id, int32_t pid, void* element);
void qv_delivery_trace_stage(uint64_t task_id, const char* stage);
void qv_delivery_trace_ui(uint64_t task_id, const char* name);
/* The start-up target probe when QUORVEL_TARGET_PROBE_ONLY was exactly "1" at start-up: prints its lines to
 * standard error and answers true (the caller then ends start-up); false otherwise. */
bool qv_target_probe(void);

/* ---- Callbacks of the core --------------------------------------------------------------------- */

/* Inside the key tap, on the tap's thread; must not block. True: the tap swallows the event. */
bool quorvel_shortcut_event(uint16_t key_code, bool pressed, uint16_t modifiers, bool repeat);
bool quorvel_recording_escape(void);
/* The values the session last published, read by the producer of an input event. */
uint64_t quorvel_input_epoch(void);
uint32_t quorvel_input_kind(void);
uint64_t quorvel_input_task(void);
/* On the controls queue, one at a time in production order. The handles belong to the core. */
void quorvel_fn_event(uint32_t kind, uint64_t input_epoch, uint64_t task_id, uint32_t kind_flags);
void quorvel_fn_event_target(uint32_t kind, int32_t pid, void* element, void* window, uint64_t interaction_epoch,
                             uint8_t secure, int64_t location, int64_t length, uint64_t input_epoch, uint64_t task_id,
                             uint32_t kind_flags);
/* Decides whether the tap may start now and answers qv_check_input_monitoring_on_main's status. */
uint32_t quorvel_check_input_monitoring(bool allow_start);

/* ---- small services --------------------------------------------------------------------------- */

/* Decoder results: 0 decoded (the output holds at least one byte), 1 failed (unreadable, video present,
 * no audio, write error, output already present), 2 cancelled by the callback, 3 longer than 24 hours
 * (more than 2,764,800,000 bytes). Any result but 0 leaves no output file; an existing output file is
 * never touched. */
#define QV_DECODE_OK 0
#define QV_DECODE_FAILED 1
#define QV_DECODE_CANCELLED 2
#define QV_DECODE_TOO_LONG 3

/* Asked before the work and before every packet; true stops the decode. */
typedef bool (*qv_decode_cancelled)(void* context);

/* Decodes an audio file to raw 16 kHz mono signed 16-bit little-endian PCM in a new file created with
 * mode 0600. Blocks the caller. */
uint8_t qv_decode_audio(const char* input_path, const char* output_path, qv_decode_cancelled cancelled, void* context);
/* The duration of an audio-only file in milliseconds, rounded up; -1 when unknown, unreadable or video.
 * May block up to 30 s. */
int64_t qv_audio_duration(const char* path);

/* A QR code of the text's UTF-8 bytes (level M, 8 pixels per module) as PNG bytes, released with
 * qv_free_bytes; the length goes to `out_length`. Null (and the length untouched) on failure. */
uint8_t* qv_payment_qr_png(const char* text, size_t* out_length);

/* Opens an address whose scheme is exactly "https" with the desktop's opener; false for anything else. */
bool qv_open_url(const char* address);
/* Shows the file or folder at an absolute path in the file manager; true when the request was made. */
bool qv_reveal_path(const char* path);

/* The opener behind qv_open_url and qv_reveal_path, which check their arguments first. */
typedef struct qv_opener_service {
  void* context;
  bool (*open_url)(void* context, const char* address);
  bool (*reveal_path)(void* context, const char* path);
} qv_opener_service;

/* Serves qv_open_url and qv_reveal_path from `service`; null restores the desktop's opener
 * (xdg-open, the file manager's D-Bus interface). Installing waits for calls in flight. */
void qv_install_opener_service(const qv_opener_service* service);

/* The file pickers, run modally on the main-loop thread while the caller waits (call them off that
 * thread, or from it). The audio picker answers a JSON array of the chosen files' absolute paths, in
 * order ("[]" when cancelled), for files named .wav, .mp3, .m4a or .aac in any letter case; the save
 * picker answers {"status":"selected","path":...} or {"status":"cancelled"}. Null without a display or
 * for a path that is not UTF-8. */
char* qv_pick_audio_files(void);
char* qv_save_import_template_path(const char* title, const char* default_name, const char* extension);

/* ---- the recording overlay and the result capsule ------------------------------------------------
 * Floating windows that never take the keyboard focus. Every function may be called from any thread;
 * the work runs on the thread of the default GLib main context (the window shell's main loop), inline
 * when the caller already is that thread. Without a display they keep their state and draw nothing. */

/* Overlay states; an update for a task id smaller than the current one is ignored. */
enum {
  QV_OVERLAY_IDLE = 0,
  QV_OVERLAY_ARMING = 1,
  QV_OVERLAY_RECORDING = 2,
  QV_OVERLAY_FINALIZING = 3,
  QV_OVERLAY_PROCESSING = 4,
  QV_OVERLAY_DELIVERING = 5,
  QV_OVERLAY_SUCCEEDED = 6,
  QV_OVERLAY_FAILED = 7,
  QV_OVERLAY_CONFIRMED = 8,   /* succeeded and confirmed, shown as QV_OVERLAY_SUCCEEDED */
  QV_OVERLAY_RESULT_KEPT = 9, /* click to copy */
  QV_OVERLAY_CANCELLED = 10
};
void qv_overlay_state(int32_t state, uint64_t task_id);
/* A level sample between 0 and 1 for the recording of `task_id`. */
void qv_overlay_level(uint64_t task_id, float level);
/* Presents on the display of the target element (an element handle, or null for the pointer's
 * display); `reserved` is not read. */
void qv_overlay_target(const void* reserved, const void* element);
/* The settings keys "showIdleAnchor", "overlayPlacements", "uiLanguage" and "overlayShortcut";
 * ignored unless the text is a JSON object. */
void qv_configure_overlay(const char* settings_json);
/* Shows the wide idle form for 15 s so the user sees where the overlay sits. */
void qv_preview_overlay(void);
/* Keeps the overlay hidden while set (the capsule is showing). */
void qv_overlay_suppressed(bool suppressed);
/* Shows QV_OVERLAY_RESULT_KEPT for the task again, even when it was shown before. */
void qv_overlay_restore_result(uint64_t task_id);
/* Stops the overlay's timers and hides it (application exit). */
void qv_overlay_shutdown(void);
/* Plays an in-memory sound (a WAV file's bytes); the bytes are copied. */
void qv_play_sound_data(const uint8_t* bytes, size_t length);

/* Capsule content JSON {"id","revision","family","body","english","replace","primaryEnabled","error",
 * "busy","visible"}: shown only when (id, revision) is above the last accepted pair. */
void qv_capsule_update(const char* content_json);
/* Hides the capsule and forgets its content; the same id is never shown again. */
void qv_capsule_hide(void);
/* The brand image (PNG bytes), kept once per process cropped to its non-transparent pixels. */
void qv_capsule_brand(const uint8_t* bytes, size_t length);

/* Capsule action codes of quorvel_capsule_action. */
#define QV_CAPSULE_COPY 1
#define QV_CAPSULE_DISMISS 2
#define QV_CAPSULE_PRIMARY 3
#define QV_CAPSULE_CLOSE 4

/* Callbacks of the core, called on the main-loop thread; they must not block. */
/* The overlay was dragged: its place on `display`, relative to the display's work area. */
void quorvel_overlay_position(uint32_t display, int64_t x, int64_t y);
/* A click on the overlay in QV_OVERLAY_RESULT_KEPT. */
void quorvel_pending_result_copy(uint64_t task_id);
/* A capsule button was released on, or the capsule timed out (QV_CAPSULE_CLOSE). */
void quorvel_capsule_action(uint64_t id, uint64_t revision, uint8_t action);

#ifdef __cplusplus
}
#endif

#endif
