// vorex: client library for network laser profile sensors (UDP/IPv4).
//
// The whole boundary is the class `vorex`. Its static operations start and
// stop the library and discover sensors; each object is a session with one
// sensor. Every operation blocks its caller until it is done or has timed
// out, reports success by its result, and leaves the text of the last
// failure in the process-wide text returned by `error_msg()`.
//
// Records that cross the boundary or travel on the wire are byte-packed and
// have the same layout in the 32-bit and the 64-bit library. Multi-byte
// fields are little-endian; `ip_address` and `subnet_mask` of the device
// record are in network byte order.
#ifndef VOREX_H
#define VOREX_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#if defined(_WIN32)
#if defined(VOREX_BUILDING_LIBRARY)
#define VOREX_API __declspec(dllexport)
#elif defined(VOREX_STATIC)
#define VOREX_API
#else
#define VOREX_API __declspec(dllimport)
#endif
#else
#define VOREX_API __attribute__((visibility("default")))
#endif

#pragma pack(push, 1)

// The 524-byte device record a sensor reports about itself in its discovery
// reply. Only the named fields are used by the library; the opaque stretches
// are kept byte for byte.
struct vorex_device_info_t {
    std::uint8_t opaque_0[66];
    std::uint32_t serial;
    std::uint8_t opaque_70[70];
    std::uint32_t ip_address;   // network byte order, first octet first
    std::uint32_t subnet_mask;  // network byte order
    std::uint8_t opaque_148[8];
    std::uint16_t data_port;     // host port the sensor streams profiles to
    std::uint8_t opaque_158[2];
    std::uint16_t service_port;  // sensor port for service requests
    std::uint8_t opaque_162[4];
    std::uint8_t mac_address[6];
    std::uint8_t opaque_172[26];
    std::int32_t image_packet_size;  // payload bytes per image datagram; 0 means 32754
    std::uint8_t opaque_202[322];
};

// Header of every service-channel datagram.
struct vorex_packet_header_t {
    std::uint8_t flags;  // bits 4-7 type, bit 3 ack_required, bit 2, bits 0-1
    std::uint8_t reserved[3];
    std::uint32_t serial;
    std::uint16_t counter;
    std::uint8_t command_class;
    std::uint8_t command_code;
    std::uint16_t payload_length;
};

// The eleven parameter groups are opaque runs of bytes: their fields are
// defined by the sensor's firmware.
struct vorex_general_params_t { std::uint8_t bytes[192]; };
struct vorex_sysmon_params_t { std::uint8_t bytes[82]; };
struct vorex_tavikcompat_params_t { std::uint8_t bytes[35]; };
struct vorex_sensor_params_t { std::uint8_t bytes[83]; };
struct vorex_roi_params_t { std::uint8_t bytes[91]; };
struct vorex_network_params_t { std::uint8_t bytes[93]; };
struct vorex_stream_params_t { std::uint8_t bytes[35]; };
struct vorex_image_processing_params_t { std::uint8_t bytes[71]; };
struct vorex_laser_params_t { std::uint8_t bytes[36]; };
struct vorex_inputs_params_t { std::uint8_t bytes[345]; };
struct vorex_outputs_params_t { std::uint8_t bytes[54]; };

// The sensor's 1400-byte user parameter block, carried on the wire as it
// lies in memory.
struct vorex_user_params_t {
    vorex_general_params_t general;
    vorex_sysmon_params_t sysmon;
    vorex_tavikcompat_params_t tavikcompat;
    vorex_sensor_params_t sensor;
    vorex_roi_params_t roi;
    vorex_network_params_t network;
    vorex_stream_params_t stream;
    vorex_image_processing_params_t image_processing;
    vorex_laser_params_t laser;
    vorex_inputs_params_t inputs;
    vorex_outputs_params_t outputs;
    std::uint8_t reserved_tail[283];
};

// The first 64 bytes of a profile datagram, handed over unchanged.
struct vorex_profile_header_t {
    std::uint8_t data_type;  // 16..19
    std::uint8_t sensor_1[27];
    std::uint16_t z_scale;
    std::uint16_t x_scale;
    std::uint16_t scale_divisor;
    std::uint8_t sensor_34[30];
};

// One decoded point.
struct vorex_point_t {
    double x;
    double z;
};

// One record of the sensor's log; its layout is the sensor's.
struct vorex_log_record_t {
    std::uint8_t bytes[136];
};

#pragma pack(pop)

static_assert(sizeof(vorex_device_info_t) == 524, "device record size");
static_assert(offsetof(vorex_device_info_t, serial) == 66, "serial offset");
static_assert(offsetof(vorex_device_info_t, ip_address) == 140, "ip_address offset");
static_assert(offsetof(vorex_device_info_t, subnet_mask) == 144, "subnet_mask offset");
static_assert(offsetof(vorex_device_info_t, data_port) == 156, "data_port offset");
static_assert(offsetof(vorex_device_info_t, service_port) == 160, "service_port offset");
static_assert(offsetof(vorex_device_info_t, mac_address) == 166, "mac_address offset");
static_assert(offsetof(vorex_device_info_t, image_packet_size) == 198, "image_packet_size offset");

static_assert(sizeof(vorex_packet_header_t) == 14, "packet header size");
static_assert(offsetof(vorex_packet_header_t, serial) == 4, "header serial offset");
static_assert(offsetof(vorex_packet_header_t, counter) == 8, "header counter offset");
static_assert(offsetof(vorex_packet_header_t, command_class) == 10, "header class offset");
static_assert(offsetof(vorex_packet_header_t, command_code) == 11, "header code offset");
static_assert(offsetof(vorex_packet_header_t, payload_length) == 12, "header length offset");

static_assert(sizeof(vorex_user_params_t) == 1400, "parameter block size");
static_assert(offsetof(vorex_user_params_t, general) == 0, "general offset");
static_assert(offsetof(vorex_user_params_t, sysmon) == 192, "sysmon offset");
static_assert(offsetof(vorex_user_params_t, tavikcompat) == 274, "tavikcompat offset");
static_assert(offsetof(vorex_user_params_t, sensor) == 309, "sensor offset");
static_assert(offsetof(vorex_user_params_t, roi) == 392, "roi offset");
static_assert(offsetof(vorex_user_params_t, network) == 483, "network offset");
static_assert(offsetof(vorex_user_params_t, stream) == 576, "stream offset");
static_assert(offsetof(vorex_user_params_t, image_processing) == 611, "image_processing offset");
static_assert(offsetof(vorex_user_params_t, laser) == 682, "laser offset");
static_assert(offsetof(vorex_user_params_t, inputs) == 718, "inputs offset");
static_assert(offsetof(vorex_user_params_t, outputs) == 1063, "outputs offset");
static_assert(offsetof(vorex_user_params_t, reserved_tail) == 1117, "reserved_tail offset");

static_assert(sizeof(vorex_profile_header_t) == 64, "profile header size");
static_assert(offsetof(vorex_profile_header_t, z_scale) == 28, "z_scale offset");
static_assert(offsetof(vorex_profile_header_t, x_scale) == 30, "x_scale offset");
static_assert(offsetof(vorex_profile_header_t, scale_divisor) == 32, "scale_divisor offset");
static_assert(sizeof(vorex_point_t) == 16, "point size");
static_assert(offsetof(vorex_point_t, z) == 8, "point z offset");
static_assert(sizeof(vorex_log_record_t) == 136, "log record size");

// The caller's profile record. Member order is part of the interface.
struct vorex_profile {
    vorex_profile_header_t header;
    std::vector<vorex_point_t> points;        // one per non-zero sample, by index
    std::vector<std::uint16_t> raw_values;    // single-value types: every sample
};

// When a datagram reached the host: nanoseconds since the Unix epoch, the
// clock ROS and DDS stamp messages with.
using vorex_receive_time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// What one call did. Each thread keeps the status of its own last call
// (vorex::last_status()), so a caller on any thread learns its outcome
// without reading the process-wide error text, which other threads' calls
// overwrite. The values are stable: new ones are only ever added.
enum class vorex_status : int {
    ok = 0,
    timed_out,              // nothing came within the wait: no profile, no reply
    short_datagram,         // a profile datagram shorter than its 64-byte header
    oversize_datagram,      // a datagram longer than the largest profile
    malformed,              // "Malformed packet": a data type outside 16 to 19
    not_connected,          // the socket the call needs is not open
    service_only,           // a profile call on a session connected for service only
    not_initialised,        // called outside init and cleanup
    invalid_argument,       // refused before anything was sent
    send_failed,            // the request did not go out whole
    incomplete_image,       // image chunks came, but stopped before its end
    file_too_large,         // a firmware file of 4 GiB or more
    file_read_error,        // the firmware file failed while it was read
    not_implemented,        // "Not implemented"
    create_service_socket,  // "Failed to create service socket"
    create_data_socket,     // "Failed to create data socket"
    bind_service_socket,    // "Failed to bind service socket"
    bind_data_socket,       // "Failed to bind data socket"
    open_file,              // "Failed to open specified file"
    crc_mismatch,           // "CRC does not match"
    socket_timeout,         // "Socket operation timeout"
    buffer_too_small,       // a profile larger than the caller's storage: taken and dropped
};

// Storage of the caller's that get_result decodes a profile straight into,
// with no record of the library's in between (for callers such as the C
// interface that hand over arrays of their own).
struct vorex_profile_buffers {
    vorex_profile_header_t* header = nullptr;  // the 64 header bytes, as received
    vorex_point_t* points = nullptr;           // room for point_capacity points
    std::size_t point_capacity = 0;
    std::uint16_t* raw_values = nullptr;  // room for raw_capacity values; null when not wanted
    std::size_t raw_capacity = 0;
    // Set by get_result: the taken profile's points, and its raw values
    // (every sample of the single-value types 16 and 18, none for the pair
    // types); 0 when no profile was taken.
    std::size_t point_count = 0;
    std::size_t raw_count = 0;
};

struct vorex_session_access;
struct vorex_session_state;

class VOREX_API vorex {
public:
    // Firmware upload progress: bytes answered by the sensor so far, and the
    // file's size.
    using progress_callback = std::function<void(std::uint64_t done, std::uint64_t total)>;

    // Starts the socket layer, snapshots the host's IPv4 addresses and
    // allocates the process-wide buffers. True when the socket layer started.
    static bool init();
    // Frees what init set up. Sessions' sockets are not closed.
    static void cleanup();
    // 0x13041600; needs no init.
    static std::uint32_t version();
    // The status of the calling thread's last call of init, search or a
    // session operation (not of the accessors, constructors or assignment).
    // Needs no init; ok before the thread's first call.
    static vorex_status last_status();
    // A fixed English text for a status: the error table's text where the
    // status has one, otherwise a short description. Never null.
    static const char* status_text(vorex_status status);
    // Broadcasts a discovery request from every host address and returns one
    // disconnected session per sensor that answered, in the order found.
    // Sets *done to true just before returning when done is given.
    // Each adapter's reply loop ends at the first empty receive; datagrams
    // that are no reply (any other length, too long ones included) are
    // passed over. Bound: a host that floods it holds an adapter's loop for
    // at most 3 s after the broadcast.
    static std::vector<std::shared_ptr<vorex>> search(bool* done = nullptr);

    // A disconnected session for the sensor `info` describes; its first
    // request carries `first_counter`.
    vorex(const vorex_device_info_t* info, std::uint16_t first_counter);
    // Copies take duplicates of the other session's sockets, so each object
    // closes only its own handles.
    vorex(const vorex& other);
    virtual ~vorex();
    vorex& operator=(const vorex& other);

    const vorex_device_info_t& info() const;
    vorex_user_params_t& params();
    // The process-wide text of the last failure, shared by every session.
    const char* error_msg();

    // Opens and binds the service and data sockets to the host address in
    // the sensor's subnet. False with a message on failure.
    bool connect();
    // Opens the service socket only: for a session that exchanges requests
    // (parameters, image, log, firmware, reboot) and reads no profiles, so
    // that it can run beside another program that holds the data port.
    // get_result on it fails at once with vorex_status::service_only.
    struct service_only_t {
        explicit constexpr service_only_t() = default;
    };
    static constexpr service_only_t service_only{};
    bool connect(service_only_t);
    // Safe while another thread is inside a call of this session: that call
    // ends early or as usual, never on a closed or reused socket, which is
    // closed once the last such call has returned.
    void disconnect();

    // Whole parameter block, through the session's cache.
    //
    // Every exchange that waits with resends (write_params, flush_params,
    // reboot, the groups, the firmware operations) counts only empty
    // receives toward its limit, and takes a reply of the right length
    // however many other datagrams come before it. Bound: a flood that
    // never pauses fails the wait, as silence would, twice its limit after
    // it began (6 s for the 3000 ms waits, 4 s for reboot, 20 s for a
    // firmware chunk or checksum, 4 s and 200 s for the two waits of the
    // commit). read_params and the log operations make one receive.
    bool read_params(vorex_user_params_t* params);
    bool write_params(vorex_user_params_t* params);
    bool flush_params();
    bool reset_params();  // not implemented: always false
    bool reboot();

    // Parameter groups: a read fills the group's slice of the cache (and
    // *params when given); a write sends the slice after copying *params in.
    bool read_general_params(vorex_general_params_t* params);
    bool write_general_params(vorex_general_params_t* params);
    bool read_sysmon_params(vorex_sysmon_params_t* params);
    bool write_sysmon_params(vorex_sysmon_params_t* params);
    bool read_tavikcompat_params(vorex_tavikcompat_params_t* params);
    bool write_tavikcompat_params(vorex_tavikcompat_params_t* params);
    bool read_sensor_params(vorex_sensor_params_t* params);
    bool write_sensor_params(vorex_sensor_params_t* params);
    bool read_roi_params(vorex_roi_params_t* params);
    bool write_roi_params(vorex_roi_params_t* params);
    bool read_network_params(vorex_network_params_t* params);
    bool write_network_params(vorex_network_params_t* params);
    bool read_stream_params(vorex_stream_params_t* params);
    bool write_stream_params(vorex_stream_params_t* params);
    bool read_image_processing_params(vorex_image_processing_params_t* params);
    bool write_image_processing_params(vorex_image_processing_params_t* params);
    bool read_laser_params(vorex_laser_params_t* params);
    bool write_laser_params(vorex_laser_params_t* params);
    bool read_inputs_params(vorex_inputs_params_t* params);
    bool write_inputs_params(vorex_inputs_params_t* params);
    bool read_outputs_params(vorex_outputs_params_t* params);
    bool write_outputs_params(vorex_outputs_params_t* params);

    // Takes the next profile from the data socket, waiting at most one
    // receive timeout. Sessions receive into storage of their own and wait
    // on their own socket, so sessions on different threads never wait for
    // one another; calls on one session take turns.
    bool get_result(vorex_profile& profile);
    // The same, with the time the profile's datagram reached the host: the
    // kernel's receive time on Linux, the time the receive returned on
    // Windows. `received` is set for every datagram taken that fits a
    // profile, accepted or not, and left as it was when none came. Linux
    // starts stamping a moment after the first socket on the machine asks:
    // datagrams that arrive within that moment of the first connect carry
    // the time they were taken instead.
    bool get_result(vorex_profile& profile, vorex_receive_time& received);
    // Every profile datagram that stands queued, up to `count` (64 at most
    // a call), taken at once (in one system call on Linux), each with the
    // rules of get_result: for datagram i, statuses[i] tells what it was,
    // received[i] when it came, and profiles[i] holds it when statuses[i]
    // is ok (and is left as it was otherwise). Waits one receive timeout
    // only when none stands queued. Returns how many datagrams were taken;
    // 0 when none came, last_status() then telling why.
    std::size_t get_results(vorex_profile* profiles, vorex_receive_time* received, vorex_status* statuses,
                            std::size_t count);
    // The same wait, reception and stamp, decoding straight into `into`: on
    // success its header, its first point_count points and, when raw_values
    // is given, its first raw_count raw values hold the profile, with the
    // same bits as the record's. A profile that does not fit (more points
    // than point_capacity, or raw values than raw_capacity with raw_values
    // given) is taken and dropped: false with vorex_status::buffer_too_small
    // and only the counts written, which say what it needed. A null header
    // or points is refused before anything is received (invalid_argument).
    bool get_result(vorex_profile_buffers& into, vorex_receive_time& received);
    // Fetches the sensor's image into `image`, which holds at least 316224
    // bytes. True only when the whole image arrived and its last chunk was
    // acknowledged; when no datagram came, or they stopped before a chunk
    // reached the image's end, false with the chunks so far in `image` and
    // "No error". A null `image` returns false before anything is sent.
    // Bound: a transfer still incomplete 30 s after the request returns
    // false.
    bool get_image(unsigned char* image);
    // The same, telling which bytes came: `arrived` gets a byte for each of
    // the image's, 1 where a chunk carried it, so that what came of an image
    // that did not arrive whole can be used with its holes known.
    bool get_image(unsigned char* image, std::vector<std::uint8_t>& arrived);

    // Uploads a firmware file and checks the sensor's checksum of it. A file
    // of 4 GiB or more is refused before anything is sent, and a read error
    // ends the upload; both return false and leave "No error". `progress`,
    // when given, is called after every answered chunk with the bytes
    // answered so far and the file's size (0 when the size cannot be known
    // in advance, as for a pipe); it runs under the service lock, so it must
    // not call the library. What it throws ends the upload there and comes
    // out of the call (the sensor then holds a partial image, which must not
    // be committed); last_status() is not set then.
    bool write_firmware_image(const char* path);
    bool write_firmware_image(const char* path, const progress_callback& progress);
    // Has the sensor commit the uploaded firmware; waits up to ~100 s for
    // its completion.
    bool flush_firmware_image();
    // The sensor's checksum of the firmware image it holds now, by the same
    // exchange that ends an upload (up to 20 s). Compare it with
    // firmware_file_checksum before a commit in a later session: an upload
    // that was cut short leaves a partial image that must not be committed.
    bool read_firmware_checksum(std::uint16_t& checksum);
    // The checksum an upload of the file makes, computed here without a
    // sensor. False when the file cannot be opened or read to its end, or
    // is 4 GiB or larger.
    static bool firmware_file_checksum(const char* path, std::uint16_t& checksum);

    // Reads `count` (1..240) log records starting at `index`. A null array
    // or a count out of range returns false at once, the error text
    // untouched.
    bool read_log(unsigned int index, vorex_log_record_t* records, int count);
    // The number of records in the sensor's log; 0 on failure, which an
    // empty log also gives.
    unsigned int read_log_record_count();
    // The same exchange with failure told apart from an empty log: true with
    // the sensor's number of records in `count` when its reply came; false
    // when the request did not go out whole or no reply of the right length
    // came within one receive timeout, `count` then untouched.
    bool read_log_record_count(unsigned int& count);

private:
    friend struct vorex_session_access;

    bool group_exchange(int group, bool write, void* record);
    bool open_sockets(bool with_data);
    void close_sockets();

    vorex_device_info_t device_info;
    vorex_user_params_t user_params;
    std::uint16_t message_counter;
    std::uintptr_t service_socket;
    std::uintptr_t data_socket;
    // Guards the two handles against a disconnect during another thread's
    // call, and holds the session's receive storage.
    std::unique_ptr<vorex_session_state> state;
};

#endif
