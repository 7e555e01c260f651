// The session start, stop, thread-wait and no-thread commands, the stop of
// every session at unload, and the query commands (listings, lookups,
// strings, lock listing, SetCowFile, SetDefaultRequestFn). Declared behind
// cow.h.
#pragma once

#include <linux/types.h>

struct snap_shot_request;
struct session_list;
struct get_string;
struct cow_session;

// Most sessions that run at once.
constexpr int ZLV_MAX_SESSIONS = 16;
// Attempts to shut a snapshot device down before a stop gives up, and the
// pause after each failed one.
constexpr int ZLV_SHUTDOWN_ATTEMPTS = 5;
constexpr unsigned int ZLV_SHUTDOWN_PAUSE_MS = 1000;
// Longest wait for a session's worker to attach.
constexpr unsigned int ZLV_THREAD_WAIT_MS = 30000;
// ioctl_get_* result when no session has the id or device.
constexpr int ZLV_NO_SESSION = 255;

int handle_ioctlStartZV2(void __user *arg);
int handle_ioctlStopZV(void __user *arg);
int handle_ioctlThreadWaitTimeout(void __user *arg);
int handle_ioctlNoThreadShutdown(void __user *arg);
// The started session (reply fields filled), or null.
struct cow_session *ioctl_start_zlv_session(struct snap_shot_request *req);
// 0 when stopped or no session has the id; 1 when its snapshot device stays
// in use or the wait for workLock was interrupted.
int ioctl_stop_zlv_session(struct snap_shot_request *req);
// Caller holds workLock. 0 when every session was stopped, 1 when one could
// not be (it and those after it keep running).
int stop_all_zlv_sessions(void);
// 0 once snapshot device (major, minor) is shut down; 1 after the attempts.
int bdev_stop_wait_flush(int major, int minor);

int handle_ioctlGetZVList(void __user *arg);
int handle_ioctlGetZVList2(void __user *arg);
int handle_ioctlGetZVListCount(void __user *arg);
int handle_ioctlGetZVDev(void __user *arg);
int handle_ioctlGetDevPath(void __user *arg);
int handle_ioctlGetBackingFile(void __user *arg);
int handle_ioctlGetSessionError(void __user *arg);
int handle_ioctlListLokcs(void __user *arg);
int handle_SetCowFile(void __user *arg);
int handle_ioctlSetDefaultRequestFn(void __user *arg);

int ioctl_get_session_list(struct session_list *sl, int capacity);
int ioctl_get_session_list_count(void);
int ioctl_get_zlv_device(struct snap_shot_request *req);
int ioctl_get_real_device_path(struct get_string *gs);
int ioctl_get_backing_file(struct get_string *gs);
int ioctl_get_session_error(struct get_string *gs);
int ioctl_list_locks(void);
