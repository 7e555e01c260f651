// zlvdriver user interface: the records and command codes that the backup
// agent passes through ioctl on the control device "zlvdriver".
//
// The layout is fixed for x86-64 LP64, little-endian, natural alignment and
// no packing; every size and offset below is part of the interface. User-side
// code compiles this header with nothing but the standard library; it is
// valid C11 too, where the records are also typedef names and the constants
// are enumerators of the same values.
#pragma once

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>

namespace zlv_uapi_detail {
// Every code is built as _IOW('*', nr, size) builds it: write direction,
// type '*', whatever way the data really flows.
constexpr uint32_t iow(uint32_t nr, uint32_t size) {
  return 0x40000000u + (size << 16) + (0x2Au << 8) + nr;
}
} // namespace zlv_uapi_detail
#define ZLV_UAPI_IOW(nr, size) zlv_uapi_detail::iow(nr, size)
#define ZLV_UAPI_CODES enum : uint32_t
#else
#include <assert.h>
#include <stdalign.h>
#include <stddef.h>
#include <stdint.h>

// Every code fits an int, so C's enumerators carry the same values.
#define ZLV_UAPI_IOW(nr, size) (0x40000000 + ((size) << 16) + (0x2A << 8) + (nr))
#define ZLV_UAPI_CODES enum

// C names the records without `struct`, as C++ does.
typedef struct snap_shot_request snap_shot_request;
typedef struct session_list session_list;
typedef struct session_list_request session_list_request;
typedef struct get_string get_string;
typedef struct version_info version_info;
typedef struct set_cow_file set_cow_file;
typedef struct zn_thread_info zn_thread_info;
typedef struct change_record_usr change_record_usr;
typedef struct change_record_usr_v2 change_record_usr_v2;
typedef struct change_recrod_request change_recrod_request;
typedef struct change_recrod_request_v2 change_recrod_request_v2;
#endif

// Command codes. The driver compares whole 32-bit codes and never decodes
// them; the size field does not always tell how much a command moves.
ZLV_UAPI_CODES {
  StartZV = ZLV_UAPI_IOW(21, 12616),             // retired: always -255
  StopZV = ZLV_UAPI_IOW(22, 12616),
  GetZVList = ZLV_UAPI_IOW(23, 72),               // moves 16 session_list records
  GetZVDev = ZLV_UAPI_IOW(25, 12616),
  GetDevPath = ZLV_UAPI_IOW(26, 4100),
  GetBackingFile = ZLV_UAPI_IOW(27, 4100),
  GetSessionError = ZLV_UAPI_IOW(28, 4100),
  GetChangedRecords = ZLV_UAPI_IOW(29, 24),
  UnblockChangeRecords = ZLV_UAPI_IOW(30, 4),
  ListLokcs = ZLV_UAPI_IOW(31, 4),
  GetVersion = ZLV_UAPI_IOW(32, 8),               // writes the whole 32-byte version_info
  GetZVList2 = ZLV_UAPI_IOW(33, 16),
  GetZVListCount = ZLV_UAPI_IOW(34, 4),
  Unload = ZLV_UAPI_IOW(35, 4),
  ErrorCTS = ZLV_UAPI_IOW(36, 4),
  SetCowFile = ZLV_UAPI_IOW(37, 4104),
  StartZV2 = ZLV_UAPI_IOW(38, 12616),
  RunIOThread = ZLV_UAPI_IOW(39, 24),
  ThreadWaitTimeout = ZLV_UAPI_IOW(40, 12616),
  NoThreadShutdown = ZLV_UAPI_IOW(41, 12616),
  GetChangedRecordsV2 = ZLV_UAPI_IOW(42, 24),
  SetDefaultRequestFn = ZLV_UAPI_IOW(43, 8),
};

static_assert(StartZV == 0x71482A15u && StopZV == 0x71482A16u && GetZVList == 0x40482A17u);
static_assert(GetZVDev == 0x71482A19u && GetDevPath == 0x50042A1Au && GetBackingFile == 0x50042A1Bu);
static_assert(GetSessionError == 0x50042A1Cu && GetChangedRecords == 0x40182A1Du);
static_assert(UnblockChangeRecords == 0x40042A1Eu && ListLokcs == 0x40042A1Fu && GetVersion == 0x40082A20u);
static_assert(GetZVList2 == 0x40102A21u && GetZVListCount == 0x40042A22u && Unload == 0x40042A23u);
static_assert(ErrorCTS == 0x40042A24u && SetCowFile == 0x50082A25u && StartZV2 == 0x71482A26u);
static_assert(RunIOThread == 0x40182A27u && ThreadWaitTimeout == 0x71482A28u);
static_assert(NoThreadShutdown == 0x71482A29u && GetChangedRecordsV2 == 0x40182A2Au);
static_assert(SetDefaultRequestFn == 0x40082A2Bu);

#ifdef __cplusplus
// Mode bits of snap_shot_request.mode.
constexpr int32_t MODE_CHANGE_TRACKING = 1; // track the device's writes
constexpr int32_t MODE_STARTED = 2;         // set in StartZV2's reply only
constexpr int32_t USER_SPACE_FILE = 4;      // a donated agent thread writes the backing file

constexpr size_t ZLV_NAME_LEN = 256;
constexpr size_t ZLV_PATH_LEN = 4096;
#else
enum { MODE_CHANGE_TRACKING = 1, MODE_STARTED = 2, USER_SPACE_FILE = 4 };
enum { ZLV_NAME_LEN = 256, ZLV_PATH_LEN = 4096 };
#endif

// Start, stop, device lookup, thread wait and no-thread commands. Commands that
// copy it back copy all of it: the record as received plus the fields set.
struct snap_shot_request {
  int32_t id;              // session id N of zlvN; StartZV2 writes -2 when the backing file is in use
  int32_t major;
  int32_t minor;
  int32_t mode;
  int32_t active_sessions;
  char device_name[ZLV_NAME_LEN];
  char device_path[ZLV_PATH_LEN];
  char backing_file[ZLV_PATH_LEN];
  char backing_dev[ZLV_PATH_LEN];
  uint64_t time;           // snapshot time, seconds since the epoch
  uint64_t bfree;
  uint64_t sec_get_freez;  // freeze request to freeze returned
  uint64_t nsec_get_freez;
  uint64_t sec_froze;      // freeze request to thaw returned
  uint64_t nsec_froze;
};
static_assert(sizeof(snap_shot_request) == 12616 && alignof(snap_shot_request) == 8);
static_assert(offsetof(snap_shot_request, id) == 0 && offsetof(snap_shot_request, major) == 4);
static_assert(offsetof(snap_shot_request, minor) == 8 && offsetof(snap_shot_request, mode) == 12);
static_assert(offsetof(snap_shot_request, active_sessions) == 16);
static_assert(offsetof(snap_shot_request, device_name) == 20);
static_assert(offsetof(snap_shot_request, device_path) == 276);
static_assert(offsetof(snap_shot_request, backing_file) == 4372);
static_assert(offsetof(snap_shot_request, backing_dev) == 8468);
static_assert(offsetof(snap_shot_request, time) == 12568 && offsetof(snap_shot_request, bfree) == 12576);
static_assert(offsetof(snap_shot_request, sec_get_freez) == 12584);
static_assert(offsetof(snap_shot_request, nsec_get_freez) == 12592);
static_assert(offsetof(snap_shot_request, sec_froze) == 12600);
static_assert(offsetof(snap_shot_request, nsec_froze) == 12608);

// One session in a listing.
struct session_list {
  int32_t id;
  uint64_t time;
  uint64_t changed_blocks; // never written by the driver
  uint64_t block_size;
  uint64_t sec_get_freez;
  uint64_t nsec_get_freez;
  uint64_t sec_froze;
  uint64_t nsec_froze;
  int32_t mode;
  int32_t error;
};
static_assert(sizeof(session_list) == 72 && alignof(session_list) == 8);
static_assert(offsetof(session_list, id) == 0 && offsetof(session_list, time) == 8);
static_assert(offsetof(session_list, changed_blocks) == 16 && offsetof(session_list, block_size) == 24);
static_assert(offsetof(session_list, sec_get_freez) == 32 && offsetof(session_list, nsec_get_freez) == 40);
static_assert(offsetof(session_list, sec_froze) == 48 && offsetof(session_list, nsec_froze) == 56);
static_assert(offsetof(session_list, mode) == 64 && offsetof(session_list, error) == 68);

#ifdef __cplusplus
constexpr int ZLV_LIST_V1_RECORDS = 16; // GetZVList moves this many session_list records
#else
enum { ZLV_LIST_V1_RECORDS = 16 };
#endif

struct session_list_request {
  int32_t size;       // records the array at sl holds
  struct session_list *sl;   // user address
};
static_assert(sizeof(session_list_request) == 16 && alignof(session_list_request) == 8);
static_assert(offsetof(session_list_request, size) == 0 && offsetof(session_list_request, sl) == 8);

struct get_string {
  int32_t id;
  char string[ZLV_PATH_LEN];
};
static_assert(sizeof(get_string) == 4100 && alignof(get_string) == 4);
static_assert(offsetof(get_string, id) == 0 && offsetof(get_string, string) == 4);

struct version_info {
  uint64_t major;
  uint64_t minor;
  uint64_t maint;
  uint64_t build;
};
static_assert(sizeof(version_info) == 32 && alignof(version_info) == 8);
static_assert(offsetof(version_info, major) == 0 && offsetof(version_info, minor) == 8);
static_assert(offsetof(version_info, maint) == 16 && offsetof(version_info, build) == 24);

struct set_cow_file {
  int32_t id;
  int32_t fd;
  char backing_file[ZLV_PATH_LEN];
};
static_assert(sizeof(set_cow_file) == 4104 && alignof(set_cow_file) == 4);
static_assert(offsetof(set_cow_file, id) == 0 && offsetof(set_cow_file, fd) == 4);
static_assert(offsetof(set_cow_file, backing_file) == 8);

// RunIOThread: a donated agent thread with its backing file and staging buffer.
struct zn_thread_info {
  int32_t id;          // the agent's number for this worker, printed in its messages
  int32_t session_id;
  int32_t file_fd;     // descriptor of the opened backing file, in the caller's process
  int32_t buffer_size; // bytes of the staging buffer
  uint64_t user_addr;  // user address of the staging buffer
};
static_assert(sizeof(zn_thread_info) == 24 && alignof(zn_thread_info) == 8);
static_assert(offsetof(zn_thread_info, id) == 0 && offsetof(zn_thread_info, session_id) == 4);
static_assert(offsetof(zn_thread_info, file_fd) == 8 && offsetof(zn_thread_info, buffer_size) == 12);
static_assert(offsetof(zn_thread_info, user_addr) == 16);

// One changed range, version 1: device numbers cut to their low 16 bits.
struct change_record_usr {
  uint16_t major;
  uint16_t minor;
  uint64_t start_sector;
  uint64_t num_sectors;
};
static_assert(sizeof(change_record_usr) == 24 && alignof(change_record_usr) == 8);
static_assert(offsetof(change_record_usr, major) == 0 && offsetof(change_record_usr, minor) == 2);
static_assert(offsetof(change_record_usr, start_sector) == 8);
static_assert(offsetof(change_record_usr, num_sectors) == 16);

// The same range with full-width device numbers.
struct change_record_usr_v2 {
  uint64_t major;
  uint64_t minor;
  uint64_t start_sector;
  uint64_t num_sectors;
};
static_assert(sizeof(change_record_usr_v2) == 32 && alignof(change_record_usr_v2) == 8);
static_assert(offsetof(change_record_usr_v2, major) == 0 && offsetof(change_record_usr_v2, minor) == 8);
static_assert(offsetof(change_record_usr_v2, start_sector) == 16);
static_assert(offsetof(change_record_usr_v2, num_sectors) == 24);

// GetChangedRecords (cru -> change_record_usr[size]) and GetChangedRecordsV2
// (cru -> change_record_usr_v2[size]). The driver writes the whole array:
// the records taken first, zero-filled records after them.
struct change_recrod_request {
  int32_t size;      // records wanted (read)
  int32_t tracking;  // 1 when tracking is complete, 0 when records were lost (written)
  int32_t inqueue;   // records still queued after this fetch (written)
  struct change_record_usr *cru;
};
struct change_recrod_request_v2 {
  int32_t size;
  int32_t tracking;
  int32_t inqueue;
  struct change_record_usr_v2 *cru;
};
static_assert(sizeof(change_recrod_request) == 24 && alignof(change_recrod_request) == 8);
static_assert(sizeof(change_recrod_request_v2) == 24 && alignof(change_recrod_request_v2) == 8);
static_assert(offsetof(change_recrod_request, size) == 0 && offsetof(change_recrod_request, tracking) == 4);
static_assert(offsetof(change_recrod_request, inqueue) == 8 && offsetof(change_recrod_request, cru) == 16);
static_assert(offsetof(change_recrod_request_v2, inqueue) == 8 && offsetof(change_recrod_request_v2, cru) == 16);
