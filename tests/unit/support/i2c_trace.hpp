// The I2C bus as a logic analyser would show it, in short form: "S A0 A 00 A Sr A1 A 5A N P".
// A broken byte or STOP carries a '?'.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "sim/i2c.hpp"

class I2cTrace {
public:
    explicit I2cTrace(sim::I2c& i2c) {
        i2c.on_bus_event([this](const sim::I2cBusEvent& e) { events.push_back(e); });
    }

    static std::string token(const sim::I2cBusEvent& e) {
        using Kind = sim::I2cBusEvent::Kind;
        switch (e.kind) {
            case Kind::Start:
                return "S";
            case Kind::RepeatedStart:
                return "Sr";
            case Kind::Stop:
                return e.broken ? "P?" : "P";
            case Kind::Byte: {
                char buf[8];
                std::snprintf(buf, sizeof buf, "%02X", e.value);
                if (e.broken) return std::string(buf) + "?";
                return std::string(buf) + (e.ack ? " A" : " N");
            }
        }
        return "";
    }

    std::string str() const {
        std::string out;
        for (const auto& e : events) {
            if (!out.empty()) out += ' ';
            out += token(e);
        }
        return out;
    }

    // One string per frame, from its START to its STOP.
    std::vector<std::string> frames() const {
        std::vector<std::string> out;
        std::string cur;
        for (const auto& e : events) {
            if (!cur.empty()) cur += ' ';
            cur += token(e);
            if (e.kind == sim::I2cBusEvent::Kind::Stop) {
                out.push_back(cur);
                cur.clear();
            }
        }
        if (!cur.empty()) out.push_back(cur);
        return out;
    }

    void clear() { events.clear(); }

    std::vector<sim::I2cBusEvent> events;
};
