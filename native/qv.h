/* The flat C interface of the native layer. Texts are NUL-terminated UTF-8; a returned buffer is owned by
 * the caller and released with qv_free_bytes. Every function may be called from any thread. */
#ifndef QUORVEL_NATIVE_QV_H
#define QUORVEL_NATIVE_QV_H

#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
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

#ifdef __cplusplus
}
#endif

#endif
