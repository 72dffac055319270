#include "vboard/views/timeline.hpp"

#include <cstdio>

#include "sim/board.hpp"
#include "vboard/views/code_walk.hpp"

namespace emu {

Timeline::Timeline(const Image& image, const DebugInfo& info, std::size_t limit)
    : image_(&image),
      info_(&info),
      limit_(limit),
      bus_([this](const BusTransaction& t) { transaction(t); }) {}

void Timeline::add(const std::string& event) {
    if (events_.size() >= limit_) {
        ++dropped_;
        return;
    }
    events_.push_back(event);
}

// Microseconds with the cycle's fraction kept: 72 cycles a microsecond.
std::string Timeline::us(sim::Cycles c) {
    char b[40];
    std::snprintf(b, sizeof b, "%llu.%06llu", static_cast<unsigned long long>(c / 72),
                  static_cast<unsigned long long>((c % 72) * 1'000'000 / 72));
    return b;
}

std::string Timeline::ts(sim::Cycles t) const { return us(base_ + t); }

std::string Timeline::begin(const char* ph, int tid, const std::string& name, sim::Cycles t) const {
    return std::string("{\"ph\":\"") + ph + "\",\"pid\":1,\"tid\":" + std::to_string(tid) +
           ",\"name\":\"" + name + "\",\"ts\":" + ts(t);
}

std::string Timeline::name_at(std::uint32_t addr) const {
    if (const DebugInfo::Function* f = info_->function_at(addr)) return f->name;
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", addr);
    return b;
}

void Timeline::powered_up(sim::Board& board) {
    stack_.clear();
    call_due_ = false;
    add(begin("C", Counters, "power", 0) + ",\"args\":{\"on\":1}}");
    add(begin("C", Counters, "LED", 0) + ",\"args\":{\"lit\":0}}");
    board.led.on_change([this](const sim::Led::Change& c) {
        add(begin("C", Counters, "LED", c.time) + ",\"args\":{\"lit\":" + (c.lit ? "1" : "0") +
            "}}");
    });
    bus_.attach(board);
}

// An I2C transfer is one slice from START to STOP, its bytes in order with their
// acknowledges; each byte the LCD takes, a slice of its own.
void Timeline::transaction(const BusTransaction& t) {
    const std::string dur = ",\"dur\":" + us(t.end - t.time);
    if (t.bus == BusTransaction::Bus::Lcd) {
        add(begin("X", Lcd, t.name(), t.time) + dur + "}");
    } else {
        add(begin("X", I2c, t.name(), t.time) + dur + ",\"args\":{\"bytes\":\"" + t.bytes() +
            "\"}}");
    }
}

void Timeline::block(std::uint32_t addr, std::uint32_t size, sim::Cycles now) {
    if (call_due_) {
        call_due_ = false;
        stack_.push_back(Frame{call_ret_, false, false, 0, name_at(addr)});
        add(begin("B", Core, stack_.back().name, now) + "}");
    } else {
        while (!stack_.empty() && !stack_.back().exception && stack_.back().ret == addr) {
            add(begin("E", Core, stack_.back().name, now) + "}");
            stack_.pop_back();
        }
    }
    if (addr + size <= kFlashSize) {
        const auto fetch = [this](std::uint32_t a) {
            return std::uint16_t(image_->flash[a] | image_->flash[a + 1] << 8);
        };
        if (block_exit(fetch, addr, size).end == BlockEnd::Call) {
            call_due_ = true;
            call_ret_ = addr + size;
        }
    }
}

void Timeline::exception_entry(int n, sim::Cycles now) {
    std::string name = "exception " + std::to_string(n);
    const std::uint32_t vector = 4u * std::uint32_t(n);
    if (vector + 4 <= image_->flash.size()) {
        const std::uint32_t handler = image_->word(vector) & ~1u;
        if (info_->function_at(handler) != nullptr) name = name_at(handler);
    }
    stack_.push_back(Frame{0, true, call_due_, call_ret_, name});
    call_due_ = false;
    add(begin("B", Exceptions, name, now) + "}");
}

void Timeline::exception_return(sim::Cycles now) {
    while (!stack_.empty() && !stack_.back().exception) {
        add(begin("E", Core, stack_.back().name, now) + "}");
        stack_.pop_back();
    }
    if (stack_.empty()) return;
    call_due_ = stack_.back().call_due;
    call_ret_ = stack_.back().call_ret;
    add(begin("E", Exceptions, stack_.back().name, now) + "}");
    stack_.pop_back();
}

void Timeline::end_boot(sim::Cycles now) {
    bus_.finish(now);
    while (!stack_.empty()) {
        add(begin("E", stack_.back().exception ? Exceptions : Core, stack_.back().name, now) + "}");
        stack_.pop_back();
    }
    add(begin("C", Counters, "power", now) + ",\"args\":{\"on\":0}}");
    base_ += now;
}

std::string Timeline::json() const {
    std::string out = "{\"displayTimeUnit\":\"ns\",\"traceEvents\":[\n";
    const char* names[] = {"", "core", "exceptions", "I2C", "LCD", "LED and power"};
    out +=
        "{\"ph\":\"M\",\"pid\":1,\"tid\":0,\"name\":\"process_name\",\"args\":{\"name\":"
        "\"LPC1343 board\"}}";
    for (int t = Core; t <= Counters; ++t) {
        out += ",\n{\"ph\":\"M\",\"pid\":1,\"tid\":" + std::to_string(t) +
               ",\"name\":\"thread_name\",\"args\":{\"name\":\"" + names[t] + "\"}}";
    }
    for (const std::string& e : events_) out += ",\n" + e;
    if (dropped_ > 0) {
        out += ",\n{\"ph\":\"M\",\"pid\":1,\"tid\":0,\"name\":\"dropped\",\"args\":{\"events\":" +
               std::to_string(dropped_) + "}}";
    }
    out += "\n]}\n";
    return out;
}

}  // namespace emu
