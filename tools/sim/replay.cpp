/*
 * Reads a libpcap capture into the profile datagrams a sensor sent, and replays them with their
 * recorded timing. Each frame's link header is skipped to reach its IPv4 header, and the
 * reassembler turns packets and fragments into UDP datagrams. The first discovery reply supplies
 * the device record, and the remaining datagrams are kept with their capture times. Only after the
 * whole file is read are profiles picked out, by the record's data port and address or else by
 * size and type, and timed from the first of them. adopt_record copies that record into a device
 * config, and play resends the profiles in real time, scaled by speed.
 */
#include "sim/replay.h"

#include <pcap/pcap.h>

#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "core/wire.h"
#include "data/profile_decode.h"

namespace vorex_sim {

namespace {

using vorex_wire::load_u16_le;

// Network byte order, as IP and UDP header fields use.
std::uint16_t load_u16_be(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// Where the IPv4 header starts behind the link layer, or npos when the
// frame carries no IPv4.
constexpr std::size_t no_ip = static_cast<std::size_t>(-1);
// IPv4 is recognised by ethertype 0x0800 in the link type's protocol field: Ethernet (field at 12,
// header of 14), Linux cooked (14, 16) and cooked v2 (0, 20). Loopback's 4-byte family header and
// raw IP are taken as IPv4 without checking a protocol field.
std::size_t ip_offset(int link_type, const std::uint8_t* frame, std::size_t length) {
    auto ethertype_at = [&](std::size_t at, std::size_t ip) {
        return length >= at + 2 && load_u16_be(frame + at) == 0x0800 ? ip : no_ip;
    };
    switch (link_type) {
    case DLT_EN10MB:
        return ethertype_at(12, 14);
    case DLT_LINUX_SLL:
        return ethertype_at(14, 16);
    case DLT_LINUX_SLL2:
        return ethertype_at(0, 20);
    case DLT_NULL:
        return length >= 4 ? 4 : no_ip;
    case DLT_RAW:
    case DLT_IPV4:
        return 0;
    default:
        return no_ip;
    }
}

struct udp_datagram {
    std::uint32_t source = 0;  // network byte order, as the device record holds addresses
    std::uint16_t source_port = 0;
    std::uint16_t destination_port = 0;
    bytes payload;
};

// Puts IP fragments back together; datagrams sent whole pass straight
// through. Profiles of the larger types exceed an Ethernet frame.
class reassembler {
public:
    // The whole UDP datagram once its last missing piece is in.
    std::optional<udp_datagram> take(const std::uint8_t* ip, std::size_t length) {
        // Accepts only IPv4 carrying UDP (protocol 17) with at least a minimal 20-byte header.
        if (length < 20 || (ip[0] >> 4) != 4 || ip[9] != 17) return std::nullopt;
        // The header length field counts 32-bit words.
        const std::size_t header = 4u * (ip[0] & 0x0F);
        // The IP total length is clipped to what was captured, so a short capture never reads past
        // the frame.
        const std::size_t total = std::min<std::size_t>(load_u16_be(ip + 2), length);
        if (header < 20 || total < header) return std::nullopt;
        const std::uint16_t fragment = load_u16_be(ip + 6);
        const bool more = (fragment & 0x2000) != 0;
        // Bit 0x2000 is more-fragments; the low 13 bits give the fragment offset in 8-byte units.
        const std::size_t offset = 8u * (fragment & 0x1FFF);
        std::uint32_t source, destination;
        std::memcpy(&source, ip + 12, 4);
        std::memcpy(&destination, ip + 16, 4);
        const std::uint8_t* data = ip + header;
        const std::size_t size = total - header;
        // An unfragmented datagram is decoded at once and never enters the map.
        if (!more && offset == 0) return udp_of(source, data, size);

        // Fragments of one datagram share source, destination and IP identification.
        const auto key = std::make_tuple(source, destination, load_u16_be(ip + 4));
        partial& p = partials_[key];
        // Fragments may arrive in any order: the buffer grows to cover each one, and a later
        // arrival fills any gap left before it.
        if (p.data.size() < offset + size) p.data.resize(offset + size);
        std::memcpy(p.data.data() + offset, data, size);
        p.received += size;
        // Only the last fragment reveals the total. For example, 1480 + 1480 + 500 bytes at
        // offsets 0, 1480 and 2960 give an expected size of 3460.
        if (!more) p.expected = offset + size;
        // Complete once the last fragment is in and the bytes received reach its end.
        if (p.expected == 0 || p.received < p.expected) return std::nullopt;
        const bytes whole = std::move(p.data);
        partials_.erase(key);
        // The UDP header sits at the start of the first fragment, so it is decoded from the joined
        // buffer.
        return udp_of(source, whole.data(), whole.size());
    }

private:
    struct partial {
        bytes data;
        std::size_t received = 0;
        std::size_t expected = 0;  // known once the last fragment came
    };
    // The UDP length field is clipped to the bytes present; anything shorter than the 8-byte
    // header is dropped.
    static std::optional<udp_datagram> udp_of(std::uint32_t source, const std::uint8_t* udp, std::size_t size) {
        if (size < 8) return std::nullopt;
        const std::size_t length = std::min<std::size_t>(load_u16_be(udp + 4), size);
        if (length < 8) return std::nullopt;
        return udp_datagram{source, load_u16_be(udp), load_u16_be(udp + 2), bytes(udp + 8, udp + length)};
    }
    std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint16_t>, partial> partials_;
};

// A reply comes from the discovery port, has exactly the reply size and carries the discovery
// class with code 0.
bool is_discovery_reply(const udp_datagram& d) {
    return d.source_port == vorex_wire::discovery_port && d.payload.size() == vorex_wire::discovery_reply_size &&
           d.payload[vorex_wire::at_class] == vorex_wire::class_discovery && d.payload[vorex_wire::at_code] == 0;
}

// The first payload byte is the data type, and the size must match that type's layout exactly.
bool looks_like_profile(const bytes& payload) {
    const vorex_data::profile_layout* layout = payload.empty() ? nullptr : vorex_data::layout_of(payload[0]);
    return layout && payload.size() == layout->size;
}

// Closes the capture on every way out of read_recording, thrown errors included.
struct pcap_closer {
    void operator()(pcap_t* p) const { pcap_close(p); }
};

}  // namespace

recording read_recording(const std::string& path) {
    char error[PCAP_ERRBUF_SIZE] = {};
    std::unique_ptr<pcap_t, pcap_closer> file(pcap_open_offline(path.c_str(), error));
    if (!file) throw std::runtime_error("cannot read " + path + ": " + error);
    const int link_type = pcap_datalink(file.get());

    struct candidate {
        udp_datagram datagram;
        std::chrono::microseconds at;
    };
    std::vector<candidate> datagrams;
    recording out;
    reassembler fragments;
    pcap_pkthdr* h = nullptr;
    const u_char* frame = nullptr;
    // A recorder that was killed leaves a packet cut short at the end:
    // every whole packet before it is played, and the rest is told.
    long whole = std::ftell(pcap_file(file.get()));
    // whole is the file offset where the last whole packet ended, starting just after the file
    // header; reading stops at the end of the file.
    for (int got; (got = pcap_next_ex(file.get(), &h, &frame)) != PCAP_ERROR_BREAK;) {
        if (got == PCAP_ERROR) {
            // The bytes from the last whole packet to the end of the file form the cut-short
            // packet. With none left over, the error is a real one and is thrown.
            std::fseek(pcap_file(file.get()), 0, SEEK_END);
            const long size = std::ftell(pcap_file(file.get()));
            out.cut_bytes = size > whole ? static_cast<std::uint64_t>(size - whole) : 0;
            if (out.cut_bytes == 0) throw std::runtime_error(path + ": " + pcap_geterr(file.get()));
            break;
        }
        // Advances only after a packet has been read in full.
        whole = std::ftell(pcap_file(file.get()));
        const std::size_t ip = ip_offset(link_type, frame, h->caplen);
        // Frames without IPv4, or with no bytes after the link header, are skipped.
        if (ip == no_ip || ip >= h->caplen) continue;
        auto d = fragments.take(frame + ip, h->caplen - ip);
        if (!d) continue;
        // Only the first discovery reply supplies the record; later ones are neither kept nor
        // taken as profiles.
        if (!out.record && is_discovery_reply(*d)) {
            vorex_device_info_t record;
            // The record follows the protocol header in the reply payload.
            std::memcpy(&record, d->payload.data() + vorex_wire::header_size, sizeof record);
            out.record = record;
            continue;
        }
        const auto at = std::chrono::seconds(h->ts.tv_sec) + std::chrono::microseconds(h->ts.tv_usec);
        datagrams.push_back({std::move(*d), std::chrono::duration_cast<std::chrono::microseconds>(at)});
    }
    // The discovery reply may come after the first profiles: profiles are
    // told apart once the whole file has been read.
    std::optional<std::chrono::microseconds> origin;
    for (candidate& c : datagrams) {
        // With a record, a profile is a datagram sent from the device's address to its data port;
        // without one, it is any datagram shaped like a profile.
        const bool profile = out.record ? c.datagram.destination_port == out.record->data_port &&
                                              c.datagram.source == out.record->ip_address
                                        : looks_like_profile(c.datagram.payload);
        if (!profile) continue;
        // The first profile sets time zero, so its at is 0.
        if (!origin) origin = c.at;
        out.profiles.push_back({std::move(c.datagram.payload), c.at - *origin});
    }
    if (out.profiles.empty()) throw std::runtime_error(path + " holds no profile datagrams");
    return out;
}

void adopt_record(const vorex_device_info_t& record, device_config& config, bool keep_address, bool keep_service_port) {
    // base_record keeps the recorded bytes whole, while the fields below are also copied into
    // their own config members.
    config.base_record.assign(reinterpret_cast<const std::uint8_t*>(&record),
                              reinterpret_cast<const std::uint8_t*>(&record) + sizeof record);
    config.serial = record.serial;
    config.data_port = record.data_port;
    config.image_packet_size = record.image_packet_size;
    std::memcpy(config.mac.data(), record.mac_address, config.mac.size());
    // keep_address leaves a user-chosen address and mask in place.
    if (!keep_address) {
        config.ip_address = record.ip_address;
        config.subnet_mask = record.subnet_mask;
    }
    if (!keep_service_port) config.service_port = record.service_port;
}

std::uint64_t play(const recording& r, udp_endpoint& out, vorex_net::endpoint to, double speed, bool loop,
                   const std::atomic<bool>& stop) {
    using namespace std::chrono;
    // The last profile's offset, which exists because read_recording throws on an empty recording.
    // For the gap, 11 profiles spread over 1 s give 100 ms, and a lone profile repeats every 100
    // ms.
    const auto span = r.profiles.back().at;
    // Round after round, the first profile follows the last one by the
    // recording's mean spacing.
    const auto gap = r.profiles.size() > 1 ? span / static_cast<long>(r.profiles.size() - 1) : microseconds(100000);
    std::uint64_t sent = 0;
    auto round_start = steady_clock::now();
    do {
        for (const recorded_datagram& d : r.profiles) {
            // Stop is checked before each wait, so a stop that arrives during a wait still lets
            // that profile go out.
            if (stop) return sent;
            // Each profile waits for its own offset from the round's start, divided by speed: at
            // speed 2, a profile recorded at 40 ms goes out at 20 ms.
            std::this_thread::sleep_until(round_start + duration_cast<steady_clock::duration>(d.at / speed));
            out.send(d.payload, to);
            ++sent;
        }
        // The next round starts from the planned time rather than the clock, so late sends do not
        // push later rounds back.
        round_start += duration_cast<steady_clock::duration>((span + gap) / speed);
    } while (loop && !stop);
    return sent;
}

}  // namespace vorex_sim
