/* The C interface in plain C99: find a sensor, change a parameter group and
 * read it back, take a profile with its receive time, fetch the image.
 * Exits 0 when every step worked. */
#include <vorex_c.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The calling thread's own last error: what this step did, whatever other
   threads' calls do meanwhile. */
static int fail(const char* step) {
    printf("%s failed: %s (status %d)\n", step, vorex_c_last_error_text(), vorex_c_last_error());
    return 1;
}

/* Reads the laser group, changes its first byte, writes it and reads it
 * back; the bytes' meaning is the sensor's. */
static int change_laser_group(vorex_c_session* sensor) {
    uint8_t laser[36];
    uint8_t again[sizeof laser];
    if (vorex_c_group_size(VOREX_C_LASER) != sizeof laser) return fail("group size");
    if (!vorex_c_read_group(sensor, VOREX_C_LASER, laser, sizeof laser)) return fail("laser read");
    laser[0] = (uint8_t)(laser[0] + 1);
    if (!vorex_c_write_group(sensor, VOREX_C_LASER, laser, sizeof laser)) return fail("laser write");
    if (!vorex_c_read_group(sensor, VOREX_C_LASER, again, sizeof again)) return fail("laser read back");
    if (memcmp(laser, again, sizeof laser) != 0) return fail("laser comparison");
    printf("laser group: first byte now %u, read back alike\n", (unsigned)again[0]);
    return 0;
}

/* Profiles come unasked; each call waits at most one receive timeout, and
   one that brings nothing says so by VOREX_C_STATUS_TIMED_OUT. The points
   are decoded straight into this array. */
static int take_profile(vorex_c_session* sensor) {
    static vorex_c_point_t points[VOREX_C_MAX_POINTS];
    vorex_c_profile_header_t header;
    size_t count = 0;
    int64_t received = 0;
    int tries;
    for (tries = 0; tries < 50; ++tries) {
        if (vorex_c_get_result_stamped(sensor, &header, points, VOREX_C_MAX_POINTS, &count, NULL, 0, NULL, &received)) {
            printf("profile: type %u, %lu points, received %lld.%09lld s after the epoch\n", (unsigned)header.data_type,
                   (unsigned long)count, (long long)(received / 1000000000), (long long)(received % 1000000000));
            return 0;
        }
        if (vorex_c_last_error() != VOREX_C_STATUS_TIMED_OUT) break;
    }
    return fail("profile");
}

static int fetch_image(vorex_c_session* sensor) {
    unsigned char* image = malloc(VOREX_C_IMAGE_SIZE);
    unsigned long sum = 0;
    size_t i;
    int ok;
    if (!image) return 1;
    ok = vorex_c_get_image(sensor, image, VOREX_C_IMAGE_SIZE);
    for (i = 0; ok && i < VOREX_C_IMAGE_SIZE; ++i) sum += image[i];
    free(image);
    if (!ok) return fail("image");
    printf("image: %u bytes, byte sum %lu\n", VOREX_C_IMAGE_SIZE, sum);
    return 0;
}

int main(void) {
    vorex_c_session_list* found;
    vorex_c_session* sensor;
    const vorex_c_device_info_t* info;
    const uint8_t* ip;
    int status = 1;

    if (!VOREX_C_VERSION_COMPATIBLE(vorex_c_interface_version())) {
        printf("this program needs the C interface %d.%d, the library is 0x%06lx\n", VOREX_C_VERSION_MAJOR,
               VOREX_C_VERSION_MINOR, (unsigned long)vorex_c_interface_version());
        return 1;
    }
    if (!vorex_c_init()) return fail("init");
    printf("vorex C interface, library version 0x%08lx\n", (unsigned long)vorex_c_version());
    found = vorex_c_search(NULL);
    printf("%lu sensor(s)\n", (unsigned long)vorex_c_list_count(found));
    sensor = vorex_c_list_session(found, 0);
    if (sensor) {
        info = vorex_c_info(sensor);
        ip = (const uint8_t*)&info->ip_address; /* network byte order: first octet first */
        printf("sensor %lu at %u.%u.%u.%u\n", (unsigned long)info->serial, ip[0], ip[1], ip[2], ip[3]);
        if (!vorex_c_connect(sensor))
            fail("connect");
        else if (!change_laser_group(sensor) && !take_profile(sensor) && !fetch_image(sensor))
            status = 0;
    }
    vorex_c_free_list(found);
    vorex_c_cleanup();
    return status;
}
