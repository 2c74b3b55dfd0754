/*
 * Turns each received datagram into one step of an image transfer and copies chunk bytes into the
 * caller's image. take sorts datagrams by length and by their acknowledgement flag. place clips a
 * chunk to the image and marks its arrived bytes. end_ records where the latest chunk ended, which
 * decides both the answer case and completion.
 */
#include "data/image_assembly.h"

#include <cstring>

namespace vorex_data {

std::size_t image_receive_size(std::int32_t image_packet_size) {
    constexpr std::int32_t largest_payload = static_cast<std::int32_t>(vorex_core::buffer_size - vorex_wire::header_size);
    // Non-positive sizes, and sizes whose datagram would overflow the buffer, fall back to the
    // whole buffer; a size of 1000 gives 1014 with the 14-byte header.
    if (image_packet_size <= 0 || image_packet_size > largest_payload) return vorex_core::buffer_size;
    return static_cast<std::size_t>(image_packet_size) + vorex_wire::header_size;
}

image_step image_assembly::take(const std::uint8_t* datagram, int length) {
    const int header = static_cast<int>(vorex_wire::header_size);
    if (length < header) return image_step::stop;
    if (length == header) return image_step::pass_over;
    const bool asks_ack = vorex_wire::asks_ack(datagram);
    // Only while end_ is still 0; after a chunk has landed, a request for acknowledgement makes
    // the step chunk_acked.
    if (asks_ack && end_ == 0) return image_step::answer;
    if (length < static_cast<int>(chunk_header_size)) return image_step::pass_over;

    const std::uint32_t offset = vorex_wire::load_u32_le(datagram + at_chunk_offset);
    const std::size_t size = static_cast<std::size_t>(length) - chunk_header_size;
    place(offset, datagram + chunk_header_size, size);
    // Set from the latest chunk, not the highest, so chunks out of order can lower it; the 64-bit
    // sum cannot wrap, even at offset 0xFFFFFFFF.
    end_ = std::uint64_t{offset} + size;
    if (complete()) return image_step::complete;
    return asks_ack ? image_step::chunk_acked : image_step::chunk;
}

void image_assembly::place(std::uint32_t offset, const std::uint8_t* chunk, std::size_t size) {
    // An offset at or past the image's end writes nothing, yet through end_ it still completes the
    // transfer.
    if (offset >= vorex_wire::image_size) return;
    const std::size_t room = vorex_wire::image_size - offset;
    const std::size_t placed = size < room ? size : room;
    std::memcpy(image_ + offset, chunk, placed);
    if (arrived_) std::memset(arrived_ + offset, 1, placed);
}

}  // namespace vorex_data
