#include "wire.h"

#include <algorithm>

#include "text_codec.h"

namespace tds {

void Writer::b_varchar(std::string_view utf8) {
    std::string units = utf8_to_utf16le(utf8);
    if (units.size() > 255 * 2) units.resize(255 * 2);
    u8(static_cast<std::uint8_t>(units.size() / 2));
    bytes(units);
}

void Writer::us_varchar(std::string_view utf8) {
    std::string units = utf8_to_utf16le(utf8);
    if (units.size() > 65535 * 2) units.resize(65535 * 2);
    u16(static_cast<std::uint16_t>(units.size() / 2));
    bytes(units);
}

std::string_view Reader::bytes(std::size_t n) {
    if (failed_ || n > data_.size() - pos_) {
        failed_ = true;
        return {};
    }
    std::string_view r = data_.substr(pos_, n);
    pos_ += n;
    return r;
}

namespace {
std::uint64_t le(std::string_view b) {
    std::uint64_t v = 0;
    for (std::size_t i = b.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[i]);
    return v;
}
}  // namespace

std::uint8_t Reader::u8() { return static_cast<std::uint8_t>(le(bytes(1))); }
std::uint16_t Reader::u16() { return static_cast<std::uint16_t>(le(bytes(2))); }
std::uint32_t Reader::u32() { return static_cast<std::uint32_t>(le(bytes(4))); }
std::uint64_t Reader::u64() { return le(bytes(8)); }
std::uint16_t Reader::u16be() {
    auto b = bytes(2);
    if (b.size() < 2) return 0;
    return static_cast<std::uint16_t>((static_cast<unsigned char>(b[0]) << 8) |
                                      static_cast<unsigned char>(b[1]));
}
std::string Reader::b_varchar() { return utf16le_to_utf8(bytes(std::size_t{u8()} * 2)); }
std::string Reader::us_varchar() { return utf16le_to_utf8(bytes(std::size_t{u16()} * 2)); }

std::vector<std::string> split_message(PacketType type, std::string_view payload, std::size_t packet_size,
                                       std::uint16_t spid) {
    if (packet_size < kMinPacketSize) packet_size = kMinPacketSize;
    if (packet_size > kMaxPacketSize) packet_size = kMaxPacketSize;
    const std::size_t body = packet_size - kHeaderSize;
    std::vector<std::string> packets;
    std::size_t at = 0;
    std::uint8_t number = 1;
    do {
        std::size_t n = payload.size() - at < body ? payload.size() - at : body;
        bool last = at + n == payload.size();
        std::string p;
        p.reserve(kHeaderSize + n);
        std::size_t len = kHeaderSize + n;
        p.push_back(static_cast<char>(type));
        p.push_back(static_cast<char>(last ? kStatusEom : 0));
        p.push_back(static_cast<char>(len >> 8));
        p.push_back(static_cast<char>(len));
        p.push_back(static_cast<char>(spid >> 8));
        p.push_back(static_cast<char>(spid));
        p.push_back(static_cast<char>(number++));
        p.push_back(0);
        p.append(payload.substr(at, n));
        packets.push_back(std::move(p));
        at += n;
    } while (at < payload.size());
    return packets;
}

bool MessageAssembler::keep(std::string_view bytes) {
    const std::size_t need = message_.size() + bytes.size();
    if (need > message_.capacity()) {
        // Grows as std::string would, but charges the budget for the new capacity first.
        std::size_t capacity = std::max(need, message_.capacity() * 2);
        if (capacity > max_) capacity = std::max(need, max_);
        const std::size_t charge = capacity > free_ ? capacity - free_ : 0;
        if (budget_ && charge > charged_) {
            if (!budget_->take(charge - charged_)) return false;
            charged_ = charge;
        }
        message_.reserve(capacity);
    }
    message_.append(bytes);
    return true;
}

void MessageAssembler::release() {
    if (budget_ && charged_) budget_->give(charged_);
    charged_ = 0;
}

std::optional<MessageAssembler::Message> MessageAssembler::next() {
    while (!error_ && pending_.size() >= kHeaderSize) {
        auto type = static_cast<std::uint8_t>(pending_[0]);
        auto status = static_cast<std::uint8_t>(pending_[1]);
        std::size_t len = (std::size_t{static_cast<unsigned char>(pending_[2])} << 8) |
                          static_cast<unsigned char>(pending_[3]);
        if (len < kHeaderSize) {
            error_ = true;
            return std::nullopt;
        }
        if (pending_.size() < len) return std::nullopt;
        if (in_message_ && type != type_) {
            // An ATTENTION may interrupt nothing here (requests are handled whole); any other
            // change of type inside a message is a broken stream.
            error_ = true;
            return std::nullopt;
        }
        type_ = type;
        in_message_ = true;
        size_ += len - kHeaderSize;
        if (size_ > max_) {
            error_ = true;
            return std::nullopt;
        }
        if (!refused_ && !keep(std::string_view(pending_).substr(kHeaderSize, len - kHeaderSize))) {
            // No memory for it: the rest is read and dropped, and the request is answered.
            refused_ = true;
            std::string().swap(message_);
            release();
        }
        pending_.erase(0, len);
        if (status & kStatusEom) {
            Message m{static_cast<PacketType>(type_), std::move(message_), refused_};
            message_ = std::string();
            release();
            in_message_ = false;
            refused_ = false;
            size_ = 0;
            return m;
        }
    }
    return std::nullopt;
}

}  // namespace tds
