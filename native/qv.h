/* The flat C interface of the native layer. Texts are NUL-terminated UTF-8; a returned buffer is owned by
 * the caller and released with qv_free_bytes. Every function may be called from any thread. */
#ifndef QUORVEL_NATIVE_QV_H
#define QUORVEL_NATIVE_QV_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#else
#include <stdbool.h>
#endif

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

/* Launch at login of the main application: enabled (status 1), waiting for the user's approval (status 2), and
 * the change, which answers true at once when the status already is 1 (for true) or 0 (for false), else the
 * outcome of the registration or unregistration request. Synchronous. */
bool qv_launch_at_login_enabled(void);
bool qv_launch_at_login_requires_approval(void);
bool qv_set_launch_at_login(bool enabled);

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

#ifdef __cplusplus
}
#endif

#endif
