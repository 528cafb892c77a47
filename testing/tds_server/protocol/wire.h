// TDS wire basics: packet framing and little-endian byte readers/writers.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tds {

enum class PacketType : std::uint8_t {
    SqlBatch = 0x01,
    Rpc = 0x03,
    TabularResult = 0x04,
    Attention = 0x06,
    TransactionManager = 0x0E,
    Login7 = 0x10,
    PreLogin = 0x12,
};

constexpr std::uint8_t kStatusEom = 0x01;
constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kMinPacketSize = 512;
constexpr std::size_t kMaxPacketSize = 32767;
constexpr std::size_t kDefaultPacketSize = 4096;

// TDS versions as LOGIN7 carries them (read as a little-endian DWORD).
constexpr std::uint32_t kTds70 = 0x70000000;
constexpr std::uint32_t kTds71 = 0x71000001;
constexpr std::uint32_t kTds72 = 0x72090002;
constexpr std::uint32_t kTds73A = 0x730A0003;
constexpr std::uint32_t kTds73B = 0x730B0003;
constexpr std::uint32_t kTds74 = 0x74000004;

// What the negotiated protocol version changes in the encodings.
struct Dialect {
    std::uint32_t version = kTds74;
    bool all_headers() const { return version >= kTds72; }  // ALL_HEADERS, 8-byte DONE counts, PLP
    bool collations() const { return version >= kTds71; }   // collation in TYPE_INFO
    bool long_line_numbers() const { return version >= kTds72; }
    bool dates() const { return version >= kTds73A; }  // date, time, datetime2, datetimeoffset
};

class Writer {
public:
    void u8(std::uint8_t v) { buf_.push_back(v); }
    void u16(std::uint16_t v) { le(v, 2); }
    void u32(std::uint32_t v) { le(v, 4); }
    void u64(std::uint64_t v) { le(v, 8); }
    void i32(std::int32_t v) { le(static_cast<std::uint32_t>(v), 4); }
    void u16be(std::uint16_t v) {
        u8(static_cast<std::uint8_t>(v >> 8));
        u8(static_cast<std::uint8_t>(v));
    }
    void u32be(std::uint32_t v) {
        u16be(static_cast<std::uint16_t>(v >> 16));
        u16be(static_cast<std::uint16_t>(v));
    }
    void bytes(std::string_view b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
    // B_VARCHAR / US_VARCHAR: a character count (1 or 2 bytes) and UTF-16LE text from UTF-8.
    void b_varchar(std::string_view utf8);
    void us_varchar(std::string_view utf8);
    // Patches a little-endian u16 written earlier at `at`.
    void patch_u16(std::size_t at, std::uint16_t v) {
        buf_[at] = static_cast<std::uint8_t>(v);
        buf_[at + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    std::size_t size() const { return buf_.size(); }
    const std::vector<std::uint8_t>& data() const { return buf_; }
    std::vector<std::uint8_t> take() { return std::move(buf_); }
    void clear() { buf_.clear(); }
    // Removes the first n bytes (what has been sent already).
    void consume(std::size_t n) { buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n)); }

private:
    void le(std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) buf_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    std::vector<std::uint8_t> buf_;
};

// Bounds-checked reader; any read past the end sets failed() and yields zeros.
class Reader {
public:
    explicit Reader(std::string_view data) : data_(data) {}
    std::uint8_t u8();
    std::uint16_t u16();
    std::uint32_t u32();
    std::uint64_t u64();
    std::uint16_t u16be();
    std::string_view bytes(std::size_t n);
    std::string b_varchar();   // UTF-8 from a 1-byte character count and UTF-16LE
    std::string us_varchar();  // UTF-8 from a 2-byte character count and UTF-16LE
    void skip(std::size_t n) { bytes(n); }
    std::size_t pos() const { return pos_; }
    void seek(std::size_t p) {
        if (p > data_.size())
            failed_ = true;
        else
            pos_ = p;
    }
    std::size_t remaining() const { return data_.size() - pos_; }
    bool failed() const { return failed_; }
    std::string_view data() const { return data_; }

private:
    std::string_view data_;
    std::size_t pos_ = 0;
    bool failed_ = false;
};

// Splits one message into packets of at most packet_size bytes, the last one marked EOM.
std::vector<std::string> split_message(PacketType type, std::string_view payload, std::size_t packet_size,
                                       std::uint16_t spid = 0);

// The memory the unfinished messages of all connections may hold together. A message that would
// take more is read to its end without being kept (the client gets SQL Server's answer to a
// request it has no memory for), so that many half-sent large requests cannot exhaust the
// server. Thread-safe.
class MessageBudget {
public:
    explicit MessageBudget(std::size_t limit) : limit_(limit) {}
    MessageBudget(const MessageBudget&) = delete;
    MessageBudget& operator=(const MessageBudget&) = delete;
    bool take(std::size_t n) {
        std::size_t used = used_.load(std::memory_order_relaxed);
        do {
            if (n > limit_ - used || used > limit_) return false;
        } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
        return true;
    }
    void give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
    std::size_t used() const { return used_.load(std::memory_order_relaxed); }
    std::size_t limit() const { return limit_; }

private:
    std::size_t limit_;
    std::atomic<std::size_t> used_{0};
};

// Reassembles packets into messages. feed() takes bytes as they arrive from the socket.
class MessageAssembler {
public:
    explicit MessageAssembler(std::size_t max_message = 64u << 20) : max_(max_message) {}
    ~MessageAssembler() { release(); }
    MessageAssembler(const MessageAssembler&) = delete;
    MessageAssembler& operator=(const MessageAssembler&) = delete;
    struct Message {
        PacketType type;
        std::string payload;
        bool refused = false;  // read to its end without being kept: the budget was spent
    };
    void feed(std::string_view bytes) { pending_.append(bytes); }
    // A message longer than this is a malformed stream (error()).
    void set_max_message(std::size_t max_message) { max_ = max_message; }
    // Messages up to this size are kept without asking the budget (a LOGIN7, a short batch, an
    // RPC call); a larger one takes what it holds from `budget` (nullptr: no limit but the size).
    void set_budget(MessageBudget* budget, std::size_t free_bytes) {
        budget_ = budget;
        free_ = free_bytes;
    }
    // A complete message, nullopt when more bytes are needed. Sets error() on a malformed stream.
    std::optional<Message> next();
    bool error() const { return error_; }
    std::size_t buffered() const { return pending_.size(); }

private:
    // Keeps n more bytes of the message; false when the budget cannot hold them.
    bool keep(std::string_view bytes);
    void release();  // gives the message's charge back
    std::size_t max_;
    MessageBudget* budget_ = nullptr;
    std::size_t free_ = 0;
    std::size_t charged_ = 0;  // taken from the budget for message_
    std::size_t size_ = 0;     // the message's length so far, kept or not
    std::string pending_;
    std::string message_;
    std::uint8_t type_ = 0;
    bool in_message_ = false;
    bool refused_ = false;
    bool error_ = false;
};

}  // namespace tds
