/* vorex_c: the C interface of the vorex sensor client library.
 *
 * A thin layer over the class vorex for every consumer that cannot link a
 * C++ class: C, Visual Studio, C# (P/Invoke), LabVIEW, Python's ctypes.
 * Each function forwards to one operation of the class and returns what it
 * returns (1 for true, 0 for false). A null handle or a null pointer the
 * function needs is refused: 0 (or a null pointer), nothing done, and the
 * process-wide error text untouched. No function lets an exception out;
 * where the class would throw (an allocation failure) the result is 0.
 *
 * Errors: every function but the version calls, the free functions and
 * the error readers (vorex_c_last_error, vorex_c_last_error_text,
 * vorex_c_status_text, vorex_c_error_msg) leaves the calling thread's last
 * error (vorex_c_last_error: a vorex_c_status code,
 * vorex_c_last_error_text: a fixed text), VOREX_C_STATUS_OK on success.
 * It is the thread's own, needs no session and no init, and its text is
 * static storage that stays valid after vorex_c_cleanup, so a caller
 * decides every outcome from it whatever other threads do.
 *
 * Records cross as the same byte-packed bytes the class uses, identical in
 * 32-bit and 64-bit builds. Multi-byte fields are little-endian;
 * ip_address and subnet_mask are in network byte order.
 *
 * Memory: the caller owns every buffer it passes. Handles and lists are
 * the library's and are freed only with vorex_c_free_session and
 * vorex_c_free_list; no other memory and no C runtime object crosses.
 *
 * Windows: every function uses the __cdecl calling convention; the DLL is
 * vorex_c.dll (64-bit) or vorexd_c.dll (32-bit), with import libraries for
 * MinGW (libvorex_c.dll.a) and Visual Studio (vorex_c.lib).
 *
 * Compatibility: the interface has a version MAJOR.MINOR.PATCH, below as
 * macros and at run time from vorex_c_interface_version(). Within a major
 * version (ELF symbol version VOREX_C_<major>, soname libvorex_c.so.<major>)
 * nothing is removed and nothing declared changes its meaning or layout: a
 * minor version may only add functions, status codes and macros, and give
 * a refusal a more specific text; a patch version changes no declaration.
 * So a program built with this header runs with any library whose version
 * passes VOREX_C_VERSION_COMPATIBLE, and refuses an older one. */
#ifndef VOREX_C_H
#define VOREX_C_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define VOREX_C_CALL __cdecl
#if defined(VOREX_C_BUILDING_LIBRARY)
#define VOREX_C_API __declspec(dllexport)
#elif defined(VOREX_C_STATIC)
#define VOREX_C_API
#else
#define VOREX_C_API __declspec(dllimport)
#endif
#else
#define VOREX_C_CALL
#if defined(__GNUC__)
#define VOREX_C_API __attribute__((visibility("default")))
#else
#define VOREX_C_API
#endif
#endif

/* Size checks that every compiler evaluates: C++11, C11, or a negative
   array size in C99. */
#if defined(__cplusplus)
#define VOREX_C_CHECK(name, condition) static_assert(condition, #name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define VOREX_C_CHECK(name, condition) _Static_assert(condition, #name)
#else
#define VOREX_C_CHECK(name, condition) typedef char vorex_c_check_##name[(condition) ? 1 : -1]
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The version of the interface this header declares (not the sensor
   library's own vorex_c_version): 0xMMmmpp. */
#define VOREX_C_VERSION_MAJOR 1
#define VOREX_C_VERSION_MINOR 1
#define VOREX_C_VERSION_PATCH 0
#define VOREX_C_VERSION ((VOREX_C_VERSION_MAJOR << 16) | (VOREX_C_VERSION_MINOR << 8) | VOREX_C_VERSION_PATCH)
/* True when a library whose vorex_c_interface_version() is `version` has
   everything this header declares: the same major, at least this minor. */
#define VOREX_C_VERSION_COMPATIBLE(version) \
    (((version) >> 16) == VOREX_C_VERSION_MAJOR && ((version) >> 8) >= (VOREX_C_VERSION >> 8))

#define VOREX_C_IMAGE_SIZE 316224u
/* The most points (and raw values) one profile holds. */
#define VOREX_C_MAX_POINTS 1296u

#pragma pack(push, 1)

/* The 524-byte device record a sensor reports about itself. */
typedef struct vorex_c_device_info_t {
    uint8_t opaque_0[66];
    uint32_t serial;
    uint8_t opaque_70[70];
    uint32_t ip_address;  /* network byte order, first octet first */
    uint32_t subnet_mask; /* network byte order */
    uint8_t opaque_148[8];
    uint16_t data_port;    /* host port the sensor streams profiles to */
    uint8_t opaque_158[2];
    uint16_t service_port; /* sensor port for service requests */
    uint8_t opaque_162[4];
    uint8_t mac_address[6];
    uint8_t opaque_172[26];
    int32_t image_packet_size; /* payload bytes per image datagram; 0 means 32754 */
    uint8_t opaque_202[322];
} vorex_c_device_info_t;

/* The 1400-byte user parameter block: eleven groups of opaque bytes, laid
   out by the sensor's firmware, in the order of vorex_c_group. */
typedef struct vorex_c_user_params_t {
    uint8_t general[192];
    uint8_t sysmon[82];
    uint8_t tavikcompat[35];
    uint8_t sensor[83];
    uint8_t roi[91];
    uint8_t network[93];
    uint8_t stream[35];
    uint8_t image_processing[71];
    uint8_t laser[36];
    uint8_t inputs[345];
    uint8_t outputs[54];
    uint8_t reserved_tail[283];
} vorex_c_user_params_t;

/* The first 64 bytes of a profile datagram, as the sensor sent them. */
typedef struct vorex_c_profile_header_t {
    uint8_t data_type; /* 16..19 */
    uint8_t sensor_1[27];
    uint16_t z_scale;
    uint16_t x_scale;
    uint16_t scale_divisor;
    uint8_t sensor_34[30];
} vorex_c_profile_header_t;

typedef struct vorex_c_point_t {
    double x;
    double z;
} vorex_c_point_t;

/* One record of the sensor's log; its layout is the sensor's. */
typedef struct vorex_c_log_record_t {
    uint8_t bytes[136];
} vorex_c_log_record_t;

#pragma pack(pop)

VOREX_C_CHECK(device_info_size, sizeof(vorex_c_device_info_t) == 524);
VOREX_C_CHECK(device_info_serial, offsetof(vorex_c_device_info_t, serial) == 66);
VOREX_C_CHECK(device_info_ip_address, offsetof(vorex_c_device_info_t, ip_address) == 140);
VOREX_C_CHECK(device_info_data_port, offsetof(vorex_c_device_info_t, data_port) == 156);
VOREX_C_CHECK(device_info_service_port, offsetof(vorex_c_device_info_t, service_port) == 160);
VOREX_C_CHECK(device_info_image_packet_size, offsetof(vorex_c_device_info_t, image_packet_size) == 198);
VOREX_C_CHECK(user_params_size, sizeof(vorex_c_user_params_t) == 1400);
VOREX_C_CHECK(user_params_outputs, offsetof(vorex_c_user_params_t, outputs) == 1063);
VOREX_C_CHECK(profile_header_size, sizeof(vorex_c_profile_header_t) == 64);
VOREX_C_CHECK(profile_header_scale_divisor, offsetof(vorex_c_profile_header_t, scale_divisor) == 32);
VOREX_C_CHECK(point_size, sizeof(vorex_c_point_t) == 16);
VOREX_C_CHECK(log_record_size, sizeof(vorex_c_log_record_t) == 136);

/* The parameter groups, by index, in block order. */
enum vorex_c_group {
    VOREX_C_GENERAL = 0,
    VOREX_C_SYSMON,
    VOREX_C_TAVIKCOMPAT,
    VOREX_C_SENSOR,
    VOREX_C_ROI,
    VOREX_C_NETWORK,
    VOREX_C_STREAM,
    VOREX_C_IMAGE_PROCESSING,
    VOREX_C_LASER,
    VOREX_C_INPUTS,
    VOREX_C_OUTPUTS,
    VOREX_C_GROUP_COUNT
};

/* What a call did: the calling thread's last error (vorex_c_last_error).
   The values below 256 are vorex_status's (vorex.h); from 256 on, the C
   interface's own. Values never change; new ones are only ever added. */
enum vorex_c_status {
    VOREX_C_STATUS_OK = 0,
    VOREX_C_STATUS_TIMED_OUT = 1,              /* nothing came within the wait: no profile, no reply */
    VOREX_C_STATUS_SHORT_DATAGRAM = 2,         /* a profile datagram shorter than its 64-byte header */
    VOREX_C_STATUS_OVERSIZE_DATAGRAM = 3,      /* a datagram longer than the largest profile */
    VOREX_C_STATUS_MALFORMED = 4,              /* "Malformed packet": a data type outside 16 to 19 */
    VOREX_C_STATUS_NOT_CONNECTED = 5,          /* the socket the call needs is not open */
    VOREX_C_STATUS_SERVICE_ONLY = 6,           /* a profile call on a session connected for service only */
    VOREX_C_STATUS_NOT_INITIALISED = 7,        /* called outside init and cleanup */
    VOREX_C_STATUS_INVALID_ARGUMENT = 8,       /* refused before anything was sent (null handle or pointer, ...) */
    VOREX_C_STATUS_SEND_FAILED = 9,            /* the request did not go out whole */
    VOREX_C_STATUS_INCOMPLETE_IMAGE = 10,      /* image chunks came, but stopped before its end */
    VOREX_C_STATUS_FILE_TOO_LARGE = 11,        /* a firmware file of 4 GiB or more */
    VOREX_C_STATUS_FILE_READ_ERROR = 12,       /* the firmware file failed while it was read */
    VOREX_C_STATUS_NOT_IMPLEMENTED = 13,       /* "Not implemented" */
    VOREX_C_STATUS_CREATE_SERVICE_SOCKET = 14, /* "Failed to create service socket" */
    VOREX_C_STATUS_CREATE_DATA_SOCKET = 15,    /* "Failed to create data socket" */
    VOREX_C_STATUS_BIND_SERVICE_SOCKET = 16,   /* "Failed to bind service socket" */
    VOREX_C_STATUS_BIND_DATA_SOCKET = 17,      /* "Failed to bind data socket" */
    VOREX_C_STATUS_OPEN_FILE = 18,             /* "Failed to open specified file" */
    VOREX_C_STATUS_CRC_MISMATCH = 19,          /* "CRC does not match" */
    VOREX_C_STATUS_SOCKET_TIMEOUT = 20,        /* "Socket operation timeout" */
    VOREX_C_STATUS_BUFFER_TOO_SMALL = 21,      /* a profile larger than the caller's buffers: taken and dropped */
    VOREX_C_STATUS_OUT_OF_MEMORY = 256,        /* an allocation failed */
    VOREX_C_STATUS_SOCKET_LAYER = 257,         /* init: the platform's socket layer did not start */
    VOREX_C_STATUS_INTERNAL = 258              /* an unexpected failure inside the library */
};

/* The calling thread's last error: a vorex_c_status; VOREX_C_STATUS_OK
   before its first call. Needs no init, valid after cleanup. */
VOREX_C_API int VOREX_C_CALL vorex_c_last_error(void);
/* Its text: fixed English, static storage (never freed, also not by
   vorex_c_cleanup), never null. Where the C interface refused an argument
   it names which (VOREX_C_STATUS_INVALID_ARGUMENT with "Null session
   handle", "Group index out of range", ...). */
VOREX_C_API const char* VOREX_C_CALL vorex_c_last_error_text(void);
/* The fixed text of a status code, static storage, never null ("Unknown
   status" for a value no version defines). */
VOREX_C_API const char* VOREX_C_CALL vorex_c_status_text(int status);

/* A session with one sensor. */
typedef struct vorex_c_session vorex_c_session;
/* The sessions one search found. */
typedef struct vorex_c_session_list vorex_c_session_list;

/* Firmware upload progress: bytes answered so far, the file's size (0 when
   it cannot be known in advance), and the caller's context. Runs on the
   calling thread under the library's service lock: it must not call the
   library. */
typedef void(VOREX_C_CALL* vorex_c_progress_fn)(uint64_t done, uint64_t total, void* context);

/* Library lifecycle, as vorex::init, vorex::cleanup and vorex::version.
   Outside vorex_c_init and vorex_c_cleanup every exchange with a sensor,
   search and vorex_c_connect included, fails with
   VOREX_C_STATUS_NOT_INITIALISED; disconnecting and freeing still work. */
VOREX_C_API int VOREX_C_CALL vorex_c_init(void);
VOREX_C_API void VOREX_C_CALL vorex_c_cleanup(void);
VOREX_C_API uint32_t VOREX_C_CALL vorex_c_version(void);
/* The version of the interface this library implements, as
   VOREX_C_VERSION encodes it; needs no init. */
VOREX_C_API uint32_t VOREX_C_CALL vorex_c_interface_version(void);

/* Discovery (vorex::search): a list of one disconnected session per sensor
   that answered, in the order found; *done, when given, is set to 1 just
   before returning. Null, with the reason in the last error, outside init
   and cleanup (VOREX_C_STATUS_NOT_INITIALISED) or when memory ran out.
   Free it with vorex_c_free_list, which frees every handle it holds. */
VOREX_C_API vorex_c_session_list* VOREX_C_CALL vorex_c_search(int* done);
/* The number of sessions in the list; 0 for a null list. */
VOREX_C_API size_t VOREX_C_CALL vorex_c_list_count(const vorex_c_session_list* list);
/* The index-th session of the list, owned by the list and valid until the
   list is freed; null when index is out of range. */
VOREX_C_API vorex_c_session* VOREX_C_CALL vorex_c_list_session(const vorex_c_session_list* list, size_t index);
/* Frees the list and its handles; sessions that other handles share stay
   open. A null list is ignored. */
VOREX_C_API void VOREX_C_CALL vorex_c_free_list(vorex_c_session_list* list);

/* A disconnected session for the sensor `info` describes (a record kept from
   an earlier search), whose first request carries first_counter. Null for a
   null info or when memory ran out. Free it with vorex_c_free_session. */
VOREX_C_API vorex_c_session* VOREX_C_CALL vorex_c_open(const vorex_c_device_info_t* info, uint16_t first_counter);
/* A second handle to the same session (shared ownership): the session lives
   until its last handle is freed. Use it to keep a session beyond its list. */
VOREX_C_API vorex_c_session* VOREX_C_CALL vorex_c_share(const vorex_c_session* session);
/* Frees a handle from vorex_c_open or vorex_c_share; the session's sockets
   close with its last handle. A null handle, or one a list owns, is
   ignored. */
VOREX_C_API void VOREX_C_CALL vorex_c_free_session(vorex_c_session* session);

/* Opens and binds the service and data sockets (vorex::connect). */
VOREX_C_API int VOREX_C_CALL vorex_c_connect(vorex_c_session* session);
/* Opens the service socket only (vorex::connect(vorex::service_only)): for
   a session that exchanges requests (parameters, image, log, firmware,
   reboot) beside another program that holds the data port. A profile call
   on it fails at once with VOREX_C_STATUS_SERVICE_ONLY. */
VOREX_C_API int VOREX_C_CALL vorex_c_connect_service_only(vorex_c_session* session);
VOREX_C_API void VOREX_C_CALL vorex_c_disconnect(vorex_c_session* session);
/* The session's device record, valid while the handle is; null for a null
   handle. */
VOREX_C_API const vorex_c_device_info_t* VOREX_C_CALL vorex_c_info(const vorex_c_session* session);
/* The session's parameter cache by copy: out into *params, and in from
   *params (which vorex_c_write_params and vorex_c_write_group with a null
   record then send). Each copy excludes this interface's reads and writes
   of the same session's parameters on other threads, so it never sees or
   leaves half a block. */
VOREX_C_API int VOREX_C_CALL vorex_c_get_cached_params(vorex_c_session* session, vorex_c_user_params_t* params);
VOREX_C_API int VOREX_C_CALL vorex_c_set_cached_params(vorex_c_session* session, const vorex_c_user_params_t* params);
/* The cache itself, writable, valid while the handle is; null for a null
   handle. Only while no other thread calls the session: its parameter reads
   write the cache under a lock the caller cannot take. Prefer the copies. */
VOREX_C_API vorex_c_user_params_t* VOREX_C_CALL vorex_c_params(vorex_c_session* session);
/* The calling thread's last error text, as vorex_c_last_error_text (static,
   never "No error" after a failure); null for a null handle. Before
   interface version 1 this was the process-wide text (vorex::error_msg),
   which other threads overwrite and cleanup frees. */
VOREX_C_API const char* VOREX_C_CALL vorex_c_error_msg(vorex_c_session* session);

/* The whole parameter block, through the session's cache. params may be
   null, as for the class: a read then fills only the cache, a write sends
   the cache as it is. */
VOREX_C_API int VOREX_C_CALL vorex_c_read_params(vorex_c_session* session, vorex_c_user_params_t* params);
VOREX_C_API int VOREX_C_CALL vorex_c_write_params(vorex_c_session* session, vorex_c_user_params_t* params);
VOREX_C_API int VOREX_C_CALL vorex_c_flush_params(vorex_c_session* session);
VOREX_C_API int VOREX_C_CALL vorex_c_reset_params(vorex_c_session* session); /* always 0 */
VOREX_C_API int VOREX_C_CALL vorex_c_reboot(vorex_c_session* session);

/* The size in bytes of group `group` (a vorex_c_group); 0 for any other
   index. */
VOREX_C_API size_t VOREX_C_CALL vorex_c_group_size(int group);
/* The group operations (vorex::read_general_params ... write_outputs_params)
   by group index. record may be null (the cache alone); otherwise it holds
   `size` bytes, at least the group's size, or the call is refused. */
VOREX_C_API int VOREX_C_CALL vorex_c_read_group(vorex_c_session* session, int group, void* record, size_t size);
VOREX_C_API int VOREX_C_CALL vorex_c_write_group(vorex_c_session* session, int group, void* record, size_t size);

/* Takes the next profile (vorex::get_result), waiting at most one receive
   timeout, and decodes it straight into the caller's arrays. On success
   *header holds the profile's header, the first *point_count entries of
   points its decoded points and, when raw_values is given, the first
   *raw_count entries of raw_values its raw values: every sample of the
   single-value types 16 and 18, none (a count of 0) for the pair types.
   raw_values and raw_count may be null. When the profile does not fit
   (more points than point_capacity, or more raw values than raw_capacity
   with raw_values given) the result is 0, the profile is dropped and the
   counts say how many entries it needed (VOREX_C_STATUS_BUFFER_TOO_SMALL);
   VOREX_C_MAX_POINTS always fits. When no profile was taken the result is
   0 and the counts are 0; the last error tells why: VOREX_C_STATUS_TIMED_OUT
   when nothing came within the wait ("no profile yet", not a failure),
   VOREX_C_STATUS_SHORT_DATAGRAM, VOREX_C_STATUS_OVERSIZE_DATAGRAM or
   VOREX_C_STATUS_MALFORMED for a datagram passed over, anything else for a
   failure of the session. */
VOREX_C_API int VOREX_C_CALL vorex_c_get_result(vorex_c_session* session, vorex_c_profile_header_t* header,
                                                vorex_c_point_t* points, size_t point_capacity, size_t* point_count,
                                                uint16_t* raw_values, size_t raw_capacity, size_t* raw_count);
/* The same, with the time the profile's datagram reached the host in
   *received_ns (may be null): nanoseconds since the Unix epoch, the
   kernel's receive time on Linux and the time the receive returned on
   Windows, as vorex::get_result gives it. Set for every datagram taken that
   could be a profile, accepted or not; left as it was when none came. */
VOREX_C_API int VOREX_C_CALL vorex_c_get_result_stamped(vorex_c_session* session, vorex_c_profile_header_t* header,
                                                        vorex_c_point_t* points, size_t point_capacity,
                                                        size_t* point_count, uint16_t* raw_values,
                                                        size_t raw_capacity, size_t* raw_count, int64_t* received_ns);
/* Fetches the sensor's image (vorex::get_image) into `image`, which holds
   `size` bytes; a size below VOREX_C_IMAGE_SIZE is refused. 1 only when
   the whole image arrived. */
VOREX_C_API int VOREX_C_CALL vorex_c_get_image(vorex_c_session* session, unsigned char* image, size_t size);

/* Uploads the firmware file at `path` and checks the sensor's checksum of
   it; progress, when given, is called with `context` after every answered
   chunk. `path` is UTF-8 (on Windows a path that is not valid UTF-8 is
   taken in the ANSI code page, as before). */
VOREX_C_API int VOREX_C_CALL vorex_c_write_firmware_image(vorex_c_session* session, const char* path,
                                                          vorex_c_progress_fn progress, void* context);
VOREX_C_API int VOREX_C_CALL vorex_c_flush_firmware_image(vorex_c_session* session);
/* The sensor's checksum of the firmware image it holds now
   (vorex::read_firmware_checksum). Commit in a later session only when it
   equals vorex_c_firmware_file_checksum of the file: an upload cut short
   leaves a partial image. Since 1.1. */
VOREX_C_API int VOREX_C_CALL vorex_c_read_firmware_checksum(vorex_c_session* session, uint16_t* checksum);
/* The checksum an upload of the file at `path` (UTF-8) makes, computed
   without a sensor; 0 when the file cannot be opened or read to its end,
   or is 4 GiB or more, the last error telling which. Needs no init.
   Since 1.1. */
VOREX_C_API int VOREX_C_CALL vorex_c_firmware_file_checksum(const char* path, uint16_t* checksum);

/* Reads `count` (1..240) log records starting at `index` into `records`. */
VOREX_C_API int VOREX_C_CALL vorex_c_read_log(vorex_c_session* session, unsigned int index,
                                              vorex_c_log_record_t* records, int count);
/* The number of records in the sensor's log, as the class returns it: 0 on
   failure (and for a null handle). */
VOREX_C_API unsigned int VOREX_C_CALL vorex_c_read_log_record_count(vorex_c_session* session);
/* The same exchange with failure told apart from an empty log: 1 with the
   sensor's number of records in *count when its reply came; 0 otherwise,
   *count untouched. */
VOREX_C_API int VOREX_C_CALL vorex_c_read_log_record_count_checked(vorex_c_session* session, unsigned int* count);

#ifdef __cplusplus
}
#endif

#endif
